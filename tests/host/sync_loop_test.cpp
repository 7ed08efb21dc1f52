/*
 * Drives SyncLoop one step at a time and checks which wake-ups lead to a pass, what gets logged
 * and what ends the loop. A step is woken by the timer or by a bool sent over the sync-now
 * channel, then settings from a real app database decide whether the fake app runs. The fixture
 * supplies the local time, the clock and the choice between two ready wake-ups, so the outcomes do
 * not depend on the time of day. Tests change the fixture's members or the stored settings between
 * steps, and the same loop picks them up.
 */
#include "host/sync_loop.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/tarvik.hpp"
#include "db.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync_service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using Step = SyncLoop::Step;

// A local time of day as the duration since midnight, the form in which the loop receives it.
std::chrono::nanoseconds at(int h, int m, int s = 0) {
  return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

// Counts its passes; throws when told to.
class FakeApp final : public sync::SyncTarvikAppTrait {
 public:
  // The counter is held by reference because it belongs to the fixture and adds up over several
  // apps. The throws flag is copied, so a later change of the fixture's flag reaches only apps
  // made after it.
  FakeApp(std::atomic<int>& runs, bool throws) : runs_(runs), throws_(throws) {}
  sync::PassOutcome run(status::ServiceStatusUpdater) override {
    ++runs_;
    // The quotes inside the message are there to test how the log line escapes them.
    if (throws_) throw std::runtime_error("boom \"x\"");
    return sync::PassOutcome::success();
  }

 private:
  std::atomic<int>& runs_;
  bool throws_;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  SyncLoopTest() {
    db::DB db(dir_.str());
    app_db_ = db.tarvik_app().value();
    make_loop(10ms);
  }

  // Builds a new channel, status manager and loop together, so a test can call it again for
  // another period. The channel has room for one message, and the tests take a step after each
  // send before sending again.
  void make_loop(std::chrono::milliseconds period) {
    auto [tx, rx] = util::channel<bool>(1);
    sync_now_.emplace(std::move(tx));
    auto [updater, status] = status::start_service_status_manager({});
    status_.emplace(std::move(status));
    // The callbacks read the fixture's members whenever they are called, which is why a new
    // local_time_ or timer_first_ works without a new loop.
    loop_ = std::make_unique<SyncLoop>(
        app_db_, updater, std::move(rx), [this] { return std::make_unique<FakeApp>(runs_, throws_); }, flags_,
        LoopOptions{period, [this] { return local_time_; }, &clock_, [this] { return timer_first_; },
                    [this] { ++retries_; }});
  }

  // Writes through a connection of its own. The loop sees the value at its next step, as it shares
  // the database file and not this connection.
  void set(std::string_view key, std::string_view value) {
    auto connection = dal::TarvikDB::open(app_db_);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(dal::TarvikDB::set_property(*connection, key, value).has_value());
  }
  void window(std::string_view range) {
    set("sync.limit.enabled", "true");
    set("sync.limit.range", range);
  }

  testing::TempDir dir_;
  std::string app_db_;
  // The order of the members matters: flags_ is built from clock_, and loop_, declared last, is
  // destroyed first, while the clock, flags and counters it refers to still exist.
  testing::FakeClock clock_;
  change_state::ChangeStateCell flags_{clock_};
  std::optional<util::Sender<bool>> sync_now_;
  std::optional<status::StatusReceiver> status_;
  std::atomic<int> runs_{0};
  int retries_ = 0;  // calls of before_pass (the watcher's second look)
  bool throws_ = false;
  // Settles a tie when the timer and a message are both ready. With false the timer still wakes
  // the loop if no message waits.
  bool timer_first_ = false;
  std::chrono::nanoseconds local_time_ = at(12, 0);
  std::unique_ptr<SyncLoop> loop_;
};

// The rows fix the order of the checks. A timer wake-up meets the window before the pause, so
// inside the window and paused gives Skipped, not Paused. A true message ignores the window but
// not the pause, and a false message is skipped before either counts.
TEST_F(SyncLoopTest, WakeUpKindWindowAndPauseDecideThePass) {
  enum class WakeBy { Timer, True, False };
  struct Case {
    const char* name;
    WakeBy wake;
    bool in_window;
    bool paused;
    Step expected;
  };
  const Case cases[] = {
      {"timer outside window", WakeBy::Timer, false, false, Step::Synced},
      {"timer inside window", WakeBy::Timer, true, false, Step::Skipped},
      {"timer paused", WakeBy::Timer, false, true, Step::Paused},
      {"timer inside window and paused", WakeBy::Timer, true, true, Step::Skipped},
      {"true outside window", WakeBy::True, false, false, Step::Synced},
      {"true inside window", WakeBy::True, true, false, Step::Synced},
      {"true paused", WakeBy::True, true, true, Step::Paused},
      {"false outside window", WakeBy::False, false, false, Step::Skipped},
      {"false paused", WakeBy::False, false, true, Step::Skipped},
  };
  window("08:00-17:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_time_ = c.in_window ? at(12, 0) : at(20, 0);
    set("sync.paused", c.paused ? "true" : "false");
    // Sent before the step, so the message is already waiting. As timer_first_ is false, it wins
    // even if the timer has run out too.
    if (c.wake != WakeBy::Timer) {
      ASSERT_TRUE(sync_now_->send(c.wake == WakeBy::True));
    }
    // The counters run on over all rows, so each row compares differences. A skipped or paused
    // step must not call before_pass either.
    const int before = runs_;
    const int retries_before = retries_;
    EXPECT_EQ(loop_->step(), c.expected);
    EXPECT_EQ(runs_ - before, c.expected == Step::Synced ? 1 : 0);
    EXPECT_EQ(retries_ - retries_before, c.expected == Step::Synced ? 1 : 0) << "one look before each pass";
  }
}

// The window holds back a little more than its text says. At 21:59:01 the start is still 59
// seconds away and the timer is skipped; at 06:00:59 the end is 59 seconds past and it is skipped
// as well. At 06:01:30, 90 seconds after the end, the pass runs.
TEST_F(SyncLoopTest, WindowBoundariesHoldTimerWakeUpsBack) {
  struct Case {
    std::string_view range;
    std::chrono::nanoseconds now;
    Step expected;
  };
  const Case cases[] = {
      {"22:00-06:00", at(23, 30), Step::Skipped},      // spans midnight
      {"22:00-06:00", at(5, 59, 30), Step::Skipped},
      {"22:00-06:00", at(6, 0, 59), Step::Skipped},    // less than a minute after the end
      {"22:00-06:00", at(6, 1, 30), Step::Synced},
      {"22:00-06:00", at(21, 59, 1), Step::Skipped},   // less than a minute before the start
      {"22:00-06:00", at(12, 0), Step::Synced},
      {"9:00-17:00", at(12, 0), Step::Skipped},        // an hour of one digit reads as well
      {"08:00", at(12, 0), Step::Synced},              // unreadable range never holds a pass back
  };
  set("sync.limit.enabled", "true");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}s", c.range, std::chrono::duration_cast<std::chrono::seconds>(c.now).count()));
    set("sync.limit.range", c.range);
    local_time_ = c.now;
    // No message is sent in this test, so each step is a timer wake-up, the kind that the window
    // can hold back.
    EXPECT_EQ(loop_->step(), c.expected);
  }
}

