// Change flags: what changed since the last sync pass, and whether a pass has
// work to do. Also the rule of the daily automatic-sync window.
//
// Producers raise flags at any time: the file-system watcher
// (file_system_change, and set_unwatched, whose folders keep
// file_system_changed raised while there are any), the sync state when it records an error or a
// conflict (error_detected, conflicts_detected), the control interface when
// the user picks other groups (set_groups_changed), the spaces-and-groups
// mirror and the start-up step (detect_groups_changed, detect_spaces_changed)
// and the change probe (tarvik_changed, when the service reports for a group
// another last-update time than the previous probe saw). A pass asks
// should_sync() after its probe and, when the answer is yes, calls
// reset_change() before doing its work, so a change that arrives while the
// pass works stays flagged for the next pass.
//
// `last_sync` is the start of the last pass that cleared the flags
// (reset_change). set_last_sync(), called by the sync loop after every pass,
// never moves it later than that start. Before any pass of the process has
// cleared the flags it stays absent: should_sync() then answers true and the
// probe flags nothing, so the first pass of a process that reaches the gate
// always runs. The probe remembers the times the service reported, in memory
// only, and compares the service's times only with each other.
//
// Thread-safety: one mutex guards each ChangeStateCell (CHANGE_STATE is the
// process-wide one). Every operation waits for it and holds it only for a flag
// change, one read or one list comparison, never across a wait or a call into
// another component; so a flag is never lost and an operation never fails for
// want of the lock (the MutexLockError variant of the error type no longer
// occurs). Lock order: the sync state's lock (state.hpp) may be held while a
// flag is set here; nothing here takes that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/change_state.hpp"
#include "types.hpp"
#include "util/clock.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/time.hpp"

namespace tarvik::client {
class ApiClientTrait;
}

namespace tarvik::change_state {

// The record of what changed. Fields in the order of its debug form.
struct ChangeState {
  bool file_system_changed = false;
  bool tarvik_changed = false;
  bool groups_changed = false;
  bool spaces_changed = false;
  bool conflicts_detected = false;
  bool errors_detected = false;
  std::optional<util::UtcTime> last_sync;

  friend bool operator==(const ChangeState&, const ChangeState&) = default;

  // The multi-line debug form: "ChangeState {", one indented "field: value,"
  // line per field, "}".
  std::string pretty_debug() const;

  // Whether an update the service reports at `updated` (RFC 3339, any
  // offset) lies at least one whole second after `last_sync`; if so sets
  // `tarvik_changed` and logs "tarvik changed". False when `last_sync` is
  // absent. A text that does not parse is a general error holding the parse
  // failure, and changes nothing.
  [[nodiscard]] std::expected<bool, util::GeneralError> check_if_tarvik_changed(std::string_view updated);
};

// Folders below the sync root that the file-system watcher cannot watch
// now: a change in them raises no flag.
struct UnwatchedFolders {
  enum class Cause : std::uint8_t { WatchLimit, Other };
  std::string first;    // the first by path (absolute)
  std::size_t count = 0;
  Cause cause = Cause::Other;  // why `first` could not be watched
  std::string reason;          // the system's text for it

  friend bool operator==(const UnwatchedFolders&, const UnwatchedFolders&) = default;
};

// One record of change flags behind its mutex. CHANGE_STATE() is the
// process-wide one; tests build their own.
class ChangeStateCell {
 public:
  explicit ChangeStateCell(const util::ClockTrait& clock = util::SystemClock::instance()) : clock_(clock) {}
  ChangeStateCell(const ChangeStateCell&) = delete;
  ChangeStateCell& operator=(const ChangeStateCell&) = delete;

  // Exclusive access to the record until the guard goes.
  class Guard {
   public:
    ChangeState& operator*() { return cell_->state_; }
    ChangeState* operator->() { return &cell_->state_; }

   private:
    friend class ChangeStateCell;
    explicit Guard(ChangeStateCell& cell) : cell_(&cell), lock_(cell.mu_) {}
    ChangeStateCell* cell_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the lock. Never fails; the result type is kept for callers.
  [[nodiscard]] std::expected<Guard, errors::ChangeStateErrors> get_mutex() { return Guard(*this); }

  // True when a flag is set or no pass has cleared the flags yet. Logs the
  // record ("changed-state: …") at info level first.
  [[nodiscard]] std::expected<bool, errors::ChangeStateErrors> should_sync();
  // Clears the six flags; `last_sync` := now (the start of this pass).
  // While folders are unwatched (set_unwatched), file_system_changed stays
  // raised: a change there would otherwise never start a pass.
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> reset_change();
  // Stamps the end of a pass: `last_sync` never moves later than the start
  // of the last pass, and stays absent before the first one.
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> set_last_sync(util::UtcTime time);
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> file_system_change();
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> set_groups_changed();
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> conflicts_detected();
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> error_detected();
  // Sets `groups_changed` when the synchronised groups of the two lists
  // differ (by id, then on id, name, space id, read-only flag, root node id
  // and logo); the `sync` flag counts only through which groups are taken.
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> detect_groups_changed(
      std::span<const types::DBGroup> before, std::span<const types::DBGroup> after);
  // Unless `spaces_changed` is already set: sets it when the lists differ in
  // length or, position by position, in id, name or short name (logging
  // "spaces changed: {}" after each comparison, stopping at the first true).
  [[nodiscard]] std::expected<void, errors::ChangeStateErrors> detect_spaces_changed(
      std::span<const types::Space> before, std::span<const types::Space> after);

