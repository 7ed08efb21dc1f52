#include "remove_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common.hpp"
#include "logging.hpp"
#include "util/sys.hpp"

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

// Lists `folder`, removes every file and link in it at once, and appends its
// subfolders to `pending` and `folders`. The folder is opened without
// following a link, and each entry is examined and removed relative to that
// open folder, so a link swapped in along the way is never followed.
std::expected<void, util::GeneralError> empty_of_files(const std::string& folder, std::vector<std::string>& pending,
                                                       std::vector<std::string>& folders) {
  auto dir = util::sys::Directory::open(folder, O_NOFOLLOW);
  if (!dir) {
    if (dir.error().kind() == util::IoKind::NotFound) return {};
    return general(dir.error());
  }
  auto names = dir->names();
  if (!names) return general(names.error());
  for (const auto& name : *names) {
    if (!common::is_utf8(name)) continue;
    auto status = util::sys::fstatat(*dir, name, AT_SYMLINK_NOFOLLOW);
    if (!status) return general(status.error());
    if (S_ISDIR(status->st_mode)) {
      pending.push_back(child_path(folder, name));
      folders.push_back(pending.back());
    } else if (auto removed = util::sys::unlinkat(*dir, name, 0); !removed) {
      return general(removed.error());
    }
  }
  return {};
}

std::expected<void, util::GeneralError> rmdir_with_retry(const std::string& folder, int max, const Hooks& hooks) {
  for (int attempt = 0;; ++attempt) {
    auto removed = hooks.rmdir(folder);
    if (removed || removed.error().kind() == util::IoKind::NotFound) return {};
    if (attempt >= max) {
      return std::unexpected(
          util::GeneralError(fmt::format("rmdir_with_retry maximum number of attempts is {}, but {}", max, attempt)));
    }
    hooks.wait(attempt * kRetryStep);
    TK_LOG_INFO(kTarget, "retrying to remove {}, attempt: {}", util::quote(folder), attempt + 1);
  }
}

}  // namespace

Hooks Hooks::system() {
  return Hooks{
      .rmdir = [](const std::string& folder) { return util::sys::rmdir(folder); },
      .wait = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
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
  std::vector<std::string> folders{top};
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    TK_TRY(empty_of_files(folder, pending, folders));
  }
  std::reverse(folders.begin(), folders.end());
  for (const auto& folder : folders) TK_TRY(rmdir_with_retry(folder, kMaxRmdirAttempts, hooks));
  return {};
}

}  // namespace tarvik::remove_dir
