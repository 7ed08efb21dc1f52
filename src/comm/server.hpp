// The control service `syncservice.ServiceComm` on HTTP/2: one reader of
// every byte a client sends (libnghttp2's server session) and our thin gRPC
// layer over it.
//
// Http2Connection is one client connection. nghttp2 reads the frames,
// refuses what HTTP/2 forbids (even stream ids, malformed header blocks,
// floods of PING/SETTINGS/RST_STREAM/CONTINUATION) and opens the calls; the
// gRPC layer on top:
//   - routes by the request path (comm/routes.hpp); any other path is
//     answered UNIMPLEMENTED (12) with no message; method and content type
//     are not looked at;
//   - refuses a "grpc-encoding" other than "identity" with UNIMPLEMENTED,
//     "Content is compressed with `{}` which isn't supported", and
//     "grpc-accept-encoding: identity";
//   - reads the body as 5-byte-prefixed messages (comm/request_body.hpp):
//     flag 1 and any other flag but 0 fail with INTERNAL and the protocol
//     texts, a length over 4 MiB with OUT_OF_RANGE (the body after it is
//     dropped unread); the first message is decoded as the request
//     (comm/decode.hpp), later ones are decoded and dropped; a failure
//     answers INTERNAL with the decoder's text; a body without any message
//     answers INTERNAL "Missing request message.". A call is answered only
//     once the client has sent its whole body, a failed one too, unless the
//     body has not ended within the request deadline: then it is answered
//     DEADLINE_EXCEEDED and its stream reset (NO_ERROR);
//   - runs the handler operation on a pool of our own threads (it may block
//     on SQLite, the keychain, HTTPS or a channel). Login, SendMFACode and
//     ResolveConflict have a pool of their own, so they never wait behind the
//     quick calls; SyncNow calls wait in a lane of their own, in turn by
//     connection (comm/sync_now_lane.hpp);
//   - answers a response as headers, one message and "grpc-status: 0"
//     trailers; a status as a Trailers-Only answer ("grpc-message"
//     percent-encoded, left out when empty, cut to 1024 bytes of text with
//     " [cut]" after); a stream item by item, the next taken only once the
//     previous one has gone into frames, and a stream waiting for its next
//     item (MessageStream::wake_when_ready) holds no thread meanwhile.
// Every stream gets exactly one final answer (our END_STREAM or a
// RST_STREAM), and nothing after it but the RST_STREAM NO_ERROR of an
// early answer: an answer nghttp2 cannot send resets its stream. A stream
// that is closed (answered, reset by the client, refused, or its
// connection gone) is forgotten on the I/O thread; work still running for
// it on the pools finds it gone and its result is dropped. A call's own
// state is shared by the pool task that uses it, so nothing is freed while
// a thread is inside it.
//
// What one connection can make us hold is bounded by ConnectionLimits,
// each where it is held: streams (refused over the cap, here), request
// bytes (comm/request_body.hpp), answers waiting for the client
// (comm/answer_gate.hpp), output bytes and the session's memory (here),
// SyncNow calls (comm/sync_now_lane.hpp).
//
// Request messages are never logged, and our copies of them (the bytes read,
// the decoded messages) are wiped once used: a request may carry a password
// or a second-factor code.
//
// Thread-safety: an Http2Connection and everything of its streams belongs to
// the one I/O thread; results come back to it through the IoQueue. The
// ServiceCommServer is shared by every connection and outlives them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/counters.hpp"
#include "comm/routes.hpp"
#include "comm/service.hpp"
#include "comm/work_pool.hpp"

namespace tarvik::comm {

// What one connection may make us hold.
struct ConnectionLimits {
  // Streams open at once; above the 200 status streams a desktop
  // application may hold. Each stream past it is refused (RST_STREAM
  // REFUSED_STREAM) and the connection goes on. The number is not sent as
  // SETTINGS_MAX_CONCURRENT_STREAMS: nghttp2 ends the whole connection
  // (GOAWAY PROTOCOL_ERROR) for a stream over a cap the client has
  // acknowledged.
  std::uint32_t max_streams = 256;
  // Header list of one request, as HTTP/2 counts it (name + value + 32 per field).
  std::size_t max_header_list = 16 * 1024;
  // One request message.
  std::uint32_t max_message = 4 * 1024 * 1024;
  // Request bytes held for all the streams of a connection, raw and
  // decoded together (comm/request_body.hpp); the stream that asks for
  // more is reset with ENHANCE_YOUR_CALM.
  std::size_t max_buffered_requests = 16 * 1024 * 1024;
  // A request body not ended this long after its headers is answered
  // DEADLINE_EXCEEDED and its stream reset; a connection holding one counts
  // as idle when room is made for a new connection.
  std::chrono::milliseconds request_deadline{10000};
  // Bytes waiting to go to the client: past this, nothing more is read from
  // it and nothing more is made for it until it reads.
  std::size_t max_queued_output = 1024 * 1024;
  // Answer bytes made and not yet in frames, and quick calls running: past
  // either, no further handler of the connection starts until the client
  // reads or a call ends (comm/answer_gate.hpp).
  std::size_t max_queued_answers = 1024 * 1024;
  std::size_t max_quick_calls_running = 8;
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
  // SyncNow calls one connection may have waiting or running; one more is
  // answered RESOURCE_EXHAUSTED at once.
  static constexpr std::size_t kMaxSyncNowsPerConnection = 8;

  ServiceCommServer(std::shared_ptr<ServiceComm> handler, IoQueue& io, std::size_t max_workers = kMaxWorkers,
                    std::size_t max_slow_workers = kMaxSlowWorkers);
  ~ServiceCommServer();

  struct Shared;
  Shared& shared() { return *shared_; }
  ServerCounters& counters();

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
  // Answers every request whose body has not ended within the request
  // deadline (DEADLINE_EXCEEDED, then RST_STREAM NO_ERROR).
  void end_overdue_requests(std::chrono::steady_clock::time_point now);
  // When the oldest request whose body has not ended was opened.
  std::optional<std::chrono::steady_clock::time_point> unfinished_since();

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
