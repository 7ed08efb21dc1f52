// Whether a local action's real location lies inside its space folder.
//
// The local walk follows symbolic links (a linked folder's files are synced),
// but nothing the executor writes, renames, moves to the Trash or downloads
// may land outside the space folder through a link: the folder that would
// hold the item (its parent, or the nearest one of its ancestors that
// exists) is resolved to its real path and must be the real space folder or
// lie below it. The item itself is not resolved: a link is acted on as the
// link.
//
// Free functions; any thread. They block on the file system.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/io_error.hpp"

namespace tarvik::sync {

// The real path of `folder` (all links resolved).
[[nodiscard]] std::expected<std::string, util::IoError> real_path(std::string_view folder);

// True when the item at `path` would be held, once links are resolved, by
// `real_root` or a folder below it. `real_root` is a real path (real_path).
[[nodiscard]] std::expected<bool, util::IoError> lies_beneath(std::string_view real_root, std::string_view path);

// lies_beneath for the many items of one executor run: a folder found
// inside the root is remembered (by its path) and not resolved again, so
// that a space of many files costs one resolution per folder, not one per
// file. Whoever renames or moves local items through it must call forget():
// a remembered path may then lead elsewhere. Answers "outside" and
// failures are never remembered. A plain value for one thread.
class BeneathCheck {
 public:
  explicit BeneathCheck(std::string real_root) : real_root_(std::move(real_root)) {}
  [[nodiscard]] std::expected<bool, util::IoError> lies_beneath(std::string_view path);
  void forget() { inside_.clear(); }

 private:
  std::string real_root_;
  std::unordered_set<std::string> inside_;  // existing folders found inside, as given
};

}  // namespace tarvik::sync
