#include "util/sys.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>


namespace tarvik::util::sys {
namespace {

// Attribute values up to this many bytes are read with one call.
constexpr std::size_t kSmallAttribute = 256;

// A NUL-terminated copy of a text for the kernel, kept on the stack when it
// is short, as nearly every name and path is: a walk over many files then
// allocates nothing for its calls. get() refuses text with a NUL inside,
// which the kernel would read as a shorter, different path.
class CText {
 public:
  explicit CText(std::string_view text) : has_nul_(text.find('\0') != std::string_view::npos) {
    if (text.size() < sizeof small_) {
      std::memcpy(small_, text.data(), text.size());
      small_[text.size()] = '\0';
    } else {
      large_.assign(text);
    }
    data_ = text.size() < sizeof small_ ? small_ : large_.c_str();
  }
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;

  std::expected<const char*, IoError> get() const {
    if (has_nul_) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
    }
    return data_;
  }

 private:
  bool has_nul_;
  char small_[512];
  std::string large_;
  const char* data_ = nullptr;
};

std::unexpected<IoError> fail(std::string_view operation, std::string_view path) {
  return std::unexpected(last_io_error(operation, path));
}

std::expected<void, IoError> check(int rc, std::string_view operation, std::string_view path) {
  if (rc != 0) return fail(operation, path);
  return {};
}

// close(2) once; on Linux the descriptor is released whatever it returns,
// so an interrupted close has nothing left to do.
std::expected<void, IoError> close_once(int fd, std::string_view path) {
  if (::close(fd) != 0 && errno != EINTR) return fail("close", path);
  return {};
}

// The value of an attribute too long for a small buffer. The value may
// change between asking its size and reading it: ERANGE then means "grown",
// so ask again (a few times at most).
std::expected<std::string, IoError> lgetxattr_sized(const char* c_path, const char* c_name, std::string_view path) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = ::lgetxattr(c_path, c_name, nullptr, 0);
    if (size < 0) return fail("lgetxattr", path);
    // A zero-sized buffer would ask for the size again instead of reading.
    if (size == 0) return std::string();
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::lgetxattr(c_path, c_name, value.data(), value.size());
    if (got >= 0 && static_cast<std::size_t>(got) <= value.size()) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return fail("lgetxattr", path);
  }
  return std::unexpected(IoError::from_errno(ERANGE, "lgetxattr", path));
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A descriptor that was written is closed with close() by its writer, which
// checks the result; what is left to the destructor was only read or is
// abandoned after a failure already reported, so a failed close here changes
// nothing a caller could act on. Leaving it unreported also keeps this layer
// free of the logging module above it.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) (void)close();
}

std::expected<void, IoError> UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  return close_once(fd, path_);
}

