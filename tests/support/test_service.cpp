/*
 * Serves a small REST API on loopback: one handler works out each request's route, records the
 * request, checks its headers and signature, and then answers from an injected fault or from
 * dispatch() over the in-memory state. Server threads and the test's own threads meet in one State
 * object, whose mutex `mu` guards content, fault rules and log. Its single condition variable,
 * stop_cv, announces shutdown, released answers and newly held ones. Public methods take the mutex
 * themselves, while State functions such as take_fault(), insert_node() and rpath_of() are called
 * with it already held.
 */
#include "support/test_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_service_state.hpp"
#include "util/time.hpp"

namespace tarvik::testing {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Helpers

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps values above 0x7f from becoming negative indexes: 0xaf
  // gives 10 and 15, so "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Inverse of hex_of() that also takes upper-case digits. An odd length or a foreign character
// gives none, while empty input gives an empty string. For "4a" the digits are 4 and 10, so the
// byte is 4 * 16 + 10 = 74.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string hmac_sha256_hex_of(std::string_view key, std::string_view text) {
  // An empty view may carry a null data pointer, so an empty key is passed as the address of a
  // real byte with length 0.
  static const unsigned char kEmpty[1] = {0};
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(kEmpty) : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &length);
  // HMAC() sets `length` to the bytes it wrote, 32 for SHA-256, so the unused rest of the buffer
  // stays out of the 64 hex digits.
  return hex_of(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

std::string sha512_hex_of(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return hex_of(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string now_text() { return util::UtcTime::now().to_rfc3339_z(); }

// The code is wrapped in a one-field object: "error_user_agent" becomes
// {"code":"error_user_agent"}.
Answer error_answer(int status, std::string_view code) {
  return Answer{status, Json{{"code", code}}.dump(), "application/json"};
}

// Fields not passed in keep the struct's defaults, so `last_updated` is the fixed stamp from the
// declaration, not the current time that load_seed() falls back to.
ServiceGroup make_group(std::string id, std::string name, std::string root_node_id, std::string space_id) {
  ServiceGroup g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.root_node_id = std::move(root_node_id);
  g.space_id = std::move(space_id);
  return g;
}

ServiceToken make_service_token(std::string id, std::string secret, std::string email) {
  ServiceToken t;
  t.id = std::move(id);
  t.secret = std::move(secret);
  t.email = std::move(email);
  return t;
}

// A set `status` is what makes handle() skip dispatch(). The fault builders each fill in one kind
// of fault; a caller can set more fields on the result to combine them, such as an error status
// that also arrives late.
ServiceFault fail_with(int status, std::string body) {
  ServiceFault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

ServiceFault delay_headers(std::chrono::milliseconds delay) {
  ServiceFault f;
  f.delay_before_headers = delay;
  return f;
}

ServiceFault hold_answer() {
  ServiceFault f;
  f.hold = true;
  return f;
}

// With `after_bytes` 0 the pause comes after the headers and before the first body byte.
ServiceFault stall_body(std::size_t after_bytes, std::chrono::milliseconds stall) {
  ServiceFault f;
  f.stall_after_bytes = after_bytes;
  f.stall = stall;
  return f;
}

// A body no longer than `after_bytes` is sent whole, because the cut is then not reached before
// the end.
ServiceFault truncate_body(std::size_t after_bytes) {
  ServiceFault f;
  f.truncate_after_bytes = after_bytes;
  return f;
}

// Takes effect on a 200 answer whose body is a JSON array; handle() leaves other answers as they
// are.
ServiceFault leave_out(std::string id) {
  ServiceFault f;
  f.leave_out = std::move(id);
  return f;
}

// The first piece goes out without a pause. A 10-byte body with `piece_size` 4 is sent as 4, 4 and
// 2 bytes with two pauses between them.
ServiceFault trickle_body(std::chrono::milliseconds interval, std::size_t piece_size) {
  ServiceFault f;
  f.piece_interval = interval;
  f.piece_size = piece_size;
  return f;
}

std::string_view endpoint_name(ServiceEndpoint endpoint) {
  switch (endpoint) {
    case ServiceEndpoint::Login: return "Login";
    case ServiceEndpoint::SubmitMfaCode: return "SubmitMfaCode";
    case ServiceEndpoint::Rekey: return "Rekey";
    case ServiceEndpoint::Spaces: return "Spaces";
    case ServiceEndpoint::Groups: return "Groups";
    case ServiceEndpoint::LastUpdated: return "LastUpdated";
    case ServiceEndpoint::NodeTrees: return "NodeTrees";
    case ServiceEndpoint::CreateNode: return "CreateNode";
    case ServiceEndpoint::RenameNode: return "RenameNode";
    case ServiceEndpoint::DeleteNode: return "DeleteNode";
    case ServiceEndpoint::InitiateUpload: return "InitiateUpload";
    case ServiceEndpoint::UploadChunk: return "UploadChunk";
    case ServiceEndpoint::NewVersion: return "NewVersion";
    case ServiceEndpoint::Download: return "Download";
    case ServiceEndpoint::Unknown: return "Unknown";
  }
  // Reached when the value matches no enumerator, which a cast can produce.
  return "Unknown";
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because std::equal reads as many characters from `name` as
    // `key` has. The casts to unsigned char below are needed since std::tolower is undefined for
    // negative values.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Serving

bool TestService::State::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu);
  // The wait gives up the mutex, so other requests are served meanwhile. stop_cv is also notified
  // for held and released answers; the predicate makes such wake-ups resume the wait. The result
  // is true when the full time passed and false when the server is stopping.
  stop_cv.wait_for(lock, duration, [&] { return stopping; });
  return !stopping;
}

bool TestService::State::hold() {
  std::unique_lock lock(mu);
  // Remembering the counter ties this answer to the next release. If it is 2 on entry, the answer
  // waits until it becomes 3; an answer held after that sees 3 and needs another release.
  const std::uint64_t seen = releases;
  ++holding;
  // Wakes wait_held(), which waits on the same condition variable for `holding` to grow.
  stop_cv.notify_all();
  stop_cv.wait(lock, [&] { return stopping || releases != seen; });
  // Runs once this thread has woken and retaken the mutex, so wait_held() called right after
  // release_held() may still count an answer that is on its way out.
  --holding;
  return !stopping;
}

void TestService::release_held() {
  {
    std::lock_guard lock(state_->mu);
    // Changing the counter under the mutex keeps a thread in hold() from missing the wake-up
    // between testing its predicate and going to sleep. A release while nothing is held is not
    // saved up for later answers.
    ++state_->releases;
  }
  state_->stop_cv.notify_all();
}

bool TestService::wait_held(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->mu);
  return state_->stop_cv.wait_for(lock, within, [&] { return state_->holding >= count; });
}

// Finds the oldest rule that fits and uses up one of its turns. A rule without a subject fits
// every request to its endpoint; one with a subject does not fit a request that has none.
std::optional<ServiceFault> TestService::State::take_fault(ServiceEndpoint endpoint,
                                                           const std::optional<std::string>& subject) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    if (it->subject && it->subject != subject) continue;
    // Copied before the erase below, which would destroy the rule. A count of 2 goes to 1 and then
    // to 0, where the rule is removed; a count that is not positive is left alone, so that rule
    // stays until clear_faults().
    ServiceFault fault = it->fault;
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Works in three phases: check, record and pick a fault under the mutex; run dispatch() under the
// mutex again; then wait and write the answer without it, so a slow answer does not block the
// others.
void TestService::State::handle(const httplib::Request& req, httplib::Response& res) {
  Route route = route_of(req.method, req.target, req.body);
  RecordedRequest record;
  record.endpoint = route.endpoint;
  record.method = req.method;
  record.target = req.target;
  for (const auto& [key, value] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    record.headers.emplace_back(key, value);
  }
  record.remote_port = req.remote_port;
  record.body_size = req.body.size();
  if (route.endpoint != ServiceEndpoint::UploadChunk) record.body = req.body;

  std::optional<Answer> refusal;
  std::optional<ServiceFault> fault;
  ServiceToken token;
  bool signed_ok = false;
  {
    std::lock_guard lock(mu);
    auto token_id = req.get_header_value("X-Auth-Token");
    if (auto it = tokens.find(token_id); it != tokens.end() && req.has_header("X-Timestamp")) {
      // The signed text is token id, timestamp and raw target joined by newlines, for example
      // "t1\n1700000000\n/v1/spaces/". The body is not part of it. The comparison is exact, so the
      // signature must be in lower-case hex as hex_of() writes it.
      auto text = fmt::format("{}\n{}\n{}", token_id, req.get_header_value("X-Timestamp"), req.target);
      signed_ok = hmac_sha256_hex_of(it->second.secret, text) == req.get_header_value("X-Auth-Signature");
      // A copy taken under the mutex, so the later steps can use it after the mutex is released,
      // even if a test replaces the token meanwhile.
      if (signed_ok) token = it->second;
    }
    record.signature_valid = signed_ok;
    // Recorded before the checks below, so refused requests show up in the log too.
    log.push_back(record);

    bool needs_signature = route.endpoint != ServiceEndpoint::Login && route.endpoint != ServiceEndpoint::Unknown;
    // The order decides which error wins: a request with both a wrong agent and a bad signature
    // gets 400, not 401.
    if (req.get_header_value("User-Agent") != "tarvik-desktop-app") {
      refusal = error_answer(400, "error_user_agent");
    } else if (needs_signature && !signed_ok) {
      refusal = error_answer(401, "error_invalid_signature");
    } else if (needs_signature && route.endpoint != ServiceEndpoint::SubmitMfaCode && token.mfa_required &&
               !token.mfa_provided) {
      refusal = error_answer(401, "error_mfa_required");
    } else {
      // Faults are picked last, so a refused request does not use up a turn of a counted rule.
      fault = take_fault(route.endpoint, route.subject);
    }
  }
  Answer answer;
  if (refusal) {
    answer = *refusal;
  } else if (fault && fault->status) {
    answer = Answer{*fault->status, fault->body, "application/json"};
  } else {
    // Holding the mutex for the whole of dispatch() keeps two requests from mixing their changes.
    // The token pointer is null when no valid signature came, which at this point is possible for
    // the login and for unknown routes.
    std::lock_guard lock(mu);
    answer = dispatch(route, req, signed_ok ? &token : nullptr);
  }
  if (fault && fault->leave_out && answer.status == 200) {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, which is
    // no array, so such a body stays unchanged.
    auto listed = Json::parse(answer.body, nullptr, false);
    if (listed.is_array()) {
      Json kept = Json::array();
      for (auto& item : listed) {
        if (!(item.is_object() && item.value("id", "") == *fault->leave_out)) kept.push_back(std::move(item));
      }
      answer.body = kept.dump();
    }
  }
  // The request has taken effect; only its answer is late.
  if (fault && fault->delay_before_headers.count() > 0 && !wait_for(fault->delay_before_headers)) return;
  // A fault with both settings is delayed first and held afterwards. A false result from either
  // wait means the server is stopping, so the handler leaves without filling in the answer.
  if (fault && fault->hold && !hold()) return;
  write_answer(res, std::move(answer), fault);
}

// Plain answers are handed over whole. A shared body, or an answer with any fault, goes through a
// content provider, which httplib calls piece by piece and where the body faults act.
void TestService::State::write_answer(httplib::Response& res, Answer answer, const std::optional<ServiceFault>& fault) {
  res.status = answer.status;
  if (answer.status == 204) return;
  // httplib never ends an empty body given through a provider.
  bool empty = answer.shared_body ? answer.shared_body->empty() : answer.body.empty();
  if (empty || (!answer.shared_body && !fault)) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // The provider runs after this function and handle() have returned, so the body is kept alive by
  // a shared pointer inside the callback.
  auto body = answer.shared_body ? answer.shared_body : std::make_shared<const std::string>(std::move(answer.body));
  // httplib calls back with the offset reached so far until the announced size is delivered.
  // Returning false breaks the transfer off, which the client sees as a body shorter than
  // promised.
  res.set_content_provider(
      body->size(), answer.content_type,
      [this, body, f = fault.value_or(ServiceFault{}), stalled = false](std::size_t offset, std::size_t length,
                                                httplib::DataSink& sink) mutable {
        if (f.truncate_after_bytes && offset >= *f.truncate_after_bytes) return false;
        if (f.stall_after_bytes && !stalled && offset >= *f.stall_after_bytes) {
          // Stalls once for the whole body, even though later offsets also lie past the mark. The
          // call that stalls skips the pause between pieces.
          stalled = true;
          if (!wait_for(f.stall)) return false;
        } else if (offset > 0 && f.piece_interval.count() > 0 && !wait_for(f.piece_interval)) {
          return false;
        }
        // Small pieces bring control back here often enough to pause or cut. The lower bound of 1
        // keeps a `piece_size` of 0 from writing nothing and making no progress.
        std::size_t n = f.piece_interval.count() > 0 || f.stall_after_bytes || f.truncate_after_bytes
                            ? std::min(length, std::max<std::size_t>(f.piece_size, 1))
                            : length;
        // Ends a piece exactly at the stall mark. With a 1000-byte body, default pieces and a
        // stall after 100, the first call writes 100 bytes; the second starts at offset 100,
        // pauses, and writes the other 900.
        if (f.stall_after_bytes && !stalled && offset < *f.stall_after_bytes) {
          n = std::min(n, *f.stall_after_bytes - offset);
        }
        // Cannot wrap around, since an offset at or past the cut has already returned false above.
        if (f.truncate_after_bytes) n = std::min(n, *f.truncate_after_bytes - offset);
        return sink.write(body->data() + offset, n);
      });
}

// Binds before starting the thread, so the port is known and a failed bind is thrown to the caller
// rather than lost in the background.
TestService::TestService(int port) : state_(std::make_unique<State>()) {
  auto& server = state_->server;
  // httplib takes ownership of the pool. A worker stays with its connection, also while an answer
  // is delayed or held, so the pool must be larger than the number of connections a test keeps
  // open at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(24); };
  server.set_keep_alive_max_count(100000);
  // Frees a worker from an idle connection after one second.
  server.set_keep_alive_timeout(1);
  server.set_tcp_nodelay(true);
  // One catch-all handler serves the four registered methods; route_of() tells the endpoints
  // apart. It captures `this`, which works because the class cannot be copied or moved.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { state_->handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  if (port == 0) {
    state_->port = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    state_->port = port;
  }
  if (state_->port <= 0) throw std::runtime_error("test service: cannot bind to 127.0.0.1");
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters: setting the flag and notifying first wakes delayed and held answers, whose
// workers would otherwise keep the join waiting. The thread must be joined before `state_` is
// freed, because the handlers use it.
TestService::~TestService() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string TestService::base_url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
int TestService::port() const { return state_->port; }

// ---------------------------------------------------------------------------
// Content

void TestService::add_account(std::string email, std::string password, std::optional<std::string> mfa_code) {
  std::lock_guard lock(state_->mu);
  // Replaces any account with the same e-mail.
  state_->accounts[std::move(email)] = ServiceAccount{std::move(password), std::move(mfa_code)};
}

// Replaces any token with the same id. A request whose signature has already been checked carries
// on with its earlier copy.
void TestService::add_token(ServiceToken token) {
  std::lock_guard lock(state_->mu);
  auto id = token.id;
  state_->tokens[id] = std::move(token);
}

// Returns a snapshot; ask again to see what later requests changed, such as `mfa_provided`.
std::optional<ServiceToken> TestService::token(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tokens.find(std::string(id));
  if (it == state_->tokens.end()) return std::nullopt;
  return it->second;
}

void TestService::add_space(ServiceSpace space) {
  std::lock_guard lock(state_->mu);
  state_->spaces.push_back(std::move(space));
}

void TestService::add_group(ServiceGroup group) {
  std::lock_guard lock(state_->mu);
  // Settled before the group is stored, so group and root node agree on the id.
  if (group.root_node_id.empty()) group.root_node_id = state_->fresh_id("root");
  if (!state_->nodes.contains(group.root_node_id)) {
    // The root has no parent to inherit from, so its space and group are set here. A node that
    // already has this id is left untouched.
    ServiceNode root;
    root.id = group.root_node_id;
    root.space_id = group.space_id;
    root.group_id = group.id;
    root.name = group.name;
    root.type = kGroupFolder;
    state_->insert_node(std::move(root));
  }
  state_->groups.push_back(std::move(group));
}

void TestService::replace_group(ServiceGroup group) {
  {
    std::lock_guard lock(state_->mu);
    // The inner scope frees the mutex before add_group() takes it. Nodes of the old group stay,
    // and the replacement goes to the end of the list.
    std::erase_if(state_->groups, [&](const ServiceGroup& g) { return g.id == group.id; });
  }
  add_group(std::move(group));
}

void TestService::set_group_last_updated(std::string_view group_id, std::string stamp) {
  std::lock_guard lock(state_->mu);
  // An unknown group id is ignored without notice.
  if (auto* g = state_->find_group(group_id)) g->last_updated = std::move(stamp);
}

std::optional<ServiceGroup> TestService::group(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  for (const auto& g : state_->groups) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

std::string TestService::add_node(ServiceNode node) {
  std::lock_guard lock(state_->mu);
  return state_->insert_node(std::move(node));
}

std::string TestService::add_folder(std::string_view parent_id, std::string name, std::string created) {
  ServiceNode node;
  node.parent_id = std::string(parent_id);
  node.name = std::move(name);
  node.created = std::move(created);
  node.type = kFolder;
  return add_node(std::move(node));
}

std::string TestService::add_file(std::string_view parent_id, std::string name, std::string content,
                                  std::string created) {
  ServiceNode node;
  node.parent_id = std::string(parent_id);
  node.name = std::move(name);
  node.created = std::move(created);
  node.type = kFile;
  node.content = std::move(content);
  return add_node(std::move(node));
}

std::optional<ServiceNode> TestService::node(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->nodes.find(std::string(id));
  if (it == state_->nodes.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceNode> TestService::nodes() const {
  std::lock_guard lock(state_->mu);
  std::vector<ServiceNode> out;
  for (const auto& [id, node] : state_->nodes) out.push_back(node);
  return out;
}

std::optional<std::string> TestService::rpath(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->nodes.find(std::string(id));
  if (it == state_->nodes.end()) return std::nullopt;
  return state_->rpath_of(it->second);
}

std::optional<ServiceNode> TestService::node_at(std::string_view space_id, std::string_view rpath) const {
  std::lock_guard lock(state_->mu);
  // Builds the path of each node in the space until one matches, so the cost grows with the
  // content. If two nodes share a path, the one with the lowest id is returned.
  for (const auto& [id, node] : state_->nodes) {
    if (node.space_id == space_id && state_->rpath_of(node) == rpath) return node;
  }
  return std::nullopt;
}

void TestService::set_max_upload_size(std::uint64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->max_upload = bytes;
}

void TestService::set_time_precision(TimePrecision precision) {
  std::lock_guard lock(state_->mu);
  state_->precision = precision;
}

// Cuts the fraction without rounding. "2025-03-01T09:00:00.123956Z" becomes
// "2025-03-01T09:00:00.123Z" with Milliseconds and "2025-03-01T09:00:00Z" with Seconds. A text
// without a 'T' or without a fraction is returned unchanged, so no ".000" is added.
std::string kept_time(std::string_view created, TestService::TimePrecision precision) {
  if (precision == TestService::TimePrecision::AsSent) return std::string(created);
  const auto t = created.find('T');
  const auto dot = t == std::string_view::npos ? std::string_view::npos : created.find('.', t);
  if (dot == std::string_view::npos) return std::string(created);
  // Moves past the digits of the fraction, so whatever follows them, such as "Z" or "+02:00", can
  // be put back at the end.
  auto end = dot + 1;
  while (end < created.size() && created[end] >= '0' && created[end] <= '9') ++end;
  std::string kept(created.substr(0, dot));
  if (precision == TestService::TimePrecision::Milliseconds) {
    std::string digits(created.substr(dot + 1, end - dot - 1));
    // Both cuts and pads: "123956" becomes "123" and "5" becomes "500".
    digits.resize(3, '0');
    kept += "." + digits;
  }
  kept += created.substr(end);
  return kept;
}

void TestService::inject(ServiceEndpoint endpoint, ServiceFault fault, std::optional<std::string> subject,
                         int times) {
  std::lock_guard lock(state_->mu);
  // New rules go to the back and the first match wins, so an earlier rule hides a later one until
  // it is used up. A single 500 followed by a delay rule for the same endpoint fails the first
  // request and delays the next ones.
  state_->faults.push_back(FaultRule{endpoint, std::move(subject), std::move(fault), times});
}

void TestService::clear_faults() {
  std::lock_guard lock(state_->mu);
  // Requests that already took a fault keep their copy, so held answers still need release_held().
  state_->faults.clear();
}

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard lock(state_->mu);
  // Requests are logged before they are answered, so one that is still delayed or held is already
  // listed.
  return state_->log;
}

std::vector<RecordedRequest> TestService::requests(ServiceEndpoint endpoint) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

void TestService::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

// ---------------------------------------------------------------------------
// Seed documents

namespace {

std::optional<std::string> opt_text(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key and an explicit null both mean none. Any other value that is not a string
  // throws, which load_seed() turns into its error text.
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Adds entries as it reads them, so those before the first problem stay loaded. Groups come before
// nodes, so a group's root folder exists when a node names it as parent.
std::optional<std::string> TestService::load_seed(std::string_view json_text) {
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "the seed is not a JSON object";
  try {
    // A missing section counts as empty. Throughout, at() throws for a required key that is
    // absent, while value() supplies a default; a value of the wrong type throws in both cases.
    for (const auto& a : doc.value("accounts", Json::array())) {
      add_account(a.at("email").get<std::string>(), a.at("password").get<std::string>(), opt_text(a, "mfa_code"));
    }
    for (const auto& t : doc.value("tokens", Json::array())) {
      // Secrets are raw bytes, which JSON text cannot hold directly, hence the hex form.
      auto secret = bytes_of_hex(t.at("secret_hex").get<std::string>());
      if (!secret) return "a token's secret_hex is not hexadecimal";
      add_token(ServiceToken{t.at("id").get<std::string>(), *secret, t.value("email", ""),
                             t.value("mfa_required", false), t.value("mfa_provided", false),
                             t.value("generated", now_text())});
    }
    for (const auto& s : doc.value("spaces", Json::array())) {
      add_space(ServiceSpace{s.at("id").get<std::string>(), s.value("name", ""), s.value("short_name", "")});
    }
    for (const auto& g : doc.value("groups", Json::array())) {
      // The values fill the struct by position, so they must follow the order of its fields.
      add_group(ServiceGroup{g.at("id").get<std::string>(), g.value("name", ""), g.value("root_node_id", ""),
                             g.value("read_only", false), g.at("space_id").get<std::string>(),
                             opt_text(g, "logo_object_id"), g.value("last_updated", now_text())});
    }
    for (const auto& n : doc.value("nodes", Json::array())) {
      ServiceNode node;
      node.id = n.value("id", "");
      node.parent_id = opt_text(n, "parent_id");
      node.space_id = n.value("space_id", "");
      node.group_id = opt_text(n, "group_id");
      node.name = n.at("name").get<std::string>();
      // Falls back to the fixed stamp of the struct, unlike tokens and groups, which fall back to
      // the current time.
      node.created = n.value("created", node.created);
      // A node without a type is a folder even when it has content; a file needs type 4.
      node.type = n.value("type", kFolder);
      node.content = n.value("content", "");
      add_node(std::move(node));
    }
    if (doc.contains("max_upload_size")) set_max_upload_size(doc.at("max_upload_size").get<std::uint64_t>());
    if (doc.contains("time_precision")) {
      const auto text = doc.at("time_precision").get<std::string>();
      if (text == "milliseconds") {
        set_time_precision(TimePrecision::Milliseconds);
      } else if (text == "seconds") {
        set_time_precision(TimePrecision::Seconds);
      } else {
        // There is no word for keeping times as sent; a seed that wants this leaves the key out.
        return fmt::format("bad seed entry: time_precision {}", text);
      }
    }
  } catch (const Json::exception& e) {
    return fmt::format("bad seed entry: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace tarvik::testing