// The range stays unreadable throughout, yet its error is logged once, by the timer step. The
// steps woken by a message log no such error.
TEST_F(SyncLoopTest, LogLinesOfTheDecisions) {
  window("08:00");
  testing::LogCapture log("tarvik_helper::sync_service=debug");
  ASSERT_EQ(loop_->step(), Step::Synced);  // timer, unreadable range
  ASSERT_TRUE(sync_now_->send(false));
  ASSERT_EQ(loop_->step(), Step::Skipped);
  set("sync.paused", "true");
  ASSERT_TRUE(sync_now_->send(true));
  ASSERT_EQ(loop_->step(), Step::Paused);
  EXPECT_THAT(log.records(),
              ::testing::ElementsAre(
                  "DEBUG tarvik_helper::sync_service: sleep timer fired",
                  "ERROR tarvik_helper::sync_service: loading auto sync limit settings: defined limit time range error",
                  ::testing::StartsWith("INFO tarvik_helper::sync_service: sync completed in: "),
                  "DEBUG tarvik_helper::sync_service: sync now fired",
                  "DEBUG tarvik_helper::sync_service: skipping sync",
                  "DEBUG tarvik_helper::sync_service: sync now fired",
                  "DEBUG tarvik_helper::sync_service: sync paused"));
}

