/*
 * Turns account, listing and node operations into HTTP exchanges with the storage service, and
 * their answers into typed values or ApiErrors. An operation typically checks the ids that go into
 * its path, builds a signed request, sends it, looks at the status and only then parses the body.
 * Small answers are read whole through exchange, while node trees are streamed to a parser. Login
 * builds its request by hand because it has no token to sign with. Bodies that carry a password,
 * code or new secret are wiped once used, so the order of wiping and returning matters in those
 * methods.
 */
#include "client/impl.hpp"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "client/signing.hpp"
#include "client/wire.hpp"
#include "common.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace tarvik::client {

using http::Method;
using http::Request;

namespace {

// Both ends are included; a redirect such as 302 is a failure here.
bool is_success(long status) { return status >= 200 && status <= 299; }

ApiErrors::Status status_of(long status) { return static_cast<std::uint16_t>(status); }

// An empty list gives "[]", and the two texts a and b give ["a","b"].
std::string json_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += util::json::string_literal(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new kind is not handled. Kinds
// that break out of it share the general error at the end.
ApiErrors api_error(const http::Failure& failure) {
  switch (failure.kind) {
    case http::Failure::Kind::HeadersElapsed: return ApiErrors(util::ElapsedError{});
    case http::Failure::Kind::BodyIdleElapsed:
    case http::Failure::Kind::BodyTooSlow: return ApiErrors::StreamElapsed{util::ElapsedError{}};
    case http::Failure::Kind::Transport: return ApiErrors(failure.transport);
    case http::Failure::Kind::BodyDeadline:
    case http::Failure::Kind::SinkStopped: break;
  }
  return ApiErrors(util::GeneralError("the response body could not be read"));
}

// Callers paste the id into the path unescaped, and that path is both signed and sent. They must
// therefore call this before formatting it.
ApiResult<void> check_path_segment(std::string_view what, std::string_view value) {
  if (wire::is_plain_segment(value)) return {};
  return std::unexpected(
      util::GeneralError(fmt::format("{} {} cannot be sent as part of a request path", what, util::quote(value))));
}

ApiResult<std::string> get_file_name(std::string_view path) {
  auto name = common::get_file_name(path);
  if (!name) return std::unexpected(util::GeneralError("blank file name is invalid"));
  return std::move(name).value();
}

// ---------------------------------------------------------------------------
// Construction and signing

ApiResult<ApiClient> ApiClient::create(std::optional<types::Token> token, std::optional<std::string> base_url,
                                       http::Limits limits, const util::ClockTrait& clock) {
  std::string url = base_url ? std::move(*base_url) : std::string(TARVIK_DEFAULT_SERVER);
  // The built-in default passes through the same check as a given URL, before an HTTP client is
  // created.
  TK_TRY(http::check_base_url(url));
  auto http_client = TK_TRY(http::HttpClient::create(limits));
  return ApiClient(std::move(url), std::move(token), std::move(http_client), clock);
}

// Without a token, signed requests end in NoneTokenError, but login works.
ApiResult<ApiClient> ApiClient::with_server(std::string base_url, http::Limits limits,
                                            const util::ClockTrait& clock) {
  return create(std::nullopt, std::move(base_url), limits, clock);
}

// Each client keeps its own token, so a later rekey() on one does not reach the other; the shared
// HTTP client also brings the same limits.
ApiResult<ApiClient> ApiClient::clone_with_token(std::optional<types::Token> token) const {
  return ApiClient(base_url_, std::move(token), http_client_, *clock_);
}

ApiResult<Request> ApiClient::create_authenticated_request(Method method, std::string_view path) const {
  if (!token_) return std::unexpected(ApiErrors::NoneTokenError{});
  // The timestamp is formatted once, because the text that is signed and the X-Timestamp header
  // must match exactly.
  auto timestamp = signing::timestamp_text(clock_->now());
  auto text = signing::signed_text(token_->id, timestamp, path);
  auto signature = signing::hmac_sha256_hex(std::as_bytes(token_->secret.expose()), text);
  Request request;
  request.method = method;
  // The parts are joined without adding or removing a slash, so `path` has to begin with one.
  request.url = base_url_ + std::string(path);
  // The timestamp may be moved out only here, after the signed text has been built from it.
  request.headers = {{"X-Auth-Token", token_->id},
                     {"X-Timestamp", std::move(timestamp)},
                     {"X-Auth-Signature", std::move(signature)},
                     {"User-Agent", std::string(kUserAgent)}};
  return request;
}

// The body is not part of the signed text, so it can be attached, or replaced by the caller, after
// signing.
ApiResult<Request> ApiClient::json_request(Method method, std::string_view path, std::string body) const {
  auto request = TK_TRY(create_authenticated_request(method, path));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// Only a failed transfer becomes an error here. An answer with a status such as 404 is returned as
// a response, and the caller must check it.
ApiResult<http::Response> ApiClient::with_timeout(const Request& request, http::Millis limit) const {
  auto response = http_client_->send(request, limit);
  if (!response) return std::unexpected(api_error(response.error()));
  return std::move(response).value();
}

ApiResult<http::Response> ApiClient::with_default_timeout(const Request& request) const {
  return with_timeout(request, limits().headers);
}

ApiResult<http::Response> ApiClient::with_timeout_for_size(const Request& request, std::uint64_t bytes) const {
  return with_timeout(request, http::size_time_limit(limits(), bytes));
}

// Reading uses up the body, hence the non-const reference; the status can still be asked for
// afterwards.
ApiResult<std::string> ApiClient::body_to_bytes_with_timeout(http::Response& response) {
  auto body = response.read_all();
  if (!body) return std::unexpected(api_error(body.error()));
  return std::move(body).value();
}

// `limit` covers the wait for the headers only. Reading the body is not bounded by it and fails
// with its own errors.
ApiResult<ApiClient::Answer> ApiClient::exchange(const Request& request, http::Millis limit) const {
  auto response = TK_TRY(with_timeout(request, limit));
  auto body = TK_TRY(body_to_bytes_with_timeout(response));
  return Answer{response.status(), std::move(body)};
}

namespace {

// The member does the work: its lifetime is the hold, and the base class keeps the http type out
// of the caller's sight.
struct HeldThreadConnection final : ThreadConnectionHold {
  http::ThreadConnection connection;
};

}  // namespace

// The connection object is constructed during this call, so it must be made on the thread that
// will send the requests. Destroying the returned pointer ends the hold.
std::unique_ptr<ThreadConnectionHold> ApiClient::keep_connection_on_this_thread() const {
  return std::make_unique<HeldThreadConnection>();
}

// ---------------------------------------------------------------------------
// Account

namespace {

// A JSON object of text fields, one of which is a secret, built in a buffer
// sized for the worst escaping up front: a growing string would leave
// copies of the secret in the buffers it outgrew. The caller wipes it.
std::string secret_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::size_t size = 2;
  for (const auto& [key, value] : fields) size += 8 + key.size() * 6 + value.size() * 6;
  std::string body;
  body.reserve(size);
  body += '{';
  for (const auto& [key, value] : fields) {
    // Only the opening brace is present before the first field, so a size above 1 means a field
    // came before.
    if (body.size() > 1) body += ',';
    util::json::append_string_literal(body, key);
    body += ':';
    util::json::append_string_literal(body, value);
  }
  body += '}';
  return body;
}

}  // namespace

ApiResult<types::Token> ApiClient::login(std::string_view email, const util::Secret& password) const {
  Request request;
  request.method = Method::Post;
  request.url = base_url_ + "/v1/tokens/authenticate";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", std::string(kUserAgent)}};
  request.body = secret_body({{"email", email}, {"password", password.expose_text()}});
  auto response = with_default_timeout(request);
  // The password is wiped before the result is looked at, so the error returns below cannot skip
  // it.
  util::wipe(std::get<std::string>(request.body));
  if (!response) return std::unexpected(response.error());
  // A refused login is reported by status alone; its body is not read.
  if (!is_success(response->status())) return std::unexpected(ApiErrors::LoginError{status_of(response->status())});
  auto text = body_to_bytes_with_timeout(*response);
  if (!text) return std::unexpected(text.error());
  auto token = types::token_from_json(*text, *clock_);
  // The answer's text holds the new token's secret, so it is wiped whether or not parsing worked.
  util::wipe(*text);
  if (!token) return std::unexpected(token.error());
  // The token carries the address exactly as the caller gave it, whatever the parser left there.
  token->email = std::string(email);
  return std::move(token).value();
}

ApiResult<std::string> ApiClient::submit_mfa_code(const util::Secret& code) const {
  // Signed with an empty body first: if there is no token, this returns before the code has been
  // copied into a buffer that needs wiping.
  auto request = TK_TRY(json_request(Method::Put, "/v1/tokens/mfa", {}));
  request.body = secret_body({{"code", code.expose_text()}});
  // The result is kept rather than unwrapped with TK_TRY, since an early return would skip the
  // wipe on the next line.
  auto answer = exchange(request, limits().headers);
  util::wipe(std::get<std::string>(request.body));
  if (!answer) return std::unexpected(answer.error());
  // Applies to every status, so a body that is not UTF-8 is reported as such even when the answer
  // is a refusal.
  TK_TRY(wire::check_utf8(answer->body));
  // The body must match exactly; a 401 with another text gets the general message below.
  if (answer->status == 401 && answer->body == "invalid-code") {
    return std::unexpected(ApiErrors::SubmitMFACodeError{401, "invalid-code"});
  }
  if (!is_success(answer->status)) {
    return std::unexpected(ApiErrors::SubmitMFACodeError{status_of(answer->status), "API submit_mfa_code failed"});
  }
  return std::string("success");
}

// The current token signs the request and stays unchanged unless a new secret has been received
// and parsed. Only the secret and the generated time are replaced, and the caller gets a copy.
ApiResult<types::Token> ApiClient::rekey() {
  auto request = TK_TRY(create_authenticated_request(Method::Put, "/v1/tokens/rekey"));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (!is_success(answer.status)) return std::unexpected(ApiErrors::RekeyError{status_of(answer.status)});
  auto secret = wire::secret_from_json(answer.body);
  // Wiped before the parse result is checked, so a failed parse leaves no copy in this buffer.
  util::wipe(answer.body);
  if (!secret) return std::unexpected(secret.error());
  if (!token_) return std::unexpected(ApiErrors::NoneTokenError{});
  token_->secret = std::move(secret).value();
  token_->generated = clock_->now();
  return *token_;
}

// ---------------------------------------------------------------------------
// Listings

ApiResult<std::vector<types::Space>> ApiClient::spaces() const {
  auto request = TK_TRY(create_authenticated_request(Method::Get, "/v1/spaces/"));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (!is_success(answer.status)) return std::unexpected(ApiErrors::SpacesError{status_of(answer.status)});
  return TK_TRY(types::spaces_from_json(answer.body));
}

ApiResult<std::vector<types::Group>> ApiClient::groups(std::string_view space_id) const {
  // Must come before the id is formatted into the path below.
  TK_TRY(check_path_segment("space id", space_id));
  auto request = TK_TRY(create_authenticated_request(Method::Get, fmt::format("/v1/groups/{}", space_id)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (!is_success(answer.status)) return std::unexpected(ApiErrors::GroupsError{status_of(answer.status)});
  return TK_TRY(types::groups_from_json(answer.body));
}

ApiResult<std::map<std::string, std::string>> ApiClient::bulk_get_space_groups_last_update(
    std::string_view space_id, const std::vector<std::string>& group_ids) const {
  TK_TRY(check_path_segment("space id", space_id));
  auto path = fmt::format("/v1/bulk/spaces/{}/last-updated", space_id);
  // The group ids travel as JSON strings in the body, so only the space id needs the path check.
  auto request = TK_TRY(json_request(Method::Post, path, json_array(group_ids)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  // Tested before the general check, which would also catch 404 and hide its own message.
  if (answer.status == 404) {
    return std::unexpected(ApiErrors::BulkGetSpaceGroupsLastUpdateError{404, "Not found group updates"});
  }
  if (!is_success(answer.status)) {
    return std::unexpected(ApiErrors::BulkGetSpaceGroupsLastUpdateError{
        status_of(answer.status), "API bulk_get_space_groups_last_update failed"});
  }
  return TK_TRY(wire::last_updated_from_json(answer.body));
}

// Shared by the collecting and the visiting variants, which differ only in the `read` they pass.
// `read` must finish with the source before it returns, because the source refers to local
// variables of this call.
ApiResult<void> ApiClient::read_node_trees(const std::vector<std::string>& root_ids, const BodyReader& read) const {
  auto request = TK_TRY(json_request(Method::Post, "/v1/bulk/get-trees", json_array(root_ids)));
  // The wait for the headers has its own limit here, tree_headers, instead of the one used by the
  // other operations.
  auto response = TK_TRY(with_timeout(request, limits().tree_headers));
  if (!is_success(response.status())) {
    const long status = response.status();
    auto body = TK_TRY(body_to_bytes_with_timeout(response));
    auto error = wire::from_error_response(status, body, "rpath");
    // A 404 keeps the parsed code but drops the extra detail that other failures pass on.
    if (status == 404) {
      return std::unexpected(ApiErrors::BulkGetNodeTreesError{error.code, "Not found node trees", std::nullopt});
    }
    return std::unexpected(
        ApiErrors::BulkGetNodeTreesError{error.code, "API bulk_get_node_trees failed", error.extra});
  }
  // A large space's trees run to hundreds of megabytes: they are read as
  // they arrive, never held whole.
  std::optional<http::Failure> failure;
  util::json::PieceSource source = [&](std::string& piece) {
    auto more = response.next_piece(piece);
    if (!more) failure = more.error();
    return more.value_or(false);
  };
  auto read_result = read(source);
  // A body cut short may still end in a whole JSON text; the transfer's
  // failure decides.
  if (failure) return std::unexpected(api_error(*failure));
  // A parse error counts only once the transfer is known to be complete; otherwise a cut body
  // would be reported as bad JSON.
  TK_TRY(std::move(read_result));
  return {};
}

ApiResult<std::vector<std::vector<types::Node>>> ApiClient::bulk_get_node_trees(
    const std::vector<std::string>& root_ids) const {
  std::vector<std::vector<types::Node>> lists;
  // The return type is spelled out because it cannot be deduced from `return {}`. `lists` is
  // assigned only after the whole parse succeeds.
  TK_TRY(read_node_trees(root_ids, [&](const util::json::PieceSource& source) -> std::expected<void, util::JsonError> {
    lists = TK_TRY(types::node_trees_from_stream(source, *clock_));
    return {};
  }));
  return lists;
}

// An error may come back after `visit` has already been given nodes, since a transfer failure is
// reported only once reading has stopped. The caller must not take visited nodes as a complete
// result until this succeeds.
ApiResult<void> ApiClient::visit_node_trees(const std::vector<std::string>& root_ids,
                                            const types::NodeVisitor& visit) const {
  return read_node_trees(root_ids, [&](const util::json::PieceSource& source) {
    return types::visit_node_trees_from_stream(source, visit, *clock_);
  });
}

// ---------------------------------------------------------------------------
// Nodes

ApiResult<types::Node> ApiClient::new_folder(std::string_view parent_id, std::string_view name,
                                             std::string_view created) const {
  // Doubled braces are literal ones in fmt, and string_literal supplies the quotes, so the
  // placeholders have none. The start comes out like {"parent_id":"p","name":"a". The parent id
  // stays in the body and needs no path check.
  auto body = fmt::format(R"({{"parent_id":{},"name":{},"created":{},"type":3}})", util::json::string_literal(parent_id),
                          util::json::string_literal(name), util::json::string_literal(created));
  auto request = TK_TRY(json_request(Method::Post, "/v1/nodes/", std::move(body)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (!is_success(answer.status)) {
    return std::unexpected(ApiErrors::NewFolderError{wire::from_error_response(answer.status, answer.body, "").code});
  }
  return TK_TRY(types::node_from_json(answer.body, *clock_));
}

ApiResult<types::Node> ApiClient::rename_node(std::string_view node_id, std::string_view parent_id,
                                              std::string_view name) const {
  // Only the node id goes into the path; the parent id and name are sent as JSON strings.
  TK_TRY(check_path_segment("node id", node_id));
  auto body = fmt::format(R"({{"parent_id":{},"name":{}}})", util::json::string_literal(parent_id), util::json::string_literal(name));
  auto request = TK_TRY(json_request(Method::Put, fmt::format("/v1/nodes/{}", node_id), std::move(body)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  // Stricter than new_folder, which accepts any 2xx: here 201 or 204 is an error, as the renamed
  // node is parsed from the body.
  if (answer.status != 200) {
    return std::unexpected(ApiErrors::RenameNodeError{wire::from_error_response(answer.status, answer.body, "").code});
  }
  return TK_TRY(types::node_from_json(answer.body, *clock_));
}

ApiResult<void> ApiClient::delete_node(std::string_view node_id) const {
  TK_TRY(check_path_segment("node id", node_id));
  auto request = TK_TRY(create_authenticated_request(Method::Delete, fmt::format("/v1/nodes/{}", node_id)));
  auto response = TK_TRY(with_default_timeout(request));
  // Only 204 counts as deleted, so even a 200 gives DeleteNodeError. The status is enough, and the
  // body is not read.
  if (response.status() != 204) return std::unexpected(ApiErrors::DeleteNodeError{status_of(response.status())});
  return {};
}

}  // namespace tarvik::client
