/*
 * Builds HTTP/2 frames and HPACK blocks by hand and reads the server's answer over a Unix socket.
 * Received bytes gather in buffer_, read_frame cuts frames out of it, and read_stream_ends loops
 * over those frames, joins and decodes header blocks and records how each stream ended. The HPACK
 * table, the ended streams and the late-frame count belong to the connection and last across
 * calls. A frame taken by calling read_frame directly is therefore missing from that bookkeeping.
 */
#include "raw_http2.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <nghttp2/nghttp2.h>

namespace tarvik::testing {
namespace {

// Big-endian; the caller must pass at least four bytes. The cast through uint8_t keeps a byte of
// 0x80 or more from sign-extending over the others.
std::uint32_t read_u32(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
}

}  // namespace

// A GOAWAY payload starts with the last stream id, so its code sits at offset 4; a RST_STREAM
// holds just the code. Other types and short payloads give 0, which equals NO_ERROR.
std::uint32_t Http2Frame::error_code() const {
  if (type == kHttp2RstStream && payload.size() >= 4) return read_u32(payload);
  if (type == kHttp2GoAway && payload.size() >= 8) return read_u32(std::string_view(payload).substr(4));
  return 0;
}

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  // The length field has three bytes, so the payload must stay below 2^24 bytes. A payload of
  // 16385 bytes gives 00 40 01. No size limit is applied, which lets a test send an oversized
  // frame.
  auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  out.append(payload);
  return out;
}

std::string hpack_literal(std::string_view name, std::string_view value) {
  // A zero byte announces a literal field with a literal name, not indexed. Each length takes one
  // byte without Huffman coding, so it must be at most 126: 127 would start HPACK's multi-byte
  // form. "te: trailers" becomes 13 bytes.
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out.append(name);
  out += static_cast<char>(value.size());
  out.append(value);
  return out;
}

std::string request_block(std::string_view path, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "\x83\x86";  // ":method: POST", ":scheme: http"
  // The pseudo-header fields must stay ahead of the regular ones, as HTTP/2 requires.
  out += hpack_literal(":path", path);
  out += hpack_literal(":authority", "localhost");
  out += hpack_literal("content-type", "application/grpc");
  out += hpack_literal("te", "trailers");
  for (const auto& [name, value] : extra) out += hpack_literal(name, value);
  return out;
}

HeaderReader::HeaderReader() {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  inflater_ = inflater;
}

HeaderReader::~HeaderReader() { nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_)); }

std::optional<std::vector<std::pair<std::string, std::string>>> HeaderReader::decode(std::string_view block) {
  auto* inflater = static_cast<nghttp2_hd_inflater*>(inflater_);
  std::vector<std::pair<std::string, std::string>> fields;
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The last argument says that the input holds the whole block. Each call consumes some bytes
    // and emits at most one field, hence the loop.
    auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) return std::nullopt;
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Copied at once, because the name and value point into memory of the inflater that the next
      // call may reuse.
      fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Readies the inflater for the next block while keeping its dynamic table.
      nghttp2_hd_inflate_end_headers(inflater);
      return fields;
    }
    // No field, no end and no input left means no further progress, so the block counts as
    // undecodable instead of looping forever.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return std::nullopt;
  }
}

std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

RawHttp2Connection::StreamEnd RawHttp2Connection::read_stream_end(std::uint32_t stream,
                                                                   std::chrono::milliseconds wait) {
  auto ends = read_stream_ends({stream}, wait);
  return ends.at(stream);
}

