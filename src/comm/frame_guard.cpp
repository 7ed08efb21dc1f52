#include "comm/frame_guard.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "logging.hpp"

namespace tarvik::comm {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::comm";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeader = 9;

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kGoAway = 0x7;
constexpr std::uint8_t kWindowUpdate = 0x8;
constexpr std::uint8_t kContinuation = 0x9;

constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

constexpr std::uint16_t kSettingsHeaderTableSize = 0x1;
constexpr std::uint16_t kSettingsMaxConcurrentStreams = 0x3;
constexpr std::uint16_t kSettingsMaxFrameSize = 0x5;
constexpr int kOutOfRange = 11;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kFrameSizeError = 0x6;
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kCancel = 0x8;
constexpr std::uint32_t kCompressionError = 0x9;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

// Refused streams remembered, so that their late frames are dropped.
constexpr std::size_t kRememberedRefusals = 1024;
// The name a refused "grpc-encoding" reaches the server under: as long as
// the real one, so that the server's dynamic table takes the same space.
constexpr std::string_view kRenamedEncoding = "x-tk-encoding";
static_assert(kRenamedEncoding.size() == std::string_view("grpc-encoding").size());
// Stop reading a side while this much waits to be written to the other.
constexpr std::size_t kHighWater = 1 << 20;

std::uint32_t read_u24(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 16) | (std::uint32_t(std::uint8_t(b[1])) << 8) | std::uint8_t(b[2]);
}

std::uint32_t read_u32(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
}

std::uint32_t stream_of(std::string_view frame) { return read_u32(frame.substr(5)) & 0x7fffffff; }

// The payload of a DATA frame without its padding; nothing when the padding
// length is beyond the payload. (PADDED means nothing on CONTINUATION, and
// a padded HEADERS frame ends the connection before it gets here.)
std::optional<std::string_view> unpadded(std::string_view frame) {
  std::string_view payload = frame.substr(kFrameHeader);
  if (!(static_cast<std::uint8_t>(frame[4]) & kPadded)) return payload;
  if (payload.empty()) return std::nullopt;
  std::size_t pad = static_cast<std::uint8_t>(payload[0]);
  payload.remove_prefix(1);
  if (pad > payload.size()) return std::nullopt;
  payload.remove_suffix(pad);
  return payload;
}

void put_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
               std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out;
}

// An HPACK string length or integer with a 7-bit prefix (no Huffman coding).
void put_hpack_length(std::string& out, std::size_t n) {
  if (n < 127) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back(static_cast<char>(127));
  n -= 127;
  while (n >= 128) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// A literal header field with a literal name: without indexing (0x00, it
// leaves the receiver's HPACK table as it is), never indexed (0x10) or
// with incremental indexing (0x40).
void put_header(std::string& out, std::string_view name, std::string_view value, char representation = 0x00) {
  out.push_back(representation);
  put_hpack_length(out, name.size());
  out.append(name);
  put_hpack_length(out, value.size());
  out.append(value);
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits complete frames off the front of `partial`; calls `each` for each.
template <typename Each>
void take_frames(std::string& partial, std::string_view bytes, const Each& each) {
  partial.append(bytes);
  std::size_t at = 0;
  while (partial.size() - at >= kFrameHeader) {
    std::size_t size = kFrameHeader + read_u24(std::string_view(partial).substr(at));
    if (partial.size() - at < size) break;
    each(std::string_view(partial).substr(at, size));
    at += size;
  }
  partial.erase(0, at);
}

}  // namespace

std::string FrameGuard::refusal_text(std::uint8_t flag) {
  if (flag == 1) return "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  return fmt::format(
      "protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1), while sending "
      "request",
      flag);
}

std::string FrameGuard::encoding_refusal_text(std::string_view encoding) {
  return fmt::format("Content is compressed with `{}` which isn't supported", encoding);
}

std::string FrameGuard::size_refusal_text(std::uint64_t length) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
                     kMaxMessage);
}

void FrameGuard::InflaterDeleter::operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }

FrameGuard::FrameGuard() {
  nghttp2_hd_inflater* inflater = nullptr;
  // Without an inflater no header block can be read: every one fails closed.
  if (nghttp2_hd_inflate_new(&inflater) == 0) inflater_.reset(inflater);
}

FrameGuard::~FrameGuard() = default;

