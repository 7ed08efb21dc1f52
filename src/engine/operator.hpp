// The operation executor: carries out the differences between the service
// and the local copy of one space, for one sync pass.
//
// The pass compares the space's service tree with its file-system tree and
// builds one Operator from the pairs that differ; run() then works through
// them in five phases:
//   1. start: the run's transfer queue (engine/queue.hpp) is created;
//   2. walk: a local item without a row that carries a node the service
//      lists elsewhere is that node, moved: on the service first when this
//      computer shows it moved it (its record of placed files, a folder's
//      row), otherwise the local item follows the service's place (the
//      pairs are then made again); every pair, in the comparison's order (a
//      folder before its content), is decided and acted on at once: folders are created on
//      the other side, nodes moved or renamed, transfers handed to the
//      queue, conflicts recorded, deletions collected into RemovalSets;
//   3. end phase (engine/end_phase.hpp): the collected deletions are
//      carried out, on the service first, then locally; each one fails on
//      its own, with a sync error naming it, and the others go on;
//   4. close: the queue is closed and the run waits for every transfer;
//   5. check of the pairs set aside for moves that never happened.
//
// A side that still matches the stored row of the node state has not
// changed since the last pass; the other side's version wins. Rules kept
// throughout:
//   - Nothing a user or a collaborator added or changed is removed because
//     its folder was removed on the other side: such a folder is kept and
//     created again on the deleting side, and only items below it that are
//     themselves deleted as unchanged follow their folder.
//   - A local item is moved or renamed only onto a free name (never
//     replacing anything); a taken name is a conflict.
//   - Which local file holds which node is decided once, before the walk
//     acts (engine/claims.hpp): the file at the node's row path keeps it,
//     a carrier of its id elsewhere is a copy, and the walk only acts on
//     that answer, so no node gets two actions in one pass.
//   - One node, one move per run: a node moved on both sides to different
//     places takes the service's place (the local place given up is
//     logged); one moved alike on both sides keeps its rows, which follow
//     it (with the rows below a moved folder). A moved file's content is
//     decided against its row at the new place in the same run.
//   - The end phase (engine/end_phase.hpp) carries out the deletions: to the
//     Trash locally, never permanently; each one after a look, right before
//     it goes, that it is still as the walk saw it (missing below the same,
//     still folders for a service deletion; unchanged for a local one); a
//     mass deletion on the service waits for a second pass. The run records
//     what it writes locally, so that the end phase tells its own changes
//     from the user's.
//   - An item left out of the trees for this pass (Tree::left_out) is never
//     touched: a folder holding one is deleted on neither side, and a row
//     inside one is never taken for a move. While a group folder holds a
//     name that is not UTF-8 (Tree::group_holds_unreadable_name), nothing of
//     that group is deleted on the service: the item missing may be the one
//     renamed to that name.
//   - Every local path is built from checked relative paths and stays
//     inside the space folder.
//   - Every way out of run() closes the queue and waits for the transfers
//     already handed over, so no transfer outlives its run.
// Test seams (test_settings.hpp): a pause after the walk, before the end
// phase, and one before the look at each move of an item without a row.
//
// A step that fails ends its item and everything below it, with a sync error
// naming the item; the folders above it are then neither deleted nor
// trashed in this run, and the walk goes on. Only a failure that would meet
// every item alike (the lists of errors cannot be written, a pair without
// sides) ends the run with its error.
//
// Thread-safety: an Operator is used by one thread. run() blocks: on service
// calls, on file-system calls and on the queue. The node state, client and
// sync state it is given are shared with the queue's transfer threads and
// must allow calls from several threads (their interfaces say they do).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/mod.hpp"
#include "change_state.hpp"
#include "engine/beneath.hpp"
#include "engine/claims.hpp"
#include "engine/end_phase.hpp"
#include "engine/queue.hpp"
#include "errors/operator.hpp"
#include "platform/trash.hpp"
#include "space_node_state.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "tree.hpp"
#include "types.hpp"

