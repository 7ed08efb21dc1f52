// HTTP core of the service client: one exchange at a time per call, over a
// pool of kept-alive connections shared by every copy of a client.
//
// An exchange has two steps, each with its own time limit:
//   1. send(): the request goes out and the call waits, at most the given
//      limit, for the response's status line and headers. The body is not
//      read yet.
//   2. Response::read_all() reads the whole body (each wait for the next
//      piece at most `body_chunk`, the whole at most `max_body_bytes`), or
//      Response::stream() hands each piece to a sink as it arrives, with an
//      idle limit per piece and a deadline for the whole body, or
//      Response::next_piece() gives the body piece by piece to a reader
//      that asks for the next one when it is ready for it.
// Every limit lives in `Limits`, so tests can shrink them to milliseconds.
//
// The transport is libcurl. TLS peer and host checks stay on, redirects are
// never followed, the path is sent exactly as given (no dot-segment
// rewriting), and the proxies of the usual environment variables are used
// except for a loopback service. Nothing here logs.
//
// Thread-safety: an HttpClient may be used from any number of threads at
// once; each send() takes its own pooled connection. A Response belongs to
// the thread that holds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/transport_error.hpp"

namespace tarvik::client::http {

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

// Time limits and pool settings. The defaults are the production values.
struct Limits {
  Millis connect{5'000};          // establishing a connection
  Millis headers{30'000};         // to the response headers, most requests
  Millis tree_headers{60'000};    // to the response headers, node trees
  Millis body_chunk{60'000};      // per piece of a body read whole
  Millis download_chunk{30'000};  // per piece of a streamed download
  // Size time limit of n bytes: ceil(n / size_bytes_per_second) seconds,
  // raised to size_min and lowered to size_max.
  double size_bytes_per_second = 20'480;
  Millis size_min{60'000};
  Millis size_max{28'800'000};
  Millis pool_idle{30'000};            // an idle pooled connection is closed after this
  std::size_t pool_max_idle = 2;       // idle connections kept
  std::size_t max_body_bytes = 64u << 20;  // a body read whole stops past this
  // The progress rule of every body, beside the idle limit per piece: a body
  // that delivers less than progress_min_bytes in progress_window (counted
  // from the headers, and again each time that much has come) fails
  // (BodyTooSlow), so a body that trickles cannot hold a request for hours.
  // The time a reader of next_piece() keeps a piece does not count.
  Millis progress_window{60'000};
  std::size_t progress_min_bytes = 1024;
};

// The size time limit of `bytes` under `limits`.
Millis size_time_limit(const Limits& limits, std::uint64_t bytes);

enum class Method : std::uint8_t { Get, Post, Put, Delete };
std::string_view method_name(Method method);

// A request ready to send. Headers go out in this order. A borrowed body
// must stay alive and unchanged until the Response of this request is gone.
struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::monostate, std::string, std::span<const std::byte>> body;

  bool has_body() const { return !std::holds_alternative<std::monostate>(body); }
  std::span<const std::byte> body_bytes() const;
  // The value of the first header named `name` (ASCII case ignored), if any.
  const std::string* header(std::string_view name) const;
};

// Why an exchange did not complete.
struct Failure {
  enum class Kind : std::uint8_t {
    HeadersElapsed,   // no headers within the limit given to send()
    BodyIdleElapsed,  // no piece of the body within the per-piece limit
    BodyTooSlow,      // less than the progress rule's bytes within its window
    BodyDeadline,     // the streamed body did not end before its deadline
    SinkStopped,      // the sink of stream() refused a piece
    Transport,        // connection, TLS, protocol, a body cut short, too large
  };
  Kind kind = Kind::Transport;
  util::TransportError transport;  // set for Transport

  static Failure of(Kind kind) { return Failure{kind, {}}; }
  static Failure of(util::TransportError e) { return Failure{Kind::Transport, std::move(e)}; }
};

// True when `url` may serve as a base URL: https to any host, or http to a
// loopback host (127.0.0.0/8, ::1, localhost). Otherwise a TransportError of
// kind Builder that says why.
[[nodiscard]] std::expected<void, util::TransportError> check_base_url(std::string_view url);
// True when the host of `url` is a loopback host.
bool is_loopback_url(std::string_view url);

class Exchange;

// The status and headers of an answer, and the means to read its body once.
class Response {
 public:
  explicit Response(std::unique_ptr<Exchange> exchange);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The value of the first response header named `name`, if any.
  const std::string* header(std::string_view name) const;

  // Every way of reading a body below keeps the progress rule of `Limits`
  // (BodyTooSlow).
  //
  // The whole body. Each wait for the next piece lasts at most
  // limits.body_chunk (BodyIdleElapsed); a body larger than
  // limits.max_body_bytes fails as Transport; a broken transfer as Transport.
  [[nodiscard]] std::expected<std::string, Failure> read_all();

  // Replaces `piece` with the next bytes of the body; false (and `piece`
  // empty) once the body has ended. Each wait lasts at most limits.body_chunk
  // (BodyIdleElapsed); a broken transfer fails as Transport. No size limit:
  // the reader decides how much it keeps. Pieces are not held back beyond
  // the one being handed over, so a slow reader slows the transfer instead
  // of buffering it. Cannot be mixed with read_all() or stream().
  [[nodiscard]] std::expected<bool, Failure> next_piece(std::string& piece);

  // Hands each piece of the body to `sink` as it arrives. Each wait lasts at
  // most `chunk_limit` (BodyIdleElapsed) and never beyond `deadline`
  // (BodyDeadline). A sink that returns false ends the read (SinkStopped).
  [[nodiscard]] std::expected<void, Failure> stream(
      const std::function<bool(std::span<const std::byte>)>& sink, Millis chunk_limit, Deadline deadline);

 private:
  std::unique_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  // A client with its own connection pool. Fails (TransportError) when
  // libcurl cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, util::TransportError> create(Limits limits);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Limits& limits() const;

  // Sends `request` and waits at most `header_limit` for the status line and
  // headers (HeadersElapsed). A request that cannot be built (bad URL,
  // header value with a line break) fails as Transport before anything is sent.
  [[nodiscard]] std::expected<Response, Failure> send(const Request& request, Millis header_limit) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// While one lives on a thread, the exchanges of that thread keep one
// connection of their own between them, instead of handing it back to the
// shared pool after each; it goes back to the pool (and under its limit of
// idle connections) when the last one on the thread ends. A thread that runs
// one request after another (a transfer thread of the queue) so keeps its
// connection open, where the pool, holding few idle connections, would
// otherwise close it whenever several such threads are between requests.
class ThreadConnection {
 public:
  ThreadConnection();
  ~ThreadConnection();
  ThreadConnection(const ThreadConnection&) = delete;
  ThreadConnection& operator=(const ThreadConnection&) = delete;
};

// The reason phrase HTTP defines for `status` ("Not Found"), or
// "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace tarvik::client::http
