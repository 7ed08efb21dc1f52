// A guard in front of the gRPC server on each control connection: it reads
// the HTTP/2 frames a client sends and refuses every request message that
// gRPC would not read exactly as sent.
//
// gRPC itself hands a message whose prefix has a flag byte other than 0 or
// 1 to the service as an empty message, a message with flag 1 (but no
// compression in use) as if it were uncompressed, and a message of a
// request whose "grpc-encoding" it does not know as if it were plain; any
// of these would reach a handler as a request the client never made. Since
// the control service accepts no compression at all, the guard refuses
//   - every message of a stream whose "grpc-encoding" is there and is not
//     "identity": UNIMPLEMENTED (12), "Content is compressed with `{}` which
//     isn't supported", with "grpc-accept-encoding: identity";
//   - every other message whose flag byte is not 0: INTERNAL (13) with the
//     text of the control protocol for that flag.
// A refused stream is reset towards the server (its call never reaches a
// handler, since its body never ends there), the client gets a
// Trailers-Only answer, and the rest of that stream's body is dropped (its
// bytes are given back to the client's connection window). A stream that
// the server has ended already is never answered here. Everything else
// passes unchanged, frame by frame.
//
// To see "grpc-encoding" the guard decodes every header block the client
// sends, with a dynamic table kept in step with the server's (HPACK). A
// block that does not decode ends the connection: the guard could no
// longer tell what the server reads.
//
// Bytes that do not start with the HTTP/2 client preface (an HTTP/1 client)
// pass through untouched; gRPC refuses them itself.
//
// Thread-safety: a FrameGuard belongs to the one relay thread of its
// connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/sys.hpp"

struct nghttp2_hd_inflater;

namespace tarvik::comm {

class FrameGuard {
 public:
  FrameGuard();
  ~FrameGuard();
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  // Bytes from the client: appends what goes on to the server and what goes
  // back to the client (refusals).
  void from_client(std::string_view bytes, std::string& to_server, std::string& to_client);
  // Bytes from the server: appends what goes on to the client.
  void from_server(std::string_view bytes, std::string& to_client);

  // True once the client sent a header block that does not decode: the
  // connection must end, and nothing more is taken.
  bool failed() const { return failed_; }

  // The status text for a message whose flag byte is `flag` (not 0).
  static std::string refusal_text(std::uint8_t flag);
  // The status text for a request whose "grpc-encoding" is `encoding`.
  static std::string encoding_refusal_text(std::string_view encoding);

 private:
  // A stream whose request the client has not ended yet: where its body
  // stands (inside a message prefix of 5 bytes, or inside a message body),
  // what its headers said and whether the server has ended it already.
  struct Stream {
    std::uint8_t prefix_have = 0;
    std::uint32_t length = 0;
    std::uint64_t body_left = 0;
    std::optional<std::string> encoding;  // "grpc-encoding" unless absent or "identity"
    bool server_ended = false;
  };
  // A client header block being decoded (HEADERS, then CONTINUATION).
  struct HeaderBlock {
    std::uint32_t stream_id = 0;
    bool ends_stream = false;
    std::optional<std::string> encoding;
  };
  struct Answer {
    int code;
    std::string text;
    bool accepts_identity = false;
  };

  void client_frame(std::string_view frame, std::string& to_server);
  // Decodes the header block fragment of a HEADERS or CONTINUATION frame;
  // false when the frame or the block is malformed.
  bool client_header_frame(std::string_view frame);
  bool inflate(std::string_view fragment, bool last);
  void end_header_block();
  void client_data(std::string_view frame, std::string& to_server);
  // The first flag byte other than 0 among the prefixes in `data`, if any.
  std::optional<std::uint8_t> scan(Stream& stream, std::string_view data);
  void refuse(std::uint32_t stream_id, const Answer& answer, std::string& to_server);
  void server_frame(std::string_view frame, std::string& to_client);
  void server_ended(std::uint32_t stream_id);
  void server_settings(std::string_view frame);
  // Sends our queued frames once the server has sent its first frame and
  // unless one of its header blocks is open.
  void flush_refusals(std::string& to_client);

  struct InflaterDeleter {
    void operator()(nghttp2_hd_inflater* inflater) const;
  };

  std::size_t preface_seen_ = 0;
  bool passthrough_ = false;
  bool failed_ = false;
  std::string client_partial_;
  std::string server_partial_;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater_;
  std::optional<HeaderBlock> client_block_;  // open until the client's END_HEADERS
  // The header table size of each server SETTINGS the client has not
  // acknowledged yet, oldest first: the client's encoder follows a new
  // size only once it has acknowledged it.
  std::deque<std::optional<std::uint32_t>> unacknowledged_table_sizes_;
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