namespace tarvik::operator_ {

inline constexpr std::string_view kLogTarget = "tarvik_helper::operator";

using end_phase::RemovalSets;
using end_phase::kMassDeletionFloor;

// A pair at a node's old path, set aside until the pair at its new path
// carries out the move: the side present there and the node's stored row.
struct ToMoveNodesData {
  tree::TreeEntry entry;
  types::Node node;
};

// A local item without a row whose node the service lists at one other
// place, which the local side no longer has.
struct UnrowedMove {
  std::string from;  // the service's key
  std::string to;    // the local key
  std::string id;
  bool folder = false;
  bool same_content = true;  // files: size and time alike on both sides
  bool row_here = false;     // folders: the row stands at the local key
};

// The sync error recorded for an executor error: `path` as its rpath, no
// details, and by the error's variant:
//   ClientError(DeleteNodeError {status})      code: the status, three digits
//   ClientError(NewFolderError/RenameNodeError {code}): code: that text
//   SpaceNodeStateError(MoveNodeError {message}): message: that message
//   UnexpectedNone, CreateTarvikDirError       message: their message
//   anything else (or a field absent)          code "SYNC_GENERIC", no message
// A given `message` replaces the table's.
state::SyncingError op_error_into_sync_error(const errors::OperatorErrors& error,
                                             std::optional<std::string> path,
                                             std::optional<std::string> message);

// What a run needs besides the pairs and the trees.
struct OperatorSupport {
  // Where every local deletion goes.
  platform::TrashTrait& trash;
  // The folder in which the run's queue makes its staging folder: the
  // application data folder, next to the databases (never the sync root).
  std::string staging_parent;
  // The lists in which the queue records failed transfers (the process-wide
  // ones in the service; a private SyncCell in tests).
  state::SyncCell& transfer_errors = state::STATE();
  // Follows the queue's steps (tests).
  queue::QueueTrace queue_trace = {};
  // The space database, whose held-deletions note remembers the service
  // deletions held back as a mass deletion from one pass to the next (so
  // that two one-shot runs see each other's). Empty: nothing is remembered,
  // and a mass deletion waits every time.
  std::string space_db = {};
  // The change flags: the watcher's record of changes (sync-service), and
  // the flag a waiting deletion keeps raised. `walk_mark` is their
  // change_mark() taken before the local walk began. None: no record.
  change_state::ChangeStateCell* changes = nullptr;
  std::uint64_t walk_mark = 0;
  // The record of the files placed by downloads whose rows may not be
  // stored yet (engine/placed.hpp): the evidence that a file without a row
  // was moved on this computer. Empty: nothing is recorded, and such a file
  // follows the service's place.
  std::string placed_file = {};
};

class Operator {
 public:
  // Takes every argument over; does nothing else and cannot fail.
  // `results`: the pairs of remote_tree.differences(local_tree), in that
  // order. `space_dir`: the space's local folder (the caller's own path).
  // The trees are the caller's, not copied: they must outlive the Operator,
  // and the run adds to the service tree the folders it creates there and
  // leaves out of either tree what it leaves out of the run. A move of an
  // item without a row (pair_unrowed_moves) rebuilds the caller's service
  // tree: the entries at and below the moved node take their new keys.
  Operator(tree::Differences results, std::string space_id, std::string space_dir,
           queue::NodeStateHandle node_state, std::shared_ptr<const client::ApiClientTrait> client,
           state::SyncStateTrait& sync_state, tree::Tree& remote_tree, tree::Tree& local_tree,
           OperatorSupport support);

  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Runs the five phases; call once. `status_updater` goes to the queue
  // (PendingOperations, error counts). Errors (each after the queue was
  // closed and its transfers waited for, except the first):
  //   IOError: the queue could not make its staging folder (nothing done);
  //   RunError "tv_node and fs_node are not defined": a pair without sides;
  //   SyncStateError: a conflict or sync error could not be recorded;
  //   OtherError: the queue refused its close.
  // The error of any other failed step (service call, stored row, tree
  // entry, local rename or folder creation, the queue refusing an item) is
  // recorded as a sync error for its item's full path, and the run goes on.
  // A failed deletion of the end phase is recorded as a sync error for its
  // item, and the other deletions go on.
  [[nodiscard]] std::expected<void, errors::OperatorErrors> run(status::ServiceStatusUpdater status_updater);

  // The full local path of a relative path: space_dir joined with it. Fails
  // with OtherError when `rpath` is not a plain relative path (empty, ".",
  // "..", a leading or doubled "/"): nothing outside the space folder is
  // ever touched.
  [[nodiscard]] std::expected<std::string, errors::OperatorErrors> get_full_path(std::string_view rpath) const;

