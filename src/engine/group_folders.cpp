#include "engine/group_folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common.hpp"
#include "db.hpp"
#include "engine/unsynced.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "space_lock.hpp"
#include "util/sys.hpp"

namespace tarvik::sync {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync";
constexpr std::string_view kNodeIdKey = "node_id";
constexpr std::string_view kRenamingSuffix = "_renaming";
constexpr std::string_view kRemovingCode = "error_removing_folder";

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string join(std::string_view base, std::string_view name) { return fmt::format("{}/{}", base, name); }

bool is_folder(const struct stat& status) { return S_ISDIR(status.st_mode); }

// A sync error that names a full local path.
[[nodiscard]] std::expected<void, errors::SyncErrors> record(const LayoutContext& context, std::string code,
                                                           std::string path, std::string message) {
  TK_TRY(context.sync_state->add_error(
      state::SyncingError{std::move(code), std::move(path), std::move(message), std::nullopt}));
  return {};
}

// Moves `path` to the Trash; a refusal is recorded and the entry stays.
[[nodiscard]] std::expected<bool, errors::SyncErrors> trash_entry(const LayoutContext& context,
                                                                const std::string& path, bool folder) {
  auto trashed = context.trash->trash(path);
  if (trashed) return true;
  auto message = fmt::format(fmt::runtime(folder ? "failed to remove directory {}" : "failed to remove file {}"),
                             trashed.error().display());
  TK_TRY(record(context, std::string(kRemovingCode), path, std::move(message)));
  return false;
}

// The rows of group folders that went to the Trash: were the group
// synchronised again, they would read as files deleted locally. A failure
// is a sync error; the pass goes on.
[[nodiscard]] std::expected<void, errors::SyncErrors> forget_rows(const LayoutContext& context,
                                                                const std::string& path,
                                                                const std::vector<StoredGroup>& groups) {
  for (const auto& group : groups) {
    auto removed = group.state.remove(group.rpath);
    if (removed) continue;
    TK_LOG_ERROR(kLogTarget, "cannot forget the stored rows of {}: {}", path, removed.error().debug());
    auto message =
        fmt::format("the stored state of a removed folder cannot be cleared: {}", removed.error().display());
    TK_TRY(record(context, std::string(kKeptCode), path, std::move(message)));
  }
  return {};
}

// The root node ids of every group the service listed this pass, those of
// spaces left out included.
std::vector<std::string> listed_root_ids(const Layout& layout) {
  std::vector<std::string> ids = layout.held_root_ids;
  for (const auto& space : layout.spaces) ids.insert(ids.end(), space.root_ids.begin(), space.root_ids.end());
  return ids;
}

// Moves an entry that is no path to sync to the Trash, unless it may hold
// work that is not on the service: then it stays and one sync error names
// it and says why. `listed`: the root node ids of the groups listed this
// pass. True when it went to the Trash.
[[nodiscard]] std::expected<bool, errors::SyncErrors> remove_unlisted(const LayoutContext& context,
                                                                    const std::string& path, bool folder,
                                                                    std::span<const std::string> listed) {
  EntryVerdict verdict;
  if (folder) verdict = judge_entry(path, context.db_root_dir);
  if (verdict.unsynced) {
    auto message = kept_message(verdict, contains(listed, verdict.root_id));
    TK_LOG_WARN(kLogTarget, "keeping {}: {}", path, message);
    TK_TRY(record(context, std::string(kKeptCode), path, std::move(message)));
    return false;
  }
  if (!TK_TRY(trash_entry(context, path, folder))) return false;
  TK_TRY(forget_rows(context, path, verdict.groups));
  return true;
}

[[nodiscard]] std::expected<space_node_state::SpaceNodeState, errors::SyncErrors> node_state_of(
    const SpaceLayout& space, const LayoutContext& context) {
  db::DB manager(context.db_root_dir, common::IS_DEV);
  auto db_path = TK_TRY(manager.space(space.space.id));
  return space_node_state::SpaceNodeState(space.folder, space.space.id, std::move(db_path));
}

// The groups of `space` that were listed but are not among `kept` (by id).
std::vector<types::Group> dropped_groups(std::span<const types::Group> listed, std::span<const types::Group> kept) {
  std::vector<types::Group> out;
  for (const auto& g : listed) {
    bool found = std::any_of(kept.begin(), kept.end(), [&](const types::Group& k) { return k.id == g.id; });
    if (!found) out.push_back(g);
  }
  return out;
}

// The owner of a group folder's node id among the spaces whose folder is
// missing; spaces.size() when none.
std::size_t owner_of(const std::vector<SpaceLayout*>& spaces, std::string_view node_id) {
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (contains(spaces[i]->root_ids, node_id)) return i;
  }
  return spaces.size();
}

