/*
 * Turns a request into a libcurl transfer that stops after the response headers, then lets the
 * caller pull or receive the body later on the same connection. HttpClient::send() checks out a
 * Connection, wraps it in an Exchange and moves that into the Response; destroying the Exchange
 * gives the connection back to the thread's slot or to the pool. Exchange::run() drives the
 * transfer, and the libcurl callbacks record headers, body pieces and timestamps that its end
 * conditions read. Until a reader is installed, on_body() pauses the transfer, which is what
 * separates the header step from the body step. Pool, DNS cache and TLS sessions live in
 * HttpClient::Impl, which exchanges and kept connections hold alive by shared pointer.
 */
#include "client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "util/secret.hpp"

namespace tarvik::client::http {

using Clock = std::chrono::steady_clock;
using util::TransportError;

namespace {

constexpr long kBufferSize = 512 * 1024;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so bytes above 127 must
           // pass through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connection time-out is set on the handle
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::Kind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return TransportError::Kind::Builder;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportError::Kind::Body;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportError::Kind::Protocol;
    default:
      return TransportError::Kind::Other;
  }
}

// `detail` may be null or empty, in which case the message is just libcurl's generic text for the
// code.
TransportError transport_error(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    message += fmt::format(": {}", d);
  }
  return TransportError{kind_of(code), std::move(message)};
}

TransportError builder_error(std::string message) {
  return TransportError{TransportError::Kind::Builder, std::move(message)};
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::expected<void, TransportError> global_init() {
  // A static local is initialised once even when threads race here. A failure is remembered too,
  // so later calls report the same code without trying again.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(transport_error(code, "curl_global_init"));
  return {};
}

}  // namespace

