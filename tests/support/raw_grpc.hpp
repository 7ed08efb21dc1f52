// One gRPC call written byte for byte, for tests of what the control server
// does with frames a well-behaved client never sends: a message prefix
// with any flag byte, any "grpc-encoding" header, any body at all.
//
//   auto reply = raw_grpc_call(socket, "/syncservice.ServiceComm/SetProperty",
//                              grpc_frame(0x02, message), {"grpc-encoding: foo"});
//   reply.grpc_status   // from the headers or the trailers; -1 when none
//
// The call goes over HTTP/2 with prior knowledge on the Unix socket (libcurl),
// with "content-type: application/grpc" and "te: trailers", and waits at
// most `deadline`.
//
// Thread-safety: calls are independent of each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::testing {

struct RawGrpcReply {
  bool transferred = false;  // the HTTP/2 exchange itself worked
  int grpc_status = -1;
  std::string grpc_message;  // as sent, still percent-encoded
  std::string body;          // every response byte, prefixes included
};

// `message` behind a gRPC prefix: the flag byte and the 4-byte length.
std::string grpc_frame(std::uint8_t flag, const std::string& message);

RawGrpcReply raw_grpc_call(const std::string& socket_path, const std::string& path, const std::string& body,
                           const std::vector<std::string>& extra_headers = {},
                           std::chrono::seconds deadline = std::chrono::seconds(20));

}  // namespace tarvik::testing
