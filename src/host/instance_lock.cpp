#include "host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common.hpp"
#include "util/io_error.hpp"

namespace tarvik::sync_service {

namespace {

constexpr std::string_view kHeld = "another tarvik-helper is already running for this user";

// The process that holds an flock on the file open at `fd`, as the kernel's
// table of locks names it ("N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ...",
// the device numbers in hex); none when it is not listed there.
std::optional<long> lock_holder(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(status.st_dev), minor(status.st_dev), status.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    if (!(words >> number >> kind)) continue;
    if (kind == "->") words >> kind;  // a waiter, listed under the holder
    if (!(words >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && where == file) return std::strtol(pid.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// An exclusive flock on `fd` without waiting; closes it on failure. A lock
// held by another helper is named with its file and, where the kernel
// says, that helper's process id.
std::expected<void, util::GeneralError> lock_now(int fd, std::string_view path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  int code = errno;
  if (code == EWOULDBLOCK) {
    const auto holder = lock_holder(fd);
    ::close(fd);
    const std::string who = holder ? fmt::format("process {} holds", *holder) : std::string("it holds");
    return std::unexpected(util::GeneralError(fmt::format("{} ({} the lock on {})", kHeld, who, util::quote(path)))
                               .with_known_cause(util::KnownCause::AnotherHelper));
  }
  ::close(fd);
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
