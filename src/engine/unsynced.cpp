#include "engine/unsynced.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common.hpp"
#include "db.hpp"
#include "fs_xattr.hpp"
#include "tree.hpp"
#include "util/sys.hpp"
#include "util/time.hpp"

namespace tarvik::sync {

namespace {

constexpr std::string_view kNodeIdKey = "node_id";

std::string join(std::string_view base, std::string_view name) { return fmt::format("{}/{}", base, name); }

bool is_plain_folder(std::string_view path) {
  auto status = util::sys::lstat(path);
  return status && S_ISDIR(status->st_mode);
}

// The node id a folder carries, none when it carries none; a failed read is
// the reason the folder is kept.
std::expected<std::optional<std::string>, std::string> folder_id(std::string_view path) {
  auto id = fs_xattr::get(path, kNodeIdKey);
  if (!id) return std::unexpected(fmt::format("{} ({})", path, id.error().display()));
  return std::move(*id);
}

std::optional<util::UtcTime> local_time(const tree::TreeEntryView& entry) {
  if (entry.modified_time) return *entry.modified_time;
  auto parsed = util::UtcTime::parse_rfc3339(entry.modified_text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// True when the local file `entry` is what the row at `rpath` says.
bool as_stored(const tree::TreeEntryView& entry, const std::string& rpath,
               const space_node_state::SpaceNodeStateTrait& state) {
  if (!entry.id) return false;
  auto row = state.get(rpath);
  if (!row || !*row) return false;
  const auto& node = **row;
  if (node.rpath != rpath || node.id != *entry.id || node.type != types::NodeType::NodeTypeFile) return false;
  if (node.size != entry.size) return false;
  // The local side against what the row saw of it, as the pass judges it:
  // a rewrite within the service's precision is not on the service.
  auto now = local_time(entry);
  return now && common::is_unchanged_time(common::TimeSide::Local, *now, {node.created, node.local_modified});
}

// The space databases below `db_root`, each as a node state.
std::vector<space_node_state::SpaceNodeState> space_states(std::string_view db_root) {
  std::vector<space_node_state::SpaceNodeState> states;
  db::DB manager(db_root, common::IS_DEV);
  auto names = manager.list();
  if (!names) return states;
  for (const auto& name : *names) {
    if (name == db::kAppDbName) continue;
    auto path = manager.space(name);
    if (path) states.emplace_back(std::string(), name, std::move(*path));
  }
  return states;
}

// The first thing below a group folder that is not on the service as
// stored, and why; none when all of it is.
struct Finding {
  std::string where;
  KeptFor why;
  std::optional<std::string> never_sent = std::nullopt;  // with NoStoredState, see without_rows
};

// A group folder without stored rows proves nothing on the service, but a
// file in it that never carried a node id was never sent there: that file
// is named with the reason, so the work the folder is kept for is named on
// every pass (the rows that named it first go once its group is no longer
// synchronised).
Finding without_rows(const std::string& folder) {
  Finding found{folder, KeptFor::NoStoredState};
  auto parent = common::get_parent_path(folder);
  auto name = common::get_file_name(folder);
  if (!parent || !name) return found;
  auto tree = tree::Tree::load_from_filesystem(*parent, std::vector<std::string>{*name});
  if (!tree) return found;
  for (std::size_t i = 0; i < tree->size() && !found.never_sent; ++i) {
    const auto entry = tree->view_at(i);
    if (entry.node_type == types::NodeType::NodeTypeFile && !entry.id) found.never_sent = join(*parent, entry.key);
  }
  return found;
}

std::optional<Finding> judge_group(const std::string& folder, std::string_view root_id,
                                   const space_node_state::SpaceNodeStateTrait& state) {
  auto root = state.get_by_id(root_id);
  if (!root) return Finding{fmt::format("{} (the stored state cannot be read)", folder), KeptFor::Unreadable};
  if (!*root) return without_rows(folder);
  auto parent = common::get_parent_path(folder);
  auto name = common::get_file_name(folder);
  if (!parent || !name) return Finding{folder, KeptFor::Unreadable};
  const std::vector<std::string> names{*name};
  auto tree = tree::Tree::load_from_filesystem(*parent, names);
  if (!tree) return Finding{fmt::format("{} ({})", folder, tree.error().display()), KeptFor::Unreadable};
  // What the walk could not take (a folder it cannot list, names that differ
  // only in letter case, a path too long) is not known to be on the service.
  if (!tree->left_out().empty()) {
    const auto& first = tree->left_out().front();
    return Finding{fmt::format("{} ({})", join(*parent, first.key), first.reason), KeptFor::Unreadable};
  }
  // Keys begin with the folder's own name; rows with the group's stored path.
  const std::string& stored_root = (*root)->rpath;
  for (std::size_t i = 0; i < tree->size(); ++i) {
    const auto entry = tree->view_at(i);
    if (entry.node_type != types::NodeType::NodeTypeFile) continue;
    const std::string rpath = stored_root + std::string(entry.key.substr(name->size()));
    if (!as_stored(entry, rpath, state)) return Finding{join(*parent, entry.key), KeptFor::Changes};
  }
  return std::nullopt;
}

// The group folder judged against the node state that holds its root row.
std::optional<Finding> unsynced_in_any(const std::string& folder, const std::string& root_id,
                                       std::span<const space_node_state::SpaceNodeState> states,
                                       std::vector<StoredGroup>& found) {
  for (const auto& state : states) {
    auto root = state.get_by_id(root_id);
    if (!root || !*root) continue;
    if (auto first = judge_group(folder, root_id, state)) return first;
    found.push_back(StoredGroup{state, (*root)->rpath});
    return std::nullopt;
  }
  return without_rows(folder);
}

}  // namespace

std::string kept_message(std::string_view first_unsynced) {
  return fmt::format("kept: it holds changes that are not on the service: {}", first_unsynced);
}

std::string kept_message(const EntryVerdict& verdict, bool group_listed) {
  const std::string_view where = verdict.unsynced ? std::string_view(*verdict.unsynced) : std::string_view();
  switch (verdict.kept_for) {
    case KeptFor::Changes: return kept_message(where);
    case KeptFor::Unreadable:
      return fmt::format("kept: what it holds cannot be compared with the service: {}", where);
    case KeptFor::NoStoredState:
      if (!group_listed) return fmt::format("kept: its group was not listed by the service: {}", where);
      if (verdict.never_sent) {
        return fmt::format("kept: no stored state shows that all of it is on the service: {}; it holds {}, which "
                           "was never on the service",
                           where, *verdict.never_sent);
      }
      return fmt::format("kept: no stored state shows that all of it is on the service: {}", where);
  }
  return kept_message(where);
}

std::optional<std::string> unsynced_in_group(const std::string& folder, std::string_view root_id,
                                             const space_node_state::SpaceNodeStateTrait& state) {
  auto found = judge_group(folder, root_id, state);
  if (!found) return std::nullopt;
  if (found->why == KeptFor::NoStoredState) return fmt::format("{} (no stored state for it)", found->where);
  return std::move(found->where);
}

EntryVerdict judge_entry(const std::string& path, std::string_view db_root) {
  EntryVerdict verdict;
  if (!is_plain_folder(path)) return verdict;
  std::vector<std::pair<std::string, std::string>> groups;  // folder, root id
  auto own = folder_id(path);
  if (!own) return EntryVerdict{own.error(), {}, KeptFor::Unreadable, {}};
  if (*own) {
    groups.emplace_back(path, std::move(**own));
  } else {
    auto names = common::readdir(path);
    if (!names) return EntryVerdict{fmt::format("{} ({})", path, names.error().display()), {}, KeptFor::Unreadable, {}};
    for (const auto& name : *names) {
      auto child = join(path, name);
      if (!is_plain_folder(child)) continue;
      auto id = folder_id(child);
      if (!id) return EntryVerdict{id.error(), {}, KeptFor::Unreadable, {}};
      if (*id) groups.emplace_back(std::move(child), std::move(**id));
    }
  }
  if (groups.empty()) return verdict;
  const auto states = space_states(db_root);
  for (const auto& [folder, id] : groups) {
    if (auto first = unsynced_in_any(folder, id, states, verdict.groups)) {
      return EntryVerdict{std::move(first->where), {}, first->why, id, std::move(first->never_sent)};
    }
  }
  return verdict;
}

std::optional<std::string> unsynced_in_space(const space_node_state::SpaceNodeStateTrait& state,
                                             std::string_view sync_root) {
  auto roots = state.get_group_roots();
  if (!roots) return fmt::format("the stored state cannot be read ({})", roots.error().display());
  if (roots->empty()) return std::nullopt;
  auto spaces = common::readdir(sync_root);
  if (!spaces && spaces.error().kind() == util::IoKind::NotFound) return std::nullopt;
  if (!spaces) return fmt::format("{} ({})", sync_root, spaces.error().display());
  for (const auto& space : *spaces) {
    const auto space_folder = join(sync_root, space);
    if (!is_plain_folder(space_folder)) continue;
    auto names = common::readdir(space_folder);
    if (!names) return fmt::format("{} ({})", space_folder, names.error().display());
    for (const auto& name : *names) {
      const auto folder = join(space_folder, name);
      if (!is_plain_folder(folder)) continue;
      auto id = folder_id(folder);
      if (!id) return id.error();
      if (!*id) continue;
      const bool ours = std::any_of(roots->begin(), roots->end(), [&](const types::Node& r) { return r.id == **id; });
      if (!ours) continue;
      if (auto first = unsynced_in_group(folder, **id, state)) return first;
    }
  }
  return std::nullopt;
}

}  // namespace tarvik::sync
