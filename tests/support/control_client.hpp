// A small client of the control service for tests: unary calls, server
// streams, and raw request bytes sent to any path.
//
//   ControlClient client(socket_path);
//   auto limit = client.unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", {});
//   auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
//   auto first = stream.read<api::ServiceStatus>();
//   auto raw = client.raw("/syncservice.ServiceComm/Login", {bytes});
//
// Every call carries a deadline (ControlClient::kDeadline unless given), so
// no test waits forever on a server that does not answer.
//
// A client of a socket path connects itself and, before anything is sent,
// checks with SO_PEERCRED that the process listening there runs as our own
// user: the default path lies in the shared /tmp, where another local user
// could listen first and would otherwise get our requests (a password).
// Such a server is refused with PERMISSION_DENIED; a path where nobody
// listens gives UNAVAILABLE. A connection that fails is made again by the
// next call.
//
// Thread-safety: one client may be used by several threads at once; a
// Stream by one thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "comm/service.hpp"

namespace tarvik::testing {

namespace api = ::syncservice;

// The end of a call as the client saw it, with the messages it received.
struct RawReply {
  comm::Status status;  // code OK with empty message on success
  std::vector<std::string> messages;
};

class ControlClient {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  // A client of the socket at `socket_path`, served by a process of the
  // user `expected_uid`.
  explicit ControlClient(const std::string& socket_path, uid_t expected_uid = ::geteuid());
  // A client over an already connected socket (takes `fd`).
  static ControlClient over_fd(int fd);

  // Sends `messages` (each framed as one gRPC message, possibly none) to
  // `path` and collects every response message and the final status.
  RawReply raw(const std::string& path, const std::vector<std::string>& messages,
               std::chrono::seconds deadline = kDeadline);

  // A unary call of the procedure `name` of syncservice.ServiceComm.
  template <typename Response, typename Request>
  comm::Unary<Response> unary(std::string_view name, const Request& request) {
    auto reply = raw(procedure_path(name), {request.SerializeAsString()});
    if (reply.status.code != comm::StatusCode::OK) return std::unexpected(reply.status);
    Response response;
    if (reply.messages.size() != 1 || !response.ParseFromString(reply.messages[0])) {
      return std::unexpected(comm::Status{comm::StatusCode::DATA_LOSS, "not one response message"});
    }
    return response;
  }

  // An open server stream, read message by message.
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    ~Stream();

    // The next message as raw bytes; std::nullopt once the stream has ended
    // (then finish() tells how).
    std::optional<std::string> read_raw();

    template <typename Response>
    std::optional<Response> read() {
      auto bytes = read_raw();
      if (!bytes) return std::nullopt;
      Response response;
      if (!response.ParseFromString(*bytes)) return std::nullopt;
      return response;
    }

    // The final status, after read_raw() returned std::nullopt.
    comm::Status finish();

    // Cancels the call (the server sees the caller go).
    void cancel();

   private:
    friend class ControlClient;
    Stream() = default;
    std::optional<comm::Status> failed_;  // no call: why
    ControlClient* owner_ = nullptr;      // outlives the stream
    std::shared_ptr<grpc::Channel> channel_;
    std::string path_;  // the call refers to it while it lives
    std::unique_ptr<grpc::ClientContext> context_;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> call_;
    bool finished_ = false;
  };

  template <typename Request>
  Stream open_stream(std::string_view name, const Request& request,
                     std::chrono::seconds deadline = kDeadline) {
    return open_raw_stream(procedure_path(name), request.SerializeAsString(), deadline);
  }
  Stream open_raw_stream(const std::string& path, const std::string& message,
                         std::chrono::seconds deadline = kDeadline);

  static std::string procedure_path(std::string_view name);

 private:
  explicit ControlClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
  // The channel of the calls: connected (and checked) now when there is
  // none, or a status that ends the call before anything is sent.
  std::expected<std::shared_ptr<grpc::Channel>, comm::Status> channel();
  // The call over `channel` failed for want of a connection: the next call
  // connects again.
  void forget(const std::shared_ptr<grpc::Channel>& channel);

  std::string socket_path_;  // empty for a client over a given socket
  uid_t expected_uid_ = 0;
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;  // guarded by mu_
};

}  // namespace tarvik::testing