 private:
  using Result = std::expected<void, errors::OperatorErrors>;
  enum class Outcome : std::uint8_t { Done, Conflict };

  // ---- phases (operator.cpp) ----
  Result walk(queue::QueueManager& queue);
  Result cleanup_set();
  // A local item this run wrote (a folder made, a download handed to the
  // queue, a move's both places): see `own_writes_`.
  void note_written(std::string_view key) { own_writes_->note_key(key); }
  // Right after a local move or rename from `from` to `to`: both places are
  // the run's own, and so are the times of the folders it changed.
  void note_moved(std::string_view from, std::string_view to);
  void check_set_aside() const;
  static bool ends_run(const errors::OperatorErrors& error);
  Result item_failed(const std::string& key, errors::OperatorErrors error);
  bool below_failed_item(std::string_view key) const;
  // True when `key` lies in a part of either tree left out of this pass.
  bool left_out(std::string_view key) const;
  // True (with an info line) when the service item at `key` is not to be
  // deleted for its local absence: its group folder holds a name that is
  // not UTF-8.
  bool kept_for_unreadable_name(std::string_view key) const;
  void forget_stored_placements();
  // Who holds each file node here, decided from the trees and rows as they
  // stand now (engine/claims.hpp).
  Result decide_claims();
  // Before the walk: leaves out of the run each one-sided pair whose stored
  // row is of the other kind (a folder where the row has a file, or the
  // reverse), with a conflict naming it (operator_walk.cpp).
  Result leave_out_type_changes();
  Result leave_out_if_type_changed(const tree::CompareResult& side);
  // True when the item at `rpath` would, through a symbolic link, lie
  // outside the space folder; the action is then not done and a sync error
  // names it (engine/beneath.hpp).
  std::expected<bool, errors::OperatorErrors> outside_space(std::string_view rpath);

  // ---- decision walk (operator_walk.cpp) ----
  Result decide(queue::QueueManager& queue, const tree::CompareResult* tv, const tree::CompareResult* fs);
  // `alone`: the pair's other side was a node this pass moved away.
  Result local_only(queue::QueueManager& queue, const tree::CompareResult& fs, bool alone = false);
  Result local_file_with_row(queue::QueueManager& queue, const tree::CompareResult& fs, const types::Node& row);
  Result remote_only(queue::QueueManager& queue, const tree::CompareResult& tv, bool alone = false);
  Result remote_file_with_row(queue::QueueManager& queue, const tree::CompareResult& tv, const types::Node& row);
  Result both_sides(queue::QueueManager& queue, const tree::CompareResult& tv, const tree::CompareResult& fs);
  // Stores the row of a pair that is alike on both sides: the service's
  // node at `key`, with the local file's time.
  Result store_alike(const std::string& key, const tree::TreeEntry& service, const tree::TreeEntry& local);
  // True when a service file and the local file at `key` are one version
  // although both differ from their row (operator_versions.cpp): the same
  // size, and the service's time is the local file's time exactly (a new
  // version sent from here whose answer was lost), or only once cut to
  // milliseconds or whole seconds and the service's bytes, fetched into the
  // queue's staging folder, are the local file's. A save elsewhere whose
  // time is merely near the local one is a conflict. ClientError or IOError
  // when the fetch or the comparison fails.
  std::expected<bool, errors::OperatorErrors> one_version(queue::QueueManager& queue, const std::string& key,
                                                          const tree::TreeEntry& service,
                                                          const tree::TreeEntry& local);
  std::expected<bool, errors::OperatorErrors> same_bytes(const std::string& staging, const std::string& id,
                                                         const std::string& key, std::uint64_t size);
  std::expected<std::optional<types::Node>, errors::OperatorErrors> row_for_pair(const tree::CompareResult& tv,
                                                                                const tree::CompareResult& fs);

  std::expected<bool, errors::OperatorErrors> stored_row_of(std::string_view key,
                                                            const std::optional<std::string>& id);
  std::expected<std::optional<std::string>, errors::OperatorErrors> local_folder_id(std::string_view key) const;

