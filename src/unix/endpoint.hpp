// The Unix-domain socket on which the control service listens.
//
// Endpoint describes the socket (its path and permission bits); incoming()
// binds it and gives an Incoming, which hands out accepted connections and
// removes the socket file when it goes away. The socket is protected before
// anyone can connect: bind, chmod to the mode, lstat to confirm that the
// file is a socket owned by our user, and only then listen (until listen,
// a connect is refused by the kernel).
//
// Each accepted connection should be checked with peer_allowed(): a peer
// that runs as another user is refused, whatever the file's mode says.
//
// Thread-safety: an Incoming is used by one accepting thread; wake() may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.hpp"
#include "util/sys.hpp"

namespace tarvik::unix {

class Incoming;

struct Endpoint {
  std::string path;
  std::optional<std::uint16_t> mode;  // permission bits of the socket file
  // For tests: runs just before the steps "chmod" and "listen", with the
  // step's name, so a test can look at (or tamper with) the file between.
  std::function<void(std::string_view step)> before_step_for_testing = {};

  // Binds and protects the socket. Fails with the error of the step that
  // failed: a path too long for a socket address or holding a NUL byte
  // (InvalidInput), a file already at the path (AddrInUse), chmod, a file
  // that after binding is not a socket of ours (PermissionDenied), listen.
  // When chmod or the check fails the file stays at the path.
  [[nodiscard]] std::expected<Incoming, util::IoError> incoming() &&;
};

// The listening socket.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) = delete;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  // Removes the socket file, but only while it is still the socket this
  // object bound: a later server may have replaced it at the same path.
  ~Incoming();

  // Waits for the next connection. std::nullopt once wake() was called; an
  // error is the error of that accept (the listener stays usable).
  [[nodiscard]] std::expected<std::optional<util::sys::UniqueFd>, util::IoError> accept();

  // Makes a waiting (or the next) accept() return std::nullopt.
  void wake();

  const std::string& path() const { return path_; }

 private:
  friend struct Endpoint;
  Incoming(util::sys::UniqueFd listener, util::sys::UniqueFd wake, std::string path, dev_t dev, ino_t ino)
      : listener_(std::move(listener)), wake_(std::move(wake)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  util::sys::UniqueFd listener_;
  util::sys::UniqueFd wake_;  // an eventfd
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// Who answers at a socket path.
enum class Listener : std::uint8_t {
  Answers,  // a process listens there (it accepted, or its queue is full)
  Refused,  // nothing listens: a socket file its process left behind
  Gone,     // no socket at the path any more
};

// Connects to the socket at `path` without waiting and closes the
// connection at once. Other failures (a path too long, no permission) are
// errors: the caller cannot tell, and should leave the file alone.
[[nodiscard]] std::expected<Listener, util::IoError> probe(const std::string& path);

// The user id of the process at the other end of a connected Unix socket.
[[nodiscard]] std::expected<uid_t, util::IoError> peer_uid(int fd);

// True when the peer of `fd` runs as `allowed`; false when it runs as
// anyone else or its credentials cannot be read.
bool peer_allowed(int fd, uid_t allowed);

}  // namespace tarvik::unix
