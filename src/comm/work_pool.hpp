// The threads of the control server: pools that run handler operations,
// and the queue that brings their results back to the one I/O thread.
//
// Thread-safety: post() of either from any thread; IoQueue::take() on the
// I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/sys.hpp"

namespace tarvik::comm {

// Threads for work that may block. A task waits for a free thread; a new
// thread is started while every thread is busy, up to `max_threads`, so a
// few long waits (a status stream, a sync-now waiting for the sync loop) do
// not hold up other calls. Idle threads stay for later tasks.
//
// The destructor runs the tasks still queued, then joins every thread.
class WorkPool {
 public:
  explicit WorkPool(std::size_t max_threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> task);

  // Threads started so far (for tests).
  std::size_t thread_count_for_testing() const;

  // True on a thread of any pool of ours (for tests: handlers must run there).
  static bool on_worker_thread();
  // Marks the calling thread as one of ours.
  static void mark_worker_thread();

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

}  // namespace tarvik::comm