  Result create_tarvik_dir(const tree::CompareResult& fs);
  Result create_tarvik_dir_recorded(const tree::CompareResult& fs);
  Result create_local_dir(const tree::CompareResult& tv);
  Result upload_to_tarvik(queue::QueueManager& queue, const tree::CompareResult& fs);
  Result update_file_on_tarvik(queue::QueueManager& queue, const tree::CompareResult& fs);
  Result download_from_tarvik(queue::QueueManager& queue, const tree::CompareResult& tv,
                              const client::ExpectedDestination& expected);

  // Folders deleted on one side but kept because something new or changed
  // lies below them: created again on the deleting side on first need.
  Result ensure_remote_folder(std::string_view key);
  Result ensure_local_folder(std::string_view key);
  Result ensure_remote_parent(std::string_view key);
  Result ensure_local_parent(std::string_view key);
  bool below_service_deleted(std::string_view key) const;
  bool below_locally_deleted(std::string_view key) const;

  // ---- conflicts and errors (operator_walk.cpp) ----
  Result add_conflict(std::string rpath, types::Node node, const tree::CompareResult* local,
                      const tree::CompareResult* remote);
  Result record_error(const errors::OperatorErrors& error, std::optional<std::string> path,
                      std::optional<std::string> message);

  // ---- moves (operator_moves.cpp) ----
  Result moved_locally(queue::QueueManager& queue, const tree::CompareResult& fs, const types::Node& row);
  Result moved_on_service(queue::QueueManager& queue, const tree::CompareResult& tv, const types::Node& row);
  Result move_local_node(const types::Node& node, std::string_view key);
  // Renames the local item at `from` to `key` and moves the rows at
  // `row_path` there.
  Result move_local_item(std::string_view from, std::string_view row_path, std::string_view key);
  // After a move to `key`: the content of the two sides decided against the
  // row there, in the same pass.
  Result settle_moved(queue::QueueManager& queue, const std::string& key, const tree::TreeEntry& service,
                      const tree::TreeEntry& local);
  // True when the local folder at `key` carries a node that was moved on
  // both sides to different places (the service's place wins).
  // The place is noted in given_up_; log_given_up() names, after the walk,
  // those that nothing below kept.
  std::expected<bool, errors::OperatorErrors> moved_elsewhere_on_service(std::string_view key,
                                                                        const std::optional<std::string>& id);
  void log_given_up() const;
  // Before the walk: the rows of every item moved to the same place on both
  // sides (with the rows below a moved folder) follow it to the new path.
  // Such a move gives no pair when nothing else changed there.
  Result follow_alike_moves();
  // The one path where both sides now hold the node of the row at `rpath`
  // (a local folder by its attribute) and no row stands; none otherwise.
  std::expected<std::optional<std::string>, errors::OperatorErrors> alike_place(const std::string& rpath);
  // Rows left at an old path by a move made to the same place on both sides
  // (of the pair's node or of a folder above it) follow it to the new path.
  Result follow_same_moves(const tree::CompareResult* tv, const tree::CompareResult* fs);
  std::expected<std::optional<std::pair<std::string, std::string>>, errors::OperatorErrors> same_move_level(
      std::string_view key, const types::Node& row, bool node_on_both);
  Result move_tarvik_node(std::string_view key, const types::Node& node);

  // ---- items without rows (operator_unrowed.cpp) ----
  // Before the walk: every local item without a row (or a folder whose row
  // stands at its own place) whose node-id attribute names a node the
  // service lists only at another place that the local side no longer has
  // (same kind; for a file, no row for its node anywhere and no other local
  // holder) is that node, moved. Moved here only on evidence: the record of
  // placed files names the service's place for the file, or the folder's
  // row stands there; then, for a file of the same size and time, the node
  // is moved on the service and the service tree made again. Without
  // evidence the item is renamed locally to the service's place (after a
  // look; rows of a folder follow) and the local tree made again; differing
  // contents then meet as a conflict. The pairs are made again, and the
  // rows of what now matches below a moved item are stored. A move the
  // service refuses leaves both places out of this run with a sync error.
  // Local items carrying a node left out of the service tree are left out.
  Result pair_unrowed_moves();
  Result leave_out_odd_nodes();
  std::expected<std::vector<UnrowedMove>, errors::OperatorErrors> unrowed_moves();
  std::expected<std::optional<UnrowedMove>, errors::OperatorErrors> unrowed_move(
      const tree::CompareResult& fs, const std::unordered_set<std::string>& service_only);
  std::expected<bool, errors::OperatorErrors> carry_unrowed_move(const UnrowedMove& move);
  std::expected<bool, errors::OperatorErrors> still_moved(const UnrowedMove& move, bool folder);
  std::expected<bool, errors::OperatorErrors> moved_here(const UnrowedMove& move,
                                                        const std::map<std::string, std::string>& placed);
  std::expected<bool, errors::OperatorErrors> follow_service_place(const UnrowedMove& move);
  Result rows_follow(const std::string& from, const std::string& to);
  // The trees as they stand after `moves` (carried out on the service) and
  // `followed_here` (carried out locally); the pairs are made again.
  Result follow_unrowed_moves(const std::vector<UnrowedMove>& moves, const std::vector<UnrowedMove>& followed_here);
  std::expected<std::vector<std::string>, errors::OperatorErrors> move_service_tree(
      const std::vector<UnrowedMove>& moves);
  Result adopt_rows(const std::vector<std::string>& keys);
  Result set_aside(const std::string& key, const tree::TreeEntry& entry, const types::Node& row);
  std::expected<bool, errors::OperatorErrors> is_valid_move(const tree::TreeEntry& entry) const;

