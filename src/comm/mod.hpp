// The control interface: the gRPC service `syncservice.ServiceComm` served
// on a Unix-domain socket for the desktop application.
//
// start_comm_interface removes a socket file left by an earlier run (never
// one another helper still serves), binds a
// new one with mode 0600 (unix/endpoint.hpp) and starts serving: one thread
// accepts connections, refuses every peer that does not run as our user, and
// relays the rest (at most 64 at once: past that a new connection is closed
// at once, with one log line for a run of them), through a FrameGuard that
// refuses request messages gRPC would misread and bounds what a client can
// make us hold (comm/frame_guard.hpp), to a gRPC server (HTTP/2 without TLS,
// no compression, a 4 MiB request limit, no keep-alive pings) whose calls go to
// ServiceCommServer (comm/server.hpp) and so to the handler object.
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

#include <expected>
#include <functional>
#include <memory>
#include <string>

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
};

struct ServeOptions {
  std::string socket_path = control_socket_path();
  // The only user whose connections are served.
  uid_t allowed_uid = ::geteuid();
};

// Binds the socket at `options.socket_path` and serves `handler` on it. The
// path must be free (see start_comm_interface for the removal of an old
// file). Fails with the error of the binding step that failed, or when the
// gRPC server cannot be started.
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

// Builds the handler object; a failure carries the display text of its
// cause (the database-file manager or the service client).
using HandlerFactory = std::function<std::expected<std::shared_ptr<ServiceComm>, util::GeneralError>()>;

// The start of the control interface at service start-up: logs "Creating
// comm interface pipe at {}" (info, tarvik_helper::comm), builds the handler
// with `make_handler`, clears the socket path (clear_socket_path: only our
// own user's socket is removed; anything else ends the start) and serves. A failure's display text is that of its cause.
[[nodiscard]] std::expected<std::unique_ptr<CommServer>, util::GeneralError> start_comm_interface(
    const HandlerFactory& make_handler, ServeOptions options = {});

}  // namespace tarvik::comm