std::expected<Directory, IoError> Directory::open(std::string_view path, int extra_flags) {
  auto fd = TK_TRY(sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail("fdopendir", path);
  // The stream owns the descriptor from here on.
  (void)fd.release();
  return Directory(dir, std::string(path));
}

std::expected<Directory, IoError> Directory::open_at(const Directory& parent, std::string_view name,
                                                    int extra_flags) {
  std::string path = parent.path() + "/" + std::string(name);
  const CText name_text(name);
  const char* c_name = TK_TRY(name_text.get());
  int fd = -1;
  do {
    fd = ::openat(parent.fd(), c_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("openat", path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    auto error = last_io_error("fdopendir", path);
    (void)close_once(fd, path);
    return std::unexpected(std::move(error));
  }
  return Directory(dir, std::move(path));
}

Directory::Directory(Directory&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A folder stream is only read; as for UniqueFd, a failed close is not reported.
Directory::~Directory() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int Directory::fd() const { return ::dirfd(dir_); }

std::expected<std::vector<std::string>, IoError> Directory::names() {
  ::rewinddir(dir_);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return fail("readdir", path_);
      return out;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
}

std::expected<UniqueFd, IoError> open(std::string_view path, int flags, mode_t mode) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  for (;;) {
    int fd = ::open(c_path, flags, mode);
    if (fd >= 0) return UniqueFd(fd, std::string(path));
    if (errno != EINTR) return fail("open", path);
  }
}

std::expected<OpenFile, IoError> open_regular(std::string_view path, int flags) {
  const auto not_regular = [] { return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file")); };
  auto fd = sys::open(path, flags | O_NONBLOCK);
  if (!fd && fd.error().code() == ENXIO) return not_regular();
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return fail("fstat", path);
  if (!S_ISREG(status.st_mode)) return not_regular();
  const int status_flags = ::fcntl(fd->get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd->get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return fail("fcntl", path);
  return OpenFile{std::move(*fd), status};
}

std::expected<std::size_t, IoError> read(const UniqueFd& fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("read", fd.path());
  }
}

std::expected<void, IoError> write_all(const UniqueFd& fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", fd.path());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> fsync(const UniqueFd& fd) { return check(::fsync(fd.get()), "fsync", fd.path()); }

std::expected<void, IoError> fsync_directory(std::string_view path) {
  auto fd = TK_TRY(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fsync(fd);
}

std::expected<void, IoError> futimens(const UniqueFd& fd, const struct timespec (&times)[2]) {
  return check(::futimens(fd.get(), times), "futimens", fd.path());
}

std::expected<struct stat, IoError> stat(std::string_view path) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  struct stat st {};
  if (::stat(c_path, &st) != 0) return fail("stat", path);
  return st;
}

std::expected<struct stat, IoError> lstat(std::string_view path) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  struct stat st {};
  if (::lstat(c_path, &st) != 0) return fail("lstat", path);
  return st;
}

std::expected<struct stat, IoError> fstatat(const Directory& dir, std::string_view name, int flags) {
  const CText name_text(name);
  const char* c_name = TK_TRY(name_text.get());
  struct stat st {};
  if (::fstatat(dir.fd(), c_name, &st, flags) != 0) {
    return fail("fstatat", dir.path() + "/" + std::string(name));
  }
  return st;
}

std::expected<void, IoError> mkdir(std::string_view path, mode_t mode) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  return check(::mkdir(c_path, mode), "mkdir", path);
}

std::expected<void, IoError> rmdir(std::string_view path) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  return check(::rmdir(c_path), "rmdir", path);
}

std::expected<void, IoError> unlink(std::string_view path) {
  const CText path_text(path);
  const char* c_path = TK_TRY(path_text.get());
  return check(::unlink(c_path), "unlink", path);
}

std::expected<void, IoError> unlinkat(const Directory& dir, std::string_view name, int flags) {
  const CText name_text(name);
  const char* c_name = TK_TRY(name_text.get());
  return check(::unlinkat(dir.fd(), c_name, flags), "unlinkat", dir.path() + "/" + std::string(name));
}

std::expected<std::string, IoError> lgetxattr(std::string_view path, std::string_view name) {
  const CText path_text(path);
  const CText name_text(name);
  const char* c_path = TK_TRY(path_text.get());
  const char* c_name = TK_TRY(name_text.get());
  // Values are nearly always short: one call into a small buffer reads them,
  // and only a longer one (ERANGE) needs its size asked first.
  char small[kSmallAttribute];
  const ssize_t got = ::lgetxattr(c_path, c_name, small, sizeof small);
  if (got >= 0) return std::string(small, static_cast<std::size_t>(got));
  if (errno != ERANGE) return fail("lgetxattr", path);
  return lgetxattr_sized(c_path, c_name, path);
}

std::expected<void, IoError> lsetxattr(std::string_view path, std::string_view name, std::string_view value) {
  const CText path_text(path);
  const CText name_text(name);
  const char* c_path = TK_TRY(path_text.get());
  const char* c_name = TK_TRY(name_text.get());
  return check(::lsetxattr(c_path, c_name, value.data(), value.size(), 0), "lsetxattr", path);
}

std::expected<void, IoError> lremovexattr(std::string_view path, std::string_view name) {
  const CText path_text(path);
  const CText name_text(name);
  const char* c_path = TK_TRY(path_text.get());
  const char* c_name = TK_TRY(name_text.get());
  return check(::lremovexattr(c_path, c_name), "lremovexattr", path);
}

}  // namespace tarvik::util::sys