// With the default limits, 2,048,000 bytes give 100 s, returned as 100,000 ms, while 100,000 bytes
// give 5 s and are raised to the 60,000 ms minimum.
Millis size_time_limit(const Limits& limits, std::uint64_t bytes) {
  double seconds = std::ceil(static_cast<double>(bytes) / limits.size_bytes_per_second);
  double max_seconds = static_cast<double>(limits.size_max.count()) / 1000.0;
  // The comparison is made in floating point before the cast, so a huge quotient becomes size_max
  // instead of overflowing the integer.
  Millis limit = seconds >= max_seconds ? limits.size_max
                                        : Millis(static_cast<std::int64_t>(seconds) * 1000);
  // std::clamp requires its lower bound not to exceed its upper one. Taking the larger as the
  // upper bound keeps that true, and size_min wins if the two are set the wrong way round.
  return std::clamp(limit, limits.size_min, std::max(limits.size_min, limits.size_max));
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// The result is a view into this request or into the borrowed bytes, so it lasts no longer than
// they do. An absent body and an empty one both give an empty span; has_body() tells them apart.
std::span<const std::byte> Request::body_bytes() const {
  if (const auto* text = std::get_if<std::string>(&body)) {
    return std::as_bytes(std::span(text->data(), text->size()));
  }
  if (const auto* bytes = std::get_if<std::span<const std::byte>>(&body)) return *bytes;
  return {};
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Connection pool

namespace {

// One reusable transfer slot: an easy handle driven by its own multi handle,
// whose connection cache keeps the kept-alive connection between requests.
struct Connection {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Stamped when the connection is put aside, by give_back() or keep(), and compared with
  // limits.pool_idle when it is taken out again.
  Clock::time_point idle_since{};
};

// A Connection is a plain pair of handles with no destructor, so copies share them and just one
// holder may destroy them. The easy handle must already be out of the multi handle. Resetting `c`
// makes a second call on it harmless.
void destroy(Connection& c) {
  if (c.easy != nullptr) curl_easy_cleanup(c.easy);
  if (c.multi != nullptr) curl_multi_cleanup(c.multi);
  c = Connection{};
}

}  // namespace

// The shared state behind every copy of a client. libcurl does not support
// sharing one connection cache between threads that run transfers at the
// same time, so connections are reused by handing whole transfer slots from
// thread to thread; the share object carries the DNS cache and TLS sessions.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(Limits l) : limits(l) {}
  // The easy handles go first because libcurl will not free a share object that handles still use.
  // No exchange can be running here, since each one holds a shared pointer to this object.
  ~Impl() {
    for (auto& c : idle) destroy(c);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Tries this thread's kept connection, then the pool, then creates new handles. The caller owns
  // the result and must return it through give_back() or destroy it.
  std::expected<Connection, TransportError> checkout() {
    if (auto kept = take_kept(); kept.easy != nullptr) return kept;
    std::vector<Connection> expired;
    Connection found;
    {
      std::lock_guard lock(pool_mu);
      auto now = Clock::now();
      auto fresh = std::partition(idle.begin(), idle.end(),
                                  [&](const Connection& c) { return now - c.idle_since < limits.pool_idle; });
      expired.assign(fresh, idle.end());
      idle.erase(fresh, idle.end());
      if (!idle.empty()) {
        found = idle.back();
        idle.pop_back();
      }
    }
    // Expired connections are closed after pool_mu is released, so a slow close does not hold up
    // other threads.
    for (auto& c : expired) destroy(c);
    if (found.easy != nullptr) return found;
    found.multi = curl_multi_init();
    found.easy = curl_easy_init();
    if (found.multi == nullptr || found.easy == nullptr) {
      destroy(found);
      return std::unexpected(TransportError{TransportError::Kind::Other, "cannot create an HTTP handle"});
    }
    // Each slot carries one transfer at a time, so its multi handle needs to cache just one
    // connection.
    curl_multi_setopt(found.multi, CURLMOPT_MAXCONNECTS, 1L);
    return found;
  }

  // Takes over `c`: it goes to the thread's own slot if keep() accepts it, otherwise to the pool.
  // With pool_max_idle at 2 and two already idle, the third entry pushes one out; at 0 the
  // connection just returned is itself closed.
  void give_back(Connection c) {
    if (keep(c)) return;
    std::vector<Connection> surplus;
    {
      std::lock_guard lock(pool_mu);
      c.idle_since = Clock::now();
      idle.push_back(c);
      while (idle.size() > limits.pool_max_idle) {
        surplus.push_back(idle.front());
        idle.erase(idle.begin());
      }
    }
    for (auto& s : surplus) destroy(s);
  }

  // The connection kept by this thread under a ThreadConnection, if it is
  // one of this client's and still fresh.
  Connection take_kept();
  // Keeps `c` for this thread when a ThreadConnection lives on it and keeps
  // nothing yet.
  bool keep(Connection& c);

  // libcurl calls this around its use of shared data, from whichever thread runs the transfer.
  // Shared and exclusive access are treated alike: both take the one mutex for that kind of data.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Const, so all threads may read it without taking pool_mu.
  const Limits limits;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data

  std::mutex pool_mu;
  std::vector<Connection> idle;  // guarded by pool_mu; oldest first
};

// ---------------------------------------------------------------------------
// The connection a thread keeps

namespace {

struct KeptConnection {
  // Runs at thread exit. The body executes before the members are destroyed, so the handles are
  // cleaned up while `owner` still keeps their share object alive.
  ~KeptConnection() {
    if (owner != nullptr) destroy(connection);
  }
  int holders = 0;  // ThreadConnection objects alive on this thread
  // Non-null exactly while `connection` holds handles; the two are set and cleared together.
  std::shared_ptr<HttpClient::Impl> owner;
  Connection connection;
};

thread_local KeptConnection kept_here;

}  // namespace

// Empties the slot even when the connection turns out to be stale, in which case it is closed and
// checkout() goes on to the pool. Dropping the owner reference cannot destroy this object, because
// the client calling checkout() holds another.
Connection HttpClient::Impl::take_kept() {
  if (kept_here.owner.get() != this) return {};
  Connection c = std::exchange(kept_here.connection, Connection{});
  kept_here.owner.reset();
  if (Clock::now() - c.idle_since < limits.pool_idle) return c;
  destroy(c);
  return {};
}

bool HttpClient::Impl::keep(Connection& c) {
  // The slot holds one connection for one client. A second exchange overlapping on this thread, or
  // one of another client, finds it occupied and its connection goes to the pool.
  if (kept_here.holders == 0 || kept_here.owner != nullptr) return false;
  c.idle_since = Clock::now();
  kept_here.owner = shared_from_this();
  kept_here.connection = c;
  return true;
}

ThreadConnection::ThreadConnection() { ++kept_here.holders; }

ThreadConnection::~ThreadConnection() {
  if (--kept_here.holders > 0 || kept_here.owner == nullptr) return;
  // Moving the owner out marks the slot empty and keeps the Impl alive during the call. As
  // `holders` is now 0, keep() declines and give_back() puts the connection in the pool.
  auto owner = std::move(kept_here.owner);
  owner->give_back(std::exchange(kept_here.connection, Connection{}));
}

// ---------------------------------------------------------------------------
// One exchange

class Exchange {
 public:
  // Takes over the connection; the destructor gives it back whether or not start() succeeded.
  Exchange(std::shared_ptr<HttpClient::Impl> owner, Connection connection)
      : owner_(std::move(owner)), connection_(connection) {}

  ~Exchange() {
    // Removal has to come before the header list and body copy are released, since libcurl reads
    // both through raw pointers while the transfer is attached.
    if (added_) curl_multi_remove_handle(connection_.multi, connection_.easy);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
    // The body may hold a password or a second-factor code.
    util::wipe(body_copy_);
    // A transfer abandoned half-way has had its connection closed by the
    // removal above; the handles themselves are still good to reuse.
    owner_->give_back(connection_);
  }
  // libcurl holds `this` and the address of error_buffer_, so an Exchange must stay where it is.
  // Response can still be moved because it owns the Exchange through a pointer.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::expected<void, Failure> start(const Request& request, Millis header_limit);
  std::expected<void, Failure> read_body(const std::function<bool(std::span<const std::byte>)>& sink,
                                         Millis chunk_limit, Deadline deadline);
  std::expected<bool, Failure> next_piece(std::string& piece, Millis chunk_limit);

  long status() const { return status_; }
  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : response_headers_) {
      if (equals_ignoring_case(key, name)) return &value;
    }
    return nullptr;
  }
  const Limits& limits() const { return owner_->limits; }

 private:
  // Satisfied means the awaited condition held, Finished that the transfer ended without it, and
  // TimedOut that the deadline passed first.
  enum class Wait : std::uint8_t { Satisfied, Finished, TimedOut };

  std::expected<void, TransportError> configure(const Request& request);
  template <typename Done, typename DeadlineOf>
  Wait run(Done done, DeadlineOf deadline_of);
  void collect_messages();

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  std::shared_ptr<HttpClient::Impl> owner_;
  Connection connection_;
  curl_slist* header_list_ = nullptr;
  std::string body_copy_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  bool headers_done_ = false;
  bool finished_ = false;
  // Meaningful once finished_ is set; until then CURLE_OK says nothing about the transfer.
  CURLcode result_ = CURLE_OK;

  // Points at the caller's function and is set just for the duration of read_body(). While both
  // this and piece_ are null, on_body() pauses.
  const std::function<bool(std::span<const std::byte>)>* sink_ = nullptr;
  std::string* piece_ = nullptr;  // set while next_piece() waits for a piece
  bool pulling_ = false;          // the body is being read by next_piece()
  bool paused_ = false;
  bool sink_refused_ = false;
  bool body_consumed_ = false;
  Clock::time_point last_piece_{};
  // The progress rule: bytes since the window started, and when the reader
  // of next_piece() last took a piece away (that time does not count).
  Clock::time_point window_start_{};
  std::size_t window_bytes_ = 0;
  Clock::time_point left_at_{};

  void start_window() {
    window_start_ = Clock::now();
    window_bytes_ = 0;
  }
  // Any surplus is dropped when a window closes. With a minimum of 1024, pieces of 600 and 500
  // bytes reach 1100 and open a new window at 0, not at 76.
  void count(std::size_t bytes) {
    window_bytes_ += bytes;
    if (window_bytes_ >= limits().progress_min_bytes) start_window();
  }
  Clock::time_point window_end() const { return window_start_ + limits().progress_window; }
  // Why a wait for the body timed out.
  Failure::Kind timed_out(Millis chunk_limit, Deadline deadline) const {
    // More than one limit may have passed by now, so the order sets the priority: whole-body
    // deadline, then idle limit, with the progress window as the remaining case.
    const auto now = Clock::now();
    if (now >= deadline) return Failure::Kind::BodyDeadline;
    if (now >= last_piece_ + chunk_limit) return Failure::Kind::BodyIdleElapsed;
    return Failure::Kind::BodyTooSlow;
  }
};