// The node ids carried by the folders directly in `folder` (links passed
// over). Entries that vanish or whose attribute cannot be read are passed
// over: this only looks for evidence.
[[nodiscard]] std::expected<std::vector<std::string>, util::IoError> group_ids_in(const std::string& folder) {
  std::vector<std::string> ids;
  for (const auto& name : TK_TRY(common::readdir(folder))) {
    auto path = join(folder, name);
    auto status = util::sys::lstat(path);
    if (!status || !is_folder(*status)) continue;
    auto id = fs_xattr::get(path, kNodeIdKey);
    if (id && *id) ids.push_back(std::move(**id));
  }
  return ids;
}

// Step 3 of sync_group_names for one space: the folders with a node id; the
// folders without one go to the Trash.
[[nodiscard]] std::expected<std::vector<NameEntry>, errors::SyncErrors> list_group_folders(
    SpaceLayout& space, const LayoutContext& context, std::span<const std::string> listed) {
  auto names = common::readdir(space.folder);
  if (!names) {
    const auto& failure = names.error();
    TK_LOG_ERROR(kLogTarget, "sync.syncGroupNames.readdir : {}, {}", space.folder, failure);
    return std::unexpected(errors::SyncErrors::SyncGroupNamesError{
        fmt::format("readdir error: {}, {}", space.folder, failure), std::string(util::io_kind_name(failure.kind()))});
  }
  std::vector<NameEntry> entries;
  for (auto& name : *names) {
    auto path = join(space.folder, name);
    auto status = TK_TRY(util::sys::lstat(path));
    if (!is_folder(status)) continue;
    auto id = fs_xattr::get(path, kNodeIdKey);
    if (!id) {
      TK_LOG_ERROR(kLogTarget, "sync.syncGroupNames.xattrValue : {}, {}", path, id.error());
      return std::unexpected(
          errors::SyncErrors::SyncGroupNamesError{fmt::format("xattrValue error: {}, {}", path, id.error())});
    }
    if (!*id) {
      // Not ours: a folder the pass did not create. The Trash keeps it,
      // unless a group folder moved into it holds work not on the service.
      if (!TK_TRY(remove_unlisted(context, path, true, listed))) space.kept_names.push_back(name);
      continue;
    }
    if (contains(space.held_root_ids, **id)) space.kept_names.push_back(name);
    entries.push_back(NameEntry{std::move(**id), std::move(name), std::move(path)});
  }
  return entries;
}

// Leaves out the groups whose folder could not take their name.
[[nodiscard]] std::expected<void, errors::SyncErrors> leave_out(SpaceLayout& space,
                                                              const std::vector<RemanedGroup>& rest,
                                                              const LayoutContext& context) {
  for (const auto& left : rest) {
    std::erase_if(space.synced, [&](const types::Group& g) { return g.id == left.group.id; });
    space.held_root_ids.push_back(left.group.root_node_id);
    if (!left.local_folder) continue;
    space.kept_names.push_back(left.local_folder->name);
    TK_TRY(record(context, "SYNC_GENERIC", left.local_folder->path,
                  fmt::format("the folder of group {} cannot be given its name: {} is taken", left.group.id,
                              join(space.folder, left.group.name))));
  }
  return {};
}

