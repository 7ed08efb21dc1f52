// The looks, just before the end phase deletes, at what the walk decided to
// remove. The pass read the local tree before the service tree and the
// decisions, so a file may have been edited, or one added to a folder,
// since: trashing such an item would put a change into the Trash that never
// reached the service. And an item missing from the walk may only have been
// missing for a moment (a sync root or group folder being removed, moved
// away or replaced while the walk read it): deleting its node on the service
// would lose what the user still has, or will get back from the service.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::operator_ {

namespace {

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

bool is_gone(const util::IoError& error) {
  return error.kind() == util::IoKind::NotFound || error.kind() == util::IoKind::NotADirectory;
}

std::string_view group_of(std::string_view key) { return key.substr(0, key.find('/')); }

// True when `key`, or a folder above it, is one of `tops`: a lookup per
// level, however many tops there are.
template <typename Set>
bool at_or_below_one_of(std::string_view key, const Set& tops) {
  for (auto slash = key.find('/');; slash = key.find('/', slash + 1)) {
    if (tops.contains(key.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
  }
}

// The node ids a previous pass held back; empty when none (or unreadable:
// the deletion then simply waits once more).
std::set<std::string> read_held(const std::string& file) {
  std::set<std::string> held;
  if (file.empty()) return held;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) held.insert(line);
  }
  return held;
}

// Replaced whole through a rename, so a kill leaves the old list or the new.
void write_held(const std::string& file, const std::set<std::string>& held) {
  if (file.empty()) return;
  std::error_code ignored;
  if (held.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  const std::string temporary = file + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& id : held) out << id << '\n';
    if (!out.flush()) {
      TK_LOG_WARN(kLogTarget, "cannot note the held deletions in {}", file);
      return;
    }
  }
  std::filesystem::rename(temporary, file, ignored);
  if (ignored) TK_LOG_WARN(kLogTarget, "cannot note the held deletions in {}: {}", file, ignored.message());
}

// The files of one group on the service, and those the deletions would take.
struct GroupCount {
  std::size_t files = 0;
  std::vector<std::string> going;  // node ids
};

}  // namespace

// A folder is as the walk saw it when everything below it was listed by the
// walk and every file below still has its size and modification time. Items
// gone since are no loss. Names the walk leaves out by design (filtered
// names) go with the folder as before; a name it cannot list (not UTF-8)
// counts as a change: the folder holds something the service never had.
std::expected<bool, util::IoError> Operator::still_as_walked(const std::string& rpath,
                                                             const std::string& full) const {
  auto top = util::sys::lstat(full);
  if (!top && top.error().kind() == util::IoKind::NotFound) return false;
  const Seen seen = compare_with_walk(local_tree_, rpath, TK_TRY(std::move(top)));
  if (seen != Seen::SameFolder) return seen == Seen::Same;

  // (key, full path) of the folders still to look into.
  std::vector<std::pair<std::string, std::string>> pending{{rpath, full}};
  while (!pending.empty()) {
    const auto [key, path] = std::move(pending.back());
    pending.pop_back();
    auto dir = util::sys::Directory::open(path, O_NOFOLLOW);
    if (!dir && dir.error().kind() == util::IoKind::NotFound) continue;
    if (!dir) return std::unexpected(std::move(dir).error());
    const auto names = TK_TRY(dir->names());
    for (const auto& name : names) {
      if (!util::is_utf8(name)) return false;
      if (tree::Tree::is_filtered_name(name)) continue;
      auto status = util::sys::fstatat(*dir, name, AT_SYMLINK_NOFOLLOW);
      if (!status && status.error().kind() == util::IoKind::NotFound) continue;
      std::string child = child_path(key, name);
      const Seen child_seen = compare_with_walk(local_tree_, child, TK_TRY(std::move(status)));
      if (child_seen == Seen::Changed) return false;
      if (child_seen == Seen::SameFolder) pending.emplace_back(std::move(child), child_path(path, name));
    }
  }
  return true;
}

}  // namespace tarvik::operator_

