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
//   - One look per deletion, right before it goes (test_settings pauses
//     just before it):
//       service deletion: the item must still be missing; its group folder
//       and every folder above it must still be the folders the walk listed
//       (same device and inode, or carrying the node-id attribute of their
//       node) with the modification time the walk saw (unless this pass
//       itself wrote into that folder); and the watcher (sync-service) must
//       have seen no change at, below or above the group folder since the
//       walk began, other than at the paths this pass wrote. A group folder
//       is never deleted for its absence. Otherwise the deletion waits for
//       the next pass, with the change flag raised so that pass runs.
//       local deletion: a file must have the size and modification time the
//       walk read, a folder hold nothing the walk did not list; otherwise it
//       stays (with its rows) for the next pass.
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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "change_state.hpp"
#include "client/mod.hpp"
#include "engine/queue.hpp"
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
  // Keys this run wrote locally (folders made, downloads, moves): their own
  // changes are no sign of a disk still changing.
  const std::unordered_set<std::string>& written;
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
  std::expected<bool, errors::OperatorErrors> deletion_confirmed(const std::string& rpath);
  std::expected<bool, util::IoError> still_missing(const std::string& rpath) const;
  bool same_folder(std::string_view key, const std::string& full, const struct stat& now) const;
  bool still_since_walk(std::string_view group) const;
  std::expected<bool, util::IoError> still_as_walked(const std::string& rpath, const std::string& full) const;
  std::expected<bool, errors::OperatorErrors> remove_tarvik_node(const std::string& rpath);
  Result remove_local_node(const std::string& rpath);
  void note_held(const MassDecision& decision, const std::set<std::string>& before) const;
  void keep_flag_raised() const;

  Parts p_;
};

}  // namespace tarvik::end_phase