void FrameGuard::from_client(std::string_view bytes, std::string& to_server, std::string& to_client) {
  if (failed()) return;
  if (passthrough_) {
    to_server.append(bytes);
    return;
  }
  while (preface_seen_ < kPreface.size() && !bytes.empty()) {
    if (bytes.front() != kPreface[preface_seen_]) {
      passthrough_ = true;
      to_server.append(bytes);
      return;
    }
    to_server.push_back(bytes.front());
    bytes.remove_prefix(1);
    ++preface_seen_;
  }
  client_partial_.append(bytes);
  std::size_t at = 0;
  while (!failed() && client_partial_.size() - at >= kFrameHeader) {
    const std::uint32_t length = read_u24(std::string_view(client_partial_).substr(at));
    // Checked before the frame is held: a client cannot make us buffer
    // more than one frame of the size the server takes.
    if (length > max_frame_size_) {
      fail(kFrameSizeError, "a frame longer than the maximum frame size");
      break;
    }
    if (client_partial_.size() - at < kFrameHeader + length) break;
    client_frame(std::string_view(client_partial_).substr(at, kFrameHeader + length), to_server);
    at += kFrameHeader + length;
  }
  if (failed()) {
    client_partial_.clear();
    client_partial_.shrink_to_fit();
    // The GOAWAY goes now: nothing else of ours will follow it.
    to_client.append(pending_to_client_);
    pending_to_client_.clear();
    return;
  }
  client_partial_.erase(0, at);
  flush_refusals(to_client);
}

void FrameGuard::fail(std::uint32_t code, const char* reason) {
  if (failed()) return;
  failure_ = reason;
  client_block_.reset();
  put_frame(pending_to_client_, kGoAway, 0, 0, u32(last_stream_id_) + u32(code));
}

void FrameGuard::client_frame(std::string_view frame, std::string& to_server) {
  const auto type = static_cast<std::uint8_t>(frame[3]);
  const auto flags = static_cast<std::uint8_t>(frame[4]);
  const std::uint32_t id = stream_of(frame);
  // A header block is HEADERS and its CONTINUATION frames, nothing between.
  if (client_block_.has_value() != (type == kContinuation) ||
      (type == kContinuation && client_block_->stream_id != id)) {
    fail(kProtocolError, "a header block out of sequence");
    return;
  }
  if (type == kHeaders || type == kContinuation) {
    client_header_frame(frame, to_server);
    return;
  }
  if (type == kData) {
    client_data(frame, to_server);
    return;
  }
  if (type == kRstStream) streams_.erase(id);
  if (type == kSettings && (flags & kAck) && !unacknowledged_table_sizes_.empty()) {
    auto size = unacknowledged_table_sizes_.front();
    unacknowledged_table_sizes_.pop_front();
    if (size && (!inflater_ || nghttp2_hd_inflate_change_table_size(inflater_.get(), *size) != 0)) {
      fail(kCompressionError, "a header table size the decoder cannot take");
      return;
    }
  }
  to_server.append(frame);
}

void FrameGuard::client_header_frame(std::string_view frame, std::string& to_server) {
  const auto flags = static_cast<std::uint8_t>(frame[4]);
  std::string_view fragment = frame.substr(kFrameHeader);
  if (static_cast<std::uint8_t>(frame[3]) == kHeaders) {
    // The gRPC we link reads the pad length and the padding as header
    // data, where HTTP/2 drops them: the server and the guard would read
    // two different blocks.
    if (flags & kPadded) {
      fail(kProtocolError, "a padded HEADERS frame");
      return;
    }
    if (flags & kPriority) {
      if (fragment.size() < 5) {
        fail(kProtocolError, "a HEADERS frame too short for its priority");
        return;
      }
      fragment.remove_prefix(5);
    }
    client_block_ = HeaderBlock{};
    client_block_->stream_id = stream_of(frame);
    client_block_->ends_stream = (flags & kEndStream) != 0;
  }
  HeaderBlock& block = *client_block_;
  block.frames.append(frame);
  block.fragments.append(fragment);
  if (block.frames.size() > kMaxHeaderBlock) {
    fail(kEnhanceYourCalm, "a header block over the size taken");
    return;
  }
  if (!inflate(fragment, (flags & kEndHeaders) != 0)) {
    if (!failed()) fail(kCompressionError, "request headers that could not be decoded");
    return;
  }
  if (flags & kEndHeaders) end_header_block(to_server);
}

