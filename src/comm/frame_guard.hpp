// A guard in front of the gRPC server on each control connection: it reads
// the HTTP/2 frames a client sends and refuses every request message that
// gRPC would not read exactly as sent.
//
// gRPC itself hands a message whose prefix has a flag byte other than 0 or
// 1 to the service as an empty message, and a message with flag 1 (but no
// compression in use) as if it were uncompressed; either would reach a
// handler as a request the client never made. Since the control service
// accepts no compression at all, the guard refuses every message whose flag
// byte is not 0: the stream is reset towards the server (its call never
// reaches a handler), the client gets a Trailers-Only answer with INTERNAL
// (13) and the text of the control protocol for that flag, and the rest of
// that stream's body is dropped (its bytes are given back to the client's
// connection window). Everything else passes unchanged, frame by frame.
//
// Bytes that do not start with the HTTP/2 client preface (an HTTP/1 client)
// pass through untouched; gRPC refuses them itself.
//
// Thread-safety: a FrameGuard belongs to the one relay thread of its
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/sys.hpp"

namespace tarvik::comm {

class FrameGuard {
 public:
  // Bytes from the client: appends what goes on to the server and what goes
  // back to the client (refusals).
  void from_client(std::string_view bytes, std::string& to_server, std::string& to_client);
  // Bytes from the server: appends what goes on to the client.
  void from_server(std::string_view bytes, std::string& to_client);

  // The status text for a message whose flag byte is `flag` (not 0).
  static std::string refusal_text(std::uint8_t flag);

 private:
  // Where a stream's request body stands: inside a message prefix (5 bytes)
  // or inside a message body.
  struct Stream {
    std::uint8_t prefix_have = 0;
    std::uint32_t length = 0;
    std::uint64_t body_left = 0;
  };

  void client_frame(std::string_view frame, std::string& to_server);
  // The first flag byte other than 0 among the prefixes in `data`, if any.
  std::optional<std::uint8_t> scan(Stream& stream, std::string_view data);
  void refuse(std::uint32_t stream_id, std::uint8_t flag, std::string& to_server);
  void server_frame(std::string_view frame, std::string& to_client);
  // Sends our queued frames once the server has sent its first frame and
  // unless one of its header blocks is open.
  void flush_refusals(std::string& to_client);

  std::size_t preface_seen_ = 0;
  bool passthrough_ = false;
  std::string client_partial_;
  std::string server_partial_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::unordered_set<std::uint32_t> refused_;  // streams answered here; nothing more of them passes
  bool server_started_ = false;  // the server's first frame (its SETTINGS) went out
  bool server_in_header_block_ = false;
  std::string pending_to_client_;  // frames of ours waiting for a safe place
};

// Relays bytes between `client` (the accepted connection) and `server` (the
// gRPC server's end of a socket pair) through a FrameGuard until either end
// closes or `stop_fd` (an eventfd) becomes readable. Blocks; run it on a
// thread of its own.
void relay(util::sys::UniqueFd client, util::sys::UniqueFd server, int stop_fd);

}  // namespace tarvik::comm
