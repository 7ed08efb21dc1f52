// The look, just before trashing, at what the walk decided to remove: the
// pass read the local tree before the service tree and the decisions, so a
// file may have been edited, or one added to a folder, since. Trashing such
// an item would put a change into the Trash that never reached the service.
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "common.hpp"
#include "engine/operator.hpp"
#include "util/sys.hpp"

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
      if (!common::is_utf8(name)) return false;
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
