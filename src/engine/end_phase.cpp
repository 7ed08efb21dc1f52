// The end phase. The pass read the local tree before the service tree and
// the decisions, so a file may have been edited, or one added to a folder,
// since: trashing such an item would put a change into the Trash that never
// reached the service. And an item missing from the walk may only have been
// missing for a moment (a sync root or group folder being removed, moved
// away or replaced while the walk read it, an `rm -r` still at work):
// deleting its node on the service would lose what the user still has, or
// will get back from the service.
#include "engine/end_phase.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "dal/held_deletions.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "test_settings.hpp"
#include "tree_keys.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::end_phase {

namespace {

using errors::OperatorErrors;

enum class Seen : std::uint8_t { Same, SameFolder, Changed };

// What stands at `key` now (its own status, links not followed) against the
// entry the walk listed there.
Seen compare_with_walk(const tree::Tree& local, std::string_view key, const struct stat& now) {
  const auto walked = local.view(key);
  if (!walked) return Seen::Changed;
  // Trashing a link moves the link alone, never what it leads to.
  if (S_ISLNK(now.st_mode)) return Seen::Same;
  const bool walked_folder = walked->node_type != types::NodeType::NodeTypeFile;
  if (S_ISDIR(now.st_mode)) return walked_folder ? Seen::SameFolder : Seen::Changed;
  if (walked_folder || !walked->file) return Seen::Changed;
  const struct stat& then = *walked->file;
  const bool same = now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
  return same ? Seen::Same : Seen::Changed;
}

std::string child_path(std::string_view parent, std::string_view name) {
  std::string path(parent);
  path.push_back('/');
  path.append(name);
  return path;
}

std::string full_of(std::string_view space_dir, std::string_view key) {
  return key.empty() ? std::string(space_dir) : child_path(space_dir, key);
}

// The folder whose entries the watcher saw change: the one holding the
// changed path (a change anywhere: the space folder).
std::string folder_of_change(std::string_view path, std::string_view space_dir) {
  if (path.empty()) return std::string(space_dir);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(path);
  return std::string(path.substr(0, slash));
}

// (service key, left-out key) of every node that an item left out of the
// local walk (a name that cannot be read) carries in its node-id attribute.
std::vector<std::pair<std::string, std::string>> nodes_under_unreadable_names(const tree::Tree& local,
                                                                              const tree::Tree& service) {
  std::vector<std::pair<std::string, std::string>> held;
  for (const auto& item : local.left_out()) {
    if (!item.node_id) continue;
    for (auto& key : service.keys_for_id(*item.node_id)) held.emplace_back(std::move(key), item.key);
  }
  return held;
}

// True when `path` or something below it is left out of `tree`.
bool holds_left_out(const tree::Tree& tree, std::string_view path) {
  if (tree.left_out().empty()) return false;
  return std::any_of(tree.left_out().begin(), tree.left_out().end(),
                     [&](const tree::LeftOut& item) { return tree_keys::at_or_below_nocase(item.key, path); });
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> list(set.begin(), set.end());
  std::stable_sort(list.begin(), list.end());
  return list;
}

bool is_not_found(const client::ApiErrors& error) {
  const auto* d = std::get_if<client::ApiErrors::DeleteNodeError>(&error.variant());
  return d && d->status_code == 404;
}

// The files of one group on the service, and those the deletions would take.
struct GroupCount {
  std::size_t files = 0;
  std::vector<std::string> going;  // node ids
};

std::map<std::string, GroupCount, std::less<>> count_groups(const tree::Tree& service,
                                                            const std::vector<std::string>& deletions) {
  std::map<std::string, GroupCount, std::less<>> groups;
  if (deletions.empty()) return groups;
  const std::set<std::string_view> deleted(deletions.begin(), deletions.end());
  for (std::size_t i = 0; i < service.size(); ++i) {
    const auto entry = service.view_at(i);
    if (entry.node_type != types::NodeType::NodeTypeFile) continue;
    auto& group = groups[std::string(tree_keys::group_of(entry.key))];
    ++group.files;
    if (tree_keys::at_or_below_one_of(entry.key, deleted)) group.going.emplace_back(entry.id.value_or(entry.key));
  }
  return groups;
}

}  // namespace

bool is_gone(const util::IoError& error) {
  return error.kind() == util::IoKind::NotFound || error.kind() == util::IoKind::NotADirectory;
}

