/*
 * Turns reports into JSON events, wraps each in an envelope and posts it from the client's single
 * sender thread. A capture call decides on sampling, copies the scope into the event, serialises
 * it outside the lock and queues the envelope; run() takes envelopes out one by one for
 * send_one(). The mutex mu guards the scope, the sending end of the queue and pending, the count
 * flush() waits on. The process-wide client has its own mutex, active_mu.
 */
#include "sentry.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "util/channel.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarvik::sentry {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sentry";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

// Each 64-bit number is padded to 16 hex digits, so the id has 32 digits even when a number is
// small. One generator per thread needs no lock.
std::string random_event_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Draws from [0, 1): a rate of 0.25 keeps draws below 0.25, about one report in four. Rates at or
// beyond either end need no draw.
bool sampled_in(double rate) {
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
}

nlohmann::json os_context() {
  struct utsname u {};
  if (uname(&u) != 0) return {{"name", "Linux"}};
  return {{"name", util::utf8_lossy(u.sysname)},
          {"version", util::utf8_lossy(u.release)},
          {"kernel_version", util::utf8_lossy(u.version)}};
}

nlohmann::json device_context() {
  struct utsname u {};
  if (uname(&u) != 0) return nlohmann::json::object();
  return {{"arch", util::utf8_lossy(u.machine)}};
}

// Writes `port` only on success. Five digits give at most 99999, so the sum cannot overflow before
// the range check: "65535" passes, "65536" fails, "00080" is read as 80.
bool valid_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// A host name, user name or path piece that may go into a URL as it is.
bool plain_url_text(std::string_view text) {
  // A colon is let through, as bracketed IPv6 hosts need it. An empty text passes too, so callers
  // test for that themselves.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

}  // namespace

const std::string& release() {
  static const std::string value = fmt::format("tarvik-helper@{}", TARVIK_VERSION);
  return value;
}

// ---- DSN ------------------------------------------------------------------

std::optional<Dsn> Dsn::parse(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  auto rest = text.substr(scheme_end + 3);

  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto credentials = rest.substr(0, at);
  // A secret key after ":" is an old form; it is never used or kept.
  dsn.public_key = std::string(credentials.substr(0, credentials.find(':')));
  if (dsn.public_key.empty() || !plain_url_text(dsn.public_key)) return std::nullopt;
  rest = rest.substr(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, slash);
  auto path = rest.substr(slash + 1);
  auto colon = authority.rfind(':');
  auto host = authority;
  // The last colon starts the port unless the authority holds a "]". So "[::1]:9000" stays whole
  // in `host` with `port` unset, and envelope_url() prints it back unchanged.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    std::uint16_t port = 0;
    if (!valid_port(authority.substr(colon + 1), port)) return std::nullopt;
    dsn.port = port;
    host = authority.substr(0, colon);
  }
  if (host.empty() || !plain_url_text(host)) return std::nullopt;
  dsn.host = std::string(host);

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The last segment is the project; the rest is a prefix that keeps its final slash. "a/b/42"
  // gives project_id "42" and path "a/b/", so envelope_url() ends in "/a/b/api/42/envelope/".
  auto last = path.rfind('/');
  auto project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty() || !plain_url_text(project)) return std::nullopt;
  dsn.project_id = std::string(project);
  dsn.path = last == std::string_view::npos ? "" : std::string(path.substr(0, last + 1));
  for (char c : dsn.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#') return std::nullopt;
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  auto port_text = port ? fmt::format(":{}", *port) : std::string();
  return fmt::format("{}://{}{}/{}api/{}/envelope/", scheme, host, port_text, path, project_id);
}

// ---- Settings ---------------------------------------------------------------

EnvSettings settings_from_env(const std::function<std::optional<std::string>(const char*)>& lookup) {
  EnvSettings settings{"development", 1.0};
  auto environment = lookup("ENVIRONMENT");
  if (environment && util::is_utf8(*environment)) settings.environment = *environment;
  auto nosentry = lookup("NOSENTRY");
  if (nosentry && util::is_utf8(*nosentry)) settings.sample_rate = 0.0;
  return settings;
}

std::string computer_name() {
  char buffer[256] = {};
  // The last byte of the zeroed buffer is never offered, so the text stays terminated even when a
  // long name is cut off.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
  return util::utf8_lossy(buffer);
}

namespace detail {

// Keeps the text before the first opening bracket, space or newline: "Io(NotFound)" becomes "Io".
// If nothing stands before it, the result is "Error".
std::string type_name_of(std::string_view debug_text) {
  auto end = debug_text.find_first_of("({ \n");
  auto name = debug_text.substr(0, end);
  return name.empty() ? std::string("Error") : std::string(name);
}

}  // namespace detail

// ---- Client -------------------------------------------------------------------

struct Client::Impl {
  explicit Impl(const Options& o) : options(o), queue(util::channel<std::string>(o.queue_capacity)) {}

