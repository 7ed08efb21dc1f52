#include "host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tarvik::sync_service {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, util::GeneralError> InstanceLock::acquire(std::string_view folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::string(folder), ec);
  if (ec) {
    return std::unexpected(util::GeneralError(
        fmt::format("cannot create {}: {}", util::quote(folder), ec.message())));
  }
  const std::string path = std::string(folder) + "/tarvik-helper.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(util::GeneralError(
        fmt::format("cannot open {}: {}", util::quote(path), util::IoError::from_errno(errno).display())));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(util::GeneralError("another tarvik-helper is already running for this user")
                                 .with_known_cause(util::KnownCause::AnotherHelper));
    }
    return std::unexpected(util::GeneralError(
        fmt::format("cannot lock {}: {}", util::quote(path), util::IoError::from_errno(code).display())));
  }
  return InstanceLock(fd);
}

}  // namespace tarvik::sync_service
