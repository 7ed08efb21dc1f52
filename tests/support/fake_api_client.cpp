/*
 * Test double whose operations share one path: write the text arguments to a log, then hand the
 * original arguments to the handler the test installed. Logging comes first, so a call that fails,
 * even for want of a handler, still shows up in calls(). The lock guards the log and the token,
 * and is released before a handler runs. A counter per thread tells the log whether the caller
 * held its connection. The operations rekey() and download_node() add steps of their own after
 * logging.
 */
#include "support/fake_api_client.hpp"

#include <fmt/format.h>

namespace tarvik::testing {

namespace {

client::ApiErrors missing(std::string_view operation) {
  return util::GeneralError(fmt::format("FakeApiClient: {} has no handler", operation));
}

// Flattens a list into one log argument: "a" and "b" become "[a,b]", and an empty list becomes
// "[]". An id that itself contains a comma cannot be told from two ids.
std::string joined(const std::vector<std::string>& texts) { return fmt::format("[{}]", fmt::join(texts, ",")); }

// Calls `handler` when set, else fails with the "no handler" error.
template <typename Handler, typename... Args>
auto answer(const Handler& handler, std::string_view operation, Args&&... args)
    -> decltype(handler(std::forward<Args>(args)...)) {
  // An empty std::function would throw std::bad_function_call when called, so it is turned into an
  // error result here. The return type is the handler's own, which lets one template serve every
  // result type.
  if (!handler) return std::unexpected(missing(operation));
  return handler(std::forward<Args>(args)...);
}

// Values of keep_connection_on_this_thread() alive on this thread.
thread_local int connections_kept = 0;

// Counts holds instead of setting a flag, so they may overlap: with two alive, ending one takes
// the count from 2 to 1 and the thread still counts as kept. The counter is thread_local, so a
// hold must be destroyed on the thread that created it.
struct KeptConnection final : client::ThreadConnectionHold {
  KeptConnection() { ++connections_kept; }
  ~KeptConnection() override { --connections_kept; }
};

}  // namespace

// The count belongs to the thread and not to this object: a hold taken from one fake also marks
// calls made on another fake from the same thread.
std::unique_ptr<client::ThreadConnectionHold> FakeApiClient::keep_connection_on_this_thread() const {
  return std::make_unique<KeptConnection>();
}

// Must run on the thread that called the operation, because connections_kept is read for the
// current thread. The lock ends with this method, so a handler can call calls() or set_token()
// without deadlock.
void FakeApiClient::record(std::string operation, std::vector<std::string> args) const {
  std::lock_guard lock(mu_);
  calls_.push_back(FakeCall{std::move(operation), std::move(args), connections_kept > 0});
}

void FakeApiClient::set_token(std::optional<types::Token> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Returns a copy taken under the lock; calls made later do not appear in it.
std::vector<FakeCall> FakeApiClient::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakeApiClient::calls(std::string_view operation) const {
  std::lock_guard lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_) {
    // Compares the whole name, so "new_file" does not pick up "new_file_version".
    if (c.operation == operation) out.push_back(c);
  }
  return out;
}

client::ApiResult<types::Token> FakeApiClient::login(std::string_view email, const util::Secret& password) const {
  // Only the debug() form enters the log; a test that must check the password itself does so in
  // the handler, which gets the real secret.
  record("login", {std::string(email), password.debug()});
  return answer(on_login, "login", email, password);
}

client::ApiResult<std::vector<std::vector<types::Node>>> FakeApiClient::bulk_get_node_trees(
    const std::vector<std::string>& root_ids) const {
  // The whole list is one argument, so args has one element however many ids are passed.
  record("bulk_get_node_trees", {joined(root_ids)});
  return answer(on_bulk_get_node_trees, "bulk_get_node_trees", root_ids);
}

client::ApiResult<std::map<std::string, std::string>> FakeApiClient::bulk_get_space_groups_last_update(
    std::string_view space_id, const std::vector<std::string>& group_ids) const {
  record("bulk_get_space_groups_last_update", {std::string(space_id), joined(group_ids)});
  return answer(on_bulk_get_space_groups_last_update, "bulk_get_space_groups_last_update", space_id, group_ids);
}

client::ApiResult<std::vector<types::Group>> FakeApiClient::groups(std::string_view space_id) const {
  record("groups", {std::string(space_id)});
  return answer(on_groups, "groups", space_id);
}

client::ApiResult<std::vector<types::Space>> FakeApiClient::spaces() const {
  record("spaces", {});
  return answer(on_spaces, "spaces");
}

client::ApiResult<void> FakeApiClient::delete_node(std::string_view node_id) const {
  record("delete_node", {std::string(node_id)});
  return answer(on_delete_node, "delete_node", node_id);
}

client::ApiResult<types::Node> FakeApiClient::new_folder(std::string_view parent_id, std::string_view name,
                                                         std::string_view created) const {
  record("new_folder", {std::string(parent_id), std::string(name), std::string(created)});
  return answer(on_new_folder, "new_folder", parent_id, name, created);
}

client::ApiResult<std::string> FakeApiClient::initiate_upload(std::string_view space_id, std::string_view name,
                                                              std::uint64_t size) const {
  record("initiate_upload", {std::string(space_id), std::string(name), std::to_string(size)});
  return answer(on_initiate_upload, "initiate_upload", space_id, name, size);
}

client::ApiResult<types::Node> FakeApiClient::rename_node(std::string_view node_id, std::string_view parent_id,
                                                          std::string_view name) const {
  record("rename_node", {std::string(node_id), std::string(parent_id), std::string(name)});
  return answer(on_rename_node, "rename_node", node_id, parent_id, name);
}

client::ApiResult<types::Token> FakeApiClient::rekey() {
  record("rekey", {});
  // Runs before the lock is taken, so the handler may call set_token() itself.
  if (on_rekey) return on_rekey();
  std::lock_guard lock(mu_);
  if (!token_) return std::unexpected(client::ApiErrors::NoneTokenError{});
  // Copied, not moved out, so repeated calls keep returning the same token.
  return *token_;
}

client::ApiResult<std::string> FakeApiClient::submit_mfa_code(const util::Secret& code) const {
  record("submit_mfa_code", {code.debug()});
  return answer(on_submit_mfa_code, "submit_mfa_code", code);
}

client::ApiResult<util::UtcTime> FakeApiClient::download_node(std::string_view temp_dir, std::string_view node_id,
                                                     std::string_view destination, std::uint64_t expected_size,
                                                     const std::optional<std::string>& created,
                                                     const client::ExpectedDestination& expected) const {
  // A missing created time is logged as "", the same as an empty one, and `expected` is not logged
  // at all; only the handler can tell these apart.
  record("download_node", {std::string(temp_dir), std::string(node_id), std::string(destination),
                           std::to_string(expected_size), created.value_or("")});
  // The handler reports just success or failure; the time returned to the caller is worked out
  // below from `created`.
  TK_TRY(answer(on_download_node, "download_node", temp_dir, node_id, destination, expected_size, created, expected));
  // The time the handler's file was given, when it says one.
  if (!created) return util::UtcTime{};
  return TK_TRY(util::UtcTime::parse_rfc3339(*created));
}

client::ApiResult<std::string> FakeApiClient::upload_data(std::string_view space_id, std::string_view path,
                                                          const client::FileMetadata& metadata) const {
  // The metadata is left out of the log, so checks on it belong in the handler.
  record("upload_data", {std::string(space_id), std::string(path)});
  return answer(on_upload_data, "upload_data", space_id, path, metadata);
}

client::ApiResult<client::UploadedNode> FakeApiClient::new_file(std::string_view space_id, std::string_view parent_id,
                                                       std::string_view path,
                                                       const client::FileMetadata& metadata) const {
  record("new_file", {std::string(space_id), std::string(parent_id), std::string(path)});
  return answer(on_new_file, "new_file", space_id, parent_id, path, metadata);
}

client::ApiResult<client::UploadedNode> FakeApiClient::new_file_version(std::string_view node_id, std::string_view space_id,
                                                               std::string_view path,
                                                               const client::FileMetadata& metadata) const {
  // The node id comes first here, while new_file() logs the space id first; tests that index args
  // must allow for this.
  record("new_file_version", {std::string(node_id), std::string(space_id), std::string(path)});
  return answer(on_new_file_version, "new_file_version", node_id, space_id, path, metadata);
}

}  // namespace tarvik::testing
