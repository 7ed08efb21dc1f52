// The server side of `syncservice.ServiceComm`: routing, request decoding
// and the adaptors that call the handler.
//
// ServiceCommServer is a gRPC callback service that sees every call of the
// gRPC server it is registered with, whatever its path:
//   - the path, without any query part, is compared whole and with letter
//     case significant against the fifteen "/syncservice.ServiceComm/<Name>"
//     paths; any other path is answered UNIMPLEMENTED (12) with no message;
//   - every request message of the call body is decoded with our own decoder
//     (comm/decode.hpp); the first is the request, later ones are decoded and
//     dropped; a failure answers INTERNAL (13) with the decoder's text, and a
//     body without any message answers INTERNAL "Missing request message.";
//     the handler runs only once the client has sent its whole body, and a
//     failed call too is answered only then;
//   - the handler operation then runs on a pool of our own threads (it may
//     block on SQLite, the keychain, HTTPS or a channel), never on gRPC's
//     callback threads. Operations that wait on the service or on a sync
//     pass (Login, SendMFACode, ResolveConflict, SyncNow) have a pool of
//     their own, so however many of them wait, the quick ones (properties,
//     status, lists) still find a thread; its response, stream items or status go back to the
//     client; a stream is read one item at a time, the next only once the
//     previous one is written, and is told to stop when the caller goes; a
//     stream that waits for its next item (MessageStream::wake_when_ready)
//     holds no thread meanwhile.
// Request messages are never logged, and our copies of them (the bytes read,
// the decoded messages) are wiped once used: a request may carry a password
// or a second-factor code. gRPC's own buffers of the message are gRPC's.
//
// Thread-safety: one server serves any number of calls at once; the handler
// must allow that (comm/service.hpp). The server must outlive the
// grpc::Server it is registered with (shut that one down first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>

#include "comm/service.hpp"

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

class ServiceCommServer final : public grpc::CallbackGenericService {
 public:
  // Threads for the quick calls and stream items, and for the calls that
  // wait on the service or a pass.
  static constexpr std::size_t kMaxWorkers = 32;
  static constexpr std::size_t kMaxSlowWorkers = 16;

  explicit ServiceCommServer(std::shared_ptr<ServiceComm> handler, std::size_t max_workers = kMaxWorkers,
                             std::size_t max_slow_workers = kMaxSlowWorkers);
  ~ServiceCommServer() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace tarvik::comm
