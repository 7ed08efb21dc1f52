// A file made unwritable for the length of a test, also for root, where
// permission bits do not stop a write: the immutable flag does (it also
// refuses new attributes and times). Without root the permission bits are
// used. Undone when the object goes away; applied() says whether it took.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace tarvik::testing {

class Unwritable {
 public:
  explicit Unwritable(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      applied_ = ::chmod(path_.c_str(), 0444) == 0;
      return;
    }
    applied_ = set_immutable(true);
  }
  ~Unwritable() {
    if (applied_ && ::geteuid() == 0) set_immutable(false);
  }
  bool applied() const { return applied_; }

 private:
  bool set_immutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string path_;
  bool applied_ = false;
};

}  // namespace tarvik::testing