// libcurl passes one header line per call, including the status line and the blank line that ends
// the block. Returning anything but the full byte count would abort the transfer.
size_t Exchange::on_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    long status = 0;
    // In "HTTP/1.1 200 OK" the space is at index 8, so the digits are at 9 to 11 and the line must
    // hold at least 12 characters.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return size * count;
        status = status * 10 + (line[i] - '0');
      }
    }
    self->status_ = status;
    // A new status line starts a new answer, so headers from an interim block such as 103 do not
    // mix with those of the final one.
    self->response_headers_.clear();
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx block is followed by the real answer.
    if (self->status_ >= 200) self->headers_done_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // "Content-Length: 12\r\n" is stored as name "Content-Length" and value "12". The view
    // excludes nothing but the padding and line end.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    self->response_headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t Exchange::on_body(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Exchange*>(user);
  // A reader pulling pieces takes one at a time: once it holds a piece, the
  // next waits in libcurl, so a fast sender never piles up bytes here.
  if (self->piece_ != nullptr && self->piece_->empty()) {
    self->last_piece_ = Clock::now();
    self->count(size * count);
    self->piece_->append(data, size * count);
    return size * count;
  }
  // Until someone reads the body, hold it back: libcurl keeps the piece and
  // hands it over again once the transfer is resumed.
  if (self->sink_ == nullptr) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->last_piece_ = Clock::now();
  self->count(size * count);
  auto bytes = std::as_bytes(std::span(data, size * count));
  if (!(*self->sink_)(bytes)) {
    // Returning 0 makes libcurl fail with a write error; this flag lets read_body() report it as
    // the sink's choice instead of a broken transfer.
    self->sink_refused_ = true;
    return 0;
  }
  return size * count;
}

