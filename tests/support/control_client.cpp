#include "control_client.hpp"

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

}  // namespace

ControlClient::ControlClient(const std::string& socket_path)
    : channel_(grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials())) {}

ControlClient ControlClient::over_fd(int fd) { return ControlClient(grpc::CreateInsecureChannelFromFd("", fd)); }

std::string ControlClient::procedure_path(std::string_view name) {
  return "/syncservice.ServiceComm/" + std::string(name);
}

RawReply ControlClient::raw(const std::string& path, const std::vector<std::string>& messages,
                            std::chrono::seconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  auto call = start(*channel_, path, context);
  for (const auto& m : messages) {
    if (!call->Write(to_buffer(m))) break;
  }
  call->WritesDone();
  RawReply reply;
  grpc::ByteBuffer in;
  while (call->Read(&in)) reply.messages.push_back(to_bytes(in));
  reply.status = from_grpc(call->Finish());
  return reply;
}

ControlClient::Stream ControlClient::open_raw_stream(const std::string& path, const std::string& message,
                                                     std::chrono::seconds deadline) {
  Stream stream;
  stream.path_ = path;
  stream.context_ = std::make_unique<grpc::ClientContext>();
  stream.context_->set_deadline(std::chrono::system_clock::now() + deadline);
  stream.call_ = start(*channel_, stream.path_, *stream.context_);
  stream.call_->Write(to_buffer(message));
  stream.call_->WritesDone();
  return stream;
}

ControlClient::Stream::Stream(Stream&&) noexcept = default;

ControlClient::Stream::~Stream() {
  if (call_ && !finished_) {
    context_->TryCancel();
    grpc::ByteBuffer ignored;
    while (call_->Read(&ignored)) {
    }
    [[maybe_unused]] auto status = call_->Finish();
  }
}

std::optional<std::string> ControlClient::Stream::read_raw() {
  grpc::ByteBuffer in;
  if (!call_->Read(&in)) return std::nullopt;
  return to_bytes(in);
}

comm::Status ControlClient::Stream::finish() {
  finished_ = true;
  return from_grpc(call_->Finish());
}

void ControlClient::Stream::cancel() { context_->TryCancel(); }

}  // namespace tarvik::testing