  // The change probe's check of one space's answer (group id -> last-update
  // time, RFC 3339 with any offset): each time is compared with the one the
  // previous probe of the process saw for that group, and recorded. Raises
  // `tarvik_changed` (logging "tarvik changed") and returns true when a time
  // differs from the one seen before, or belongs to a group not seen before,
  // once a pass has cleared the flags (`last_sync` present); before that
  // every pass runs anyway and the times are only recorded. The service's
  // times are never compared with the local clock, whose offset to the
  // service's is unknown. A text that does not parse: OtherError holding the
  // parse failure, and nothing of the answer is recorded.
  [[nodiscard]] std::expected<bool, errors::ChangeStateErrors> check_group_updates(
      std::string_view space_id, const std::map<std::string, std::string>& updates);

  // The watcher's account of the folders it cannot watch; none when it
  // watches every folder. Folders given raise file_system_changed, which
  // stays raised until a reset_change() after they are gone.
  void set_unwatched(std::optional<UnwatchedFolders> folders);
  std::optional<UnwatchedFolders> unwatched();

  // A copy of the record (tests and diagnostics).
  ChangeState snapshot();

  // Where the watcher saw entries change (an item created, removed, renamed
  // or moved in or out), so that a pass can ask whether the disk around a
  // folder stayed still since a moment of its own. note_change() takes each
  // such change the watcher does not ignore, before any debounce, by its
  // absolute path; an empty path is a change anywhere (events the kernel
  // lost). change_mark() is the count of changes noted so far. At most
  // kChangesKept are kept; asked about a time older than the oldest kept,
  // first_change_since() answers with a change anywhere.
  static constexpr std::size_t kChangesKept = 65'536;
  void note_change(std::string path);
  std::uint64_t change_mark();
  // The path of the first change noted after `mark` that lies at `folder`
  // (absolute), below it or at a folder above it, and that `own(path)` does
  // not claim; "" for a change anywhere; none when there is no such change.
  std::optional<std::string> first_change_since(std::uint64_t mark, std::string_view folder,
                                                const std::function<bool(std::string_view)>& own = {});

  // Lines for the sync status while a pass's work waits for the next pass
  // (a held mass deletion, deletions waiting for the disk to be still):
  // each pass adds its own, joined by "; "; cleared by reset_change().
  void add_waiting_note(std::string_view note);
  std::optional<std::string> waiting_note();

 private:
  std::expected<void, errors::ChangeStateErrors> raise(bool ChangeState::*flag, std::string_view log_line);

  const util::ClockTrait& clock_;
  std::mutex mu_;
  ChangeState state_;  // guarded by mu_
  std::optional<UnwatchedFolders> unwatched_;  // guarded by mu_
  std::deque<std::string> changes_;             // guarded by mu_: the last noted, oldest first
  std::uint64_t change_count_ = 0;              // guarded by mu_: all noted, kept or not
  std::optional<std::string> waiting_note_;     // guarded by mu_
  // (space id, group id) -> the last-update time the change probe last saw.
  std::map<std::pair<std::string, std::string>, util::UtcTime, std::less<>> seen_updates_;  // guarded by mu_
};

// The process-wide change flags, created on first use.
ChangeStateCell& CHANGE_STATE();

// The operations of the process-wide record (see ChangeStateCell).
using Guard = ChangeStateCell::Guard;
[[nodiscard]] std::expected<Guard, errors::ChangeStateErrors> get_mutex();
[[nodiscard]] std::expected<bool, errors::ChangeStateErrors> should_sync();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> reset_change();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> set_last_sync(util::UtcTime time);
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> file_system_change();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> set_groups_changed();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> conflicts_detected();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> error_detected();
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> detect_groups_changed(
    std::span<const types::DBGroup> before, std::span<const types::DBGroup> after);
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> detect_spaces_changed(
    std::span<const types::Space> before, std::span<const types::Space> after);

// The change probe of a pass: asks the service, space by space, for the
// last-update times of every stored group (whatever its `sync` flag) and
// checks each space's answer with `cell`'s check_group_updates; at the first
// space with a changed time `tarvik_changed` is raised and the probe stops
// asking. The database files are those under `db_root`. Errors: OtherError
// when the stored groups cannot be read or a reported time is not RFC 3339;
// ClientError when a request fails. The lock of `cell` is taken around each
// single check, never across a request.
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> check_if_tarvik_changed(
    const client::ApiClientTrait& client, std::string_view db_root, ChangeStateCell& cell);
// The same over the process-wide database root and change flags.
[[nodiscard]] std::expected<void, errors::ChangeStateErrors> check_if_tarvik_changed(
    const client::ApiClientTrait& client);

// Whether the automatic-sync window holds at the local time of day `now`
// (time since midnight, with its fraction of a second) for `range`, the text
// "HH:MM-HH:MM" of the property "sync.limit.range". The window includes one
// minute on either side; a start 60 seconds or more after the end spans
// midnight; differences are taken within one day in whole seconds truncated
// toward zero, so "00:00-00:00" holds only during the first minute of the
// day. Parts after the second are ignored. Errors: DateTimeParseError for a
// start or end that is not "%H:%M" (the start is read first), LimitRangeError
// for a range without "-". Takes no lock.
[[nodiscard]] std::expected<bool, errors::ChangeStateErrors> time_in_the_range(std::chrono::nanoseconds now,
                                                                              std::string range);

// A "%H:%M" time of day as seconds since midnight (exposed for tests).
[[nodiscard]] std::expected<int, util::DateTimeParseError> parse_hour_minute(std::string_view text);

}  // namespace tarvik::change_state
