// The control service `syncservice.ServiceComm` on HTTP/2: one reader of
// every byte a client sends (libnghttp2's server session) and our thin gRPC
// layer over it, in one place.
//
// Http2Connection is one client connection. nghttp2 reads the frames,
// refuses what HTTP/2 forbids (even stream ids, streams over the advertised
// cap, malformed header blocks, floods of PING/SETTINGS/RST_STREAM/
// CONTINUATION) and opens the calls; the gRPC layer on top:
//   - routes by the request path, without any query part, compared whole and
//     with letter case significant against the fifteen
//     "/syncservice.ServiceComm/<Name>" paths; any other path is answered
//     UNIMPLEMENTED (12) with no message; method and content type are not
//     looked at;
//   - refuses a "grpc-encoding" other than "identity" with UNIMPLEMENTED,
//     "Content is compressed with `{}` which isn't supported", and
//     "grpc-accept-encoding: identity";
//   - reads the body as 5-byte-prefixed messages: flag 1 and any other flag
//     but 0 fail with INTERNAL and the protocol texts, a length over 4 MiB
//     with OUT_OF_RANGE (the body after it is dropped unread); the first
//     message is decoded as the request (comm/decode.hpp), later ones are
//     decoded and dropped; a failure answers INTERNAL with the decoder's
//     text; a body without any message answers INTERNAL "Missing request
//     message.". A call is answered only once the client has sent its whole
//     body, a failed one too;
//   - runs the handler operation on a pool of our own threads (it may block
//     on SQLite, the keychain, HTTPS or a channel). Login, SendMFACode and
//     ResolveConflict have a pool of their own, so they never wait behind the
//     quick calls; SyncNow calls, which may wait for the sync loop as long as
//     a pass runs, go one at a time through a lane of their own: any number
//     of them waiting hold one thread, never the others';
//   - answers a response as headers, one message and "grpc-status: 0"
//     trailers; a status as a Trailers-Only answer ("grpc-message"
//     percent-encoded, left out when empty); a stream item by item, the next
//     taken only once the previous one has gone into frames, and a stream
//     waiting for its next item (MessageStream::wake_when_ready) holds no
//     thread meanwhile.
// Every stream gets exactly one final answer (our END_STREAM or a
// RST_STREAM), and nothing after it. A stream that is closed (answered,
// reset by the client, refused, or its connection gone) is forgotten on the
// I/O thread; work still running for it on the pools finds it gone and its
// result is dropped. A call's own state is shared by the pool task that uses
// it, so nothing is freed while a thread is inside it.
//
// Request messages are never logged, and our copies of them (the bytes read,
// the decoded messages) are wiped once used: a request may carry a password
// or a second-factor code.
//
// Thread-safety: an Http2Connection and everything of its streams belongs to
// the one I/O thread; results come back to it through the IoQueue. The
// ServiceCommServer is shared by every connection and outlives them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/service.hpp"
#include "util/sys.hpp"

namespace tarvik::comm {

// Threads for work that may block. A task waits for a free thread; a new
// thread is started while every thread is busy, up to `max_threads`, so a
// few long waits (a status stream, a sync-now waiting for the sync loop) do
// not hold up other calls. Idle threads stay for later tasks.
//
// Thread-safety: post() from any thread. The destructor runs the tasks
// still queued, then joins every thread.
class WorkPool {
 public:
  explicit WorkPool(std::size_t max_threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> task);

  // Threads started so far (for tests).
  std::size_t thread_count_for_testing() const;

  // True on a thread of any WorkPool (for tests: handlers must run there).
  static bool on_worker_thread();

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
};

// Where a request path leads: its procedure's name, or nothing.
// `path` may carry a query part ("?..."), which is not part of the path.
std::optional<std::string_view> procedure_for_path(std::string_view path);

// Tasks for the I/O thread, posted from any thread; fd() (an eventfd)
// becomes readable when there are some.
class IoQueue {
 public:
  IoQueue();
  void post(std::function<void()> task);
  std::vector<std::function<void()>> take();
  int fd() const { return wake_.get(); }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;  // guarded by mu_
  util::sys::UniqueFd wake_;
};

// What one connection may make us hold.
struct ConnectionLimits {
  // Streams open at once (SETTINGS_MAX_CONCURRENT_STREAMS); above the 200
  // status streams a desktop application may hold.
  std::uint32_t max_streams = 256;
  // Header list of one request, as HTTP/2 counts it (name + value + 32 per field).
  std::size_t max_header_list = 16 * 1024;
  // One request message.
  std::uint32_t max_message = 4 * 1024 * 1024;
  // Request bytes buffered for all the streams of a connection.
  std::size_t max_buffered_requests = 16 * 1024 * 1024;
  // Bytes waiting to go to the client: past this, nothing more is read from
  // it and nothing more is made for it until it reads.
  std::size_t max_queued_output = 1024 * 1024;
  // PING and SETTINGS acknowledgements waiting for a client that does not
  // read; one more ends the connection with ENHANCE_YOUR_CALM.
  std::size_t max_outbound_ack = 100;
  // Streams reset by the client, and streams we refuse or reset, per
  // second: a burst, then a steady rate.
  std::uint64_t reset_burst = 256;
  std::uint64_t resets_per_second = 100;
  // What the HTTP/2 session itself may hold (its queues and tables).
  std::size_t max_session_memory = 8 * 1024 * 1024;
};

class Http2Connection;

// The part shared by every connection: the handler and the pools its
// operations run on.
class ServiceCommServer {
 public:
  // Threads for the quick calls and stream items, and for the calls that
  // wait on the service.
  static constexpr std::size_t kMaxWorkers = 32;
  static constexpr std::size_t kMaxSlowWorkers = 16;

  ServiceCommServer(std::shared_ptr<ServiceComm> handler, IoQueue& io, std::size_t max_workers = kMaxWorkers,
                    std::size_t max_slow_workers = kMaxSlowWorkers);
  ~ServiceCommServer();

  struct Shared;
  Shared& shared() { return *shared_; }

 private:
  std::unique_ptr<Shared> shared_;
};

// One client connection (see the top of this file).
class Http2Connection {
 public:
  Http2Connection(ServiceCommServer& server, const ConnectionLimits& limits);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Bytes read from the client. False when the connection is to end (what
  // output() holds then is its last words: a GOAWAY).
  bool receive(std::string_view bytes);
  // Moves the frames ready to go into output(), up to the bound of queued
  // bytes. False when the connection is to end.
  bool produce();
  // Bytes for the client; the caller erases what it wrote.
  std::string& output() { return output_; }
  // More bytes of the client may be read: the connection is not finished
  // and its output is not backed up.
  bool wants_read() const;
  // Neither side has anything more to say.
  bool finished() const;
  // The client's preface and first SETTINGS have arrived.
  bool preface_complete() const { return preface_complete_; }
  std::size_t open_streams() const;

  // Ends the connection at once with a GOAWAY carrying `error_code`, put
  // into output().
  void terminate(std::uint32_t error_code);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string output_;
  bool preface_complete_ = false;
};

}  // namespace tarvik::comm
