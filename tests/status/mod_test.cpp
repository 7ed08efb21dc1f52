/*
 * Checks the status pipeline in three layers. service_status_changed is tested as a plain function
 * from a status and a change to a new status. ServiceStatusUpdater is tested over a channel the
 * test reads itself, to see what happens when it is full or closed. The manager tests send changes
 * through an updater and watch the published status, including both ways the manager ends: no
 * updater is left, or no reader is left.
 */
#include "status/mod.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvik::status {
namespace {

using namespace std::chrono_literals;
using C = ServiceStatusChanges;

constexpr auto kDeadline = 10s;

// Every field differs from its default, so a change that wrongly clears or resets another field
// shows up when whole statuses are compared.
ServiceStatus busy() {
  ServiceStatus s;
  s.logged_in = true;
  s.mfa_pending = true;
  s.paused = true;
  s.in_progress = true;
  s.message = "Beginning sync";
  s.error_count = 4;
  s.conflict_count = 3;
  s.pending_operations = 7;
  return s;
}

// Each row states the result as an edit of the status before the change, and the whole struct is
// compared, so fields the edit leaves alone are checked too.
TEST(ServiceStatusChanged, AppliesEachChangeToItsFieldsOnly) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string_view name;
    ServiceStatus before;
    ServiceStatusChanges change;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    ServiceStatus (*expect)(ServiceStatus);
  };
  // The counters are unsigned 32-bit and wrap: from 4294967295, adding 5 gives 4 and adding 2
  // gives 1. Turning InProgress or LoggedIn off also clears the fields that depend on it, while
  // turning it on leaves them as they were.
  const Case cases[] = {
      {"Paused(false)", busy(), C::Paused{false}, [](ServiceStatus s) { s.paused = false; return s; }},
      {"Paused(true)", {}, C::Paused{true}, [](ServiceStatus s) { s.paused = true; return s; }},
      {"InProgress(false) clears message and pending", busy(), C::InProgress{false},
       [](ServiceStatus s) {
         s.in_progress = false;
         s.message.clear();
         s.pending_operations = 0;
         return s;
       }},
      {"InProgress(true) keeps message and pending", busy(), C::InProgress{true}, [](ServiceStatus s) { return s; }},
      {"Message", busy(), C::Message{"Syncing space A"},
       [](ServiceStatus s) { s.message = "Syncing space A"; return s; }},
      {"ResetErrors", busy(), C::ResetErrors{}, [](ServiceStatus s) { s.error_count = 0; return s; }},
      {"AddErrors without count adds one", {}, C::AddErrors{std::nullopt},
       [](ServiceStatus s) { s.error_count = 1; return s; }},
      {"AddErrors with count", busy(), C::AddErrors{5}, [](ServiceStatus s) { s.error_count = 9; return s; }},
      {"AddErrors wraps at 2^32", [] { ServiceStatus s; s.error_count = kMax; return s; }(), C::AddErrors{5},
       [](ServiceStatus s) { s.error_count = 4; return s; }},
      {"LoggedIn(false) clears mfa_pending", busy(), C::LoggedIn{false},
       [](ServiceStatus s) {
         s.logged_in = false;
         s.mfa_pending = false;
         return s;
       }},
      {"LoggedIn(true) keeps mfa_pending", busy(), C::LoggedIn{true}, [](ServiceStatus s) { return s; }},
      {"MfaRequired while logged out", {}, C::MfaRequired{true},
       [](ServiceStatus s) { s.mfa_pending = true; return s; }},
      {"MfaRequired(false)", busy(), C::MfaRequired{false}, [](ServiceStatus s) { s.mfa_pending = false; return s; }},
      {"AddConflicts", busy(), C::AddConflicts{1}, [](ServiceStatus s) { s.conflict_count = 4; return s; }},
      {"AddConflicts wraps at 2^32", [] { ServiceStatus s; s.conflict_count = kMax; return s; }(),
       C::AddConflicts{2}, [](ServiceStatus s) { s.conflict_count = 1; return s; }},
      {"SetConflicts(0)", busy(), C::SetConflicts{0}, [](ServiceStatus s) { s.conflict_count = 0; return s; }},
      {"PendingOperations", busy(), C::PendingOperations{2},
       [](ServiceStatus s) { s.pending_operations = 2; return s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_status_changed(c.before, c.change), c.expect(c.before));
  }
}

// Adds accumulate on the current count, while a set replaces it whatever it was.
TEST(ServiceStatusChanged, ConflictCountAfterAddsThenSet) {
  ServiceStatus s;
  for (int i = 0; i < 3; ++i) s = service_status_changed(s, C::AddConflicts{1});
  EXPECT_EQ(s.conflict_count, 3u);
  EXPECT_EQ(service_status_changed(s, C::SetConflicts{0}).conflict_count, 0u);
}

// Waits until the watch shows `wanted`, failing after the deadline.
::testing::AssertionResult eventually(StatusReceiver& rx, const ServiceStatus& wanted) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Reading also marks the value as seen, so changed_until waits for a newer one. Reading before
  // the first wait matters: the wanted value may already be there, with no further change to come.
  auto current = rx.borrow_and_update();
  while (!(current == wanted)) {
    if (!rx.changed_until(deadline)) {
      return ::testing::AssertionFailure() << "status never reached the expected value; message "
                                           << ::testing::PrintToString(current.message);
    }
    current = rx.borrow_and_update();
  }
  return ::testing::AssertionSuccess();
}