// A group whose root node changed on the service: its folder still carries
// the old root id, found through the group's stored root row. The folder
// and the row take the new id now, so that the folder is still known as the
// group's (a later rename on the service moves it instead of leaving it to
// the clean-up).
[[nodiscard]] std::expected<void, errors::SyncErrors> follow_root_ids(
    const SpaceLayout& space, std::vector<NameEntry>& entries,
    const space_node_state::SpaceNodeStateTrait& node_state) {
  std::optional<std::vector<types::Node>> roots;
  for (const auto& g : space.synced) {
    const auto carries = [&](std::string_view id) {
      return std::find_if(entries.begin(), entries.end(), [&](const NameEntry& e) { return e.node_id == id; });
    };
    if (carries(g.root_node_id) != entries.end()) continue;
    if (!roots) roots = TK_TRY(node_state.get_group_roots());
    auto old = std::find_if(roots->begin(), roots->end(), [&](const types::Node& r) {
      return r.group_id == g.id && r.id != g.root_node_id;
    });
    if (old == roots->end()) continue;
    auto entry = carries(old->id);
    if (entry == entries.end()) continue;
    TK_LOG_INFO(kLogTarget, "the root node of group {} changed from {} to {}: {} follows", g.id, old->id,
                g.root_node_id, entry->path);
    TK_TRY(fs_xattr::set(entry->path, kNodeIdKey, g.root_node_id));
    auto row = *old;
    row.id = g.root_node_id;
    TK_TRY(node_state.set(row));
    entry->node_id = g.root_node_id;
  }
  return {};
}

[[nodiscard]] std::expected<void, errors::SyncErrors> sync_space_group_names(SpaceLayout& space,
                                                                           const LayoutContext& context,
                                                                           std::span<const std::string> listed) {
  std::lock_guard lock(space_lock(space.space.id));
  auto node_state = TK_TRY(node_state_of(space, context));
  auto entries = TK_TRY(list_group_folders(space, context, listed));
  TK_TRY(follow_root_ids(space, entries, node_state));
  auto to_rename = find_groups_to_rename(space.synced, entries);
  auto rest = TK_TRY(rename_groups(std::move(to_rename), space.folder, context.root_dir, node_state));
  if (!rest.empty()) rest = TK_TRY(rename_groups(std::move(rest), space.folder, context.root_dir, node_state));
  return leave_out(space, rest, context);
}

// A path strictly inside `root`: root, "/", then plain components.
bool inside(std::string_view root, std::string_view path) {
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') {
    return false;
  }
  return common::is_plain_relative_path(path.substr(root.size() + 1));
}

}  // namespace

std::expected<void, util::IoError> rename_inside(std::string_view root, std::string_view from, std::string_view to) {
  if (!inside(root, from) || !inside(root, to)) {
    return std::unexpected(util::IoError::custom(
        util::IoKind::InvalidInput, fmt::format("refusing to rename {} to {} outside of {}", from, to, root)));
  }
  const std::string source(from), target(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(util::last_io_error("rename", source));
  }
  return {};
}

PlannedLayout plan_layout(const std::vector<types::SpaceWithGroups>& spaces, std::span<const std::string> synced_ids,
                          std::string_view root_dir, std::span<const types::Space> without_groups) {
  auto selection = select_folder_spaces(spaces, synced_ids, root_dir, without_groups);
  PlannedLayout planned;
  planned.errors = std::move(selection.errors);
  planned.layout.kept_root_names = std::move(selection.reserved_space_names);
  for (const auto& listed : spaces) {
    auto kept = std::find_if(selection.spaces.begin(), selection.spaces.end(),
                             [&](const types::SpaceWithGroups& s) { return s.space.id == listed.space.id; });
    if (kept == selection.spaces.end()) {
      for (const auto& g : listed.groups) planned.layout.held_root_ids.push_back(g.root_node_id);
      continue;
    }
    const auto index = static_cast<std::size_t>(kept - selection.spaces.begin());
    SpaceLayout space;
    space.space = kept->space;
    space.folder = join(root_dir, kept->space.name);
    for (const auto& g : listed.groups) space.root_ids.push_back(g.root_node_id);
    space.synced = select_synced_groups(kept->groups, synced_ids);
    for (const auto& g : dropped_groups(select_synced_groups(listed.groups, synced_ids), space.synced)) {
      space.held_root_ids.push_back(g.root_node_id);
    }
    if (index < selection.reserved_group_names.size()) space.kept_names = selection.reserved_group_names[index];
    planned.layout.spaces.push_back(std::move(space));
  }
  return planned;
}

