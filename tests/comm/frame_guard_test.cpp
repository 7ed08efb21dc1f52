// The guard in front of the gRPC server, fed bytes directly: what passes,
// what is refused, and where a refusal may enter the server's frames.
#include "comm/frame_guard.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvik::comm {
namespace {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}

std::string message(std::uint8_t flag, const std::string& body) {
  std::string out(1, static_cast<char>(flag));
  auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + body;
}

// The frame types of a run of frames, as "type:stream" texts.
std::vector<std::string> frames_of(std::string bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 9) {
    std::size_t n = (std::size_t(std::uint8_t(bytes[0])) << 16) | (std::size_t(std::uint8_t(bytes[1])) << 8) |
                    std::uint8_t(bytes[2]);
    out.push_back(std::to_string(std::uint8_t(bytes[3])) + ":" + std::to_string(std::uint8_t(bytes[8])));
    bytes.erase(0, 9 + n);
  }
  return out;
}

TEST(FrameGuard, WellFormedRequestsPassByteForByteHoweverTheyArrive) {
  const std::string in = kPreface + frame(0x4, 0, 0, "") + frame(0x1, 0x4, 1, "headers") +
                         frame(0x0, 0, 1, message(0, "abc").substr(0, 3)) +
                         frame(0x0, 0x1, 1, message(0, "abc").substr(3) + message(0, ""));
  for (std::size_t piece : {in.size(), std::size_t(1), std::size_t(7)}) {
    SCOPED_TRACE(piece);
    FrameGuard guard;
    std::string to_server, to_client;
    for (std::size_t at = 0; at < in.size(); at += piece) guard.from_client(in.substr(at, piece), to_server, to_client);
    EXPECT_EQ(to_server, in);
    EXPECT_TRUE(to_client.empty());
  }
}

TEST(FrameGuard, MessageWithAFlagOtherThanZeroIsRefusedAndNeverReachesTheServer) {
  for (std::uint8_t flag : {1, 2, 0x80}) {
    SCOPED_TRACE(int(flag));
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_server(frame(0x4, 0, 0, ""), to_client);  // the server's SETTINGS
    to_client.clear();
    guard.from_client(kPreface + frame(0x1, 0x4, 3, "headers"), to_server, to_client);
    const std::string before = to_server;
    guard.from_client(frame(0x0, 0, 3, message(flag, "abc")), to_server, to_client);
    // The server gets a reset of the stream instead of the message.
    EXPECT_EQ(to_server.substr(0, before.size()), before);
    EXPECT_EQ(frames_of(to_server.substr(before.size())), std::vector<std::string>{"3:3"});
    // The client gets its bytes back and a Trailers-Only answer.
    EXPECT_EQ(frames_of(to_client), (std::vector<std::string>{"8:0", "1:3"}));
    EXPECT_NE(to_client.find("grpc-status"), std::string::npos);
    EXPECT_NE(to_client.find(FrameGuard::refusal_text(flag).substr(0, 20)), std::string::npos);
    // The rest of that stream's body is dropped too.
    to_server.clear();
    to_client.clear();
    guard.from_client(frame(0x0, 0x1, 3, "more"), to_server, to_client);
    EXPECT_TRUE(to_server.empty());
    EXPECT_EQ(frames_of(to_client), std::vector<std::string>{"8:0"});
  }
}

TEST(FrameGuard, RefusalWaitsForTheEndOfAServerHeaderBlock) {
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_client(kPreface + frame(0x1, 0x4, 5, "headers"), to_server, to_client);
  // The server is in the middle of a header block of another stream.
  guard.from_server(frame(0x1, 0, 1, "part one"), to_client);
  to_client.clear();
  guard.from_client(frame(0x0, 0x1, 5, message(2, "")), to_server, to_client);
  EXPECT_TRUE(to_client.empty()) << "nothing may enter a header block";
  to_client.clear();
  guard.from_server(frame(0x9, 0x4, 1, "part two"), to_client);
  EXPECT_EQ(frames_of(to_client), (std::vector<std::string>{"9:1", "8:0", "1:5"}));
  // Whatever the server still sends for the refused stream is dropped.
  to_client.clear();
  guard.from_server(frame(0x3, 0, 5, std::string(4, '\0')), to_client);
  EXPECT_TRUE(to_client.empty());
}

TEST(FrameGuard, NothingOfOursReachesTheClientBeforeTheServersFirstFrame) {
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_client(kPreface + frame(0x1, 0x4, 1, "headers") + frame(0x0, 0x1, 1, message(2, "x")), to_server,
                    to_client);
  EXPECT_TRUE(to_client.empty()) << "the client must see the server's SETTINGS first";
  guard.from_server(frame(0x4, 0, 0, ""), to_client);
  EXPECT_EQ(frames_of(to_client), (std::vector<std::string>{"4:0", "8:0", "1:1"}));
}

TEST(FrameGuard, BytesThatAreNotHttp2PassUntouched) {
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_client("GET / HTTP/1.1\r\n\r\n", to_server, to_client);
  guard.from_server("HTTP/1.1 400\r\n\r\n", to_client);
  EXPECT_EQ(to_server, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(to_client, "HTTP/1.1 400\r\n\r\n");
}

}  // namespace
}  // namespace tarvik::comm
