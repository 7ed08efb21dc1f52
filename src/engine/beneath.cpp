#include "engine/beneath.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/error.hpp"

namespace tarvik::sync {

namespace {

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

std::expected<std::string, util::IoError> real_path(std::string_view folder) {
  const std::string path(folder);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(util::last_io_error("realpath", path));
  return std::string(real.get());
}

namespace {

// The real path of the nearest ancestor of `path` that exists (its folder,
// `*folder`), whether it lies in `real_root`.
std::expected<bool, util::IoError> holder_beneath(std::string_view real_root, std::string_view path,
                                                  std::string_view* holder) {
  for (auto folder = parent_of(path); !folder.empty(); folder = folder == "/" ? std::string_view() : parent_of(folder)) {
    auto real = real_path(folder);
    if (!real) {
      // Not made yet: the folder that will hold it is decided by the nearest
      // ancestor that exists.
      if (real.error().code() == ENOENT) continue;
      return std::unexpected(std::move(real).error());
    }
    *holder = folder;
    return *real == real_root || (real->size() > real_root.size() && real->starts_with(real_root) &&
                                  (*real)[real_root.size()] == '/');
  }
  return false;
}

}  // namespace

std::expected<bool, util::IoError> lies_beneath(std::string_view real_root, std::string_view path) {
  std::string_view holder;
  return holder_beneath(real_root, path, &holder);
}

std::expected<bool, util::IoError> BeneathCheck::lies_beneath(std::string_view path) {
  const std::string parent(parent_of(path));
  if (inside_.contains(parent)) return true;
  std::string_view holder;
  const bool inside = TK_TRY(holder_beneath(real_root_, path, &holder));
  // Only the folder itself is remembered: a missing one may yet be made
  // otherwise than the ancestor that answered for it.
  if (inside && holder == parent) inside_.insert(parent);
  return inside;
}

}  // namespace tarvik::sync