  // Refers to Client::options_, which is declared before impl_ and so is built first and destroyed
  // last.
  const Options& options;
  std::pair<util::Sender<std::string>, util::Receiver<std::string>> queue;
  std::optional<util::Sender<std::string>> sender;  // reset at shutdown
  std::jthread thread;
  std::atomic<bool> abort{false};

  mutable std::mutex mu;
  std::condition_variable drained;
  std::size_t pending = 0;                    // guarded by mu: queued or being sent
  std::map<std::string, std::string> tags;    // guarded by mu
  std::optional<User> user;                   // guarded by mu

  void enqueue(const nlohmann::json& event);
  void run(util::Receiver<std::string> rx);
  void send_one(CURL* curl, const std::string& envelope);
  void done_one();
  nlohmann::json base_event(Level level);
};

// The scope is copied here, so a later set_tag() or set_user() does not change an event already
// queued. mu is released on return; enqueue() locks it again, and it is not recursive.
nlohmann::json Client::Impl::base_event(Level level) {
  nlohmann::json event = {
      {"event_id", random_event_id()},
      {"timestamp", util::UtcTime::now().to_rfc3339_z()},
      {"platform", "native"},
      {"level", level_name(level)},
      {"release", options.release},
      {"environment", options.environment},
      {"contexts", {{"os", os_context()}, {"device", device_context()}}},
      {"sdk", {{"name", "tarvik-helper.sentry"}, {"version", TARVIK_VERSION}}},
  };
  std::lock_guard lock(mu);
  if (!tags.empty()) event["tags"] = tags;
  if (user) {
    nlohmann::json u = {{"id", user->id}, {"email", user->email}};
    for (const auto& [k, v] : user->other) u[k] = v;
    event["user"] = std::move(u);
  }
  return event;
}

// An envelope is three lines: its header, the item header and the payload. `length` counts the
// payload's bytes without the final newline; dump() without an indent adds no line breaks.
void Client::Impl::enqueue(const nlohmann::json& event) {
  auto payload = event.dump();
  nlohmann::json header = {{"event_id", event["event_id"]}, {"sent_at", util::UtcTime::now().to_rfc3339_z()}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  auto envelope = fmt::format("{}\n{}\n{}\n", header.dump(), item.dump(), payload);
  std::lock_guard lock(mu);
  // The sender goes away at shutdown; try_send never waits, so holding mu
  // here cannot stall the sender thread.
  if (!sender) return;
  // The thread may take the envelope before pending is raised, but its done_one() must wait for
  // mu. The count therefore goes up first and cannot wrap below zero.
  if (sender->try_send(std::move(envelope))) {
    ++pending;
  } else {
    TK_LOG_DEBUG(kLogTarget, "crash report dropped: the queue is full");
  }
}

// Runs once for each envelope taken from the queue, whether sent, failed or skipped; otherwise
// flush() could never see zero.
void Client::Impl::done_one() {
  std::lock_guard lock(mu);
  --pending;
  if (pending == 0) drained.notify_all();
}

namespace {

// libcurl takes any result but the full size as a write error, and without a callback it prints
// the response to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

int abort_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Makes one attempt and only logs a failure. Once abort is set it returns at once, so run() can
// empty the queue quickly at shutdown.
void Client::Impl::send_one(CURL* curl, const std::string& envelope) {
  if (abort.load()) return;
  auto auth = fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=tarvik-helper/{}",
                          options.dsn.public_key, TARVIK_VERSION);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  auto url = options.dsn.envelope_url();
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  // libcurl does not copy this buffer, so `envelope` must outlive the perform call. The header
  // list must too, and is freed after it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // libcurl calls abort_check() only when this is 0; a nonzero result from it ends the transfer
  // early.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_check);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarvik-helper.sentry");
  auto code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    TK_LOG_DEBUG(kLogTarget, "crash report not sent: {}", curl_easy_strerror(code));
  } else if (status < 200 || status > 299) {
    TK_LOG_DEBUG(kLogTarget, "crash report refused with status {}", status);
  }
}

void Client::Impl::run(util::Receiver<std::string> rx) {
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  while (auto envelope = rx.recv()) {
    if (curl != nullptr) send_one(curl, *envelope);
    done_one();
  }
  if (curl != nullptr) curl_easy_cleanup(curl);
}

// The channel's ends part here: the sending end goes to `sender`, where ~Client() can drop it, and
// the receiving end moves into the thread. The thread starts last and keeps a plain pointer to
// Impl, valid because ~Client() joins it.
Client::Client(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
  impl_->sender.emplace(std::move(impl_->queue.first));
  impl_->thread = std::jthread([impl = impl_.get(), rx = std::move(impl_->queue.second)]() mutable {
    impl->run(std::move(rx));
  });
}

