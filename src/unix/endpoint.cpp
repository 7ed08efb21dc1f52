/*
 * Opens a Unix-domain listening socket, accepts connections on it, and asks who is at the other
 * end of one. Endpoint::incoming() does the setup step by step and passes the descriptors,
 * together with the device and inode of the socket file, to an Incoming. Its accept() polls the
 * listener and an eventfd together, which is how wake() ends a wait from another thread, and its
 * destructor uses the saved identity to decide whether to unlink the file. probe() works from the
 * client side and shares only the address check.
 */
#include "unix/endpoint.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging.hpp"

namespace tarvik::unix {
namespace {

constexpr std::string_view kTarget = "ipc_endpoint::unix";
// Length of the queue of connections not yet accepted. When it is full, a non-blocking connect
// gets EAGAIN, which probe() counts as Answers.
constexpr int kBacklog = 128;

std::expected<sockaddr_un, util::IoError> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(util::IoError::custom(util::IoKind::InvalidInput, "invalid socket path"));
  }
  // Equal length is refused too, which leaves room for the final NUL. With the 108 bytes Linux
  // gives sun_path, a path of 107 bytes fits and one of 108 does not.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(
        util::IoError::custom(util::IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  // The terminating NUL is not copied; it comes from the zero-initialised address.
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

std::expected<Incoming, util::IoError> Endpoint::incoming() && {
  auto address = TK_TRY(socket_address(path));
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return std::unexpected(util::IoError::from_errno(errno, "socket", path));
  util::sys::UniqueFd listener(raw, path);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(util::IoError::from_errno(errno, "bind", path));
  }
  if (before_step_for_testing) before_step_for_testing("chmod");
  // The mode is set before listen(): until then the kernel refuses every
  // connect, so nobody reaches the service through a wider mode.
  if (mode && ::chmod(path.c_str(), *mode) != 0) {
    return std::unexpected(util::IoError::from_errno(errno, "chmod", path));
  }
  // lstat() does not follow a symbolic link, so a link at the path fails the socket test even if
  // it points to a socket.
  auto st = TK_TRY(util::sys::lstat(path));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(util::IoError::custom(util::IoKind::PermissionDenied,
                                                 "the socket file is not a socket of this user"));
  }
  if (before_step_for_testing) before_step_for_testing("listen");
  if (::listen(listener.get(), kBacklog) != 0) {
    return std::unexpected(util::IoError::from_errno(errno, "listen", path));
  }
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) return std::unexpected(util::IoError::from_errno(errno, "eventfd", path));
  return Incoming(std::move(listener), util::sys::UniqueFd(event, "eventfd"), path, st.st_dev, st.st_ino);
}

Incoming::~Incoming() {
  if (listener_.get() < 0) return;  // moved from
  auto st = util::sys::lstat(path_);
  // An inode number is unique only within its device, so both must match before the file is
  // unlinked.
  if (!st || st->st_dev != dev_ || st->st_ino != ino_) return;
  if (util::sys::unlink(path_)) TK_LOG_TRACE(kTarget, "Removed socket file at: {}", path_);
}

std::expected<std::optional<util::sys::UniqueFd>, util::IoError> Incoming::accept() {
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno, "poll", path_));
    }
    // Checked before the listener, so a wake-up wins over a pending connection. The eventfd is
    // never read here, so it stays readable and later calls return std::nullopt as well.
    if (fds[1].revents != 0) return std::nullopt;
    // The listener is non-blocking, so a connection that vanished after poll() gives EAGAIN
    // instead of a wait that wake() could not end. The accepted descriptor is non-blocking too.
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return util::sys::UniqueFd(fd, path_);
    // Another wake-up took the connection, or the client gave up already.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return std::unexpected(util::IoError::from_errno(errno, "accept", path_));
  }
}

void Incoming::wake() {
  std::uint64_t one = 1;
  // A full counter still wakes the poll; nothing to do on failure.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

std::expected<Listener, util::IoError> probe(const std::string& path) {
  auto address = TK_TRY(socket_address(path));
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return std::unexpected(util::IoError::from_errno(errno, "socket", path));
  util::sys::UniqueFd connection(raw, path);
  for (;;) {
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return Listener::Answers;
    }
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:  // the listener's queue is full: it listens all the same
      case EINPROGRESS: return Listener::Answers;
      case ECONNREFUSED: return Listener::Refused;
      case ENOENT: return Listener::Gone;
      default: return std::unexpected(util::IoError::from_errno(errno, "connect", path));
    }
  }
}

std::expected<uid_t, util::IoError> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded these credentials when the connection was made; a later change of user in
  // the peer does not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(util::IoError::from_errno(errno, "getsockopt", "SO_PEERCRED"));
  }
  return credentials.uid;
}

bool peer_allowed(int fd, uid_t allowed) {
  auto uid = peer_uid(fd);
  return uid && *uid == allowed;
}

}  // namespace tarvik::unix
