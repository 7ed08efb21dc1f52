#include "comm/frame_guard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tarvik::comm {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeader = 9;

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kWindowUpdate = 0x8;
constexpr std::uint8_t kContinuation = 0x9;

constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;

constexpr std::uint32_t kCancel = 0x8;
// Stop reading a side while this much waits to be written to the other.
constexpr std::size_t kHighWater = 1 << 20;

std::uint32_t read_u24(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 16) | (std::uint32_t(std::uint8_t(b[1])) << 8) | std::uint8_t(b[2]);
}

std::uint32_t stream_of(std::string_view frame) {
  return ((std::uint32_t(std::uint8_t(frame[5])) << 24) | (std::uint32_t(std::uint8_t(frame[6])) << 16) |
          (std::uint32_t(std::uint8_t(frame[7])) << 8) | std::uint8_t(frame[8])) &
         0x7fffffff;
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

// A literal header field without indexing and with a literal name: it
// leaves the client's HPACK table as it is.
void put_header(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0x00);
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

void FrameGuard::from_client(std::string_view bytes, std::string& to_server, std::string& to_client) {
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
  take_frames(client_partial_, bytes, [&](std::string_view frame) { client_frame(frame, to_server); });
  flush_refusals(to_client);
}

void FrameGuard::client_frame(std::string_view frame, std::string& to_server) {
  const auto type = static_cast<std::uint8_t>(frame[3]);
  const auto flags = static_cast<std::uint8_t>(frame[4]);
  const std::uint32_t id = stream_of(frame);
  if (type != kData) {
    if (type == kRstStream) streams_.erase(id);
    // Header blocks always pass: the server's HPACK table must see every one.
    to_server.append(frame);
    return;
  }
  const std::size_t payload_size = frame.size() - kFrameHeader;
  if (refused_.contains(id)) {
    // Dropped: the bytes still go back to the client's connection window.
    if (payload_size > 0) {
      put_frame(pending_to_client_, kWindowUpdate, 0, 0, u32(static_cast<std::uint32_t>(payload_size)));
    }
    return;
  }
  std::string_view data = frame.substr(kFrameHeader);
  if ((flags & kPadded) && !data.empty()) {
    std::size_t pad = static_cast<std::uint8_t>(data[0]);
    data.remove_prefix(1);
    data.remove_suffix(std::min(pad, data.size()));
  }
  auto bad = scan(streams_[id], data);
  if (!bad) {
    to_server.append(frame);
    if (flags & kEndStream) streams_.erase(id);
    return;
  }
  if (payload_size > 0) {
    put_frame(pending_to_client_, kWindowUpdate, 0, 0, u32(static_cast<std::uint32_t>(payload_size)));
  }
  refuse(id, *bad, to_server);
}

std::optional<std::uint8_t> FrameGuard::scan(Stream& stream, std::string_view data) {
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
      if (byte != 0) return byte;
      stream.length = 0;
    } else {
      stream.length = (stream.length << 8) | byte;
    }
    if (++stream.prefix_have == 5) {
      stream.prefix_have = 0;
      stream.body_left = stream.length;
    }
  }
  return std::nullopt;
}

void FrameGuard::refuse(std::uint32_t stream_id, std::uint8_t flag, std::string& to_server) {
  streams_.erase(stream_id);
  refused_.insert(stream_id);
  // The server forgets the call; it has not run a handler, since the body
  // never ended.
  put_frame(to_server, kRstStream, 0, stream_id, u32(kCancel));
  std::string block;
  block.push_back(static_cast<char>(0x88));  // ":status: 200", static table entry 8
  put_header(block, "content-type", "application/grpc");
  put_header(block, "grpc-status", "13");
  put_header(block, "grpc-message", percent_encoded(refusal_text(flag)));
  put_frame(pending_to_client_, kHeaders, kEndStream | kEndHeaders, stream_id, block);
}

void FrameGuard::from_server(std::string_view bytes, std::string& to_client) {
  if (passthrough_) {
    to_client.append(bytes);
    return;
  }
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
  to_client.append(frame);
  server_started_ = true;
  if (!server_in_header_block_) flush_refusals(to_client);
}

void FrameGuard::flush_refusals(std::string& to_client) {
  // The server's SETTINGS must be the first frame the client gets.
  if (!server_started_ || server_in_header_block_ || pending_to_client_.empty()) return;
  to_client.append(pending_to_client_);
  pending_to_client_.clear();
}

void relay(util::sys::UniqueFd client, util::sys::UniqueFd server, int stop_fd) {
  FrameGuard guard;
  std::string to_server, to_client;
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[3] = {{client.get(), 0, 0}, {server.get(), 0, 0}, {stop_fd, POLLIN, 0}};
    if (to_server.size() < kHighWater) fds[0].events |= POLLIN;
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
          } else {
            guard.from_server(bytes, to_client);
          }
        }
      } else if (ready & (POLLHUP | POLLERR)) {
        return;
      }
      std::string& out = side == 0 ? to_client : to_server;
      if ((ready & POLLOUT) && !out.empty()) {
        ssize_t n = ::write(fds[side].fd, out.data(), out.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) out.erase(0, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace tarvik::comm