// The order matters. The flush gives pending events up to shutdown_timeout; abort then cuts off a
// running request and makes send_one() skip the rest; dropping the sender ends the loop in run().
// Without abort, the join could wait for a whole queue of slow requests, each up to
// request_timeout.
Client::~Client() {
  flush(options_.shutdown_timeout);
  impl_->abort.store(true);
  {
    std::lock_guard lock(impl_->mu);
    impl_->sender.reset();  // the thread drains (without sending) and ends
  }
  // Joined here, not by the jthread's destructor: Impl declares mu and drained after the thread,
  // so they would be destroyed first while done_one() may still use them.
  impl_->thread.join();
}

void Client::set_tag(std::string key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->tags.insert_or_assign(std::move(key), std::move(value));
}

void Client::set_user(std::optional<User> user) {
  std::lock_guard lock(impl_->mu);
  impl_->user = std::move(user);
}

std::map<std::string, std::string> Client::tags() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tags;
}

std::optional<User> Client::user() const {
  std::lock_guard lock(impl_->mu);
  return impl_->user;
}

void Client::capture_message(std::string_view message, Level level,
                             const std::map<std::string, std::string>& extra) {
  if (!sampled_in(options_.sample_rate)) return;
  auto event = impl_->base_event(level);
  event["message"] = {{"formatted", util::utf8_lossy(message)}};
  if (!extra.empty()) {
    nlohmann::json fields = nlohmann::json::object();
    // dump() throws on invalid UTF-8, so bad bytes are replaced here. Keys that become equal this
    // way share one field, and the later value wins.
    for (const auto& [k, v] : extra) fields[util::utf8_lossy(k)] = util::utf8_lossy(v);
    event["extra"] = std::move(fields);
  }
  impl_->enqueue(event);
}

void Client::capture_exception(std::vector<ExceptionValue> chain, Level level) {
  if (!sampled_in(options_.sample_rate)) return;
  auto event = impl_->base_event(level);
  nlohmann::json values = nlohmann::json::array();
  for (const auto& e : chain) {
    values.push_back({{"type", util::utf8_lossy(e.type)}, {"value", util::utf8_lossy(e.value)}});
  }
  event["exception"] = {{"values", std::move(values)}};
  impl_->enqueue(event);
}

// The wait releases mu so that done_one() can count down. Events queued by other threads meanwhile
// count too and can prolong it.
bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->drained.wait_for(lock, timeout, [&] { return impl_->pending == 0; });
}

// ---- Process-wide client --------------------------------------------------------

namespace {

std::mutex active_mu;
std::shared_ptr<Client> active;  // guarded by active_mu

}  // namespace

namespace detail {

// The caller's copy keeps the client alive if the Guard goes away meanwhile. If that copy is the
// last, ~Client() and its wait run in the caller's thread.
std::shared_ptr<Client> active_client() {
  std::lock_guard lock(active_mu);
  return active;
}

}  // namespace detail

// `old` takes the present client and is destroyed after client_ has its new value, so the former
// client is unbound and released as in ~Guard().
Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard old(std::move(*this));
    client_ = std::move(other.client_);
  }
  return *this;
}

Guard::~Guard() {
  if (!client_) return;
  {
    std::lock_guard lock(active_mu);
    // A later init() may have bound another client, which must stay. This reset cannot run
    // ~Client() under active_mu, since client_ still holds a reference.
    if (active == client_) active.reset();
  }
  client_.reset();  // the last reference closes the client
}

bool Guard::flush(std::chrono::milliseconds timeout) const { return client_ ? client_->flush(timeout) : true; }

Guard init(Options options) {
  auto client = std::make_shared<Client>(std::move(options));
  // The tags are set before the client is published, so no report from another thread can miss
  // them.
  client->set_tag("computerName", computer_name());
  client->set_tag("sync-service", std::string(kImplementationMarker));
  {
    std::lock_guard lock(active_mu);
    active = client;
  }
  return Guard(std::move(client));
}

Guard init() {
  std::string_view dsn_text = TARVIK_SENTRY_DSN;
  if (dsn_text.empty()) return Guard();
  auto dsn = Dsn::parse(dsn_text);
  if (!dsn) {
    // The DSN is fixed when the program is built: a bad one is a build fault.
    std::fputs("invalid value for DSN\n", stderr);
    std::abort();
  }
  auto settings = settings_from_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  Options options;
  options.dsn = std::move(*dsn);
  options.release = release();
  options.environment = std::move(settings.environment);
  options.sample_rate = settings.sample_rate;
  return init(std::move(options));
}

void set_sentry_user(std::optional<User> user) {
  if (auto client = detail::active_client()) client->set_user(std::move(user));
}

void capture_message(std::string_view message, Level level, const std::map<std::string, std::string>& extra) {
  if (auto client = detail::active_client()) client->capture_message(message, level, extra);
}

}  // namespace tarvik::sentry
