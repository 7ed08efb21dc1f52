// The end phase of an executor run: the deletions the walk collected, carried
// out on the service first, then locally (to the Trash, never permanently).
//
// Rules:
//   - A path below one already removed in this run went with it; a deletion
//     that fails or waits keeps everything below it for the next pass, and
//     the others go on. A path holding an item left out of this pass (in
//     either tree) is deleted on neither side.
//   - Mass deletions (judge_mass_deletions), judged per group: a pass that
//     would delete on the service more than half of a group's files, and at
//     least kMassDeletionFloor of them, holds that group's deletions (an
//     info line, the change flag raised, a status message for the wait) and
//     notes their node ids (dal/held_deletions.hpp); a later pass carries
//     out a group's deletions only when every file it would delete in that
//     group was held by the pass before. Other groups' deletions go on.
//   - Every service deletion that does not go waits for a named reason
//     (why_wait, one place): its group is held as a mass deletion; its node
//     stands under a name the pass cannot read (an item left out for its
//     name carries the node's id, in whatever group); a folder of its group
//     changed; or the watcher saw an entry change around its group folder.
//     A wait is never a sync error. Those of the disk still changing keep
//     the change flag raised, so the next pass runs and looks again, and
//     put "N deletions wait: <folder> is still changing" in the change
//     flags' waiting note (the sync status between passes).
//   - The looks before a service deletion (test_settings pauses just before
//     them):
//       once per group, before its first deletion: every folder of the
//       group that the walk listed still has the modification time the
//       walk saw, or, for a folder the run wrote into, the time it had
//       right after the run's last write there (OwnWrites); one stat per
//       folder, only for groups with deletions. Folders the run moved away
//       are not looked for.
//       right before each deletion: the item must still be missing; its
//       group folder and every folder above it must still be the folders
//       the walk listed (same device and inode, or carrying the node-id
//       attribute of their node) with the time above; and the watcher
//       (sync-service) must have seen no change of entries at, below or
//       above the group folder since the walk began, other than at or below
//       what the run wrote itself. A group folder is never deleted for its
//       absence.
//   - The look before a local deletion: a file must have the size and
//     modification time the walk read, a folder hold nothing the walk did
//     not list; otherwise it stays (with its rows) for the next pass.
//     "Gone" is one rule in every look: not found, or a folder above that
//     became something else (ENOTDIR).
//   - A refusal, by the service or by the Trash, or a failed look is that
//     item's sync error (through the executor's item_failed).
//
// Thread-safety: used by the executor's thread only, during one run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "change_state.hpp"
#include "client/mod.hpp"
#include "engine/queue.hpp"
#include "engine/own_writes.hpp"
#include "errors/operator.hpp"
#include "platform/trash.hpp"
#include "tree.hpp"
#include "util/io_error.hpp"

