/*
 * Runs sync passes one after another on a single thread. Each step() reports idle, waits for a
 * wake-up, and lets it through to run_pass only if should_sync and then paused agree. Both read
 * their settings over a new connection, so a changed setting counts from the next check without a
 * restart. State that outlives a step is small: a message held back for the next wait, and the
 * reason for the end, which is set once and then final.
 */
#include "host/sync_loop.hpp"

#include <time.h>

#include <exception>

#include <fmt/format.h>

#include "dal/tarvik.hpp"
#include "logging.hpp"
#include "sentry.hpp"

namespace tarvik::sync_service {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync_service";

std::int64_t unix_millis(const util::UtcTime& t) {
  auto ts = t.to_timespec();
  // Cuts off the part below a millisecond: 2 s and 345,678,900 ns give 2345.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::chrono::nanoseconds system_local_time_of_day() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  // Built from the clock's reading, not from time elapsed since midnight, which differ on a day
  // the clocks change. At 14:30:05 and 250,000,000 ns the result is 52,205.25 seconds.
  return std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) + std::chrono::seconds(local.tm_sec) +
         std::chrono::nanoseconds(now.tv_nsec);
}

std::expected<bool, util::GeneralError> is_sync_limited(const std::string& app_db_path,
                                                        const LocalTimeOfDay& local_time) {
  std::pair<bool, std::string> limit;
  {
    auto connection = dal::TarvikDB::open(app_db_path);
    if (!connection) return std::unexpected(util::GeneralError::from(connection.error()));
    auto read = dal::TarvikDB::get_limit_auto_sync(*connection);
    if (!read) return std::unexpected(util::GeneralError::from(read.error()));
    limit = std::move(*read);
  }
  // With the limit off the range is not looked at, so a malformed one is an error only while the
  // limit is on.
  if (!limit.first) return false;
  auto in_range = change_state::time_in_the_range(local_time(), limit.second);
  if (!in_range) return std::unexpected(util::GeneralError::from(in_range.error()));
  return *in_range;
}

SyncLoop::SyncLoop(std::string app_db_path, status::ServiceStatusUpdater updater, util::Receiver<bool> sync_now,
                   AppFactory new_app, change_state::ChangeStateCell& flags, LoopOptions options)
    : app_db_path_(std::move(app_db_path)),
      updater_(std::move(updater)),
      sync_now_(std::move(sync_now)),
      new_app_(std::move(new_app)),
      flags_(flags),
      options_(std::move(options)),
      random_(std::random_device{}()) {
  if (!options_.timer_first) {
    // The lambda keeps `this`, so the loop must stay at its address once built; handing it on by
    // unique_ptr moves only the pointer.
    options_.timer_first = [this] { return std::bernoulli_distribution(0.5)(random_); };
  }
}

LoopEnd SyncLoop::run() {
  while (step() != Step::Ended) {
  }
  // end_ is set wherever step() returns Ended, so it holds a value here.
  return *end_;
}

SyncLoop::Step SyncLoop::step() {
  if (end_) return Step::Ended;
  // A failed send here is how the loop learns that the status manager is gone, so it ends the
  // loop; the waiting note below is only informative, and its failure is just logged.
  if (auto sent = updater_.set_in_progress(false); !sent) {
    TK_LOG_ERROR(kLogTarget, "setting in progress false failed: {}", sent.error().display());
    end_ = LoopEnd::StatusManagerStopped;
    return Step::Ended;
  }
  // Work the last pass left for the next one (a held mass deletion) shows
  // while the loop waits for it.
  if (auto note = flags_.waiting_note()) {
    if (auto sent = updater_.set_message(*note); !sent) {
      TK_LOG_ERROR(kLogTarget, "setting the waiting note failed: {}", sent.error().display());
    }
  }
  Wake wake = wait();
  if (wake == Wake::Closed) {
    TK_LOG_ERROR(kLogTarget, "sync now channel closed which is not supported");
    end_ = LoopEnd::SyncNowClosed;
    return Step::Ended;
  }
  if (!should_sync(wake)) return Step::Skipped;
  if (paused()) return Step::Paused;
  run_pass();
  return Step::Synced;
}

