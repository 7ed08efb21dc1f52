/*
 * Runs blocking tasks on threads started only as demand grows, and hands tasks back to a polling
 * thread through an eventfd. Pool workers share one FIFO queue under a mutex, released while a
 * task runs. IoQueue instead queues a task, then signals its descriptor; take() empties both.
 */
#include "comm/work_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace tarvik::comm {

namespace {
thread_local bool tl_on_worker = false;
}  // namespace

bool WorkPool::on_worker_thread() { return tl_on_worker; }

void WorkPool::mark_worker_thread() { tl_on_worker = true; }

WorkPool::WorkPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining happens after the lock is released, since workers need it to drain the queue and
    // exit.
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // A woken worker counts as idle until it retakes the lock, so with one idle and two queued, 1
    // < 2 starts another thread.
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  ready_.notify_one();
}

std::size_t WorkPool::thread_count_for_testing() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkPool::work() {
  mark_worker_thread();
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

IoQueue::IoQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd") {}

void IoQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

std::vector<std::function<void()>> IoQueue::take() {
  std::uint64_t count = 0;
  // Resetting the counter before taking the tasks means a post in between causes at worst an empty
  // take, not a lost wakeup.
  [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, {});
}

}  // namespace tarvik::comm
