// Settings that only tests use, read in this one place. Every one is an
// environment variable named TARVIK_..._FOR_TESTING; unset (always, outside
// tests) each leaves the program as it is. docs/ARCHITECTURE.md lists them.
//
//   TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING    FIFO: pause after the walk
//   TARVIK_PAUSE_BEFORE_SERVICE_DELETION_FOR_TESTING  FIFO: pause before the
//                                                look at each service deletion
//   TARVIK_PAUSE_BEFORE_LOCAL_DELETION_FOR_TESTING    FIFO: pause before the
//                                                look at each local deletion
//   TARVIK_PAUSE_BEFORE_UNROWED_MOVE_FOR_TESTING FIFO: pause before the look
//                                                at each move of an item
//                                                without a row
//   TARVIK_PAUSE_BEFORE_ROW_STORED_FOR_TESTING   FIFO: pause between a
//                                                download placed and the
//                                                flush before its row
//   TARVIK_PAUSE_BEFORE_DOWNLOAD_FOR_TESTING     FIFO: pause between the
//                                                decision to download and
//                                                the download (with its look
//                                                at the file it replaces)
//   TARVIK_WATCH_LIMIT_FOR_TESTING               folders the watcher may watch
//   TARVIK_PROGRESS_WINDOW_MS_FOR_TESTING        shortens the progress rule of
//                                                the pass's service client
//   TARVIK_RETRY_UNIT_MS_FOR_TESTING             shortens the start-up retries
//   TARVIK_LOOP_PERIOD_MS_FOR_TESTING            shortens the sync loop's minute
//
// A pause opens the FIFO for reading and reads one byte: the test changes
// the disk at that moment, then writes the byte. In-process tests set a hook
// instead (set_pause_hook), which runs at the same places with the item.
// A bound is only ever shortened (util/test_bound.hpp).
//
// Thread-safety: the reads are plain getenv calls; the hook is set by a test
// before the code under test runs and cleared after, never while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarvik::test_settings {

// The moments at which a test may change the disk during a pass: each lies
// right before a look that guards an act against a change made meanwhile.
enum class Pause : std::uint8_t {
  BeforeEndPhase,
  BeforeServiceDeletion,
  BeforeLocalDeletion,
  BeforeUnrowedMove,
  BeforeRowStored,
  BeforeDownload,
};

// Waits at `pause` when a test asked for it; `item` names what comes next
// (a key, or a full path for a row), for the hook and the log.
void pause_at(Pause pause, std::string_view item);

using PauseHook = std::function<void(Pause, std::string_view item)>;
// In-process tests: runs `hook` at every pause (none: the variables again).
void set_pause_hook(PauseHook hook);

std::optional<std::size_t> watch_limit();
std::chrono::milliseconds progress_window(std::chrono::milliseconds fallback);
std::chrono::milliseconds retry_unit(std::chrono::milliseconds fallback);
std::chrono::milliseconds loop_period(std::chrono::milliseconds fallback);

}  // namespace tarvik::test_settings
