#include "conflict_resolver.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/beneath.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "space_node_state.hpp"
#include "util/sys.hpp"

namespace tarvik::conflict_resolver {
namespace {

using errors::ConflictResolverErrors;

constexpr std::string_view kTarget = "tarvik_helper::conflict_resolver";
constexpr std::string_view kNodeIdKey = "node_id";

// Moves `from` to `to` unless something already stands at `to` (EEXIST).
std::expected<void, util::IoError> rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected(util::last_io_error("rename", to));
}

// Removes the node-id attribute of `path` and returns the raw value it had,
// so that an undo can put it back; nullopt when there was none to remove.
std::expected<std::optional<std::string>, ConflictResolverErrors> detach_node_id(const std::string& path) {
  auto before = util::sys::lgetxattr(path, std::string(fs_xattr::kPrefix) + std::string(kNodeIdKey));
  auto removed = fs_xattr::remove(path, kNodeIdKey);
  if (!removed) {
    TK_LOG_WARN(kTarget, "fs_xattr: {:?}", removed.error());
    if (!fs_xattr::attr_not_found(removed.error())) {
      return std::unexpected(ConflictResolverErrors::NotNewFileError{});
    }
    return std::nullopt;
  }
  if (!before) return std::nullopt;
  return std::move(before).value();
}

void reattach_node_id(const std::string& path, const std::optional<std::string>& value) {
  if (!value) return;
  auto r = fs_xattr::set(path, kNodeIdKey, *value);
  if (!r) TK_LOG_ERROR(kTarget, "failed to restore the node id of {}: {}", util::quote(path), r.error());
}

// Puts the file back at `original` after a failed later step.
void move_back(const std::string& moved, const std::string& original, const std::optional<std::string>& node_id) {
  auto r = rename_noreplace(moved, original);
  if (!r) {
    TK_LOG_ERROR(kTarget, "failed to move {} back to {}: {}", util::quote(moved), util::quote(original), r.error());
    reattach_node_id(moved, node_id);
    return;
  }
  reattach_node_id(original, node_id);
}

// The renames stay in the file's folder, which must lie inside the space
// folder once links are resolved: through a link they would move a file
// somewhere else. A location that cannot be resolved is not known to be
// inside.
std::expected<void, ConflictResolverErrors> check_beneath(const std::string& space_dir, const std::string& local) {
  auto real_root = sync::real_path(space_dir);
  auto beneath = real_root ? sync::lies_beneath(*real_root, local) : std::unexpected(real_root.error());
  if (beneath && *beneath) return {};
  auto message = beneath ? fmt::format("not done: {} lies outside the space folder through a symbolic link", local)
                         : fmt::format("not done: where {} lies cannot be read: {}", local, beneath.error().display());
  TK_LOG_WARN(kTarget, "{}", message);
  return std::unexpected(util::IoError::custom(util::IoKind::InvalidInput, std::move(message)));
}

}  // namespace

std::expected<std::string, ConflictResolverErrors> move_to_free_name(const std::string& from, std::string_view name,
                                                                     const std::string& folder,
                                                                     std::vector<std::string> taken) {
  for (;;) {
    std::string candidate = TK_TRY(common::generate_unique_path(name, folder, taken));
    auto moved = rename_noreplace(from, candidate);
    if (moved) return candidate;
    if (moved.error().code() != EEXIST) return std::unexpected(std::move(moved).error());
    taken.push_back(TK_TRY(common::get_file_name(candidate)));
  }
}

std::expected<void, ConflictResolverErrors> keep_both(const types::SyncConflict& conflict, db::DBTrait& db) {
  if (!conflict.local_detail) return std::unexpected(ConflictResolverErrors::MissingLocalError{});
  std::string db_path = TK_TRY(db.space(conflict.space_id));
  space_node_state::SpaceNodeState state(conflict.space_dir, conflict.space_id, db_path);

  std::string local = TK_TRY(common::join_checked(conflict.space_dir, conflict.rpath));
  std::string parent = common::native_path(TK_TRY(common::get_parent_path(local)));
  TK_TRY(check_beneath(conflict.space_dir, local));
  std::vector<std::string> names = TK_TRY(common::readdir(parent));
  // Refuses a name that cannot make a path before anything is touched.
  (void)TK_TRY(common::generate_unique_path(conflict.local_detail->name, parent, names));

  // The attribute goes first: a copy that still carried the original's node
  // id would be taken for the original by the next pass.
  std::optional<std::string> node_id = TK_TRY(detach_node_id(local));
  auto moved = move_to_free_name(local, conflict.local_detail->name, parent, std::move(names));
  if (!moved) {
    reattach_node_id(local, node_id);
    return std::unexpected(std::move(moved).error());
  }
  auto removed = state.remove(conflict.rpath);
  if (!removed) {
    move_back(*moved, local, node_id);
    return std::unexpected(std::move(removed).error());
  }
  return {};
}

std::expected<void, ConflictResolverErrors> replace(const types::SyncConflict& conflict,
                                                    const std::optional<types::SyncConflictDetail>& detail,
                                                    db::DBTrait& db) {
  std::string db_path = TK_TRY(db.space(conflict.space_id));
  space_node_state::SpaceNodeState state(conflict.space_dir, conflict.space_id, db_path);
  if (!detail) {
    TK_TRY(state.remove(conflict.rpath));
    return {};
  }
  // The row takes the losing side's size and time, so the next pass sees that
  // side unchanged and the other side's version wins.
  types::Node node = conflict.node;
  node.size = detail->size;
  node.created = detail->modified;
  // Compared the way rows were before they kept the local time: the chosen
  // side's time stands for both sides.
  node.local_modified.reset();
  if (node.rpath != conflict.rpath) TK_TRY(state.move_node(conflict.rpath, node.rpath));
  TK_TRY(state.set(node));
  return {};
}

}  // namespace tarvik::conflict_resolver