std::expected<void, TransportError> Exchange::configure(const Request& request) {
  CURL* easy = connection_.easy;
  // Clears the options left by the previous request while leaving the live connection open, so
  // everything a request relies on has to be set again below.
  curl_easy_reset(easy);
  const Limits& limits = owner_->limits;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which is required when several threads run
  // transfers.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No overall transfer time-out is set, as it would cut off long bodies; run() enforces the
  // header and body limits.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 10L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 5L);
  // libcurl takes whole seconds here, so the limit is rounded up with a minimum of 1: 30,000 ms
  // gives 30 and 1,500 ms gives 2.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   std::max(1L, static_cast<long>((limits.pool_idle.count() + 999) / 1000)));
  // Without this, on_header() would also see a proxy's answer to CONNECT and take its 200 for the
  // status of the request.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_SHARE, owner_->share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // A loopback service is never reached through a proxy.
  if (is_loopback_url(request.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");

  if (has_line_break_or_nul(request.url)) return std::unexpected(builder_error("invalid request URL"));
  for (const auto& [name, value] : request.headers) {
    // A line break would start another header line, a NUL would cut the C string short, and a
    // colon in the name would move the split between name and value.
    if (name.empty() || has_line_break_or_nul(name) || name.find(':') != std::string::npos ||
        has_line_break_or_nul(value)) {
      return std::unexpected(builder_error(fmt::format("invalid value of header {}", util::quote(name))));
    }
    // libcurl sends "Name;" as a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // A name with a colon and no value removes a header libcurl would add itself. Here that avoids
  // the pause for a "100 Continue" before larger uploads.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  // POST and PUT count as sending a body even when none was given, so they go out with an explicit
  // length of 0.
  bool sends_body = request.has_body() || request.method == Method::Post || request.method == Method::Put;
  // With POST fields libcurl would otherwise add a form content type that the caller did not ask
  // for.
  if (sends_body && request.header("Content-Type") == nullptr) {
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

  std::span<const std::byte> body;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    // libcurl does not copy POSTFIELDS, and the Request may be gone before the transfer ends, so
    // owned text is copied. A borrowed span is used in place, under the lifetime rule stated on
    // Request.
    body_copy_ = *text;
    body = std::as_bytes(std::span(body_copy_.data(), body_copy_.size()));
  } else {
    body = request.body_bytes();
  }
  switch (request.method) {
    case Method::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::Post: break;
    // This replaces just the verb; the body still travels through the POST options set below.
    case Method::Put: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Delete: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (sends_body) {
    // An empty span may have a null data pointer, and null POSTFIELDS would make libcurl ask its
    // read callback for the body. A non-null pointer with size 0 sends an empty one.
    static const char kEmpty[1] = {0};
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    // The size is given explicitly because the body may contain NUL bytes, where libcurl would
    // otherwise stop measuring.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  return {};
}

void Exchange::collect_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(connection_.multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == connection_.easy) {
      finished_ = true;
      result_ = message->data.result;
    }
  }
}

// Alternates between letting libcurl work and sleeping until a socket is ready. `deadline_of` is
// called afresh each round because the callbacks move last_piece_ and the progress window during
// curl_multi_perform().
template <typename Done, typename DeadlineOf>
Exchange::Wait Exchange::run(Done done, DeadlineOf deadline_of) {
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(connection_.multi, &running);
    if (code != CURLM_OK) {
      finished_ = true;
      result_ = CURLE_FAILED_INIT;
      std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(code));
    }
    collect_messages();
    // Checked before finished_, since a short answer can deliver its headers and complete within a
    // single perform call and must still count as satisfied.
    if (done()) return Wait::Satisfied;
    if (finished_) return Wait::Finished;
    auto now = Clock::now();
    auto deadline = deadline_of();
    if (now >= deadline) return Wait::TimedOut;
    // Rounding up avoids spinning on zero-length waits just before the deadline: 2.3 ms left
    // sleeps at most 3 ms. With 45 s left the sleep is capped at 1000 ms and the loop comes round
    // again.
    auto wait = std::chrono::ceil<Millis>(deadline - now);
    int wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 1000));
    curl_multi_poll(connection_.multi, nullptr, 0, wait_ms, nullptr);
  }
}