std::expected<void, errors::SyncErrors> adopt_space_folders(Layout& layout, const LayoutContext& context) {
  std::vector<SpaceLayout*> missing;
  std::vector<std::string> space_names;
  for (auto& space : layout.spaces) {
    space_names.push_back(space.space.name);
    auto status = util::sys::lstat(space.folder);
    if (!status && status.error().kind() == util::IoKind::NotFound) missing.push_back(&space);
  }
  if (missing.empty() && layout.held_root_ids.empty()) return {};
  for (auto& name : TK_TRY(common::readdir(context.root_dir))) {
    if (contains(space_names, name) || contains(layout.kept_root_names, name)) continue;
    auto path = join(context.root_dir, name);
    if (!is_folder(TK_TRY(util::sys::lstat(path)))) continue;
    for (const auto& id : TK_TRY(group_ids_in(path))) {
      if (contains(layout.held_root_ids, id)) {
        layout.kept_root_names.push_back(name);
        break;
      }
      auto owner = owner_of(missing, id);
      if (owner == missing.size()) continue;
      TK_LOG_INFO(kLogTarget, "moving folder {} to {}", path, missing[owner]->folder);
      TK_TRY(rename_inside(context.root_dir, path, missing[owner]->folder));
      missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(owner));
      break;
    }
  }
  return {};
}

std::expected<void, errors::SyncErrors> sync_group_names(Layout& layout, const LayoutContext& context) {
  const auto listed = listed_root_ids(layout);
  for (auto& space : layout.spaces) TK_TRY(sync_space_group_names(space, context, listed));
  return {};
}

std::expected<std::vector<RemanedGroup>, errors::SyncErrors> rename_groups(
    std::vector<RemanedGroup> groups, std::string_view space_folder, std::string_view root_dir,
    const space_node_state::SpaceNodeStateTrait& node_state) {
  const auto names = TK_TRY(common::readdir(space_folder));
  std::vector<RemanedGroup> rest;
  for (auto& group : groups) {
    std::string target = join(space_folder, group.group.name);
    const bool taken = contains(names, group.group.name);
    if (taken) target += kRenamingSuffix;
    if (!group.local_folder) {
      return std::unexpected(errors::SyncErrors(util::GeneralError("local_folder is none")));
    }
    const std::string from = group.local_folder->path;
    if (from == target) {
      // Still taken in the second round: the folder already waits there.
      rest.push_back(std::move(group));
      continue;
    }
    auto node = TK_TRY(node_state.get_by_id(group.group.root_node_id));
    TK_LOG_INFO(kLogTarget, "moving folder {} to {}", from, target);
    TK_TRY(rename_inside(root_dir, from, target));
    if (node) {
      if (!target.starts_with(space_folder) || target.size() <= space_folder.size() + 1) {
        return std::unexpected(errors::SyncErrors(util::RelativePathError{}));
      }
      TK_TRY(node_state.move_node(node->rpath, target.substr(space_folder.size() + 1)));
    }
    if (taken) {
      auto name = TK_TRY(common::get_file_name(target));
      rest.push_back(RemanedGroup{group.group, NameEntry{group.local_folder->node_id, std::move(name), target}});
    }
  }
  return rest;
}

std::expected<void, errors::SyncErrors> sync_root_folders(const Layout& layout, const LayoutContext& context) {
  TK_TRY(common::create_directory(context.root_dir));
  std::vector<std::string> removals;
  std::vector<std::string> space_names = layout.kept_root_names;
  for (const auto& space : layout.spaces) {
    TK_TRY(common::create_directory(space.folder));
    std::vector<std::string> keep = space.kept_names;
    for (const auto& g : space.synced) keep.push_back(g.name);
    for (auto& p : paths_not_listed(TK_TRY(common::readdir(space.folder)), keep, space.folder)) {
      removals.push_back(std::move(p));
    }
    space_names.push_back(space.space.name);
  }
  // An empty list of spaces is no evidence that everything was deleted.
  if (layout.spaces.empty()) return {};
  for (auto& p : paths_not_listed(TK_TRY(common::readdir(context.root_dir)), space_names, context.root_dir)) {
    removals.push_back(std::move(p));
  }
  const auto listed = listed_root_ids(layout);
  for (const auto& path : removals) {
    auto status = TK_TRY(util::sys::lstat(path));
    if (TK_TRY(remove_unlisted(context, path, is_folder(status), listed))) {
      TK_LOG_INFO(kLogTarget, "removed {} as not a path to sync", path);
    }
  }
  return {};
}

}  // namespace tarvik::sync