FrameGuard::TableMark FrameGuard::table_mark() const {
  TableMark mark;
  mark.entries = nghttp2_hd_inflate_get_num_table_entries(inflater_.get());
  mark.size = nghttp2_hd_inflate_get_dynamic_table_size(inflater_.get());
  // Entry 62 is the newest of the dynamic table: a field that is added
  // makes a new one (or empties the table).
  if (mark.entries > 61) mark.newest = nghttp2_hd_inflate_get_table_entry(inflater_.get(), 62);
  return mark;
}

bool FrameGuard::inflate(std::string_view fragment, bool last) {
  if (!inflater_) return false;
  HeaderBlock& block = *client_block_;
  auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
  std::size_t left = fragment.size();
  TableMark before = table_mark();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, last ? 1 : 0);
    if (used < 0) return false;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      // Fields named from the table cost a byte each on the wire: the
      // decoded list is bounded too.
      block.list_size += name.size() + value.size() + 32;
      if (block.list_size > kMaxHeaderBlock) {
        fail(kEnhanceYourCalm, "a header list over the size taken");
        return false;
      }
      const TableMark after = table_mark();
      block.fields.push_back(Field{std::string(name), std::string(value), after != before,
                                   (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
      before = after;
      // The first encoding other than identity decides: gRPC cannot read
      // the messages as sent whichever one it picks.
      if (name == "grpc-encoding" && value != "identity" && !block.encoding) block.encoding = std::string(value);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_.get());
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return !last;
  }
}

void FrameGuard::end_header_block(std::string& to_server) {
  HeaderBlock block = std::move(*client_block_);
  client_block_.reset();
  const std::uint32_t id = block.stream_id;
  const bool opens = id > last_stream_id_ && !streams_.contains(id) && !refused_.contains(id);
  if (!opens) {
    // Trailers, or a block on a stream that has ended: its fields say
    // nothing about the messages, and the server settles the rest.
    to_server.append(block.frames);
    if (block.ends_stream) client_ended(id);
    return;
  }
  last_stream_id_ = id;
  std::string frames = block.encoding ? substitute_block(block, static_cast<std::uint8_t>(block.frames[4]))
                                      : std::move(block.frames);
  if (streams_.size() >= kMaxConcurrentStreams) {
    // The server must still read the block (its table follows the
    // client's), but the request must not end there: nothing of it can
    // reach a handler, and the reset right behind it closes it.
    frames[4] = static_cast<char>(static_cast<std::uint8_t>(frames[4]) & ~kEndStream);
    to_server.append(frames);
    put_frame(to_server, kRstStream, 0, id, u32(kCancel));
    put_frame(pending_to_client_, kRstStream, 0, id, u32(kRefusedStream));
    remember_refused(id);
    return;
  }
  to_server.append(frames);
  Stream stream;
  stream.encoding = std::move(block.encoding);
  stream.client_ended = block.ends_stream;
  streams_.emplace(id, std::move(stream));
}