std::expected<void, Failure> Exchange::start(const Request& request, Millis header_limit) {
  if (auto configured = configure(request); !configured) return std::unexpected(Failure::of(configured.error()));
  if (curl_multi_add_handle(connection_.multi, connection_.easy) != CURLM_OK) {
    return std::unexpected(Failure::of(TransportError{TransportError::Kind::Other, "cannot start the request"}));
  }
  added_ = true;
  // Fixed once, so connecting, sending the request body and waiting for the headers all share this
  // one limit.
  auto deadline = Clock::now() + header_limit;
  switch (run([&] { return headers_done_; }, [&] { return deadline; })) {
    case Wait::Satisfied: return {};
    case Wait::TimedOut: return std::unexpected(Failure::of(Failure::Kind::HeadersElapsed));
    case Wait::Finished: break;
  }
  // The transfer ended cleanly without completing a final header block, for example after nothing
  // but an interim answer.
  if (result_ == CURLE_OK) {
    return std::unexpected(Failure::of(TransportError{TransportError::Kind::Protocol, "no answer headers"}));
  }
  return std::unexpected(Failure::of(transport_error(result_, error_buffer_)));
}

std::expected<void, Failure> Exchange::read_body(const std::function<bool(std::span<const std::byte>)>& sink,
                                                 Millis chunk_limit, Deadline deadline) {
  if (body_consumed_) {
    return std::unexpected(Failure::of(TransportError{TransportError::Kind::Other, "the body was already read"}));
  }
  body_consumed_ = true;
  // Must be set before the transfer is resumed, because curl_easy_pause() can call on_body() at
  // once and would find no reader.
  sink_ = &sink;
  // Both clocks start here, so time the caller spent between send() and this call is not charged
  // to the body.
  last_piece_ = Clock::now();
  start_window();
  CURLcode resumed = CURLE_OK;
  if (paused_) {
    paused_ = false;
    // Resuming hands over the piece held back so far, from within this call.
    resumed = curl_easy_pause(connection_.easy, CURLPAUSE_CONT);
  }
  // Whichever limit ends first applies. With a 30 s piece limit, a 60 s window begun at 10 s and
  // the last piece at 50 s, the idle limit ends at 80 s but the window at 70 s, so the read fails
  // there as BodyTooSlow.
  auto deadline_of = [&] { return std::min({last_piece_ + chunk_limit, deadline, window_end()}); };
  Wait wait = Wait::Finished;
  // The transfer may already have ended during start(), or in the resume call just made; `wait`
  // then stays Finished and result_ decides the outcome.
  if (!finished_ && !sink_refused_ && resumed == CURLE_OK) wait = run([&] { return sink_refused_; }, deadline_of);
  sink_ = nullptr;
  // Tested first because a refusal also leaves a write error in result_, which would otherwise be
  // reported as a transport failure.
  if (sink_refused_) return std::unexpected(Failure::of(Failure::Kind::SinkStopped));
  if (resumed != CURLE_OK) return std::unexpected(Failure::of(transport_error(resumed, error_buffer_)));
  if (wait == Wait::TimedOut) return std::unexpected(Failure::of(timed_out(chunk_limit, deadline)));
  if (result_ == CURLE_OK) return {};
  return std::unexpected(Failure::of(transport_error(result_, error_buffer_)));
}

