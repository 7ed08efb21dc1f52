/*
 * Clears abandoned staging folders in a single listing of the data folder. Entries are narrowed by
 * name, then by file type, and each match is deleted separately, so one that cannot be removed
 * does not keep the rest in place.
 */
#include "host/leftovers.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/queue.hpp"
#include "logging.hpp"
#include "remove_dir.hpp"
#include "util/sys.hpp"

namespace tarvik::sync_service {

namespace {
constexpr std::string_view kLogTarget = "tarvik_helper::sync_service";
}  // namespace

void remove_left_staging(std::string_view data_folder) {
  auto names = common::readdir(data_folder);
  if (!names && names.error().kind() == util::IoKind::NotFound) return;  // no data folder yet: nothing was left
  if (!names) {
    TK_LOG_WARN(kLogTarget, "cannot look for staging folders left by an earlier run in {}: {}", data_folder,
                names.error().display());
    return;
  }
  for (const auto& name : *names) {
    // The size test passes over an entry that is the bare prefix with nothing after it.
    if (!name.starts_with(queue::kStagingPrefix) || name.size() == queue::kStagingPrefix.size()) continue;
    const std::string path = fmt::format("{}/{}", data_folder, name);
    // lstat reports a symbolic link as the link itself, so one pointing at a folder fails S_ISDIR
    // and its target is not deleted.
    auto status = util::sys::lstat(path);
    if (!status || !S_ISDIR(status->st_mode)) continue;
    if (auto removed = remove_dir::remove_directory(path); !removed) {
      TK_LOG_WARN(kLogTarget, "cannot remove the staging folder {} left by an earlier run: {}", path,
                  removed.error().display());
      continue;
    }
    TK_LOG_INFO(kLogTarget, "removed the staging folder {} left by an earlier run", path);
  }
}

}  // namespace tarvik::sync_service
