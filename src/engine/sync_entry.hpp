// The entry of a sync pass: SyncTarvikApp runs one pass and reports its
// failure.
//
// Every pass is entered through SyncTarvikAppTrait::run, by the sync loop of
// the service and once by the `sync` subcommand. run() clears the sync-error
// list (and lists again the one error that lasts beyond a pass: folders the
// watcher cannot watch), runs the pass and, when the pass fails, reports the
// failure four
// ways, in this order: a crash report, one sync error for the user
// (catch_unexpected, through the mapping pass_error_record), the deletion of
// the stored token when the service refused it with 401 (is_token_refused),
// and the log line "sync error: {}". A pass that failed only in some of its
// spaces (SpacesFailedError) has recorded and reported each space already:
// it gets the log line and the failed outcome, no second record or report.
//
// The refused token is deleted, and the user shown as logged out, only when
// the stored token is still the one the pass read: a login that happened
// during the pass stored a new token, which is kept.
//
// The collaborators (the pass itself, the keychain, the lists of sync errors)
// come in through EntryContext, so tests run run() over a fake pass.
//
// Thread-safety: run() may be called from any thread; passes never overlap
// because the one caller (sync loop or subcommand) waits for each run(). The
// SyncTarvikApp itself is read only during run().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/sync_outcome.hpp"
#include "errors/sync.hpp"
#include "platform/keychain.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "util/general_error.hpp"

namespace tarvik::sync {

// One pass: the group ids to mark for synchronisation, the updater the pass
// sends its status on, the sync state it records errors in, and where it
// notes what it read of the stored token. A pass that succeeds without
// noting a token id found none stored.
using PassFunction = std::function<std::expected<void, errors::SyncErrors>(
    std::vector<std::string> sync_groups, status::ServiceStatusUpdater updater, state::SyncStateTrait& sync_state,
    TokenRead& token_read)>;

// What run() works with besides the updater.
struct EntryContext {
  PassFunction pass;
  platform::KeychainTrait* keychain = nullptr;  // where the token is deleted on a refused token
  std::function<std::string()> account;          // the keychain account (token::get_account)
  state::SyncCell* sync_cell = nullptr;          // the lists of sync errors and conflicts
};

class SyncTarvikAppTrait {
 public:
  virtual ~SyncTarvikAppTrait() = default;

  // Runs one pass with `updater` (taken over) and reports a failure as
  // described above. Never fails itself; does not clear the in-progress mark
  // of a failed pass (the caller does). The outcome lists the sync errors
  // recorded by then. A failure when the error list could
  // not be cleared (no pass ran) or the pass failed; logged_out() when the
  // pass found no stored token; second_factor_needed() when it stopped for
  // a pending second factor.
  virtual PassOutcome run(status::ServiceStatusUpdater updater) = 0;
};

class SyncTarvikApp final : public SyncTarvikAppTrait {
 public:
  SyncTarvikApp(std::vector<std::string> sync_groups, EntryContext context)
      : sync_groups(std::move(sync_groups)), context_(std::move(context)) {}

  // Group ids to mark for synchronisation during the mirror of the pass, in
  // the order given; empty for the sync loop.
  std::vector<std::string> sync_groups;

  PassOutcome run(status::ServiceStatusUpdater updater) override;

 private:
  PassOutcome run_and_report(status::ServiceStatusUpdater updater);

  EntryContext context_;
};

// The sync error made from a failed pass, and how catch_unexpected treats it.
struct PassErrorRecord {
  state::SyncingError record;
  // The pass error matched no specific case (logged "SyncErrors: {:?}").
  bool unmatched = false;
};

// The sync error of a failed pass (the first matching case):
//   - a refused node-tree listing with the code
//     "error_filename_with_end_space_period": that code, the error's path,
//     "Please fix the invalid file/folder name in Tarvik";
//   - any other refused node-tree listing: its code (or "SYNC_GENERIC") and
//     its message;
//   - a refused re-key, a refused list of spaces or groups, a refused node
//     deletion of the executor: the HTTP status as three digits;
//   - a transport failure of the pass's own requests or of the mirror's:
//     "ENETUNREACH" when the service could not be reached, else
//     "SYNC_GENERIC" with the transport error's own text;
//   - the executor's UnexpectedNone, CreateTarvikDirError,
//     CreateLocalDirError and RunError: "SYNC_GENERIC" with their message;
//   - a refused last-update probe: its status as three digits, its message;
//   - anything else: "SYNC_GENERIC" with the pass error's display text
//     (unmatched).
// A missing HTTP status gives "SYNC_GENERIC". No record has details.
PassErrorRecord pass_error_record(const errors::SyncErrors& error);

// The sync error that stands for the folders the watcher cannot watch
// (code "error_watching_folder", the first folder as path): how many there
// are, the first one, and what to do about the inotify watch limit. run()
// lists it right after it cleared the list, for as long as they stay
// unwatched.
state::SyncingError unwatched_folders_error(const change_state::UnwatchedFolders& folders);

// True when the pass failed because the service refused the token: 401 to
// the re-key or to the list of spaces. Nothing else deletes the token.
bool is_token_refused(const errors::SyncErrors& error);

// Records the sync error of `error` in `sync_state`. A "SYNC_GENERIC" record
// whose message (or the empty text) contains the code of a listed error is
// dropped with the warning "the error has already added: {:?}"; the
// node-name record is never dropped. A failure to record is logged.
void catch_unexpected(const errors::SyncErrors& error, state::SyncStateTrait& sync_state);

}  // namespace tarvik::sync
