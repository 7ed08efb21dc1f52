// The control interface: the gRPC service `syncservice.ServiceComm` served
// on a Unix-domain socket for the desktop application.
//
// start_comm_interface takes a lock file beside the socket path (flock'd,
// so exactly one of two starts on one path goes on), removes a socket file
// left by an earlier run (never one another helper still serves), binds a
// new one with mode 0600 (unix/endpoint.hpp) and starts serving: one thread
// accepts connections and refuses every peer that does not run as our
// user; one I/O thread (epoll) reads and writes every connection through an
// Http2Connection (comm/server.hpp), whose operations run on the server's
// pools and come back to the I/O thread through an eventfd.
//
// What a client can make us hold, each bounded (the limits in ServeOptions):
//   - 64 connections at once; at the cap the connection idle longest (no
//     open stream, or a request body overdue) is closed to make room; with
//     none idle a new one is closed at once, by the acceptor itself while
//     every served connection is busy, with one log line for a run of them;
//   - 16 connections accepted and not yet taken by the I/O thread: then the
//     acceptor waits (the kernel's backlog holds the rest);
//   - a connection that has not sent its preface and first SETTINGS within
//     5 seconds, or holds no open stream for a minute, is closed;
//   - per connection: the limits of ConnectionLimits (streams, header list,
//     message size, request bytes, request deadline, queued output, queued
//     answers, unread PING/SETTINGS acknowledgements, resets per second, the
//     HTTP/2 session's memory); past the queued-output bound nothing more is
//     read from that client.
// Memory freed when connections close goes back to the system (malloc_trim,
// at most once a second).
//
// The socket path is "/tmp/tarvik-sync-service", which the desktop
// application relies on; the environment variable TARVIK_SOCKET names
// another one (tests use it).
//
// Thread-safety: start_comm_interface is called once, at start-up. The
// returned CommServer is owned by one thread; destroying it stops serving.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "comm/server.hpp"
#include "comm/service.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::comm {

inline constexpr const char* kDefaultSocketPath = "/tmp/tarvik-sync-service";

// TARVIK_SOCKET when set and not empty, else kDefaultSocketPath.
std::string control_socket_path();

// The running control interface. Serving goes on as long as this object
// lives; the service host keeps it for the life of the process. Destroying
// it stops accepting, cancels the calls still open (status streams), waits
// for the handlers that run, and removes the socket file if it is still
// ours.
class CommServer {
 public:
  virtual ~CommServer() = default;
  virtual const std::string& socket_path() const = 0;
  // What the server holds for its clients (tests and the benchmark).
  virtual ServerCounters& counters() = 0;
};

struct ServeOptions {
  std::string socket_path = control_socket_path();
  // The only user whose connections are served.
  uid_t allowed_uid = ::geteuid();
  std::size_t max_connections = 64;
  // Descriptors accepted and not yet taken by the I/O thread; at this many
  // the acceptor waits.
  std::size_t max_waiting_connections = 16;
  std::chrono::milliseconds preface_timeout{5000};
  std::chrono::milliseconds idle_timeout{60000};
  ConnectionLimits limits = {};
};

// Binds the socket at `options.socket_path` and serves `handler` on it. The
// path must be free (see start_comm_interface for the removal of an old
// file). Fails with the error of the binding step that failed.
[[nodiscard]] std::expected<std::unique_ptr<CommServer>, util::IoError> serve_comm(
    std::shared_ptr<ServiceComm> handler, ServeOptions options = {});

// Makes the socket path free for a new socket: nothing there is fine, a
// socket owned by our effective user on which nothing listens (a connect is
// refused: one an earlier run left) is removed. A socket of ours that
// answers (another helper serves it) is left and fails with one line naming
// the path, with the known cause AnotherHelperOnSocket. Anything else (a
// regular file, a folder, a link, another user's socket)
// is left untouched and fails with one line that names the path, what is
// there, its owner's user id, and what to do (set TARVIK_SOCKET).
[[nodiscard]] std::expected<void, util::GeneralError> clear_socket_path(const std::string& path);

// The lock file of a socket path: "<path>.lock".
std::string socket_lock_path(const std::string& socket_path);

// Takes the lock of `socket_path` (flock on socket_lock_path, created with
// mode 0600 when missing) for as long as the returned descriptor lives. A
// lock another process holds fails with the line of clear_socket_path for
// a served socket (AnotherHelperOnSocket); a lock file that is not a
// regular file of our user fails naming it, with the hint.
[[nodiscard]] std::expected<util::sys::UniqueFd, util::GeneralError> lock_socket_path(const std::string& socket_path);

// Builds the handler object; a failure carries the display text of its
// cause (the database-file manager or the service client).
using HandlerFactory = std::function<std::expected<std::shared_ptr<ServiceComm>, util::GeneralError>()>;

// The start of the control interface at service start-up: logs "Creating
// comm interface pipe at {}" (info, tarvik_helper::comm), builds the handler
// with `make_handler`, takes the lock of the socket path (lock_socket_path),
// clears the socket path (clear_socket_path: only our own user's socket is
// removed; anything else ends the start) and serves, holding the lock. A failure's display text is that of its cause.
[[nodiscard]] std::expected<std::unique_ptr<CommServer>, util::GeneralError> start_comm_interface(
    const HandlerFactory& make_handler, ServeOptions options = {});

}  // namespace tarvik::comm
