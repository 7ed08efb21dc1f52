// The sync loop of the service: the one thread that starts sync passes.
//
// Each iteration publishes that no pass runs (with the change flags' waiting
// note as its message, when the last pass left work for the next one), then
// waits for whichever comes
// first: its period (one minute) running out, or a message on the sync-now
// channel (true: sync now; false: only wake up). A timer wake-up is skipped
// while the daily automatic-sync window is in force (an unreadable window
// never holds a pass back); a false message is skipped always; a true
// message syncs whatever the window says. Every wake-up that would sync is
// skipped while automatic sync is paused, or when the pause flag cannot be
// read. After each pass the loop stamps the end of the pass as the last sync
// (and notes it as the property "sync.last_pass" for the client's status)
// and logs how long it took; a fault that escapes a pass is reported and the
// loop goes on.
//
// The loop ends only when the status manager has stopped or every sender of
// the sync-now channel is gone; the host treats that end as fatal.
//
// Thread-safety: a SyncLoop is run by one thread. The time sources and the
// pass factory are called on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "change_state.hpp"
#include "engine/sync_entry.hpp"
#include "status/mod.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/general_error.hpp"

namespace tarvik::sync_service {

// The local time of day now (time since local midnight, with fractions).
using LocalTimeOfDay = std::function<std::chrono::nanoseconds()>;
// The system time zone's time of day.
std::chrono::nanoseconds system_local_time_of_day();

// Whether automatic sync is held back at this moment by the daily window
// ("sync.limit.enabled" is "true" and the local time lies in
// "sync.limit.range" or less than a minute outside it). Errors carry the
// text of the database failure or of the malformed range.
[[nodiscard]] std::expected<bool, util::GeneralError> is_sync_limited(
    const std::string& app_db_path, const LocalTimeOfDay& local_time = system_local_time_of_day);

// A fresh pass entry for each pass, with no group ids.
using AppFactory = std::function<std::unique_ptr<sync::SyncTarvikAppTrait>()>;

struct LoopOptions {
  std::chrono::milliseconds period{60'000};
  LocalTimeOfDay local_time = system_local_time_of_day;
  const util::ClockTrait* clock = &util::SystemClock::instance();
  // Picks between a timer and a message that are ready together; true takes
  // the timer. Default: a fair coin.
  std::function<bool()> timer_first = {};
  // Runs on the loop thread just before each pass: the watcher tries again
  // the folders it could not watch, so the pass sees the list as it is now.
  std::function<void()> before_pass = {};
};

// Why the loop ended.
enum class LoopEnd : std::uint8_t { StatusManagerStopped, SyncNowClosed };

class SyncLoop {
 public:
  SyncLoop(std::string app_db_path, status::ServiceStatusUpdater updater, util::Receiver<bool> sync_now,
           AppFactory new_app, change_state::ChangeStateCell& flags, LoopOptions options = {});

  // Runs iterations until the loop ends.
  LoopEnd run();

  // What one iteration did.
  enum class Step : std::uint8_t { Synced, Skipped, Paused, Ended };
  // One iteration; after Ended, end() tells why.
  Step step();
  std::optional<LoopEnd> end() const { return end_; }

 private:
  enum class Wake : std::uint8_t { Timer, SyncNow, SyncLater, Closed };
  Wake wait();
  bool should_sync(Wake wake);
  bool paused();
  void run_pass();
  void note_last_pass(const util::UtcTime& end_time) const;

  std::string app_db_path_;
  status::ServiceStatusUpdater updater_;
  util::Receiver<bool> sync_now_;
  AppFactory new_app_;
  change_state::ChangeStateCell& flags_;
  LoopOptions options_;
  std::mt19937 random_;
  // A message taken while the timer had also run out and the timer won: it
  // is the next iteration's wake-up, as if it had stayed in the channel.
  std::optional<bool> held_message_;
  std::optional<LoopEnd> end_;
};

// Starts the loop on a thread of its own and returns at once; `on_end` runs
// on that thread when the loop ends.
std::jthread sync_service_thread(std::unique_ptr<SyncLoop> loop, std::function<void(LoopEnd)> on_end);

}  // namespace tarvik::sync_service
