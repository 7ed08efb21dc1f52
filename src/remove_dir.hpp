// Removal of a whole folder tree, with a bounded retry of each folder removal.
//
// The walk never goes through a symbolic link: a link at the given path is
// removed as a link and nothing behind it is read; a link inside the tree is
// removed, never descended. Below the given path nothing is reached by a
// path: each folder is opened, examined and emptied through the open
// descriptor of its parent, so a folder replaced by a link while the walk
// runs cannot lead it out of the tree. Files (and links) are removed during
// the walk, depth first; the folders found are removed afterwards, each
// before its parent and the given path last. Names that are not valid UTF-8
// are left alone, as readdir leaves them out, so a folder holding one cannot
// be emptied and its removal fails. A walk holds one open folder per level
// of depth.
//
// The removal is permanent: callers decide that nothing in the tree is still
// needed. It stops at the first failure and leaves what it had not removed
// yet; a later call starts over.
//
// Free functions without state; any thread may call them. They block on the
// file system and, while retrying, on the wait hook.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/sys.hpp"

namespace tarvik::remove_dir {

// Retries of one folder removal after its first failed try.
inline constexpr int kMaxRmdirAttempts = 3;
// The wait before retry n (n = 0, 1, 2) is n times this.
inline constexpr std::chrono::milliseconds kRetryStep{100};

// The things a removal does that tests need to control or watch.
struct Hooks {
  // Removes the empty folder `name` inside the open folder `parent`;
  // `folder` is its path, for messages.
  std::function<std::expected<void, util::IoError>(const util::sys::Directory& parent, std::string_view name,
                                                   const std::string& folder)>
      rmdir;
  // Waits between retries.
  std::function<void(std::chrono::milliseconds)> wait;
  // Called once the files of `folder` are removed, before the walk goes
  // into its subfolders.
  std::function<void(const std::string& folder)> emptied;
  // unlinkat(2) of a folder, a sleep of the calling thread, nothing.
  static Hooks system();
};

// Removes `path` and everything below it. A missing path is success. A
// folder whose removal keeps failing is tried 1 + kMaxRmdirAttempts times,
// each retry logged at info level as "retrying to remove {}, attempt: {}",
// and then fails with "rmdir_with_retry maximum number of attempts is 3,
// but 3". Any other failure (listing, type read, removal of a file) is
// returned as a general error carrying the file-system error's text.
[[nodiscard]] std::expected<void, util::GeneralError> remove_directory(std::string_view path);
[[nodiscard]] std::expected<void, util::GeneralError> remove_directory(std::string_view path, const Hooks& hooks);

}  // namespace tarvik::remove_dir
