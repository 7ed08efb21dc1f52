// A bounded, many-sender, one-receiver channel between threads.
//
//   auto [tx, rx] = util::channel<int>(1);
//   tx.send(1);                    // waits while `capacity` messages wait
//   auto r = rx.recv_until(deadline);
//
// Rules:
//   - At most `capacity` messages wait in the channel; send() blocks while it
//     is full and returns once its message has been accepted.
//   - Senders are copyable; every copy counts. When the last copy goes, the
//     channel is closed for sending, but what is still in it stays: the
//     receiver takes every waiting message first and only then sees the end.
//   - A receive that times out takes nothing: a message not taken stays.
//   - When the receiver goes (or calls close()), every send, waiting or
//     later, fails at once with SendFailure, which hands the message back.
//     Messages still buffered are then dropped with the channel.
//
// Thread-safety: a Sender may be copied and used from any thread; one
// Receiver is meant for one consuming thread at a time (it is movable, not
// copyable). All waiting is done on one mutex and two condition variables
// inside the shared state.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/send_error.hpp"

namespace tarvik::util {

// A send that found the receiving side gone. It is a util::SendError (same
// texts: "channel closed", "SendError { .. }") that also gives the message
// back to the caller.
template <typename T>
struct SendFailure : SendError {
  T value;
};

// Why a receive returned without a message.
enum class RecvError : std::uint8_t {
  Timeout,  // the deadline passed (try_recv: nothing waiting); still open
  Closed,   // every sender is gone and nothing is left in the channel
};

namespace channel_detail {

template <typename T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_empty;  // receiver waits here
  std::condition_variable not_full;   // senders wait here
  const std::size_t capacity;
  std::deque<T> queue;            // guarded by mu
  std::size_t senders = 0;        // guarded by mu
  bool receiver_alive = true;     // guarded by mu
  std::size_t receives_waiting = 0;  // guarded by mu; for tests
  std::size_t sends_waiting = 0;     // guarded by mu; for tests
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits while the channel is full, then hands `value` over. Fails at once
  // (giving the value back) when the receiver is gone.
  [[nodiscard]] std::expected<void, SendFailure<T>> send(T value) {
    std::unique_lock lock(shared_->mu);
    ++shared_->sends_waiting;
    shared_->not_full.wait(lock, [&] {
      return !shared_->receiver_alive || shared_->queue.size() < shared_->capacity;
    });
    --shared_->sends_waiting;
    return push(lock, std::move(value));
  }

  // As send(), but gives up at `deadline`. A timed-out send also gives the
  // value back; its `timed_out` flag tells it from a closed channel.
  struct TimedSendFailure : SendFailure<T> {
    bool timed_out = false;
  };
  template <typename Clock, typename Duration>
  [[nodiscard]] std::expected<void, TimedSendFailure> send_until(
      T value, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(shared_->mu);
    bool ready = shared_->not_full.wait_until(lock, deadline, [&] {
      return !shared_->receiver_alive || shared_->queue.size() < shared_->capacity;
    });
    if (!ready) return std::unexpected(TimedSendFailure{{{}, std::move(value)}, true});
    auto r = push(lock, std::move(value));
    if (!r) return std::unexpected(TimedSendFailure{{{}, std::move(r.error().value)}, false});
    return {};
  }

  // Hands `value` over only when there is room now; otherwise gives it back.
  // `full` tells a full channel from a closed one.
  struct TrySendFailure : SendFailure<T> {
    bool full = false;
  };
  [[nodiscard]] std::expected<void, TrySendFailure> try_send(T value) {
    std::unique_lock lock(shared_->mu);
    if (shared_->receiver_alive && shared_->queue.size() >= shared_->capacity) {
      return std::unexpected(TrySendFailure{{{}, std::move(value)}, true});
    }
    auto r = push(lock, std::move(value));
    if (!r) return std::unexpected(TrySendFailure{{{}, std::move(r.error().value)}, false});
    return {};
  }

  // True once the receiver is gone or closed: every send would fail.
  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return !shared_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }

  std::expected<void, SendFailure<T>> push(std::unique_lock<std::mutex>& lock, T&& value) {
    if (!shared_->receiver_alive) return std::unexpected(SendFailure<T>{{}, std::move(value)});
    shared_->queue.push_back(std::move(value));
    lock.unlock();
    shared_->not_empty.notify_one();
    return {};
  }

  void attach() {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;  // moved from
    bool last = false;
    {
      std::lock_guard lock(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->not_empty.notify_all();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next message; nullopt once the channel is empty and
  // nothing more can arrive (every sender gone, or close() was called).
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mu);
    ++shared_->receives_waiting;
    shared_->not_empty.wait(lock, [&] { return !shared_->queue.empty() || closed_for_receiving(); });
    --shared_->receives_waiting;
    return pop(lock);
  }

  // Waits for the next message until `deadline`.
  template <typename Clock, typename Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(shared_->mu);
    ++shared_->receives_waiting;
    bool ready = shared_->not_empty.wait_until(
        lock, deadline, [&] { return !shared_->queue.empty() || closed_for_receiving(); });
    --shared_->receives_waiting;
    if (!ready) return std::unexpected(RecvError::Timeout);
    auto v = pop(lock);
    if (!v) return std::unexpected(RecvError::Closed);
    return std::move(*v);
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a waiting message without blocking.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(shared_->mu);
    if (shared_->queue.empty()) {
      return std::unexpected(closed_for_receiving() ? RecvError::Closed : RecvError::Timeout);
    }
    return std::move(*pop(lock));
  }

  // Refuses every further send; messages already in the channel can still
  // be received. Called by the destructor.
  void close() {
    if (!shared_) return;  // moved from
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->receiver_alive) return;
      shared_->receiver_alive = false;
    }
    shared_->not_full.notify_all();
    // A receive already waiting on another thread must see the end too.
    shared_->not_empty.notify_all();
  }

  // Messages waiting now (for tests and diagnostics).
  std::size_t size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->queue.size();
  }

  // Sends blocked in send() now, so a test can act once a send is known to
  // wait.
  std::size_t sends_waiting_for_testing() const {
    std::lock_guard lock(shared_->mu);
    return shared_->sends_waiting;
  }

  // Receives blocked in recv()/recv_until() now, so a test can act once a
  // receive is known to wait.
  std::size_t receives_waiting_for_testing() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receives_waiting;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // Nothing more can arrive: every sender is gone, or close() refused them.
  // Called with mu held.
  bool closed_for_receiving() const { return shared_->senders == 0 || !shared_->receiver_alive; }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (shared_->queue.empty()) return std::nullopt;
    T v = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    lock.unlock();
    shared_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` (at least 1) waiting messages.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tarvik::util
