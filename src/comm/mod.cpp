#include "comm/mod.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "comm/frame_guard.hpp"
#include "comm/server.hpp"
#include "logging.hpp"
#include "unix/endpoint.hpp"
#include "util/sys.hpp"

namespace tarvik::comm {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::comm";
constexpr std::uint16_t kSocketMode = 0600;
// Connections served at once; each holds a relay thread and three
// descriptors. The desktop application needs one or two.
constexpr std::size_t kMaxConnections = 64;

bool out_of_descriptors(const util::IoError& error) {
  int code = error.code();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

class Serving final : public CommServer {
 public:
  Serving(std::unique_ptr<ServiceCommServer> service, std::unique_ptr<grpc::Server> server,
          unix::Incoming incoming, uid_t allowed_uid)
      : service_(std::move(service)),
        server_(std::move(server)),
        incoming_(std::move(incoming)),
        allowed_uid_(allowed_uid),
        acceptor_([this] { accept_loop(); }) {}

  ~Serving() override {
    incoming_.wake();
    acceptor_.join();
    // Ending the relays closes every connection, which cancels its calls.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_relays_.get(), &one, sizeof one);
    for (auto& r : relays_) r.thread.join();
    // Open status streams would keep the server forever: cancel every call.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  const std::string& socket_path() const override { return incoming_.path(); }

 private:
  void accept_loop() {
    for (;;) {
      auto next = incoming_.accept();
      if (!next) {
        TK_LOG_WARN(kTarget, "accept on the control socket failed: {}", next.error());
        // With no descriptor left an immediate retry would only spin.
        if (out_of_descriptors(next.error())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!*next) return;  // woken to stop
      serve_connection(std::move(**next));
    }
  }

  void serve_connection(util::sys::UniqueFd connection) {
    if (!unix::peer_allowed(connection.get(), allowed_uid_)) {
      auto uid = unix::peer_uid(connection.get());
      TK_LOG_WARN(kTarget, "refused a control connection from user id {}",
                  uid ? std::to_string(*uid) : std::string("unknown"));
      return;  // closed by UniqueFd
    }
    reap_relays();
    if (relays_.size() >= kMaxConnections) {
      // Closed at once (by UniqueFd); one line for a run of refusals, not
      // one for each, so a flood of connections cannot flood the log too.
      if (!refusing_) {
        TK_LOG_WARN(kTarget, "refused a control connection: {} connections are open, the most served at once",
                    kMaxConnections);
      }
      refusing_ = true;
      return;
    }
    refusing_ = false;
    // gRPC gets one end of a socket pair; a relay with a FrameGuard sits
    // between it and the client (comm/frame_guard.hpp).
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      TK_LOG_WARN(kTarget, "refused a control connection: {}", util::IoError::from_errno(errno, "socketpair", ""));
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    relays_.push_back(Relay{std::thread([client = std::move(connection), inner = util::sys::UniqueFd(pair[1], "relay"),
                                         stop = stop_relays_.get(), done]() mutable {
                              relay(std::move(client), std::move(inner), stop);
                              *done = true;
                            }),
                            done});
    grpc::AddInsecureChannelFromFd(server_.get(), pair[0]);
  }

  // Joins the relays of connections that have ended.
  void reap_relays() {
    std::erase_if(relays_, [](Relay& r) {
      if (!*r.done) return false;
      r.thread.join();
      return true;
    });
  }

  struct Relay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Declaration order is destruction order in reverse: the acceptor goes
  // first (in the destructor), then the gRPC server, whose calls use the
  // service, and last the listening socket.
  std::unique_ptr<ServiceCommServer> service_;
  std::unique_ptr<grpc::Server> server_;
  unix::Incoming incoming_;
  uid_t allowed_uid_;
  util::sys::UniqueFd stop_relays_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"};
  std::vector<Relay> relays_;  // used by the acceptor thread, then the destructor
  bool refusing_ = false;      // the last connection was refused for the cap; acceptor thread only
  std::thread acceptor_;
};

std::string_view kind_of_file(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device file";
  return "a file of unknown type";
}

}  // namespace

std::expected<void, util::GeneralError> clear_socket_path(const std::string& path) {
  auto st = util::sys::lstat(path);
  if (!st) {
    if (st.error().kind() == util::IoKind::NotFound) return {};
    return std::unexpected(util::GeneralError::from(st.error()));
  }
  // Only a socket of our own user can be one an earlier run left behind. A
  // file of any other kind is most likely a mistyped TARVIK_SOCKET, and a
  // socket of another user in the shared /tmp is that user's: neither is
  // ours to remove.
  if (!S_ISSOCK(st->st_mode) || st->st_uid != ::geteuid()) {
    return std::unexpected(util::GeneralError(fmt::format(
        "{} is {} owned by user id {}, not a control socket of this user (id {}); it is left as it is: set "
        "TARVIK_SOCKET to another path (for example under $XDG_RUNTIME_DIR), or remove that file yourself if "
        "nothing needs it",
        util::quote(path), kind_of_file(st->st_mode), st->st_uid, ::geteuid())));
  }
  // Our user's socket may still be served: by another helper with another
  // data folder (the lock covers one data folder and one sync root, the
  // path is shared). Removing it would leave that helper unreachable.
  auto listener = unix::probe(path);
  if (!listener) return std::unexpected(util::GeneralError::from(listener.error()));
  if (*listener == unix::Listener::Gone) return {};
  if (*listener == unix::Listener::Answers) {
    return std::unexpected(
        util::GeneralError(fmt::format("another tarvik-helper listens on the control socket {}; it is left as it is",
                                       util::quote(path)))
            .with_known_cause(util::KnownCause::AnotherHelperOnSocket));
  }
  if (auto removed = util::sys::unlink(path); !removed && removed.error().kind() != util::IoKind::NotFound) {
    return std::unexpected(util::GeneralError::from(removed.error()));
  }
  return {};
}

std::string control_socket_path() {
  const char* value = std::getenv("TARVIK_SOCKET");
  if (value != nullptr && *value != '\0') return value;
  return kDefaultSocketPath;
}

std::expected<std::unique_ptr<CommServer>, util::IoError> serve_comm(std::shared_ptr<ServiceComm> handler,
                                                                    ServeOptions options) {
  auto incoming = TK_TRY((unix::Endpoint{options.socket_path, kSocketMode}).incoming());
  auto service = std::make_unique<ServiceCommServer>(std::move(handler));
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service.get());
  // Identity only: compressed requests are refused, responses never compressed.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return std::unexpected(util::IoError::custom(util::IoKind::Other, "failed to start the gRPC server"));
  }
  // gRPC's tracers could print request bytes (passwords, codes); they stay
  // off whatever GRPC_TRACE says, which gRPC reads when it starts up.
  grpc_tracer_set_enabled("all", 0);
  return std::make_unique<Serving>(std::move(service), std::move(server), std::move(incoming),
                                   options.allowed_uid);
}

std::expected<std::unique_ptr<CommServer>, util::GeneralError> start_comm_interface(
    const HandlerFactory& make_handler, ServeOptions options) {
  TK_LOG_INFO(kTarget, "Creating comm interface pipe at {}", options.socket_path);
  auto handler = TK_TRY(make_handler());
  TK_TRY(clear_socket_path(options.socket_path));
  auto serving = serve_comm(std::move(handler), std::move(options));
  if (!serving) return std::unexpected(util::GeneralError::from(serving.error()));
  return std::move(*serving);
}

}  // namespace tarvik::comm
