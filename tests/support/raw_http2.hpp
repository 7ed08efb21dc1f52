// An HTTP/2 connection to the control socket driven frame by frame, for
// tests of what the server does with a client that breaks the rules: frames
// over the size limit, padded header blocks, thousands of streams, a client
// that never reads.
//
//   RawHttp2Connection connection(socket_path);
//   connection.send(kHttp2Preface + http2_frame(kHttp2Settings, 0, 0, ""));
//   connection.send(http2_frame(kHttp2Headers, 0x4, 1, request_block("/syncservice.ServiceComm/GetProperty")));
//   auto frame = connection.read_frame(std::chrono::seconds(20));
//
// Nothing is sent unless the test sends it (not even a SETTINGS ACK).
//
// Thread-safety: one connection belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::testing {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kHttp2Data = 0x0;
inline constexpr std::uint8_t kHttp2Headers = 0x1;
inline constexpr std::uint8_t kHttp2RstStream = 0x3;
inline constexpr std::uint8_t kHttp2Settings = 0x4;
inline constexpr std::uint8_t kHttp2GoAway = 0x7;
inline constexpr std::uint8_t kHttp2WindowUpdate = 0x8;
inline constexpr std::uint8_t kHttp2Continuation = 0x9;

struct Http2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // The error code of a RST_STREAM or a GOAWAY.
  std::uint32_t error_code() const;
};

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

// An HPACK literal field that leaves the dynamic table as it is (short
// names and values only).
std::string hpack_literal(std::string_view name, std::string_view value);

// The header block of a gRPC request to `path`, literal fields only, with
// `extra` fields after the usual ones.
std::string request_block(std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

// The fields of the server's header blocks, decoded in order with one
// HPACK table for the connection (nghttp2's decoder).
class HeaderReader {
 public:
  HeaderReader();
  ~HeaderReader();
  HeaderReader(const HeaderReader&) = delete;
  HeaderReader& operator=(const HeaderReader&) = delete;
  // The fields of one whole block; nothing when it does not decode.
  std::optional<std::vector<std::pair<std::string, std::string>>> decode(std::string_view block);

 private:
  void* inflater_ = nullptr;
};

// The value of `name` in `fields`, or nothing.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view name);

class RawHttp2Connection {
 public:
  explicit RawHttp2Connection(const std::string& socket_path);
  ~RawHttp2Connection();
  RawHttp2Connection(const RawHttp2Connection&) = delete;
  RawHttp2Connection& operator=(const RawHttp2Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all of `bytes`; false once the server has gone.
  bool send(std::string_view bytes);
  // The next frame; nothing once the server closed the connection (ended()
  // is then true) or when `wait` passed without one.
  std::optional<Http2Frame> read_frame(std::chrono::milliseconds wait);
  bool ended() const { return ended_; }

  // How a stream ended, as a strict client reads it.
  struct StreamEnd {
    std::optional<int> grpc_status;   // from its last header block
    std::string grpc_message;         // still percent-encoded
    std::optional<std::uint32_t> reset;   // RST_STREAM's error code
    std::optional<std::uint32_t> goaway;  // the connection ended first
    std::string body;                 // its DATA, prefixes included
    std::size_t frames_after_end = 0; // frames on a stream already ended: a protocol error
  };
  // Reads until `stream` ends (END_STREAM or RST_STREAM) or the connection
  // does, decoding every header block on the way; counts frames that come
  // on streams already ended (ended_streams() keeps them across calls).
  StreamEnd read_stream_end(std::uint32_t stream, std::chrono::milliseconds wait);
  // The same for several streams at once, until each has ended (or the
  // connection, or `wait`). A RST_STREAM NO_ERROR after a stream's end is
  // not counted as a frame after it (RFC 9113, 8.1).
  std::map<std::uint32_t, StreamEnd> read_stream_ends(const std::vector<std::uint32_t>& streams,
                                                      std::chrono::milliseconds wait);
  // Frames seen so far on streams that had ended.
  std::size_t frames_after_end() const { return frames_after_end_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
  HeaderReader headers_;
  std::vector<std::uint32_t> ended_streams_;
  std::size_t frames_after_end_ = 0;
};

}  // namespace tarvik::testing