std::map<std::uint32_t, RawHttp2Connection::StreamEnd> RawHttp2Connection::read_stream_ends(
    const std::vector<std::uint32_t>& streams, std::chrono::milliseconds wait) {
  std::map<std::uint32_t, StreamEnd> ends;
  // Creates an entry for each stream up front, so a repeated id counts once in `open` and the
  // caller finds an entry even after a timeout.
  for (auto s : streams) ends[s];
  std::size_t open = ends.size();
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string block;  // a header block under way (HEADERS + CONTINUATION)
  std::uint32_t block_stream = 0;
  bool block_ends = false;
  auto finish = [&] {
    // This is the connection's running total, the same in each entry, not a count per stream.
    for (auto& [s, end] : ends) end.frames_after_end = frames_after_end_;
    return ends;
  };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Clamped to zero so that frames already buffered are still handed out after the deadline.
    auto frame = read_frame(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return finish();
    // Looked up before the frame is handled, so the frame that ends a stream is not counted as
    // coming after its end.
    const bool was_ended = std::find(ended_streams_.begin(), ended_streams_.end(), frame->stream) != ended_streams_.end();
    // RST_STREAM NO_ERROR after a complete answer only asks the client to
    // stop sending its body (RFC 9113, 8.1): it is no second answer.
    const bool stop_sending = frame->type == kHttp2RstStream && frame->error_code() == 0;
    if (frame->stream != 0 && was_ended && !stop_sending) ++frames_after_end_;
    if (frame->type == kHttp2GoAway) {
      for (auto& [s, end] : ends) {
        // Streams that ended earlier keep their result; the unfinished ones get the GOAWAY code.
        if (std::find(ended_streams_.begin(), ended_streams_.end(), s) == ended_streams_.end()) {
          end.goaway = frame->error_code();
        }
      }
      return finish();
    }
    auto* end = ends.contains(frame->stream) ? &ends[frame->stream] : nullptr;
    bool ends_stream = false;
    if (frame->type == kHttp2RstStream) {
      // A reset after a complete answer is not recorded, so `reset` marks streams that the reset
      // itself ended.
      if (end != nullptr && !was_ended) end->reset = frame->error_code();
      ends_stream = true;
    } else if (frame->type == kHttp2Headers || frame->type == kHttp2Continuation) {
      std::string_view payload = frame->payload;
      if (frame->type == kHttp2Headers) {
        block.clear();
        block_stream = frame->stream;
        // END_STREAM stands on the HEADERS frame, but the block may finish in a later
        // CONTINUATION, so the flag and the stream are remembered until then.
        block_ends = (frame->flags & 0x1) != 0;
        std::size_t pad = 0;
        // With PADDED the first byte gives the length of the padding at the end; PRIORITY adds
        // five bytes before the block. A 20-byte payload with both flags and a padding of 4 leaves
        // 10 bytes.
        if (frame->flags & 0x8) {
          pad = std::uint8_t(payload[0]);
          payload.remove_prefix(1);
        }
        if (frame->flags & 0x20) payload.remove_prefix(5);
        payload.remove_suffix(std::min(pad, payload.size()));
      }
      block.append(payload);
      if (frame->flags & 0x4) {
        // Decoded even for streams the caller did not ask about: each block may change the shared
        // HPACK table, and skipping one would garble later blocks.
        auto fields = headers_.decode(block);
        end = ends.contains(block_stream) ? &ends[block_stream] : nullptr;
        if (fields && end != nullptr) {
          // The trailers come in a later block and overwrite a status from the first.
          if (auto status = field(*fields, "grpc-status")) end->grpc_status = std::stoi(*status);
          if (auto message = field(*fields, "grpc-message")) end->grpc_message = *message;
        }
        ends_stream = block_ends;
        frame->stream = block_stream;
      }
    } else if (frame->type == kHttp2Data) {
      if (end != nullptr) end->body += frame->payload;
      ends_stream = (frame->flags & 0x1) != 0;
    }
    if (ends_stream && frame->stream != 0 && !was_ended) {
      // Streams outside the request are recorded too, so late frames on them are counted.
      ended_streams_.push_back(frame->stream);
      if (ends.contains(frame->stream)) --open;
    }
    if (open == 0) return finish();
  }
}

RawHttp2Connection::RawHttp2Connection(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the copy limit leave a terminating null at the end.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Set after a successful connect, so connected() is false on each failure path.
  fd_ = fd;
}

RawHttp2Connection::~RawHttp2Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttp2Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A partial write goes round the loop again.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Http2Frame> RawHttp2Connection::read_frame(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A frame is cut out once its 9-byte header and whole payload are in: a 5-byte payload needs
    // 14 bytes. Until then the buffer stays untouched, also across a timeout.
    if (buffer_.size() >= 9) {
      std::size_t n = (std::size_t(std::uint8_t(buffer_[0])) << 16) | (std::size_t(std::uint8_t(buffer_[1])) << 8) |
                      std::uint8_t(buffer_[2]);
      if (buffer_.size() >= 9 + n) {
        Http2Frame frame;
        frame.type = static_cast<std::uint8_t>(buffer_[3]);
        frame.flags = static_cast<std::uint8_t>(buffer_[4]);
        // The top bit is reserved and not part of the stream id.
        frame.stream = read_u32(std::string_view(buffer_).substr(5)) & 0x7fffffff;
        frame.payload = buffer_.substr(9, n);
        buffer_.erase(0, 9 + n);
        return frame;
      }
    }
    // Checked after the buffer, so whole frames that came before the close are still delivered.
    if (ended_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tarvik::testing
