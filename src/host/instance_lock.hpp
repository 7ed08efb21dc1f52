// One helper per user: `sync-service` and `sync` hold an exclusive lock on a
// file in the application data folder for as long as they run, taken before
// they touch the control socket, the databases or the sync root. A second
// helper finds the lock held and stops.
//
// The lock is an flock on "tarvik-helper.lock"; the kernel drops it when the
// process ends, however it ends, so a crash never leaves it behind.
//
// The data folder follows XDG_DATA_HOME, the sync root does not: two helpers
// of one user with different data folders would share a sync root and each
// take the other's new files for deletions. So the helper also holds an
// flock on the sync root folder itself, taken once the folder exists and
// before anything in it is read or changed.
//
// Thread-safety: take it once, on the main thread, and keep it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/general_error.hpp"

namespace tarvik::sync_service {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), root_fd_(std::exchange(other.root_fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock in `folder` (created when missing). Fails when another
  // process holds it ("another tarvik-helper is already running for this
  // user (process PID holds the lock on "FILE")", the process id as the
  // kernel's table of locks gives it) or the file cannot be made.
  [[nodiscard]] static std::expected<InstanceLock, util::GeneralError> acquire(std::string_view folder);

  // Takes the lock on the sync root folder `sync_root`, which must exist.
  // Fails with the same message as acquire when another process holds it.
  [[nodiscard]] std::expected<void, util::GeneralError> lock_sync_root(std::string_view sync_root);
  bool holds_sync_root() const { return root_fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  int root_fd_ = -1;
};

}  // namespace tarvik::sync_service
