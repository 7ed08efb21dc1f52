#include "comm/sync_now_lane.hpp"

#include <utility>

#include "comm/work_pool.hpp"

namespace tarvik::comm {

SyncNowLane::SyncNowLane(std::size_t max_per_connection, Gauge& in_lane)
    : max_per_connection_(max_per_connection == 0 ? 1 : max_per_connection),
      in_lane_(in_lane),
      thread_([this] { work(); }) {}

SyncNowLane::~SyncNowLane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

bool SyncNowLane::post(std::uint64_t connection, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[connection];
    if (queue.in_lane >= max_per_connection_) return false;
    if (!queue.has_turn) turns_.push_back(connection);
    queue.has_turn = true;
    queue.tasks.push_back(std::move(task));
    ++queue.in_lane;
  }
  in_lane_.add(1);
  ready_.notify_one();
  return true;
}

// Each turn takes the first task of the next connection in turn; once it
// has run, that connection goes to the back of the turns if it has more.
void SyncNowLane::work() {
  WorkPool::mark_worker_thread();
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !turns_.empty() || stopping_; });
    if (turns_.empty()) return;  // stopping, and nothing left to run
    const std::uint64_t connection = turns_.front();
    turns_.pop_front();
    Queue& queue = queues_.at(connection);
    auto task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before its place in the lane
    in_lane_.sub(1);
    lock.lock();
    auto it = queues_.find(connection);
    --it->second.in_lane;
    if (!it->second.tasks.empty()) {
      turns_.push_back(connection);
    } else {
      queues_.erase(it);
    }
  }
}

}  // namespace tarvik::comm