  tree::Differences results_;
  std::string space_id_;
  std::string space_dir_;
  // Where local actions may lie: the space folder with links resolved, on
  // first need; each folder is resolved once per run (forgotten on a local
  // move).
  std::optional<sync::BeneathCheck> beneath_;
  queue::NodeStateHandle node_state_;
  std::shared_ptr<const client::ApiClientTrait> client_;
  state::SyncStateTrait& sync_state_;
  tree::Tree& remote_tree_;
  tree::Tree& local_tree_;
  OperatorSupport support_;

  // Which local file holds which node: decided before the walk acts, and
  // again only when the step for items without rows has made the pairs anew.
  claims::Claims claims_;
  std::unordered_map<std::string, ToMoveNodesData> to_move_;
  RemovalSets removal_sets_;
  // Local folders whose node the service moved elsewhere: local key to the
  // service's place.
  std::unordered_map<std::string, std::string> given_up_;
  // Old paths of the nodes whose move this run carried out or decided.
  std::unordered_set<std::string> moved_nodes_;
  // Folders with a row that one side no longer has: the service
  // (service_deleted_) or the file system (locally_deleted_). A folder
  // leaves its set, and its removal set, when it is created again.
  std::unordered_set<std::string> service_deleted_;
  std::unordered_set<std::string> locally_deleted_;
  // Local folders this run made for service folders whose node had its row
  // at another path, which the stored row there replaced: folder key to
  // that path.
  std::unordered_map<std::string, std::string> rows_taken_;
  // Lower-cased keys of the items whose step failed in this run.
  std::unordered_set<std::string> failed_items_;
  // A failed step already logged and reported under its own name (one line,
  // one crash report); item_failed then records it only.
  bool failure_reported_ = false;
  // What this run wrote locally, and the times of the folders it wrote
  // into: the end phase does not take them for a disk still changing.
  std::shared_ptr<end_phase::OwnWrites> own_writes_;
};

// True when `path` or one of its ancestors (a, a/b, ... of "a/b/c") is in
// `set`.
bool parents_queued(const std::unordered_set<std::string>& set, std::string_view path);

// True when `stored` lies exactly at `other_key`, `key` differs from it, and
// the two are equal once lower-cased (full Unicode lower-casing).
bool is_path_casing_only(const std::optional<types::Node>& stored, std::string_view key, std::string_view other_key);

// True when the row is present, has the entry's size, and the entry's time,
// read on `side`, is unchanged since the row was stored, as
// common::is_unchanged_time decides it (a local time against the row's local
// time, a service time against the row's service time). OtherError when the
// entry's time cannot be read.
[[nodiscard]] std::expected<bool, errors::OperatorErrors> matching(const tree::TreeEntry& entry,
                                                                   const std::optional<types::Node>& stored,
                                                                   common::TimeSide side);


// What a download over the local file `local`, unchanged since its row
// `row`, must still find there just before it replaces it: the size and
// local time the row saw (the time this pass saw for a row stored before
// the local time was kept). OtherError when the entry's time cannot be read.
[[nodiscard]] std::expected<client::ExpectedDestination, errors::OperatorErrors> as_row_saw(
    const types::Node& row, const tree::TreeEntry& local);

}  // namespace tarvik::operator_