SyncLoop::Wake SyncLoop::wait() {
  auto message_wake = [](bool value) { return value ? Wake::SyncNow : Wake::SyncLater; };
  // exchange empties the slot, so a held message counts once. It is answered at once, without
  // starting a new period.
  if (auto held = std::exchange(held_message_, std::nullopt)) {
    TK_LOG_DEBUG(kLogTarget, "sync now fired");
    return message_wake(*held);
  }
  // The steady clock keeps the period unaffected by changes to the system time. Each wait sets a
  // new deadline, so a full period follows a pass however long that pass took.
  const auto deadline = std::chrono::steady_clock::now() + options_.period;
  auto message = sync_now_.recv_until(deadline);
  if (!message) {
    if (message.error() == util::RecvError::Timeout) {
      TK_LOG_DEBUG(kLogTarget, "sleep timer fired");
      return Wake::Timer;
    }
    TK_LOG_DEBUG(kLogTarget, "sync now fired");
    return Wake::Closed;
  }
  // Both ready at once: either may be taken; a message not taken waits for
  // the next iteration.
  if (std::chrono::steady_clock::now() >= deadline && options_.timer_first()) {
    // Example: a true message and the timer are ready together, and the timer wins inside the
    // daily window. This step is skipped, and the next one takes the held message and goes on to
    // the pause check.
    held_message_ = *message;
    TK_LOG_DEBUG(kLogTarget, "sleep timer fired");
    return Wake::Timer;
  }
  TK_LOG_DEBUG(kLogTarget, "sync now fired");
  return message_wake(*message);
}

bool SyncLoop::should_sync(Wake wake) {
  bool skip = wake == Wake::SyncLater;
  if (wake == Wake::Timer) {
    // The window is asked about for timer wake-ups only. On an error `skip` keeps its false, so
    // the pass goes ahead.
    auto limited = is_sync_limited(app_db_path_, options_.local_time);
    if (!limited) {
      TK_LOG_ERROR(kLogTarget, "loading auto sync limit settings: {}", limited.error().display());
    } else {
      skip = *limited;
    }
  }
  if (skip) TK_LOG_DEBUG(kLogTarget, "skipping sync");
  return !skip;
}

bool SyncLoop::paused() {
  auto connection = dal::TarvikDB::open(app_db_path_);
  if (!connection) {
    TK_LOG_ERROR(kLogTarget, "failed to check of sync paused: {}", connection.error().display());
    // A failure answers "paused", the opposite of should_sync, where a failed read lets the pass
    // through.
    return true;
  }
  auto is_paused = dal::TarvikDB::sync_is_paused(*connection);
  if (!is_paused) {
    TK_LOG_ERROR(kLogTarget, "failed to check of sync paused: {}", is_paused.error().display());
    return true;
  }
  if (*is_paused) TK_LOG_DEBUG(kLogTarget, "sync paused");
  return *is_paused;
}

void SyncLoop::run_pass() {
  if (options_.before_pass) options_.before_pass();
  const auto start = unix_millis(options_.clock->now());
  std::optional<std::string> fault;
  // An exception leaving the thread's function would terminate the process. The factory call is
  // inside the block too, so a fault while building the entry is handled the same way, and the
  // entry is destroyed before the end is stamped.
  try {
    auto app = new_app_();
    // The outcome is dropped here, so a pass that returns a failure is stamped as the last sync
    // just like a successful one.
    [[maybe_unused]] auto outcome = app->run(updater_);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (fault) {
    auto message = fmt::format("thread panic: {}", util::quote(*fault));
    sentry::capture_message(message, sentry::Level::Fatal);
    TK_LOG_ERROR(kLogTarget, "{}", util::quote(message));
  }
  // One reading serves the stamp, the stored property and the logged duration, so the three agree.
  const auto end_time = options_.clock->now();
  if (auto stamped = flags_.set_last_sync(end_time); !stamped) {
    sentry::capture_error(stamped.error());
    TK_LOG_ERROR(kLogTarget, "set last sync: {}", stamped.error().debug());
  }
  note_last_pass(end_time);
  TK_LOG_INFO(kLogTarget, "sync completed in: {} ms", unix_millis(end_time) - start);
}

// The end of the pass for the client's status; a failure only costs that.
void SyncLoop::note_last_pass(const util::UtcTime& end_time) const {
  auto connection = dal::TarvikDB::open(app_db_path_);
  if (!connection) {
    TK_LOG_WARN(kLogTarget, "noting the end of the pass: {}", connection.error().display());
    return;
  }
  auto noted = dal::TarvikDB::set_property(*connection, dal::kLastPass, end_time.to_rfc3339_z());
  if (!noted) TK_LOG_WARN(kLogTarget, "noting the end of the pass: {}", noted.error().display());
}

std::jthread sync_service_thread(std::unique_ptr<SyncLoop> loop, std::function<void(LoopEnd)> on_end) {
  // The callable owns the loop, which therefore still exists while on_end runs. It takes no stop
  // token, so a stop request has no effect, and destroying the returned jthread without detaching
  // it blocks until the loop ends by itself.
  return std::jthread([loop = std::move(loop), on_end = std::move(on_end)] {
    LoopEnd end = loop->run();
    if (on_end) on_end(end);
  });
}

}  // namespace tarvik::sync_service
