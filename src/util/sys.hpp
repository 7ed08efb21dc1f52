// Thin wrappers of the POSIX calls the file-system code uses.
//
// Each wrapper makes one system call and returns its result or an IoError
// that carries the operation's name, the path and errno. open, read and
// write are retried when interrupted (EINTR); close never is, since on Linux
// the descriptor is gone after an interrupted close and a retry could close
// a descriptor another thread has just opened. A path holding a NUL byte is
// refused with InvalidInput before any call: passed on, it would silently
// name a shorter path.
//
// UniqueFd and Directory own what they opened and close it when they go
// away; a failed close there is logged, never retried. Any thread may use
// these functions; an object is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/io_error.hpp"

namespace tarvik::util::sys {

// An open file descriptor, closed when the object goes away. A failed close
// there goes unreported: a caller that wrote through it calls close() and
// checks the result.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failure (the descriptor is released either way).
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  int fd_ = -1;
  std::string path_;  // for error texts only
};

// An open folder, listed through its descriptor.
class Directory {
 public:
  // Opens `path` as a folder; `extra_flags` are added to
  // O_RDONLY|O_DIRECTORY|O_CLOEXEC (O_NOFOLLOW refuses a link as the last
  // component). Not a folder is NotADirectory; missing is NotFound.
  [[nodiscard]] static std::expected<Directory, IoError> open(std::string_view path, int extra_flags = 0);
  // Opens the entry `name` of the open folder `parent` as a folder, with the
  // same flags as open(). The path of the result is the parent's path joined
  // with the name, for error texts only: nothing is ever resolved through it.
  [[nodiscard]] static std::expected<Directory, IoError> open_at(const Directory& parent, std::string_view name,
                                                                 int extra_flags = 0);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The descriptor of the folder, for the *at calls. Owned by this object.
  int fd() const;
  const std::string& path() const { return path_; }
  // Every entry name in listing order, without "." and "..". Reads the
  // folder once from its start.
  [[nodiscard]] std::expected<std::vector<std::string>, IoError> names();

 private:
  Directory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  DIR* dir_ = nullptr;
  std::string path_;
};

[[nodiscard]] std::expected<UniqueFd, IoError> open(std::string_view path, int flags, mode_t mode = 0);

// A file opened by open_regular, with the status read through its descriptor.
struct OpenFile {
  UniqueFd fd;
  struct stat status;
};
// Opens an existing `path` with `flags` (no O_CREAT) without waiting for
// anything: O_NONBLOCK is added for the open, so a FIFO or a device never
// holds the calling thread until a peer turns up, and the status is read
// through the new descriptor. A regular file then gets O_NONBLOCK cleared
// again and behaves as opened plainly. Anything else is an error of kind
// InvalidInput, "not a regular file", as is a FIFO that refuses the open
// (ENXIO: no reader for a write end).
[[nodiscard]] std::expected<OpenFile, IoError> open_regular(std::string_view path, int flags);
// Reads up to buffer.size() bytes; 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, IoError> read(const UniqueFd& fd, std::span<char> buffer);
// Writes all of `data`, continuing after short writes.
[[nodiscard]] std::expected<void, IoError> write_all(const UniqueFd& fd, std::string_view data);
[[nodiscard]] std::expected<void, IoError> fsync(const UniqueFd& fd);
// Flushes a folder's entries (names made, moved or removed in it) to the
// storage device.
[[nodiscard]] std::expected<void, IoError> fsync_directory(std::string_view path);
// times[0] is the access time, times[1] the modification time.
[[nodiscard]] std::expected<void, IoError> futimens(const UniqueFd& fd, const struct timespec (&times)[2]);

// stat follows a symbolic link; lstat describes the link itself.
[[nodiscard]] std::expected<struct stat, IoError> stat(std::string_view path);
[[nodiscard]] std::expected<struct stat, IoError> lstat(std::string_view path);
// `name` inside the open folder `dir`; `flags` as for fstatat(2).
[[nodiscard]] std::expected<struct stat, IoError> fstatat(const Directory& dir, std::string_view name, int flags);

[[nodiscard]] std::expected<void, IoError> mkdir(std::string_view path, mode_t mode);
[[nodiscard]] std::expected<void, IoError> rmdir(std::string_view path);
[[nodiscard]] std::expected<void, IoError> unlink(std::string_view path);
// Removes `name` inside the open folder `dir` (never follows a link).
[[nodiscard]] std::expected<void, IoError> unlinkat(const Directory& dir, std::string_view name, int flags);

// Extended attributes of the item itself: a symbolic link is never followed.
// lgetxattr returns the raw value; a missing attribute is ENODATA. A value of
// up to 256 bytes takes one call; a longer one is read after asking its size.
[[nodiscard]] std::expected<std::string, IoError> lgetxattr(std::string_view path, std::string_view name);
[[nodiscard]] std::expected<void, IoError> lsetxattr(std::string_view path, std::string_view name,
                                                     std::string_view value);
[[nodiscard]] std::expected<void, IoError> lremovexattr(std::string_view path, std::string_view name);

}  // namespace tarvik::util::sys