MassDecision judge_mass_deletions(const tree::Tree& service, const std::vector<std::string>& deletions,
                                  const std::set<std::string>& held_before) {
  MassDecision decision;
  std::set<std::string, std::less<>> held_groups;
  for (const auto& [name, group] : count_groups(service, deletions)) {
    const std::size_t going = group.going.size();
    if (going < kMassDeletionFloor || going * 2 <= group.files) continue;
    const bool carried = std::all_of(group.going.begin(), group.going.end(),
                                     [&](const std::string& id) { return held_before.contains(id); });
    decision.groups.push_back(MassGroup{name, going, group.files, carried});
    if (carried) continue;
    decision.hold.insert(group.going.begin(), group.going.end());
    held_groups.insert(name);
  }
  for (const auto& path : deletions) {
    if (!held_groups.contains(tree_keys::group_of(path))) decision.go_now.push_back(path);
  }
  return decision;
}

std::expected<void, OperatorErrors> EndPhase::run(const RemovalSets& sets) {
  std::unordered_set<std::string> removed;
  TK_TRY(remove_on_service(service_candidates(sets), removed));
  return remove_locally(sorted(sets.local_removals), removed);
}

std::vector<std::string> EndPhase::service_candidates(const RemovalSets& sets) const {
  std::vector<std::string> service;
  for (auto& path : sorted(sets.remote_removals)) {
    if (holds_left_out(p_.remote_tree, path) || holds_left_out(p_.local_tree, path)) {
      TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: it holds an item left out of this pass", path);
      continue;
    }
    service.push_back(std::move(path));
  }
  return service;
}

void EndPhase::note_held(const MassDecision& decision, const std::set<std::string>& before) const {
  std::size_t waiting = 0;
  for (const auto& group : decision.groups) {
    if (group.carried) {
      TK_LOG_INFO(kLogTarget, "removing {} of {} files of {} from tarvik: missing in two passes", group.going,
                  group.files, group.name);
      continue;
    }
    TK_LOG_INFO(kLogTarget,
                "holding the removal of {} of {} files of {} from tarvik until the next pass finds them missing too",
                group.going, group.files, group.name);
    waiting += group.going;
  }
  if (waiting > 0 && p_.changes) {
    p_.changes->add_waiting_note(
        fmt::format("Waiting for the next pass to remove {} files missing locally from tarvik", waiting));
  }
  if (waiting > 0) keep_flag_raised();
  if (!p_.space_db.empty() && decision.hold != before) dal::write_held_deletions(p_.space_db, decision.hold);
}

// A path below one already removed in this run went with it (not only below
// the last one: "g/a.txt" sorts between "g/a" and "g/a/b"). A deletion that
// fails or waits keeps everything below it for the next pass, and the others
// go on: one refused node never holds back the rest of the user's deletions.
std::expected<void, OperatorErrors> EndPhase::remove_on_service(const std::vector<std::string>& paths,
                                                              std::unordered_set<std::string>& removed) {
  const std::set<std::string> held_before =
      p_.space_db.empty() ? std::set<std::string>() : dal::read_held_deletions(p_.space_db);
  const MassDecision decision = judge_mass_deletions(p_.remote_tree, paths, held_before);
  note_held(decision, held_before);
  for (const auto& group : decision.groups) {
    if (!group.carried) mass_held_.insert(group.name);
  }
  held_by_name_ = nodes_under_unreadable_names(p_.local_tree, p_.remote_tree);
  std::unordered_set<std::string> waiting;
  for (const auto& path : paths) {
    if (tree_keys::below_one_of(path, removed) || tree_keys::below_one_of(path, waiting)) continue;
    test_settings::pause_at(test_settings::Pause::BeforeServiceDeletion, path);
    auto wait = why_wait(path);
    if (!wait) {
      waiting.insert(path);
      TK_TRY(p_.item_failed(path, std::move(wait).error()));
      continue;
    }
    if (*wait) {
      hold(path, **wait);
      waiting.insert(path);
      continue;
    }
    auto gone = remove_tarvik_node(path);
    if (!gone) {
      waiting.insert(path);
      TK_TRY(p_.item_failed(path, std::move(gone).error()));
    } else if (*gone) {
      removed.insert(path);
    }
  }
  note_still_changing();
  return {};
}