std::string FrameGuard::substitute_block(const HeaderBlock& block, std::uint8_t flags) const {
  std::string fragment;
  // Table size updates lead a block: they are copied as sent.
  std::string_view rest = block.fragments;
  while (!rest.empty() && (static_cast<std::uint8_t>(rest.front()) & 0xe0) == 0x20) {
    std::size_t n = 1;
    if ((static_cast<std::uint8_t>(rest.front()) & 0x1f) == 0x1f) {
      while (n < rest.size() && (static_cast<std::uint8_t>(rest[n]) & 0x80)) ++n;
      ++n;
    }
    n = std::min(n, rest.size());
    fragment.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  for (const Field& field : block.fields) {
    std::string_view name = field.name;
    if (name == "grpc-encoding" && field.value != "identity") {
      // A field the table did not keep can go; one it kept must take the
      // same place in the server's table, under a name gRPC ignores.
      if (!field.indexed) continue;
      name = kRenamedEncoding;
    }
    put_header(fragment, name, field.value, field.indexed ? 0x40 : field.never_indexed ? 0x10 : 0x00);
  }
  std::string out;
  std::string_view left = fragment;
  bool first = true;
  do {
    std::string_view piece = left.substr(0, 16384);
    left.remove_prefix(piece.size());
    std::uint8_t piece_flags = left.empty() ? kEndHeaders : 0;
    if (first) piece_flags |= flags & kEndStream;
    put_frame(out, first ? kHeaders : kContinuation, piece_flags, block.stream_id, piece);
    first = false;
  } while (!left.empty());
  return out;
}

void FrameGuard::client_data(std::string_view frame, std::string& to_server) {
  const auto flags = static_cast<std::uint8_t>(frame[4]);
  const std::uint32_t id = stream_of(frame);
  const std::size_t payload_size = frame.size() - kFrameHeader;
  auto give_back = [&] {
    // Dropped: the bytes still go back to the client's connection window.
    if (payload_size == 0) return;
    put_frame(pending_to_client_, kWindowUpdate, 0, 0, u32(static_cast<std::uint32_t>(payload_size)));
  };
  if (refused_.contains(id)) {
    give_back();
    return;
  }
  auto it = streams_.find(id);
  // No open request there (ended by the client, or never opened): the
  // server refuses such a frame itself, and no call can take it. A stream
  // the server has ended must not be answered a second time.
  if (it == streams_.end() || it->second.client_ended || it->second.server_ended) {
    to_server.append(frame);
    if (flags & kEndStream) client_ended(id);
    return;
  }
  Stream& stream = it->second;
  if (stream.encoding) {
    give_back();
    refuse(id, {kUnimplemented, encoding_refusal_text(*stream.encoding), true}, to_server);
    return;
  }
  auto data = unpadded(frame);
  if (!data) {
    fail(kProtocolError, "a DATA frame whose padding is longer than the frame");
    return;
  }
  if (auto answer = scan(stream, *data)) {
    give_back();
    refuse(id, *answer, to_server);
    return;
  }
  to_server.append(frame);
  if (flags & kEndStream) client_ended(id);
}

void FrameGuard::client_ended(std::uint32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  it->second.client_ended = true;
  if (it->second.server_ended) streams_.erase(it);
}

std::optional<FrameGuard::Answer> FrameGuard::scan(Stream& stream, std::string_view data) {
  while (!data.empty()) {
    if (stream.body_left > 0) {
      auto n = std::min<std::uint64_t>(stream.body_left, data.size());
      stream.body_left -= n;
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    auto byte = static_cast<std::uint8_t>(data.front());
    data.remove_prefix(1);
    if (stream.prefix_have == 0) {
      if (byte != 0) return Answer{kInternal, refusal_text(byte)};
      stream.length = 0;
    } else {
      stream.length = (stream.length << 8) | byte;
    }
    if (++stream.prefix_have == 5) {
      stream.prefix_have = 0;
      // Refused here, where the length is read, and not by gRPC with its
      // own status once the message has arrived.
      if (stream.length > kMaxMessage) return Answer{kOutOfRange, size_refusal_text(stream.length)};
      stream.body_left = stream.length;
    }
  }
  return std::nullopt;
}

void FrameGuard::refuse(std::uint32_t stream_id, const Answer& answer, std::string& to_server) {
  streams_.erase(stream_id);
  remember_refused(stream_id);
  // The server forgets the call; it has not run a handler, since the body
  // never ended.
  put_frame(to_server, kRstStream, 0, stream_id, u32(kCancel));
  std::string block;
  block.push_back(static_cast<char>(0x88));  // ":status: 200", static table entry 8
  put_header(block, "content-type", "application/grpc");
  put_header(block, "grpc-status", std::to_string(answer.code));
  put_header(block, "grpc-message", percent_encoded(answer.text));
  if (answer.accepts_identity) put_header(block, "grpc-accept-encoding", "identity");
  put_frame(pending_to_client_, kHeaders, kEndStream | kEndHeaders, stream_id, block);
}

void FrameGuard::remember_refused(std::uint32_t stream_id) {
  if (!refused_.insert(stream_id).second) return;
  refused_order_.push_back(stream_id);
  if (refused_order_.size() > kRememberedRefusals) {
    refused_.erase(refused_order_.front());
    refused_order_.pop_front();
  }
}

void FrameGuard::from_server(std::string_view bytes, std::string& to_client) {
  if (passthrough_) {
    to_client.append(bytes);
    return;
  }
  if (failed()) return;  // the GOAWAY is the last frame the client gets
  take_frames(server_partial_, bytes, [&](std::string_view frame) { server_frame(frame, to_client); });
  flush_refusals(to_client);
}

void FrameGuard::server_frame(std::string_view frame, std::string& to_client) {
  const auto type = static_cast<std::uint8_t>(frame[3]);
  const auto flags = static_cast<std::uint8_t>(frame[4]);
  const std::uint32_t id = stream_of(frame);
  if (type == kHeaders || type == kContinuation) {
    server_in_header_block_ = !(flags & kEndHeaders);
  } else if (id != 0 && refused_.contains(id)) {
    return;  // the client was answered already: nothing more on that stream
  }
  if (id != 0 && (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream)))) {
    server_ended(id, type == kRstStream);
  }
  if (type == kSettings && !(flags & kAck)) {
    server_settings(frame, to_client);
  } else {
    to_client.append(frame);
  }
  server_started_ = true;
  if (!server_in_header_block_) flush_refusals(to_client);
}

