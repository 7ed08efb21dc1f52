// One sync pass, from the status "Beginning sync" to the log line
// "sync completed".
//
// In order: announce the pass; make sure the sync root exists; read the
// stored token (none: logged out, stop; second factor pending: stop); build
// the service client and re-key the token when it is more than an hour old;
// mirror the service's spaces and groups into the databases; ask the service
// whether anything changed and stop when nothing did (the change gate);
// clear the change flags; bring the layout of the sync root in line
// (group_folders.hpp); then, space after space: drop stored group roots no
// longer wanted, load the local and the service tree, compare them, hand the
// differences to the operation executor and validate the stored node state;
// last, drop conflicts not reported again and log the counts.
//
// Any failure of one space (its stored rows, its trees and their
// comparison, the executor's run, the validation) is recorded as one sync
// error and one crash report, and the pass goes on with the next space. The
// error carries the space folder as its path, or, when the service refused
// the listing for a name ("error_filename_with_end_space_period"), the full
// path of the item it named. The conflicts of a failed space count as seen,
// so the end of the pass keeps them. A pass with failed spaces returns
// SpacesFailedError ("N of M spaces failed: ..."), which the entry only logs.
// A failure to write the lists or the status, and every failure before the
// spaces, ends the pass and is returned (the entry, sync_entry.hpp, reports
// it). What a pass did before it failed stays done.
//
// The token: a read that fails for any reason but a missing entry ends the
// pass (the logged-in status is left as it is). A re-keyed token is stored
// only when the stored token is still the one the pass read, so a login
// that happened meanwhile is never overwritten.
//
// Everything the pass works with comes in through PassContext, so tests run
// it over a temporary sync root, a fake keychain and Trash and the test
// service.
//
// Threads: a pass runs on the calling thread and blocks throughout; only one
// pass runs at a time in a process (its callers wait for each). While it
// works on a space it holds space_lock(space id).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_state.hpp"
#include "client/mod.hpp"
#include "engine/sync_outcome.hpp"
#include "errors/operator.hpp"
#include "errors/sync.hpp"
#include "platform/keychain.hpp"
#include "platform/trash.hpp"
#include "space_node_state.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "tree.hpp"
#include "util/clock.hpp"

namespace tarvik::sync {

// The work of the operation executor on one space.
struct SpaceRun {
  tree::Differences pairs;  // as Tree::differences returned them, of the two trees below
  std::string space_id;
  std::string space_dir;
  std::shared_ptr<const space_node_state::SpaceNodeStateTrait> node_state;
  std::shared_ptr<const client::ApiClientTrait> client;
  state::SyncStateTrait* sync_state = nullptr;
  // The pass's trees (not copies): the executor may add to them and leave
  // items out of them.
  tree::Tree* remote_tree = nullptr;
  tree::Tree* local_tree = nullptr;
  status::ServiceStatusUpdater* updater = nullptr;
  // The space database (its held-deletions note remembers service
  // deletions held back as a mass deletion).
  std::string space_db;
  // The change flags, and their change_mark() taken before the local walk.
  change_state::ChangeStateCell* changes = nullptr;
  std::uint64_t walk_mark = 0;
  // The record of files placed whose rows may not be stored yet
  // (engine/placed.hpp).
  std::string placed_file;
};
using SpaceRunner = std::function<std::expected<void, errors::OperatorErrors>(SpaceRun run)>;

// Builds the service client of a pass for a token and a base URL.
using ClientFactory = std::function<client::ApiResult<std::shared_ptr<client::ApiClientTrait>>(
    const types::Token& token, const std::string& base_url)>;

// What a pass works with.
struct PassContext {
  std::string root_dir;     // the sync root (ROOT_DIR)
  std::string db_root_dir;  // the database root (DB_ROOT_DIR)
  std::string server;       // the service base URL (HTTP_SERVER)
  platform::KeychainTrait* keychain = nullptr;
  std::function<std::string()> account;  // the keychain account (token::get_account)
  platform::TrashTrait* trash = nullptr;
  const util::ClockTrait* clock = nullptr;  // the age of the token
  ClientFactory make_client;
  SpaceRunner run_space;                              // the operation executor
  change_state::ChangeStateCell* change_state = nullptr;  // the change flags
  state::SyncCell* sync_cell = nullptr;  // the lists the sync state records in
  // The pause before the stored state of a space is validated.
  std::chrono::milliseconds validation_pause{25};
};

// The context of the running process: the process-wide locations, the
// Secret Service keychain, the GIO Trash, the system clock, the real client
// and executor, CHANGE_STATE and STATE.
PassContext process_context();

// The operation executor over `trash`, with its staging folders in
// `staging_parent` and transfer errors recorded in `transfer_errors`.
SpaceRunner operator_runner(platform::TrashTrait& trash, std::string staging_parent,
                            state::SyncCell& transfer_errors);

// One pass. `sync_groups`: group ids to mark for synchronisation during the
// mirror. Status changes go through `updater`; sync errors into
// `sync_state`. When `token_read` is given, the id of the stored token the
// pass read is put there as soon as it is read (the entry deletes a refused
// token only while it is still stored), and it is marked when the pass
// stopped for a pending second factor. Errors: the SyncErrors
// variant of the step that failed (see the module comment);
// SpacesFailedError when spaces failed; ServiceStatusError when a status
// change cannot be sent.
[[nodiscard]] std::expected<void, errors::SyncErrors> sync(const std::vector<std::string>& sync_groups,
                                                         status::ServiceStatusUpdater& updater,
                                                         state::SyncStateTrait& sync_state,
                                                         const PassContext& context,
                                                         TokenRead* token_read = nullptr);

}  // namespace tarvik::sync
