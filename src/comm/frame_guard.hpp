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
// block passes as sent, except on a request whose "grpc-encoding" is
// refused: the server gets the same fields (and the same changes to its
// table) with that header renamed, so gRPC never answers such a stream by
// itself and the client gets exactly one final answer, the guard's. Only
// the client's header blocks are held until they end, the rest of the
// connection streams through.
//
// The guard also bounds what a client can make the server hold, and ends
// the connection with a GOAWAY where HTTP/2 says so (failed()):
//   - a frame longer than the server's SETTINGS_MAX_FRAME_SIZE (16384
//     unless the server advertised more): FRAME_SIZE_ERROR;
//   - a HEADERS frame with PADDED set (gRPC would read its padding as
//     header data) or a header block out of sequence: PROTOCOL_ERROR; a
//     block that does not decode: COMPRESSION_ERROR; a block over
//     kMaxHeaderBlock bytes, sent or decoded: ENHANCE_YOUR_CALM;
//   - at most kMaxConcurrentStreams streams are open at once (advertised
//     in the server's first SETTINGS): one more is reset with
//     REFUSED_STREAM and never reaches a handler;
//   - a request message longer than kMaxMessage is refused as a message
//     gRPC cannot read as sent: OUT_OF_RANGE (11), "Error, decoded message
//     length too large: found N bytes, the limit is: 4194304 bytes".
// PADDED means nothing on CONTINUATION: its whole payload is header data,
// as gRPC reads it.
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
#include <vector>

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

  // Above the 200 status streams a desktop application may hold on one connection.
  static constexpr std::size_t kMaxConcurrentStreams = 256;
  static constexpr std::uint32_t kMaxMessage = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  // True once the client broke a rule that ends the connection: the GOAWAY
  // is in what went to the client, nothing more is taken, and the
  // connection must end.
  bool failed() const { return failure_ != nullptr; }
  // Why, for the log (only once failed()).
  std::string_view failure() const { return failure_ ? failure_ : ""; }
  // Bytes of ours waiting for a safe place in the server's frames.
  std::size_t held_for_client() const { return pending_to_client_.size(); }

  // The status text for a message whose flag byte is `flag` (not 0).
  static std::string refusal_text(std::uint8_t flag);
  // The status text for a request whose "grpc-encoding" is `encoding`.
  static std::string encoding_refusal_text(std::string_view encoding);
  // The status text for a request message of `length` bytes, over kMaxMessage.
  static std::string size_refusal_text(std::uint64_t length);

 private:
  // A stream the client opened and that is not closed yet: where its body
  // stands (inside a message prefix of 5 bytes, or inside a message body),
  // what its headers said and which side has ended it.
  struct Stream {
    std::uint8_t prefix_have = 0;
    std::uint32_t length = 0;
    std::uint64_t body_left = 0;
    std::optional<std::string> encoding;  // "grpc-encoding" unless absent or "identity"
    bool client_ended = false;
    bool server_ended = false;
  };
  // A decoded header field, and whether decoding it changed the dynamic table.
  struct Field {
    std::string name;
    std::string value;
    bool indexed = false;
    bool never_indexed = false;
  };
  // A client header block being read (HEADERS, then CONTINUATION): its
  // frames as sent, its fragments and its fields.
  struct HeaderBlock {
    std::uint32_t stream_id = 0;
    bool ends_stream = false;
    std::string frames;
    std::string fragments;
    std::vector<Field> fields;
    std::size_t list_size = 0;  // as HTTP/2 counts a header list
    std::optional<std::string> encoding;
  };
  struct Answer {
    int code;
    std::string text;
    bool accepts_identity = false;
  };
  // What the dynamic table looked like, to tell whether a field changed it.
  struct TableMark {
    std::size_t entries = 0;
    std::size_t size = 0;
    const void* newest = nullptr;
    bool operator==(const TableMark&) const = default;
  };

  void client_frame(std::string_view frame, std::string& to_server);
  void client_header_frame(std::string_view frame, std::string& to_server);
  bool inflate(std::string_view fragment, bool last);
  TableMark table_mark() const;
  void end_header_block(std::string& to_server);
  // The block's fields encoded again, with "grpc-encoding" renamed, in
  // HEADERS and CONTINUATION frames.
  std::string substitute_block(const HeaderBlock& block, std::uint8_t flags) const;
  void client_data(std::string_view frame, std::string& to_server);
  void client_ended(std::uint32_t stream_id);
  // The answer for the first message in `data` that gRPC cannot read as sent.
  std::optional<Answer> scan(Stream& stream, std::string_view data);
  void refuse(std::uint32_t stream_id, const Answer& answer, std::string& to_server);
  void remember_refused(std::uint32_t stream_id);
  // Ends the connection: a GOAWAY with `code` goes to the client at once.
  void fail(std::uint32_t code, const char* reason);
  void server_frame(std::string_view frame, std::string& to_client);
  void server_ended(std::uint32_t stream_id, bool reset);
  void server_settings(std::string_view frame, std::string& to_client);
  // Sends our queued frames once the server has sent its first frame and
  // unless one of its header blocks is open.
  void flush_refusals(std::string& to_client);

  struct InflaterDeleter {
    void operator()(nghttp2_hd_inflater* inflater) const;
  };

  std::size_t preface_seen_ = 0;
  bool passthrough_ = false;
  const char* failure_ = nullptr;
  std::string client_partial_;
  std::string server_partial_;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater_;
  std::optional<HeaderBlock> client_block_;  // open until the client's END_HEADERS
  // The header table size of each server SETTINGS the client has not
  // acknowledged yet, oldest first: the client's encoder follows a new
  // size only once it has acknowledged it.
  std::deque<std::optional<std::uint32_t>> unacknowledged_table_sizes_;
  std::uint32_t max_frame_size_ = 16384;  // the largest the server advertised
  std::uint32_t last_stream_id_ = 0;      // the newest stream the client opened
  std::unordered_map<std::uint32_t, Stream> streams_;
  // Streams answered here, newest last: nothing more of them passes. Only
  // the latest are kept; anything late on an older one is the server's to
  // settle.
  std::unordered_set<std::uint32_t> refused_;
  std::deque<std::uint32_t> refused_order_;
  bool server_started_ = false;  // the server's first frame (its SETTINGS) went out
  bool server_settings_seen_ = false;
  bool server_in_header_block_ = false;
  std::string pending_to_client_;  // frames of ours waiting for a safe place
};

// Relays bytes between `client` (the accepted connection) and `server` (the
// gRPC server's end of a socket pair) through a FrameGuard until either end
// closes or `stop_fd` (an eventfd) becomes readable. Blocks; run it on a
// thread of its own.
void relay(util::sys::UniqueFd client, util::sys::UniqueFd server, int stop_fd);

}  // namespace tarvik::comm