void FrameGuard::server_ended(std::uint32_t stream_id, bool reset) {
  // Marked as the server's frame goes by: a refusal of ours can wait only
  // for the server's SETTINGS or the end of one of its header blocks, so
  // none is queued for a stream the server ends here.
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  it->second.server_ended = true;
  if (reset || it->second.client_ended) streams_.erase(it);
}

void FrameGuard::server_settings(std::string_view frame, std::string& to_client) {
  std::optional<std::uint32_t> table_size;
  bool limits_streams = false;
  for (std::string_view entries = frame.substr(kFrameHeader); entries.size() >= 6; entries.remove_prefix(6)) {
    auto setting = static_cast<std::uint16_t>((std::uint8_t(entries[0]) << 8) | std::uint8_t(entries[1]));
    const std::uint32_t value = read_u32(entries.substr(2));
    if (setting == kSettingsHeaderTableSize) table_size = value;
    if (setting == kSettingsMaxFrameSize) max_frame_size_ = std::max(max_frame_size_, value);
    if (setting == kSettingsMaxConcurrentStreams) limits_streams = true;
  }
  unacknowledged_table_sizes_.push_back(table_size);
  if (server_settings_seen_ || limits_streams) {
    to_client.append(frame);
    return;
  }
  // The server's first SETTINGS tells the client the limit the guard
  // keeps; gRPC itself sets none.
  server_settings_seen_ = true;
  std::string payload(frame.substr(kFrameHeader));
  payload.push_back(static_cast<char>(kSettingsMaxConcurrentStreams >> 8));
  payload.push_back(static_cast<char>(kSettingsMaxConcurrentStreams & 0xff));
  payload += u32(static_cast<std::uint32_t>(kMaxConcurrentStreams));
  put_frame(to_client, kSettings, static_cast<std::uint8_t>(frame[4]), 0, payload);
}

void FrameGuard::flush_refusals(std::string& to_client) {
  // The server's SETTINGS must be the first frame the client gets.
  if (!server_started_ || server_in_header_block_ || pending_to_client_.empty()) return;
  to_client.append(pending_to_client_);
  pending_to_client_.clear();
}

// The GOAWAY and what precedes it, given a short while to leave: a client
// that does not read holds the relay no longer than that.
void hand_over_last(int client, std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!bytes.empty()) {
    ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd out{client, POLLOUT, 0};
    if (::poll(&out, 1, static_cast<int>(left.count())) == 0) return;
  }
}

void relay(util::sys::UniqueFd client, util::sys::UniqueFd server, int stop_fd) {
  FrameGuard guard;
  std::string to_server, to_client;
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[3] = {{client.get(), 0, 0}, {server.get(), 0, 0}, {stop_fd, POLLIN, 0}};
    // A client that does not read holds at most about kHighWater of our
    // answers: past it, nothing more of its requests is read.
    if (to_server.size() < kHighWater && to_client.size() + guard.held_for_client() < kHighWater) {
      fds[0].events |= POLLIN;
    }
    if (!to_client.empty()) fds[0].events |= POLLOUT;
    if (to_client.size() < kHighWater) fds[1].events |= POLLIN;
    if (!to_server.empty()) fds[1].events |= POLLOUT;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      const short ready = fds[side].revents;
      if (ready & POLLIN) {
        ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
        if (n == 0) return;  // that side closed: the connection ends
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) {
          std::string_view bytes(buffer, static_cast<std::size_t>(n));
          if (side == 0) {
            guard.from_client(bytes, to_server, to_client);
            if (guard.failed()) {
              TK_LOG_WARN(kTarget, "closed a control connection that sent {}", guard.failure());
              hand_over_last(client.get(), to_client);
              return;
            }
          } else {
            guard.from_server(bytes, to_client);
          }
        }
      } else if (ready & (POLLHUP | POLLERR)) {
        return;
      }
      std::string& out = side == 0 ? to_client : to_server;
      if ((ready & POLLOUT) && !out.empty()) {
        // Both ends are sockets. A peer that has gone must end the relay,
        // not raise SIGPIPE in a process that did not ignore it.
        ssize_t n = ::send(fds[side].fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) out.erase(0, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace tarvik::comm
