// The work of a pass on one space.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common.hpp"
#include "dal/held_deletions.hpp"
#include "db.hpp"
#include "engine/placed.hpp"
#include "engine/sync_pass.hpp"
#include "engine/validate.hpp"
#include "logging.hpp"
#include "space_lock.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"
#include "tree_keys.hpp"

namespace tarvik::sync {

namespace {

using errors::SyncErrors;
using Result = std::expected<void, SyncErrors>;

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

[[nodiscard]] Result message(const PassRun& run, std::string text) {
  TK_TRY(run.updater.set_message(std::move(text)));
  return {};
}

// A failure of one space's trees: recorded with the space folder as its
// path, so that one space's error never replaces another's.
[[nodiscard]] Result record_space_error(const PassRun& run, const SpaceLayout& space, std::string code,
                                        std::string message_text) {
  TK_TRY(run.sync_state.add_error(
      state::SyncingError{std::move(code), space.folder, std::move(message_text), std::nullopt}));
  return {};
}

// One sync error for each item left out of this pass, named by its full
// path; an item below another left-out one goes with it. A file where the
// other side has a folder keeps the code of that case.
[[nodiscard]] Result record_left_out(const PassRun& run, const SpaceLayout& space,
                                     std::initializer_list<const std::vector<tree::LeftOut>*> trees,
                                     const std::vector<tree::LeftOut>& mismatched) {
  struct Item {
    std::string lower;  // the key lower-cased
    const tree::LeftOut* item;
    bool is_mismatch;
  };
  std::vector<Item> items;
  for (const auto* list : trees) {
    for (const auto& item : *list) items.push_back(Item{util::to_lower(item.key), &item, false});
  }
  for (const auto& item : mismatched) items.push_back(Item{util::to_lower(item.key), &item, true});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.lower != b.lower ? a.lower < b.lower : a.item->key < b.item->key;
  });
  std::vector<std::string_view> recorded;
  for (const auto& [lower, item, is_mismatch] : items) {
    const bool below = std::any_of(recorded.begin(), recorded.end(), [&](std::string_view top) {
      return tree_keys::at_or_below(lower, top);
    });
    if (below) continue;
    recorded.push_back(lower);
    TK_LOG_WARN(kLogTarget, "left out of this pass: {}", item->reason);
    TK_TRY(run.sync_state.add_error(state::SyncingError{is_mismatch ? "SYNC_TREE_1" : "SYNC_GENERIC",
                                                        fmt::format("{}/{}", space.folder, item->key),
                                                        item->reason, std::nullopt}));
  }
  return {};
}

// Whether the folder of a stored group root is there. A name that is not one
// plain component names no folder of this space.
[[nodiscard]] std::expected<bool, SyncErrors> root_folder_exists(const SpaceLayout& space,
                                                               const types::Node& root) {
  if (!common::is_plain_component(root.name)) return false;
  auto status = util::sys::stat(fmt::format("{}/{}", space.folder, root.name));
  if (status) return true;
  if (status.error().kind() == util::IoKind::NotFound) return false;
  return std::unexpected(SyncErrors(status.error()));
}

// Drops the stored rows of group roots whose group is no longer synchronised
// or whose folder is gone. A group left out of this pass keeps its rows;
// returns the stored paths of their roots.
[[nodiscard]] std::expected<std::vector<std::string>, SyncErrors> drop_unwanted_roots(
    const PassRun& run, const SpaceLayout& space, const space_node_state::SpaceNodeStateTrait& node_state) {
  std::vector<std::string> held_roots;
  for (auto& root : TK_TRY(node_state.get_group_roots())) {
    const bool exists = TK_TRY(root_folder_exists(space, root));
    if (!root.group_id) return std::unexpected(SyncErrors(util::GeneralError("expect value, but get none")));
    if (contains(space.held_root_ids, root.id)) {
      held_roots.push_back(std::move(root.rpath));
      continue;
    }
    if (!contains(run.synced_ids, *root.group_id) || !exists) TK_TRY(node_state.remove(root.rpath));
  }
  return held_roots;
}

