#include "host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common.hpp"
#include "util/io_error.hpp"

namespace tarvik::sync_service {

namespace {

constexpr std::string_view kHeld = "another tarvik-helper is already running for this user";

// An exclusive flock on `fd` without waiting; closes it on failure.
std::expected<void, util::GeneralError> lock_now(int fd, std::string_view path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  int code = errno;
  ::close(fd);
  if (code == EWOULDBLOCK) {
    return std::unexpected(
        util::GeneralError(std::string(kHeld)).with_known_cause(util::KnownCause::AnotherHelper));
  }
  return std::unexpected(util::GeneralError(
      fmt::format("cannot lock {}: {}", util::quote(path), util::IoError::from_errno(code).display())));
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
}

std::expected<void, util::GeneralError> InstanceLock::lock_sync_root(std::string_view sync_root) {
  const std::string path(sync_root);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(util::GeneralError(
        fmt::format("cannot open {}: {}", util::quote(path), util::IoError::from_errno(errno).display())));
  }
  TK_TRY(lock_now(fd, path));
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = fd;
  return {};
}

std::expected<InstanceLock, util::GeneralError> InstanceLock::acquire(std::string_view folder) {
  if (auto made = common::create_private_directory(folder); !made) {
    return std::unexpected(util::GeneralError(
        fmt::format("cannot create {}: {}", util::quote(folder), made.error().display())));
  }
  const std::string path = std::string(folder) + "/tarvik-helper.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(util::GeneralError(
        fmt::format("cannot open {}: {}", util::quote(path), util::IoError::from_errno(errno).display())));
  }
  TK_TRY(lock_now(fd, path));
  return InstanceLock(fd);
}

}  // namespace tarvik::sync_service