std::expected<bool, Failure> Exchange::next_piece(std::string& piece, Millis chunk_limit) {
  // pulling_ separates a repeated call of this method, which is allowed, from a body that
  // read_body() has already taken.
  if (body_consumed_ && !pulling_) {
    return std::unexpected(Failure::of(TransportError{TransportError::Kind::Other, "the body was already read"}));
  }
  if (!pulling_) {
    start_window();
  } else {
    // Shifts the window by the time the reader was away. If it began at 10 s and the reader was
    // busy from 15 s to 45 s, it now begins at 40 s, so the 5 s already used still count.
    window_start_ += Clock::now() - left_at_;
  }
  body_consumed_ = true;
  pulling_ = true;
  piece.clear();
  piece_ = &piece;
  last_piece_ = Clock::now();
  CURLcode resumed = CURLE_OK;
  if (paused_) {
    paused_ = false;
    // Resuming hands over the piece held back so far, from within this call.
    resumed = curl_easy_pause(connection_.easy, CURLPAUSE_CONT);
  }
  Wait wait = Wait::Finished;
  // The resume above may already have filled the piece, in which case there is nothing to wait
  // for.
  if (piece.empty() && !finished_ && resumed == CURLE_OK) {
    wait = run([&] { return !piece.empty(); }, [&] { return std::min(last_piece_ + chunk_limit, window_end()); });
  }
  // `piece` belongs to the caller, so the pointer must not outlive this call. Bytes arriving later
  // find no reader and pause the transfer.
  piece_ = nullptr;
  left_at_ = Clock::now();
  // Data takes precedence over an error seen in the same round. A failure of the finished transfer
  // stays in result_ and is reported by the next call.
  if (!piece.empty()) return true;
  if (resumed != CURLE_OK) return std::unexpected(Failure::of(transport_error(resumed, error_buffer_)));
  if (wait == Wait::TimedOut) return std::unexpected(Failure::of(timed_out(chunk_limit, Deadline::max())));
  if (result_ == CURLE_OK) return false;
  return std::unexpected(Failure::of(transport_error(result_, error_buffer_)));
}