// The queue offers counts without waiting: a full channel takes nothing and
// says so, a closed one is an error, as a blocking send's would be.
TEST(ServiceStatusUpdater, TrySetPendingOperationsSendsOnlyWhenThereIsRoom) {
  auto [tx, rx] = util::channel<ServiceStatusChanges>(1);
  ServiceStatusUpdater updater(std::move(tx));
  auto offered = [&](std::uint32_t count) {
    auto sent = updater.try_set_pending_operations(count);
    EXPECT_TRUE(sent.has_value()) << count;
    // Keeps "refused because full" (false) apart from "closed" (an error, reported by the
    // expectation above).
    return sent.value_or(false);
  };
  EXPECT_TRUE(offered(3));
  // The 3 still occupies the only slot, so this offer is refused at once and the 2 is discarded,
  // not kept for later.
  EXPECT_FALSE(offered(2));
  auto taken = rx.try_recv();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(std::holds_alternative<C::PendingOperations>(taken->variant()));
  EXPECT_EQ(std::get<C::PendingOperations>(taken->variant()).count, 3u);
  EXPECT_FALSE(rx.try_recv().has_value()) << "the refused count was sent after all";
  EXPECT_TRUE(offered(1));
  { auto gone = std::move(rx); }
  // With the receiver destroyed the answer is an error, not false, so a caller can tell a stopped
  // manager from a busy one.
  EXPECT_FALSE(updater.try_set_pending_operations(0).has_value());
}

TEST(StatusManager, AppliesChangesInOrderAndPublishesThem) {
  ServiceStatus initial;
  initial.logged_in = true;
  auto [updater, rx] = start_service_status_manager(initial);
  // The initial value can be read before any change has been sent.
  EXPECT_EQ(rx.borrow(), initial);

  ASSERT_TRUE(updater.set_in_progress(true));
  ASSERT_TRUE(updater.set_message("Beginning sync"));
  ASSERT_TRUE(updater.increment_errors(std::nullopt));
  ASSERT_TRUE(updater.set_pending_operations(2));
  ASSERT_TRUE(updater.add_conflicts(1));
  ASSERT_TRUE(updater.set_mfa_required(true));
  ASSERT_TRUE(updater.set_paused(true));

  ServiceStatus expected = initial;
  expected.in_progress = true;
  expected.message = "Beginning sync";
  expected.error_count = 1;
  expected.pending_operations = 2;
  expected.conflict_count = 1;
  expected.mfa_pending = true;
  expected.paused = true;
  EXPECT_TRUE(eventually(rx, expected));

  ASSERT_TRUE(updater.set_in_progress(false));
  ASSERT_TRUE(updater.reset_error_count());
  ASSERT_TRUE(updater.set_conflicts(0));
  ASSERT_TRUE(updater.set_logged_in(false));
  // Only paused is left. Ending the progress also cleared the message and the pending count, and
  // logging out cleared mfa_pending, though none of these was reset by a call of its own.
  EXPECT_TRUE(eventually(rx, ServiceStatus{false, false, true, false, "", 0, 0, 0}));
}

TEST(StatusManager, NewReaderStartsFromTheCurrentValue) {
  auto [updater, rx] = start_service_status_manager({});
  ASSERT_TRUE(updater.set_message("latest"));
  ServiceStatus expected;
  expected.message = "latest";
  ASSERT_TRUE(eventually(rx, expected));

  // A copied receiver can read the current value at once and does not have to wait for another
  // change.
  StatusReceiver later = rx;
  EXPECT_EQ(later.borrow_and_update().message, "latest");
}

TEST(StatusManager, EndsWhenEveryUpdaterIsGone) {
  auto [updater, rx] = start_service_status_manager({});
  {
    // The original is moved into this scope as well, so both updaters are destroyed at its end and
    // the channel loses its last sender.
    auto copy = updater;
    ASSERT_TRUE(copy.set_paused(true));
    auto gone = std::move(updater);
  }
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // The last change is still seen, then the end.
  for (;;) {
    // A result means a newer status to read, a failure means the end or the deadline. The check
    // for Closed tells these two apart.
    auto r = rx.changed_until(deadline);
    if (!r) {
      EXPECT_EQ(r.error(), util::WatchError::Closed) << "the manager did not end";
      break;
    }
    (void)rx.borrow_and_update();
  }
  // The last published value stays readable after the manager has ended.
  EXPECT_TRUE(rx.borrow().paused);
}

TEST(StatusManager, EndsOnceNobodyReadsAndLaterSendsFail) {
  auto [updater, rx] = start_service_status_manager({});
  { auto gone = std::move(rx); }
  // The first change is applied for nobody and ends the manager; the channel
  // holds one change, so at most one more send can still be accepted.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Also numbers the messages: after two accepted sends the refused one is "change 2", which shows
  // that the error returns the very change that was not sent.
  int accepted = 0;
  for (;;) {
    auto r = updater.set_message(fmt::format("change {}", accepted));
    if (!r) {
      EXPECT_EQ(fmt::format("{:?}", r.error()), "SendError { .. }");
      auto* message = std::get_if<C::Message>(&r.error().value.variant());
      ASSERT_NE(message, nullptr) << "the unsent change is given back";
      EXPECT_EQ(message->value, fmt::format("change {}", accepted));
      break;
    }
    ++accepted;
    // How soon the manager ends depends on its thread, so sends are repeated until one fails, with
    // the deadline as the limit.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sends kept succeeding";
  }
  EXPECT_LE(accepted, 2);
  EXPECT_FALSE(updater.set_paused(true).has_value()) << "every later send fails";
}

}  // namespace
}  // namespace tarvik::status
