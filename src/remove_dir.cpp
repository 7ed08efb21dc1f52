#include "remove_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::remove_dir {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::remove_dir";

std::unexpected<util::GeneralError> general(const util::IoError& error) {
  return std::unexpected(util::GeneralError::from(error));
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// A folder found by the walk, with the folders found inside it.
struct Folder {
  std::string name;
  std::string path;  // for messages only
  std::vector<Folder> children;
};

// Removes every file and link in the open folder `dir` and records its
// subfolders in `folder`, then walks each of them the same way. Each entry
// is examined and removed relative to the open folder, and a subfolder is
// opened through it without following a link, so a link swapped in at any
// level along the way is never followed.
std::expected<void, util::GeneralError> empty_of_files(util::sys::Directory& dir, Folder& folder,
                                                       const Hooks& hooks) {
  auto names = dir.names();
  if (!names) return general(names.error());
  for (const auto& name : *names) {
    if (!util::is_utf8(name)) continue;
    auto status = util::sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW);
    if (!status) return general(status.error());
    if (S_ISDIR(status->st_mode)) {
      folder.children.push_back(Folder{name, child_path(folder.path, name), {}});
    } else if (auto removed = util::sys::unlinkat(dir, name, 0); !removed) {
      return general(removed.error());
    }
  }
  if (hooks.emptied) hooks.emptied(folder.path);
  for (auto& child : folder.children) {
    auto sub = util::sys::Directory::open_at(dir, child.name, O_NOFOLLOW);
    if (!sub) {
      // Gone meanwhile: it lists as empty.
      if (sub.error().kind() == util::IoKind::NotFound) continue;
      return general(sub.error());
    }
    TK_TRY(empty_of_files(*sub, child, hooks));
  }
  return {};
}

std::expected<void, util::GeneralError> rmdir_with_retry(const util::sys::Directory& parent, const Folder& folder,
                                                         int max, const Hooks& hooks) {
  for (int attempt = 0;; ++attempt) {
    auto removed = hooks.rmdir(parent, folder.name, folder.path);
    if (removed || removed.error().kind() == util::IoKind::NotFound) return {};
    if (attempt >= max) {
      return std::unexpected(
          util::GeneralError(fmt::format("rmdir_with_retry maximum number of attempts is {}, but {}", max, attempt)));
    }
    hooks.wait(attempt * kRetryStep);
    TK_LOG_INFO(kTarget, "retrying to remove {}, attempt: {}", util::quote(folder.path), attempt + 1);
  }
}

// Removes the folders found inside `dir`, each after the folders inside it.
// A folder that can no longer be opened as one keeps its own removal, which
// then fails or finds it gone.
std::expected<void, util::GeneralError> remove_folders(const util::sys::Directory& dir, const Folder& folder,
                                                       const Hooks& hooks) {
  for (const auto& child : folder.children) {
    if (!child.children.empty()) {
      auto sub = util::sys::Directory::open_at(dir, child.name, O_NOFOLLOW);
      if (sub) TK_TRY(remove_folders(*sub, child, hooks));
    }
    TK_TRY(rmdir_with_retry(dir, child, kMaxRmdirAttempts, hooks));
  }
  return {};
}

// The folder holding `path` and the last name of `path`; a trailing "/" is
// ignored. None when the path has no last name to remove ("/", "a/..").
std::optional<std::pair<std::string, std::string>> split_last(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{std::move(parent), std::move(name)};
}

}  // namespace

Hooks Hooks::system() {
  return Hooks{
      .rmdir = [](const util::sys::Directory& parent, std::string_view name,
                  const std::string&) { return util::sys::unlinkat(parent, name, AT_REMOVEDIR); },
      .wait = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      .emptied = {},
  };
}

std::expected<void, util::GeneralError> remove_directory(std::string_view path) {
  static const Hooks hooks = Hooks::system();
  return remove_directory(path, hooks);
}

std::expected<void, util::GeneralError> remove_directory(std::string_view path, const Hooks& hooks) {
  std::string top(path);
  auto status = util::sys::lstat(top);
  if (!status) {
    if (status.error().kind() == util::IoKind::NotFound) return {};
    return general(status.error());
  }
  if (S_ISLNK(status->st_mode)) {
    // Only the link goes; whatever it points to is not ours to remove.
    auto removed = util::sys::unlink(top);
    if (!removed && removed.error().kind() != util::IoKind::NotFound) return general(removed.error());
    return {};
  }
  auto split = split_last(top);
  if (!split) return general(util::IoError::from_errno(EINVAL, "rmdir", top));
  // The given path is the caller's own and may run through links; from its
  // folder on, everything is reached through open descriptors.
  auto parent = util::sys::Directory::open(split->first);
  if (!parent) return general(parent.error());
  Folder root{split->second, top, {}};
  {
    auto dir = util::sys::Directory::open_at(*parent, root.name, O_NOFOLLOW);
    if (!dir) {
      if (dir.error().kind() == util::IoKind::NotFound) return {};
      return general(dir.error());
    }
    TK_TRY(empty_of_files(*dir, root, hooks));
    TK_TRY(remove_folders(*dir, root, hooks));
  }
  return rmdir_with_retry(*parent, root, kMaxRmdirAttempts, hooks);
}

}  // namespace tarvik::remove_dir