namespace tarvik::operator_ {

// Folders the walk listed must still be the same folders: a folder removed
// and made again, or another one put in its place, does not hold what the
// walk saw missing. A folder carrying the node-id attribute of the node at
// its path is that node's folder (one this pass made again, or a file
// system whose inode numbers are not lasting).
bool Operator::same_folder(std::string_view key, const std::string& full, const struct stat& now) const {
  if (!S_ISDIR(now.st_mode)) return false;
  const auto walked = local_tree_.folder_identity(key);
  if (walked && walked->device == now.st_dev && walked->inode == now.st_ino) {
    auto identity = tree::FolderIdentity::of(AT_FDCWD, full.c_str());
    if (identity && *identity == *walked) return true;
  }
  const auto node = remote_tree_.view(key);
  if (!node || !node->id) return false;
  auto attribute = fs_xattr::get(full, "node_id");
  return attribute && *attribute && **attribute == *node->id;
}

// A group folder missing is never a deletion; a folder above the item that
// the walk listed must still be there, the same; one the walk found missing
// as well, below the group folder, holds the item's absence; one the walk
// found missing that stands again is this pass's own (it carries its node's
// id) or something new, and then nothing is known to be missing.
std::expected<bool, util::IoError> Operator::still_missing(const std::string& rpath) const {
  const auto first = rpath.find('/');
  if (first == std::string::npos) return false;
  // A group folder the walk did not find is the case of a missing group
  // folder (its group is fetched again), whatever stands there now.
  if (!local_tree_.folder_identity(std::string_view(rpath).substr(0, first))) return false;
  for (auto slash = first; slash != std::string::npos; slash = rpath.find('/', slash + 1)) {
    const std::string_view above = std::string_view(rpath).substr(0, slash);
    auto full = common::join_checked(space_dir_, above);
    if (!full) return false;
    auto now = util::sys::stat(*full);
    if (!now) {
      if (!is_gone(now.error())) return std::unexpected(std::move(now).error());
      return slash != first && !local_tree_.folder_identity(above);
    }
    if (!same_folder(above, *full, *now)) return false;
  }
  auto full = common::join_checked(space_dir_, rpath);
  if (!full) return false;
  auto item = util::sys::lstat(*full);
  if (item) return false;
  if (is_gone(item.error())) return true;
  return std::unexpected(std::move(item).error());
}

std::expected<std::vector<std::string>, errors::OperatorErrors> Operator::service_removals_to_make(
    const std::vector<std::string>& paths) {
  std::vector<std::string> confirmed;
  // A removed sync root can leave every one of many thousands of deletions
  // waiting: looked up by level, never one by one.
  std::set<std::string, std::less<>> waiting;
  for (const auto& path : paths) {
    if (at_or_below_one_of(path, waiting)) continue;
    if (TK_TRY(deletion_confirmed(path))) {
      confirmed.push_back(path);
    } else {
      waiting.insert(path);
    }
  }
  hold_mass_deletions(confirmed);
  return confirmed;
}

// A deletion the look does not confirm waits for the next pass; a look that
// failed is that item's error.
std::expected<bool, errors::OperatorErrors> Operator::deletion_confirmed(const std::string& rpath) {
  auto missing = still_missing(rpath);
  if (!missing) {
    TK_TRY(item_failed(rpath, errors::OperatorErrors(std::move(missing).error())));
    return false;
  }
  if (!*missing) {
    TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: it or a folder above it is not as the walk saw it", rpath);
  }
  return *missing;
}

// Counts every service file once: by its group, and as going when it lies at
// or below one of the deletions.
void Operator::hold_mass_deletions(std::vector<std::string>& paths) const {
  std::map<std::string, GroupCount, std::less<>> groups;
  if (!paths.empty()) {
    const std::set<std::string_view> deleted(paths.begin(), paths.end());
    for (std::size_t i = 0; i < remote_tree_.size(); ++i) {
      const auto entry = remote_tree_.view_at(i);
      if (entry.node_type != types::NodeType::NodeTypeFile) continue;
      auto& group = groups[std::string(group_of(entry.key))];
      ++group.files;
      if (at_or_below_one_of(entry.key, deleted)) group.going.emplace_back(entry.id.value_or(entry.key));
    }
  }
  const std::set<std::string> held_before = read_held(support_.held_deletions_file);
  std::set<std::string> held_now;
  for (const auto& [name, group] : groups) {
    const std::size_t going = group.going.size();
    if (going < kMassDeletionFloor || going * 2 <= group.files) continue;
    const bool seen_before = std::all_of(group.going.begin(), group.going.end(),
                                         [&](const std::string& id) { return held_before.contains(id); });
    if (seen_before) {
      TK_LOG_INFO(kLogTarget, "removing {} of {} files of {} from tarvik: missing in two passes", going,
                  group.files, name);
      continue;
    }
    TK_LOG_INFO(kLogTarget,
                "holding the removal of {} of {} files of {} from tarvik until the next pass finds them missing too",
                going, group.files, name);
    held_now.insert(group.going.begin(), group.going.end());
    std::erase_if(paths, [&](const std::string& path) { return group_of(path) == name; });
  }
  if (held_now != held_before) write_held(support_.held_deletions_file, held_now);
}

}  // namespace tarvik::operator_