TEST_F(SyncLoopTest, FaultEscapingAPassIsReportedAndTheLoopGoesOn) {
  throws_ = true;
  testing::LogCapture log("tarvik_helper::sync_service=info");
  // The step still counts as Synced: the fault is logged, the completion line follows, and the
  // loop has not ended.
  EXPECT_EQ(loop_->step(), Step::Synced);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // The text is quoted twice. The first quoting turns boom "x" into "boom \"x\"", and the second
  // escapes those quotes and backslashes again, which gives three backslashes before each inner
  // quote.
  EXPECT_EQ(records[0], R"(ERROR tarvik_helper::sync_service: "thread panic: \"boom \\\"x\\\"\"")");
  EXPECT_THAT(records[1], ::testing::StartsWith("INFO tarvik_helper::sync_service: sync completed in: "));
  throws_ = false;
  EXPECT_EQ(loop_->step(), Step::Synced);
  EXPECT_EQ(runs_, 2);
}

TEST_F(SyncLoopTest, EveryPassStampsTheLastSync) {
  ASSERT_TRUE(flags_.reset_change());  // a pass cleared the flags at the clock's time
  const auto start = clock_.now();
  // The five seconds tell the two times apart: the step runs at start + 5 s, while the stamp
  // expected is start, when the flags were cleared.
  clock_.advance_seconds(5);
  ASSERT_EQ(loop_->step(), Step::Synced);
  EXPECT_EQ(flags_.snapshot().last_sync, std::optional(start)) << "never later than the start of the last pass";
}

// The results show which wake-up was taken: the timer gives Synced, as no window or pause is set,
// and a false message gives Skipped.
TEST_F(SyncLoopTest, TimerAndMessageReadyTogetherEitherIsTakenAndTheOtherWaits) {
  make_loop(0ms);  // the timer runs out at once: with a message waiting, both are ready
  for (bool timer_first : {true, false}) {
    SCOPED_TRACE(timer_first ? "timer taken" : "message taken");
    timer_first_ = timer_first;
    ASSERT_TRUE(sync_now_->send(false));
    if (timer_first) {
      EXPECT_EQ(loop_->step(), Step::Synced) << "the timer";
      // timer_first_ is still true at this step, and the message must be taken nevertheless, so a
      // timer that runs out at once cannot keep it waiting forever.
      EXPECT_EQ(loop_->step(), Step::Skipped) << "then the false message";
    } else {
      EXPECT_EQ(loop_->step(), Step::Skipped) << "the false message";
      EXPECT_EQ(loop_->step(), Step::Synced) << "then the timer";
    }
  }
}

TEST_F(SyncLoopTest, EndsWhenEverySenderIsGoneOrTheStatusManagerStopped) {
  // This is the channel's one sender, so dropping it closes the channel.
  sync_now_.reset();
  testing::LogCapture log("tarvik_helper::sync_service=error");
  EXPECT_EQ(loop_->step(), Step::Ended);
  EXPECT_EQ(loop_->end(), std::optional(LoopEnd::SyncNowClosed));
  EXPECT_THAT(log.records(),
              Contains("ERROR tarvik_helper::sync_service: sync now channel closed which is not supported"));
}

TEST_F(SyncLoopTest, StatusManagerGoneEndsTheLoop) {
  status_.reset();  // no reader left: the manager stops at its next publication
  testing::LogCapture log("tarvik_helper::sync_service=error");
  Step last = Step::Synced;
  // The manager notices the missing reader when it next publishes, so the failure may take more
  // than one step to reach the loop. The limit of five keeps a loop that never ends from hanging
  // the test.
  for (int i = 0; i < 5 && last != Step::Ended; ++i) last = loop_->step();
  EXPECT_EQ(last, Step::Ended);
  // The sender is still alive here, so the closed channel cannot be what ended the loop.
  EXPECT_EQ(loop_->end(), std::optional(LoopEnd::StatusManagerStopped));
  EXPECT_THAT(log.records(), Contains(::testing::StartsWith(
                                 "ERROR tarvik_helper::sync_service: setting in progress false failed: ")));
}

}  // namespace
}  // namespace tarvik::sync_service