// The walk of the space folder on a thread of its own. Only the folders of
// the groups taking part are walked: a folder kept for a group left out is in
// no service tree and must not look deleted there. Where no thread can be
// started the walk runs in take().
class SpaceFolderWalk {
 public:
  SpaceFolderWalk(const std::string& folder, const std::vector<std::string>& group_names)
      : folder_(folder), group_names_(group_names) {
    try {
      thread_ = std::jthread([this] {
        try {
          walked_.emplace(walk());
        } catch (...) {
          fault_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  SpaceFolderWalk(const SpaceFolderWalk&) = delete;
  SpaceFolderWalk& operator=(const SpaceFolderWalk&) = delete;

  std::expected<tree::Tree, errors::TreeErrors> take() && {
    if (thread_.joinable()) thread_.join();
    if (fault_) std::rethrow_exception(fault_);
    if (!walked_) walked_.emplace(walk());
    return std::move(*walked_);
  }

 private:
  std::expected<tree::Tree, errors::TreeErrors> walk() const {
    return tree::Tree::load_from_filesystem(folder_, group_names_);
  }

  const std::string& folder_;
  const std::vector<std::string>& group_names_;
  std::optional<std::expected<tree::Tree, errors::TreeErrors>> walked_;
  std::exception_ptr fault_;  // what the walk threw, thrown again by take()
  std::jthread thread_;  // last: joined before the members it writes go
};

[[nodiscard]] std::expected<bool, SyncErrors> nothing_recorded(const PassRun& run) {
  auto guard = TK_TRY(run.context.sync_cell->lock());
  return guard->conflicts.empty() && guard->errors.empty();
}

// Validation of the stored state, only while no error and no conflict is
// recorded; the repair only when the trees did not differ.
[[nodiscard]] std::expected<std::uint64_t, SyncErrors> validate(
    const PassRun& run, const SpaceLayout& space, const space_node_state::SpaceNodeStateTrait& node_state,
    const tree::Tree& remote, const tree::Tree& local, bool no_differences, std::span<const std::string> held_roots) {
  const auto& name = space.space.name;
  if (!TK_TRY(nothing_recorded(run))) {
    // The executor, when it ran, made the rows of items moved alike follow
    // them; without it they would wait for a pass that records nothing.
    if (no_differences) TK_TRY(follow_moved_alike(name, node_state, remote, local));
    return 0;
  }
  TK_TRY(message(run, fmt::format("Validating state of {}", name)));
  if (run.context.validation_pause.count() > 0) std::this_thread::sleep_for(run.context.validation_pause);
  TK_TRY(check_and_clean_orphans(name, node_state, remote, local, held_roots));
  if (!no_differences) return 0;
  return TK_TRY(check_and_update_state(name, node_state, remote));
}

}  // namespace

std::expected<SpaceOutcome, SyncErrors> sync_space(const PassRun& run, const SpaceLayout& space) {
  std::lock_guard lock(space_lock(space.space.id));
  db::DB manager(run.context.db_root_dir, common::IS_DEV);
  auto db_path = TK_TRY(manager.space(space.space.id));
  auto node_state = std::make_shared<space_node_state::SpaceNodeState>(space.folder, space.space.id, db_path);
  const auto held_roots = TK_TRY(drop_unwanted_roots(run, space, *node_state));

  std::vector<std::string> root_ids;
  std::vector<std::string> group_names;
  std::vector<tree::GroupRoot> group_roots;
  for (const auto& g : space.synced) {
    root_ids.push_back(g.root_node_id);
    group_names.push_back(g.name);
    group_roots.push_back(tree::GroupRoot{g.id, g.root_node_id, g.name});
  }
  if (root_ids.empty()) return SpaceOutcome{};

  const auto& name = space.space.name;
  TK_TRY(message(run, fmt::format("Indexing {}", name)));
  // The space folder is walked while the node trees arrive: the pass waits
  // for the longer of the two instead of their sum. A failed walk still
  // ends the space before anything is compared, whatever the listing gave.
  // Changes the watcher sees from here on are changes the walk may have
  // missed: the end phase asks about them before deleting on the service.
  const std::uint64_t walk_mark = run.context.change_state ? run.context.change_state->change_mark() : 0;
  SpaceFolderWalk walk(space.folder, group_names);
  auto remote = [&]() -> std::expected<std::expected<tree::Tree, errors::TreeErrors>, SyncErrors> {
    // The tree grows as the nodes arrive; the lists are never held whole.
    // The loader refuses a listing that misses a group or strays outside
    // the group folders: what is not listed would look deleted.
    tree::ServiceTreeLoader loader(std::move(group_roots), space.folder);
    auto visited = run.client->visit_node_trees(root_ids, [&loader](const types::Node& node) { loader.add(node); });
    if (!visited) return std::unexpected(SyncErrors(std::move(visited).error()));
    return std::move(loader).finish();
  }();
  auto local = std::move(walk).take();
  if (!local) {
    auto text = local.error().display();
    TK_LOG_ERROR(kLogTarget, "{}", text);
    TK_TRY(record_space_error(run, space, text, fmt::format("Filed to load local files {}", text)));
    return SpaceOutcome{0, true};
  }
  TK_TRY(message(run, fmt::format("Indexing {}: File System loaded", name)));
  if (!remote) return std::unexpected(std::move(remote).error());
  TK_TRY(message(run, fmt::format("Indexing {}: Space nodes loaded", name)));
  if (!*remote) {
    auto text = remote->error().display();
    TK_LOG_ERROR(kLogTarget, "{}", text);
    TK_TRY(record_space_error(run, space, text, fmt::format("Filed to load files on tarvik {}", text)));
    return SpaceOutcome{0, true};
  }
  tree::Tree& remote_tree = **remote;
  TK_TRY(message(run, fmt::format("Indexing {}: Tree loaded", name)));
  TK_TRY(message(run, fmt::format("Indexing {}: Finding differences", name)));
  std::vector<tree::LeftOut> mismatched;
  auto seen = TK_TRY(node_state->seen_files());
  auto pairs = remote_tree.differences(*local, space.folder, &mismatched, &seen);
  seen = {};  // only the comparison reads the rows: free them before the executor runs
  if (!pairs) {
    TK_TRY(record_space_error(run, space, "SYNC_TREE",
                              fmt::format("Filed to load files on tarvik {}", pairs.error().display())));
    return SpaceOutcome{0, true};
  }
  TK_TRY(record_left_out(run, space, {&remote_tree.left_out(), &local->left_out()}, mismatched));
  // The executor looks the trees up beyond the pairs (moves): a mismatched
  // item is left out there as well.
  for (auto& item : mismatched) local->leave_out(std::move(item.key), std::move(item.reason));
  TK_TRY(message(run, fmt::format("Indexing {} complete", name)));
  const bool no_differences = pairs->empty();
  if (no_differences) {
    // Nothing missing any more: a mass deletion held by an earlier pass is
    // no longer confirmed by a later one.
    dal::write_held_deletions(db_path, {});
  } else {
    TK_TRY(message(run, fmt::format("Synchronizing {}", name)));
    // The executor works on these trees; what it adds (folders it created
    // on the service) or leaves out changes no orphan the validation finds.
    TK_TRY(run.context.run_space(SpaceRun{std::move(*pairs), space.space.id, space.folder, node_state, run.client,
                                          &run.sync_state, &remote_tree, &*local, &run.updater, db_path,
                                          run.context.change_state, walk_mark, placed::record_path_for(db_path)}));
    TK_TRY(message(run, fmt::format("Synchronized {}", name)));
  }
  return SpaceOutcome{TK_TRY(validate(run, space, *node_state, remote_tree, *local, no_differences, held_roots))};
}

}  // namespace tarvik::sync