// ---------------------------------------------------------------------------
// Response and client

Response::Response(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// Defaulted here, where Exchange is complete, because unique_ptr needs its destructor. A
// moved-from Response has no exchange, and its other methods must not be called.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return exchange_->status(); }

const std::string* Response::header(std::string_view name) const { return exchange_->header(name); }

std::expected<std::string, Failure> Response::read_all() {
  const Limits& limits = exchange_->limits();
  std::string body;
  bool too_large = false;
  std::function<bool(std::span<const std::byte>)> sink = [&](std::span<const std::byte> piece) {
    // Checked before appending, so `body` never exceeds the limit; a body of exactly
    // max_body_bytes is accepted.
    if (body.size() + piece.size() > limits.max_body_bytes) {
      too_large = true;
      return false;
    }
    // A body may hold a secret (a login's or a re-key's reply): the buffer
    // it outgrows is wiped, not just freed.
    if (body.size() + piece.size() > body.capacity()) {
      std::string bigger;
      // At least doubling keeps the copying low. With 900 bytes in a capacity of 1000, a 200-byte
      // piece needs 1100, so 2000 are reserved. The append below then fits and cannot reallocate,
      // which would free the old bytes unwiped.
      bigger.reserve(std::max(body.capacity() * 2, body.size() + piece.size()));
      bigger = body;
      util::wipe(body);
      body.swap(bigger);
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto read = exchange_->read_body(sink, limits.body_chunk, Deadline::max());
  if (!read) {
    // read_body() reports the refusal as SinkStopped, but the sink here is internal, so the caller
    // gets a transport error naming the limit instead.
    if (too_large) {
      return std::unexpected(Failure::of(TransportError{
          TransportError::Kind::Body, fmt::format("response body larger than {} bytes", limits.max_body_bytes)}));
    }
    return std::unexpected(read.error());
  }
  return body;
}

std::expected<bool, Failure> Response::next_piece(std::string& piece) {
  return exchange_->next_piece(piece, exchange_->limits().body_chunk);
}

std::expected<void, Failure> Response::stream(const std::function<bool(std::span<const std::byte>)>& sink,
                                              Millis chunk_limit, Deadline deadline) {
  return exchange_->read_body(sink, chunk_limit, deadline);
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const Limits& HttpClient::limits() const { return impl_->limits; }

std::expected<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(Limits limits) {
  if (auto init = global_init(); !init) return std::unexpected(init.error());
  auto impl = std::make_shared<Impl>(limits);
  impl->share = curl_share_init();
  if (impl->share == nullptr) {
    return std::unexpected(TransportError{TransportError::Kind::Other, "cannot create the HTTP share object"});
  }
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The raw pointer stays valid because the share object is cleaned up in the destructor of this
  // same Impl.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<Response, Failure> HttpClient::send(const Request& request, Millis header_limit) const {
  auto connection = impl_->checkout();
  if (!connection) return std::unexpected(Failure::of(connection.error()));
  // From here the Exchange owns the connection, so if start() fails, leaving this function gives
  // it back.
  auto exchange = std::make_unique<Exchange>(impl_, *connection);
  if (auto started = exchange->start(request, header_limit); !started) return std::unexpected(started.error());
  return Response(std::move(exchange));
}

}  // namespace tarvik::client::http