// A local item that changed since the walk read it stays, with everything
// below it, and its rows: the next pass sees the change and keeps it.
std::expected<void, OperatorErrors> EndPhase::remove_locally(const std::vector<std::string>& paths,
                                                           std::unordered_set<std::string>& removed) {
  std::unordered_set<std::string> kept;
  for (const auto& path : paths) {
    if (tree_keys::below_one_of(path, removed) || tree_keys::below_one_of(path, kept)) continue;
    if (holds_left_out(p_.local_tree, path) || holds_left_out(p_.remote_tree, path)) {
      TK_LOG_INFO(kLogTarget, "not removing {}: it holds an item left out of this pass", path);
      kept.insert(path);
      continue;
    }
    test_settings::pause_at(test_settings::Pause::BeforeLocalDeletion, path);
    auto done = [&]() -> std::expected<bool, OperatorErrors> {
      const std::string full = TK_TRY(common::join_checked(p_.space_dir, path));
      if (TK_TRY(p_.outside_space(path))) return false;
      auto unchanged = still_as_walked(path, full);
      if (!unchanged) return std::unexpected(OperatorErrors::RemoveLocal{std::move(unchanged).error(), path});
      if (!*unchanged) {
        TK_LOG_INFO(kLogTarget, "not removing {}: changed since it was read", path);
        return false;
      }
      TK_TRY(remove_local_node(path));
      return true;
    }();
    if (done && *done) {
      removed.insert(path);
      continue;
    }
    kept.insert(path);
    if (!done) TK_TRY(p_.item_failed(path, std::move(done).error()));
  }
  return {};
}

// The one decision whether a service deletion waits, and why. A look that
// fails is the item's error (it waits too).
std::expected<std::optional<Wait>, OperatorErrors> EndPhase::why_wait(const std::string& rpath) {
  const std::string_view group = tree_keys::group_of(rpath);
  if (mass_held_.contains(group)) return Wait{WaitReason::MassDeletion, std::string(group)};
  if (auto wait = held_by_unreadable_name(rpath)) return wait;
  if (auto wait = group_still(group)) return wait;
  auto changed = still_missing(rpath);
  if (!changed) return std::unexpected(OperatorErrors(std::move(changed).error()));
  if (*changed) return *changed;
  return still_since_walk(group);
}

void EndPhase::hold(const std::string& rpath, const Wait& wait) {
  switch (wait.reason) {
    case WaitReason::MassDeletion: return;  // said once for its group
    case WaitReason::UnreadableName:
      TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: its node stands under {}, a name that cannot be read",
                  rpath, wait.where);
      return;
    case WaitReason::FolderChanged:
      TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: {} changed since the walk", rpath,
                  full_of(p_.space_dir, wait.where));
      break;
    case WaitReason::EntryChanged:
      TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: the watcher saw {} change since the walk", rpath,
                  wait.where.empty() ? std::string("the sync root") : wait.where);
      break;
  }
  ++still_changing_;
  if (!changing_) {
    changing_ = wait.reason == WaitReason::FolderChanged ? full_of(p_.space_dir, wait.where)
                                                         : folder_of_change(wait.where, p_.space_dir);
  }
}

// Deletions that wait for a disk still changing: the next pass must run,
// and the user sees what they wait for until it does.
void EndPhase::note_still_changing() const {
  if (still_changing_ == 0) return;
  keep_flag_raised();
  if (p_.changes) {
    p_.changes->add_waiting_note(fmt::format("{} deletions wait: {} is still changing", still_changing_, *changing_));
  }
}

void EndPhase::keep_flag_raised() const {
  if (!p_.changes) return;
  if (auto raised = p_.changes->file_system_change(); !raised) {
    TK_LOG_WARN(kLogTarget, "cannot keep the change flag raised: {}", raised.error().debug());
  }
}

// An item left out for its name may be a node moved or renamed there from
// anywhere in the space: that node, and a folder holding it, stays.
std::optional<Wait> EndPhase::held_by_unreadable_name(std::string_view rpath) const {
  for (const auto& [service_key, left_out_key] : held_by_name_) {
    if (tree_keys::at_or_below(service_key, rpath)) return Wait{WaitReason::UnreadableName, left_out_key};
  }
  return std::nullopt;
}

