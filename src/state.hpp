// Sync errors and conflicts: what a pass could not settle, kept process-wide
// so that the pass, the executor, the transfer queue and the control
// interface see the same lists.
//
// Two layers:
//   - Sync, the record behind its lock (SyncCell; STATE() is the
//     process-wide one), with the list rules: at most 100 errors, one entry
//     per path (errors without a path share one entry, and a repeat only
//     replaces the entry's code), one conflict per path, and conflicts not
//     reported again since the last clean-up dropped by cleanup_conflicts().
//     Callers that hold the lock (get_state_mutex) use it directly.
//   - SyncState (SyncStateTrait), a handle holding a ServiceStatusUpdater:
//     each operation takes the lock, changes the lists, releases the lock and
//     only then announces the change as a status change, so no thread waits
//     on the status channel while holding the lock.
//
// Recording an error or a conflict also raises the change flag
// errors_detected / conflicts_detected of the cell's change flags, whether
// or not the entry was new. That step never fails (the change flags are
// waited for, not tried), so every listed error or conflict is announced and
// the status counts always match the lists.
//
// Thread-safety: one mutex per SyncCell, held for one list operation at a
// time. Lock order: a SyncCell's lock, then the change flags' lock; the change
// flags never take this lock. MutexLockError no longer occurs (nothing marks
// the lock as broken) but stays in the error type for callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "change_state.hpp"
#include "errors/queue.hpp"
#include "errors/sync_state.hpp"
#include "status/mod.hpp"
#include "types.hpp"

namespace tarvik::state {

// One sync error shown to the user.
struct SyncingError {
  std::string code;                    // "SYNC_GENERIC", "404", "entity not found", ...
  std::optional<std::string> rpath;    // the key of the list
  std::optional<std::string> message;
  std::optional<std::string> details;

  friend bool operator==(const SyncingError&, const SyncingError&) = default;

  // The sync error of a failed transfer: `rpath` is the wrapper's; the code,
  // message and details follow the transfer's error (HTTP status or service
  // code, "Permission denied", the description of a file-system error kind,
  // else "SYNC_GENERIC").
  static SyncingError from_queue_error(const errors::QueueErrorWrapped& failed);
};

inline constexpr std::size_t kMaxErrors = 100;

// The lists. Every operation expects the caller to hold the cell's lock.
struct Sync {
  std::vector<types::SyncConflict> conflicts;  // in the order added; one per rpath
  std::vector<SyncingError> errors;            // in the order added; at most kMaxErrors
  std::set<std::string> seen_conflicts;        // rpaths reported since the last clean-up

  // Lists `e` (or replaces the code of the entry with the same rpath) and
  // raises errors_detected on `flags`. True when `e` was appended.
  [[nodiscard]] std::expected<bool, errors::SyncStateErrors> add_error(SyncingError e,
                                                                       change_state::ChangeStateCell& flags);
  // Marks c.rpath seen, lists `c` unless its rpath is listed, and raises
  // conflicts_detected on `flags`. True when `c` was appended.
  [[nodiscard]] std::expected<bool, errors::SyncStateErrors> add_conflict(types::SyncConflict c,
                                                                          change_state::ChangeStateCell& flags);
  // Removes the first conflict with exactly this rpath; nothing when none.
  void remove_conflict(std::string_view rpath);
  // Drops the conflicts not seen since the last clean-up, then forgets the
  // seen paths.
  void cleanup_conflicts();
};

// A Sync behind its lock, tied to the change flags it raises.
class SyncCell {
 public:
  explicit SyncCell(change_state::ChangeStateCell& flags) : flags_(flags) {}
  SyncCell(const SyncCell&) = delete;
  SyncCell& operator=(const SyncCell&) = delete;

  class Guard {
   public:
    Sync& operator*() { return cell_->sync_; }
    Sync* operator->() { return &cell_->sync_; }
    change_state::ChangeStateCell& flags() { return cell_->flags_; }

