// A watch: one writer publishes a value, any number of readers see the
// newest one.
//
//   auto [tx, rx] = util::watch<Status>(initial);
//   tx.send(next);                          // replaces the value, version + 1
//   Status now = rx.borrow_and_update();    // newest value, marked as seen
//   auto r = rx.changed_until(deadline);    // waits for a newer version
//
// Rules:
//   - The watch holds only the newest value and its version (starting at 0
//     with the initial value, +1 per send). Values replaced before a reader
//     looks are never seen by it.
//   - Each reader remembers the version it saw last. A copy of a reader
//     starts with the original's seen version; subscribe() on the writer
//     gives a reader that has seen the current value.
//   - send() fails with util::SendError when no reader is left (the value is
//     still stored); the writer decides whether to go on.
//   - When the writer goes, changed_until() still reports a version the
//     reader has not seen; after that it reports Closed.
//
// Thread-safety: the writer and every reader may be used from different
// threads; one reader object is for one thread at a time (copy it for
// another). All state sits behind one mutex with one condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "util/send_error.hpp"

namespace tarvik::util {

// Why a wait for a change returned without one.
enum class WatchError : std::uint8_t {
  Timeout,  // the deadline passed; the writer is still there
  Closed,   // the writer is gone and the reader has seen the last value
};

namespace watch_detail {

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  mutable std::mutex mu;
  std::condition_variable changed;
  T value;                     // guarded by mu
  std::uint64_t version = 0;   // guarded by mu
  std::size_t readers = 0;     // guarded by mu
  bool writer_alive = true;    // guarded by mu
};

}  // namespace watch_detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Publishes `value` as the newest version and wakes every reader. Fails
  // when no reader is left; the value is stored all the same.
  [[nodiscard]] std::expected<void, SendError> send(T value) {
    bool anyone = false;
    {
      std::lock_guard lock(shared_->mu);
      shared_->value = std::move(value);
      ++shared_->version;
      anyone = shared_->readers > 0;
    }
    shared_->changed.notify_all();
    if (!anyone) return std::unexpected(SendError{});
    return {};
  }

  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t reader_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->readers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

  explicit WatchSender(std::shared_ptr<watch_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void close() {
    if (!shared_) return;  // moved from
    {
      std::lock_guard lock(shared_->mu);
      shared_->writer_alive = false;
    }
    shared_->changed.notify_all();
  }

  std::shared_ptr<watch_detail::Shared<T>> shared_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // The newest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }

  // The newest value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mu);
    seen_ = shared_->version;
    return shared_->value;
  }

  // True when a version newer than the last one seen is waiting.
  bool has_changed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->version != seen_;
  }

  // Waits until a version newer than the one last seen is published (it is
  // not yet marked seen: read it with borrow_and_update()).
  template <typename Clock, typename Duration>
  std::expected<void, WatchError> changed_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(shared_->mu);
    bool ready = shared_->changed.wait_until(
        lock, deadline, [&] { return shared_->version != seen_ || !shared_->writer_alive; });
    if (shared_->version != seen_) return {};
    if (!ready) return std::unexpected(WatchError::Timeout);
    return std::unexpected(WatchError::Closed);
  }

  // As changed_until(), without a deadline.
  std::expected<void, WatchError> changed() {
    std::unique_lock lock(shared_->mu);
    shared_->changed.wait(lock, [&] { return shared_->version != seen_ || !shared_->writer_alive; });
    if (shared_->version != seen_) return {};
    return std::unexpected(WatchError::Closed);
  }

  // The version of the newest value (0 for the initial value).
  std::uint64_t version() const {
    std::lock_guard lock(shared_->mu);
    return shared_->version;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  friend class WatchSender<T>;

  WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {
    attach();
  }

  void attach() {
    std::lock_guard lock(shared_->mu);
    ++shared_->readers;
  }
  void detach() {
    if (!shared_) return;  // moved from
    std::lock_guard lock(shared_->mu);
    --shared_->readers;
  }

  std::shared_ptr<watch_detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(shared_->mu);
    version = shared_->version;
  }
  return WatchReceiver<T>(shared_, version);
}

// A watch holding `initial` as version 0; the receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto shared = std::make_shared<watch_detail::Shared<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared, 0)};
}

}  // namespace tarvik::util