// The watcher's account: no entry changed at, below or above the group
// folder since the walk began, except at or below what this run wrote.
std::optional<Wait> EndPhase::still_since_walk(std::string_view group) const {
  if (!p_.changes) return std::nullopt;
  const std::string folder = child_path(p_.space_dir, group);
  const std::string prefix = p_.space_dir + "/";
  auto change = p_.changes->first_change_since(p_.walk_mark, folder, [&](std::string_view path) {
    return path.starts_with(prefix) && p_.own.covers(path.substr(prefix.size()));
  });
  if (!change) return std::nullopt;
  return Wait{WaitReason::EntryChanged, std::move(*change)};
}

// Once per group, before its first deletion: a folder of the group still
// being emptied (an rm -r at work in a sibling of the item) is as much a
// sign of a disk still changing as one above the item. Folders the watcher
// cannot watch are covered here too.
std::optional<Wait> EndPhase::group_still(std::string_view group) {
  if (auto looked = groups_looked_at_.find(group); looked != groups_looked_at_.end()) return looked->second;
  std::optional<Wait> wait;
  for (std::size_t i = 0; i < p_.local_tree.size() && !wait; ++i) {
    const auto entry = p_.local_tree.view_at(i);
    if (entry.node_type == types::NodeType::NodeTypeFile || tree_keys::group_of(entry.key) != group) continue;
    if (p_.own.moved_away(entry.key)) continue;
    wait = folder_still(entry.key);
  }
  groups_looked_at_.emplace(std::string(group), wait);
  return wait;
}

std::optional<Wait> EndPhase::folder_still(std::string_view key) const {
  const auto expected = expected_time(key);
  auto now = util::sys::stat(full_of(p_.space_dir, key));
  if (expected && now && S_ISDIR(now->st_mode) && modified_of(*now) == *expected) return std::nullopt;
  return Wait{WaitReason::FolderChanged, std::string(key)};
}

// The time a folder must still have: the one read right after this run's
// last write into it, else the walk's.
std::optional<util::UtcTime> EndPhase::expected_time(std::string_view key) const {
  if (auto own = p_.own.folder_time(key)) return own;
  const auto entry = p_.local_tree.view(key);
  if (!entry) return std::nullopt;
  return entry->modified_time;
}

// Folders the walk listed must still be the same folders: a folder removed
// and made again, or another one put in its place, does not hold what the
// walk saw missing. A folder carrying the node-id attribute of the node at
// its path is that node's folder (one this pass made again, or a file
// system whose inode numbers are not lasting). Its modification time must be
// the walk's, or the one after this run's own last write into it: a folder
// whose entries are still being removed is not still.
bool EndPhase::same_folder(std::string_view key, const std::string& full, const struct stat& now) const {
  if (!S_ISDIR(now.st_mode)) return false;
  const auto walked = p_.local_tree.folder_identity(key);
  bool same = false;
  if (walked && walked->device == now.st_dev && walked->inode == now.st_ino) {
    auto identity = tree::FolderIdentity::of(AT_FDCWD, full.c_str());
    same = identity && *identity == *walked;
  }
  if (!same) {
    const auto node = p_.remote_tree.view(key);
    if (!node || !node->id) return false;
    auto attribute = fs_xattr::get(full, "node_id");
    if (!attribute || !*attribute || **attribute != *node->id) return false;
  }
  // A folder the walk did not list is still only when this run made it;
  // one that stands there anyway is being made by someone else (a restore).
  const auto expected = expected_time(key);
  return expected && modified_of(now) == *expected;
}

