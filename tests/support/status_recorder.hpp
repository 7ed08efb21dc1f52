// A status channel for tests that keeps every change sent on it, in order,
// where the real status manager would keep only the resulting record.
//
//   StatusRecorder status;
//   run_something(status.updater());
//   EXPECT_THAT(status.messages(), ElementsAre("Beginning sync", ...));
//
// A thread takes each change off the channel as soon as it is sent, so
// senders never wait. The readers first wait (at most 10 s) until that
// thread has taken every change already sent. stop() (or the destructor)
// closes the receiving side: every later send fails as it would once the
// manager has stopped.
//
// Thread-safety: updater() may be used from any thread; the readers take a
// snapshot under the recorder's lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "status/mod.hpp"
#include "util/channel.hpp"

namespace tarvik::testing {

class StatusRecorder {
 public:
  StatusRecorder() {
    auto [sender, receiver] = util::channel<status::ServiceStatusChanges>(1);
    updater_.emplace(std::move(sender));
    receiver_ = std::make_unique<util::Receiver<status::ServiceStatusChanges>>(std::move(receiver));
    thread_ = std::thread([this] { drain(); });
  }
  ~StatusRecorder() { stop(); }
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  // A new updater on the recorded channel.
  status::ServiceStatusUpdater updater() const { return *updater_; }

  // Takes what was sent, then closes the channel: later sends fail.
  void stop() {
    settle();
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    receiver_->close();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<status::ServiceStatusChanges> changes() const {
    settle();
    std::lock_guard l(mu_);
    return changes_;
  }

  // The texts of the Message changes, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& c : changes()) {
      if (const auto* m = std::get_if<status::ServiceStatusChanges::Message>(&c.variant())) out.push_back(m->value);
    }
    return out;
  }

  // Each change as a short text ("InProgress(true)", "Message(Beginning sync)",
  // "LoggedIn(false)", "ResetErrors", "AddErrors", ...), in order.
  std::vector<std::string> summary() const {
    using C = status::ServiceStatusChanges;
    std::vector<std::string> out;
    for (const auto& c : changes()) {
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            auto flag = [](bool b) { return std::string(b ? "(true)" : "(false)"); };
            if constexpr (std::is_same_v<V, C::Paused>) return "Paused" + flag(v.value);
            if constexpr (std::is_same_v<V, C::InProgress>) return "InProgress" + flag(v.value);
            if constexpr (std::is_same_v<V, C::Message>) return "Message(" + v.value + ")";
            if constexpr (std::is_same_v<V, C::ResetErrors>) return "ResetErrors";
            if constexpr (std::is_same_v<V, C::AddErrors>) return "AddErrors";
            if constexpr (std::is_same_v<V, C::LoggedIn>) return "LoggedIn" + flag(v.value);
            if constexpr (std::is_same_v<V, C::MfaRequired>) return "MfaRequired" + flag(v.value);
            if constexpr (std::is_same_v<V, C::AddConflicts>) return "AddConflicts";
            if constexpr (std::is_same_v<V, C::SetConflicts>) return "SetConflicts";
            if constexpr (std::is_same_v<V, C::PendingOperations>) return "PendingOperations";
            return "?";
          },
          c.variant()));
    }
    return out;
  }

 private:
  // Waits until the channel is empty and the thread waits for the next
  // change: every change sent before has then been kept.
  void settle() const {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (receiver_->size() != 0 || receiver_->receives_waiting_for_testing() != 1) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the status recorder did not take the changes in time";
        return;
      }
      std::this_thread::yield();
    }
  }

  void drain() {
    while (auto change = receiver_->recv()) {
      std::lock_guard l(mu_);
      changes_.push_back(std::move(*change));
    }
  }

  std::optional<status::ServiceStatusUpdater> updater_;
  std::unique_ptr<util::Receiver<status::ServiceStatusChanges>> receiver_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<status::ServiceStatusChanges> changes_;  // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
};

}  // namespace tarvik::testing
