/*
 * A gRPC client for tests that sends and receives raw message bytes over a Unix socket. The
 * connection is made on the first call, after checking which user runs the listening process, and
 * the channel is then shared by later calls. raw() runs a whole call and collects the replies;
 * open_raw_stream() returns a Stream the test reads step by step and then finishes or drops. When
 * a call ends as UNAVAILABLE the channel is forgotten, so the next call connects anew.
 */
#include "control_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>

namespace tarvik::testing {
namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A message may arrive in several slices, which are joined in order. If the buffer cannot be
// dumped the result is an empty string.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

comm::Status from_grpc(const grpc::Status& status) {
  return comm::Status{status.error_code(), status.error_message()};
}

// Every call is made as a bidirectional stream of raw bytes, which covers
// unary and server-streaming procedures alike and lets a test send no
// message, or several.
std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> start(
    grpc::Channel& channel, const std::string& path, grpc::ClientContext& context) {
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  return std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(&channel, method,
                                                                                          &context));
}

// A connection to the socket at `path` whose listening process runs as
// `uid`; nothing has been sent on it.
std::expected<int, comm::Status> connect_checked(const std::string& path, uid_t uid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave one byte free for the terminating zero, so a path as long as sun_path is
  // refused too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return std::unexpected(comm::Status{comm::StatusCode::INVALID_ARGUMENT, "socket path too long: " + path});
  }
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(comm::Status{comm::StatusCode::UNAVAILABLE, std::strerror(errno)});
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before close(), which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(comm::Status{comm::StatusCode::UNAVAILABLE, "cannot connect to " + path + ": " + why});
  }
  // The kernel supplies these credentials, so the check does not depend on anything the other
  // process says.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != uid) {
    std::string owner = length == sizeof peer ? std::to_string(peer.uid) : std::string("unknown");
    ::close(fd);
    return std::unexpected(comm::Status{
        comm::StatusCode::PERMISSION_DENIED,
        "the process at " + path + " runs as user id " + owner + ", not as this user (id " + std::to_string(uid) +
            "); nothing was sent to it. Set TARVIK_SOCKET to the path the service listens on"});
  }
  // gRPC wants a non-blocking socket.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The caller now owns the open descriptor; the failure paths above close it themselves.
  return fd;
}

}  // namespace

ControlClient::ControlClient(const std::string& socket_path, uid_t expected_uid)
    : socket_path_(socket_path), expected_uid_(expected_uid) {}

ControlClient ControlClient::over_fd(int fd) { return ControlClient(grpc::CreateInsecureChannelFromFd("", fd)); }

std::expected<std::shared_ptr<grpc::Channel>, comm::Status> ControlClient::channel() {
  // The lock is held while connecting, so calls that start together wait and then share one
  // channel.
  std::lock_guard lock(mu_);
  if (channel_) return channel_;
  auto fd = connect_checked(socket_path_, expected_uid_);
  if (!fd) return std::unexpected(fd.error());
  // From here on gRPC owns the descriptor and closes it with the channel.
  channel_ = grpc::CreateInsecureChannelFromFd("", *fd);
  return channel_;
}

void ControlClient::forget(const std::shared_ptr<grpc::Channel>& channel) {
  std::lock_guard lock(mu_);
  // Only the channel that failed is dropped: another call may already have replaced it with a
  // working one. Without a socket path there is nothing to connect to again, so the channel is
  // kept.
  if (!socket_path_.empty() && channel_ == channel) channel_.reset();
}

std::string ControlClient::procedure_path(std::string_view name) {
  return "/syncservice.ServiceComm/" + std::string(name);
}

RawReply ControlClient::raw(const std::string& path, const std::vector<std::string>& messages,
                            std::chrono::seconds deadline) {
  auto channel = this->channel();
  if (!channel) return RawReply{channel.error(), {}};
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  auto call = start(**channel, path, context);
  for (const auto& m : messages) {
    // A failed write means the call is already over. The reason comes from Finish(), so the steps
    // below still run.
    if (!call->Write(to_buffer(m))) break;
  }
  call->WritesDone();
  RawReply reply;
  grpc::ByteBuffer in;
  while (call->Read(&in)) reply.messages.push_back(to_bytes(in));
  reply.status = from_grpc(call->Finish());
  if (reply.status.code == comm::StatusCode::UNAVAILABLE) forget(*channel);
  return reply;
}

ControlClient::Stream ControlClient::open_raw_stream(const std::string& path, const std::string& message,
                                                     std::chrono::seconds deadline) {
  Stream stream;
  auto channel = this->channel();
  if (!channel) {
    // The connection error is kept in the stream and comes out of finish(), so opening a stream
    // does not fail by itself.
    stream.failed_ = channel.error();
    return stream;
  }
  // The stream keeps a plain pointer to this client, which must therefore stay alive and in place
  // until finish() has returned.
  stream.owner_ = this;
  stream.channel_ = *channel;
  stream.path_ = path;
  stream.context_ = std::make_unique<grpc::ClientContext>();
  stream.context_->set_deadline(std::chrono::system_clock::now() + deadline);
  stream.call_ = start(*stream.channel_, stream.path_, *stream.context_);
  stream.call_->Write(to_buffer(message));
  stream.call_->WritesDone();
  return stream;
}

ControlClient::Stream::Stream(Stream&&) noexcept = default;

ControlClient::Stream::~Stream() {
  // A call that was started must also be finished. Cancelling first makes the remaining reads end
  // soon, even if the server would go on sending.
  if (call_ && !finished_) {
    context_->TryCancel();
    grpc::ByteBuffer ignored;
    while (call_->Read(&ignored)) {
    }
    [[maybe_unused]] auto status = call_->Finish();
  }
}

std::optional<std::string> ControlClient::Stream::read_raw() {
  // No value means either that the call never started or that no more messages will come; finish()
  // tells which.
  if (!call_) return std::nullopt;
  grpc::ByteBuffer in;
  if (!call_->Read(&in)) return std::nullopt;
  return to_bytes(in);
}

comm::Status ControlClient::Stream::finish() {
  if (!call_) return failed_.value_or(comm::Status{comm::StatusCode::INTERNAL, "no call"});
  // Keeps the destructor from finishing the same call a second time.
  finished_ = true;
  auto status = from_grpc(call_->Finish());
  if (status.code == comm::StatusCode::UNAVAILABLE) owner_->forget(channel_);
  return status;
}

void ControlClient::Stream::cancel() {
  // Only asks for the end and does not wait; the stream still has to be finished or destroyed.
  if (context_) context_->TryCancel();
}

}  // namespace tarvik::testing