// None while the item is still missing: a group folder missing is never a
// deletion; a folder above the item that the walk listed must still be
// there, the same; one the walk found missing as well, below the group
// folder, holds the item's absence; one the walk found missing that stands
// again is this pass's own (it carries its node's id) or something new, and
// then nothing is known to be missing. Otherwise the folder (or the item,
// back again) that is not as the walk saw it.
std::expected<std::optional<Wait>, util::IoError> EndPhase::still_missing(const std::string& rpath) const {
  auto changed = [](std::string_view key) { return Wait{WaitReason::FolderChanged, std::string(key)}; };
  const auto first = rpath.find('/');
  const std::string_view group = tree_keys::group_of(rpath);
  if (first == std::string::npos) return changed(rpath);
  // A group folder the walk did not find is the case of a missing group
  // folder (its group is fetched again), whatever stands there now.
  if (!p_.local_tree.folder_identity(group)) return changed(group);
  for (auto slash = first; slash != std::string::npos; slash = rpath.find('/', slash + 1)) {
    const std::string_view above = std::string_view(rpath).substr(0, slash);
    auto full = common::join_checked(p_.space_dir, above);
    if (!full) return changed(above);
    auto now = util::sys::stat(*full);
    if (!now) {
      if (!is_gone(now.error())) return std::unexpected(std::move(now).error());
      if (slash != first && !p_.local_tree.folder_identity(above)) return std::nullopt;
      return changed(above);
    }
    if (!same_folder(above, *full, *now)) return changed(above);
  }
  auto full = common::join_checked(p_.space_dir, rpath);
  if (!full) return changed(rpath);
  auto item = util::sys::lstat(*full);
  if (item) return changed(tree_keys::parent_of(rpath));
  if (is_gone(item.error())) return std::nullopt;
  return std::unexpected(std::move(item).error());
}

// A folder is as the walk saw it when everything below it was listed by the
// walk and every file below still has its size and modification time. Items
// gone since are no loss. Names the walk leaves out by design (filtered
// names) go with the folder as before; a name it cannot list (not UTF-8)
// counts as a change: the folder holds something the service never had.
std::expected<bool, util::IoError> EndPhase::still_as_walked(const std::string& rpath, const std::string& full) const {
  auto top = util::sys::lstat(full);
  if (!top && is_gone(top.error())) return false;
  const Seen seen = compare_with_walk(p_.local_tree, rpath, TK_TRY(std::move(top)));
  if (seen != Seen::SameFolder) return seen == Seen::Same;

  // (key, full path) of the folders still to look into.
  std::vector<std::pair<std::string, std::string>> pending{{rpath, full}};
  while (!pending.empty()) {
    const auto [key, path] = std::move(pending.back());
    pending.pop_back();
    auto dir = util::sys::Directory::open(path, O_NOFOLLOW);
    if (!dir && is_gone(dir.error())) continue;
    if (!dir) return std::unexpected(std::move(dir).error());
    const auto names = TK_TRY(dir->names());
    for (const auto& name : names) {
      if (!util::is_utf8(name)) return false;
      if (tree::Tree::is_filtered_name(name)) continue;
      auto status = util::sys::fstatat(*dir, name, AT_SYMLINK_NOFOLLOW);
      if (!status && is_gone(status.error())) continue;
      std::string child = child_path(key, name);
      const Seen child_seen = compare_with_walk(p_.local_tree, child, TK_TRY(std::move(status)));
      if (child_seen == Seen::Changed) return false;
      if (child_seen == Seen::SameFolder) pending.emplace_back(std::move(child), child_path(path, name));
    }
  }
  return true;
}

// False when the service tree has no entry at `rpath` (nothing to delete).
std::expected<bool, OperatorErrors> EndPhase::remove_tarvik_node(const std::string& rpath) {
  auto entry = p_.remote_tree.find(rpath);
  if (!entry) return false;
  if (!entry->id) return std::unexpected(OperatorErrors(util::GeneralError("expect value, but get none")));
  auto deleted = p_.client->delete_node(*entry->id);
  if (!deleted) {
    if (!is_not_found(deleted.error())) return std::unexpected(OperatorErrors(std::move(deleted).error()));
    TK_LOG_DEBUG(kLogTarget, "already gone from tarvik {}", rpath);
  }
  TK_TRY(p_.node_state->remove(rpath));
  TK_LOG_DEBUG(kLogTarget, "removed from tarvik {}", rpath);
  return true;
}

// Local deletions go to the Trash only: when it refuses, the item and its
// rows stay, and the failure is recorded for the item's path.
std::expected<void, OperatorErrors> EndPhase::remove_local_node(const std::string& rpath) {
  const std::string full = TK_TRY(common::join_checked(p_.space_dir, rpath));
  auto trashed = p_.trash.trash(full);
  if (!trashed) {
    return std::unexpected(OperatorErrors::RemoveLocal{
        util::IoError::custom(util::IoKind::Other, trashed.error().display()), rpath});
  }
  TK_TRY(p_.node_state->remove(rpath));
  TK_LOG_DEBUG(kLogTarget, "removed from locally {}", rpath);
  return {};
}

}  // namespace tarvik::end_phase
