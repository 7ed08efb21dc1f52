// The lane of SyncNow calls. A SyncNow waits for the sync loop to take its
// signal, which a running pass holds up for as long as it runs; so SyncNow
// calls run one at a time on one thread of their own (however many wait,
// they hold that one thread, never the others'), and they are taken in
// turn by connection (round robin): one client's queue delays another
// client's call by at most the one call running. One connection may have
// at most `max_per_connection` calls in the lane (waiting or running).
//
// Thread-safety: post() from any thread. The destructor runs the tasks
// still queued (a task whose client has gone returns at once), then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "comm/counters.hpp"

namespace tarvik::comm {

class SyncNowLane {
 public:
  SyncNowLane(std::size_t max_per_connection, Gauge& in_lane);
  ~SyncNowLane();
  SyncNowLane(const SyncNowLane&) = delete;
  SyncNowLane& operator=(const SyncNowLane&) = delete;

  // Queues `task` in the turn of `connection`; false (and nothing queued)
  // when that connection already has its most calls in the lane.
  [[nodiscard]] bool post(std::uint64_t connection, std::function<void()> task);

 private:
  void work();

  struct Queue {
    std::deque<std::function<void()>> tasks;
    std::size_t in_lane = 0;  // queued plus the one running
    bool has_turn = false;    // in turns_, or its call is running
  };

  const std::size_t max_per_connection_;
  Gauge& in_lane_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::map<std::uint64_t, Queue> queues_;  // guarded by mu_
  // Connections waiting for their turn; one whose call runs joins the end
  // when that call is done, behind every connection that came meanwhile.
  std::deque<std::uint64_t> turns_;  // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarvik::comm