namespace tarvik::end_phase {

inline constexpr std::string_view kLogTarget = "tarvik_helper::operator";

// The deletions the walk collected: relative paths (tree keys).
struct RemovalSets {
  std::unordered_set<std::string> local_removals;   // to delete from the file system
  std::unordered_set<std::string> remote_removals;  // to delete on the service
};

// A mass deletion on the service is at least this many files, more than
// half of the group's files there.
inline constexpr std::size_t kMassDeletionFloor = 50;

// One group over the mass-deletion rule.
struct MassGroup {
  std::string name;   // the group folder's key
  std::size_t going;  // files the deletions would take
  std::size_t files;  // files of the group on the service
  bool carried;       // all held by the previous pass: they go now
};

struct MassDecision {
  std::vector<std::string> go_now;  // the deletions that may go, in the order given
  std::set<std::string> hold;       // the node ids held now: the next note
  std::vector<MassGroup> groups;    // every group over the rule
};

// The mass-deletion rule over `deletions` (keys of `service`), given the
// node ids the previous pass held. Pure: reads nothing else.
MassDecision judge_mass_deletions(const tree::Tree& service, const std::vector<std::string>& deletions,
                                  const std::set<std::string>& held_before);

// True for the errors that mean "nothing there any more": not found, or a
// folder on the way that became something else.
bool is_gone(const util::IoError& error);

// Why a service deletion waits for the next pass.
enum class WaitReason : std::uint8_t {
  FolderChanged,   // a folder of the group is not as the walk or the run's own last write left it
  EntryChanged,    // the watcher saw an entry created, removed or renamed around the group folder
  MassDeletion,    // more than half of the group's files: a second pass must see it too
  UnreadableName,  // the node stands under a name the pass cannot read
};

struct Wait {
  WaitReason reason;
  // The folder that changed (a key, or an absolute path from the watcher),
  // or the key of the item under an unreadable name.
  std::string where;
  // True for a disk still changing: the next pass must run and look again.
  bool still_changing() const { return reason == WaitReason::FolderChanged || reason == WaitReason::EntryChanged; }
};

// What the end phase works with; everything is the run's.
struct Parts {
  std::string space_dir;
  tree::Tree& remote_tree;
  const tree::Tree& local_tree;
  queue::NodeStateHandle node_state;
  std::shared_ptr<const client::ApiClientTrait> client;
  platform::TrashTrait& trash;
  // The space database, whose held-deletions note the mass rule reads and
  // writes; empty: nothing is remembered and a mass deletion always waits.
  std::string space_db;
  // The watcher's record (sync-service) and the mark taken before the walk;
  // also where a waiting deletion raises the change flag. None: no watcher.
  change_state::ChangeStateCell* changes = nullptr;
  std::uint64_t walk_mark = 0;
  // What this run wrote locally: its own changes are no sign of a disk
  // still changing.
  const OwnWrites& own;
  // The executor's handling of one item's failure (a sync error naming it).
  std::function<std::expected<void, errors::OperatorErrors>(const std::string&, errors::OperatorErrors)> item_failed;
  // True when the key lies outside the space folder through a link (the
  // executor records the error).
  std::function<std::expected<bool, errors::OperatorErrors>(std::string_view)> outside_space;
};

class EndPhase {
 public:
  explicit EndPhase(Parts parts) : p_(std::move(parts)) {}

  // Carries out `sets` by the rules above. Fails only when an item's failure
  // cannot be recorded (item_failed's error).
  [[nodiscard]] std::expected<void, errors::OperatorErrors> run(const RemovalSets& sets);

 private:
  using Result = std::expected<void, errors::OperatorErrors>;
  std::vector<std::string> service_candidates(const RemovalSets& sets) const;
  Result remove_on_service(const std::vector<std::string>& paths, std::unordered_set<std::string>& removed);
  Result remove_locally(const std::vector<std::string>& paths, std::unordered_set<std::string>& removed);
  std::expected<std::optional<Wait>, errors::OperatorErrors> why_wait(const std::string& rpath);
  std::optional<Wait> held_by_unreadable_name(std::string_view rpath) const;
  std::optional<Wait> group_still(std::string_view group);
  std::optional<Wait> folder_still(std::string_view key) const;
  std::optional<util::UtcTime> expected_time(std::string_view key) const;
  std::expected<std::optional<Wait>, util::IoError> still_missing(const std::string& rpath) const;
  bool same_folder(std::string_view key, const std::string& full, const struct stat& now) const;
  std::optional<Wait> still_since_walk(std::string_view group) const;
  void hold(const std::string& rpath, const Wait& wait);
  void note_still_changing() const;
  std::expected<bool, util::IoError> still_as_walked(const std::string& rpath, const std::string& full) const;
  std::expected<bool, errors::OperatorErrors> remove_tarvik_node(const std::string& rpath);
  Result remove_local_node(const std::string& rpath);
  void note_held(const MassDecision& decision, const std::set<std::string>& before) const;
  void keep_flag_raised() const;

  Parts p_;
  std::set<std::string, std::less<>> mass_held_;  // groups held as a mass deletion
  // (service key, left-out key): nodes standing under unreadable names.
  std::vector<std::pair<std::string, std::string>> held_by_name_;
  std::map<std::string, std::optional<Wait>, std::less<>> groups_looked_at_;
  std::size_t still_changing_ = 0;          // deletions waiting for a disk still changing
  std::optional<std::string> changing_;     // the first folder named for them
};

}  // namespace tarvik::end_phase