   private:
    friend class SyncCell;
    explicit Guard(SyncCell& cell) : cell_(&cell) {
      ++cell.lock_waiters_;
      lock_ = std::unique_lock(cell.mu_);
      --cell.lock_waiters_;
    }
    SyncCell* cell_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the lock. Never fails; the result type is kept for callers.
  [[nodiscard]] std::expected<Guard, errors::SyncStateErrors> lock() { return Guard(*this); }

  // The change flags this record raises.
  change_state::ChangeStateCell& flags() { return flags_; }

  // Threads waiting for the lock now, so a test can act once one is known
  // to wait.
  int lock_waiters_for_testing() const { return lock_waiters_.load(); }

 private:
  change_state::ChangeStateCell& flags_;
  std::atomic<int> lock_waiters_{0};
  std::mutex mu_;
  Sync sync_;  // guarded by mu_
};

// The process-wide lists, tied to change_state::CHANGE_STATE().
SyncCell& STATE();
// The lock over the process-wide lists.
[[nodiscard]] std::expected<SyncCell::Guard, errors::SyncStateErrors> get_state_mutex();

// The sync-state operations a pass, the executor and the queue use.
class SyncStateTrait {
 public:
  virtual ~SyncStateTrait() = default;

  // Lists the conflict; announces AddConflicts(1) when it is new. Errors:
  // ServiceStatusError when the status manager has stopped (the list has
  // changed already).
  [[nodiscard]] virtual std::expected<void, errors::SyncStateErrors> add_conflict(types::SyncConflict c) = 0;
  // Drops stale conflicts; always announces SetConflicts with the number
  // left. Errors: ServiceStatusError.
  [[nodiscard]] virtual std::expected<void, errors::SyncStateErrors> cleanup_conflicts() = 0;
  // Lists the error; announces AddErrors when it was appended. Errors:
  // ServiceStatusError.
  [[nodiscard]] virtual std::expected<void, errors::SyncStateErrors> add_error(SyncingError e) = 0;
  // Empties the error list (conflicts, seen paths and change flags stay);
  // always announces ResetErrors. Errors: ServiceStatusError.
  [[nodiscard]] virtual std::expected<void, errors::SyncStateErrors> reset_errors() = 0;
  // True when the code of a listed error occurs in `text`. Errors without a
  // code are passed over: an empty code would match every text.
  [[nodiscard]] virtual std::expected<bool, errors::SyncStateErrors> error_code_exists(std::string text) = 0;
};

class SyncState final : public SyncStateTrait {
 public:
  // Works on the process-wide lists.
  explicit SyncState(status::ServiceStatusUpdater updater) : SyncState(std::move(updater), STATE()) {}
  SyncState(status::ServiceStatusUpdater updater, SyncCell& cell) : updater_(std::move(updater)), cell_(&cell) {}

  [[nodiscard]] std::expected<void, errors::SyncStateErrors> add_conflict(types::SyncConflict c) override;
  [[nodiscard]] std::expected<void, errors::SyncStateErrors> cleanup_conflicts() override;
  [[nodiscard]] std::expected<void, errors::SyncStateErrors> add_error(SyncingError e) override;
  [[nodiscard]] std::expected<void, errors::SyncStateErrors> reset_errors() override;
  [[nodiscard]] std::expected<bool, errors::SyncStateErrors> error_code_exists(std::string text) override;

  status::ServiceStatusUpdater& updater() { return updater_; }

 private:
  status::ServiceStatusUpdater updater_;
  SyncCell* cell_;
};

// Records `e` in the process-wide lists and announces it through `updater`
// when it was appended (the transfer queue's way in).
[[nodiscard]] std::expected<void, errors::SyncStateErrors> add_error(SyncingError e,
                                                                     status::ServiceStatusUpdater& updater);

// Removes the first conflict listed at exactly `rpath` from `cell` (nothing
// when none), then announces SetConflicts with the number left (conflict
// resolution's way out). Errors: ServiceStatusError (the list has changed
// already).
[[nodiscard]] std::expected<void, errors::SyncStateErrors> remove_conflict(std::string_view rpath,
                                                                           status::ServiceStatusUpdater& updater,
                                                                           SyncCell& cell = STATE());

}  // namespace tarvik::state
