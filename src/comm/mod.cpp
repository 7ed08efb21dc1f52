#include "comm/mod.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "comm/server.hpp"
#include "logging.hpp"
#include "unix/endpoint.hpp"
#include "util/sys.hpp"

namespace tarvik::comm {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::comm";
constexpr std::uint16_t kSocketMode = 0600;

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
    grpc::AddInsecureChannelFromFd(server_.get(), connection.release());
  }

  // Declaration order is destruction order in reverse: the acceptor goes
  // first (in the destructor), then the gRPC server, whose calls use the
  // service, and last the listening socket.
  std::unique_ptr<ServiceCommServer> service_;
  std::unique_ptr<grpc::Server> server_;
  unix::Incoming incoming_;
  uid_t allowed_uid_;
  std::thread acceptor_;
};

}  // namespace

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
  if (auto removed = util::sys::unlink(options.socket_path);
      !removed && removed.error().kind() != util::IoKind::NotFound) {
    return std::unexpected(util::GeneralError::from(removed.error()));
  }
  auto serving = serve_comm(std::move(handler), std::move(options));
  if (!serving) return std::unexpected(util::GeneralError::from(serving.error()));
  return std::move(*serving);
}

}  // namespace tarvik::comm
