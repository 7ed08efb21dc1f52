// The guard in front of the gRPC server, fed bytes directly: what passes,
// what is refused, and where a refusal may enter the server's frames.
#include "comm/frame_guard.hpp"

#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http2.hpp"

namespace tarvik::comm {
namespace {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  return testing::http2_frame(type, flags, stream, payload);
}

std::string message(std::uint8_t flag, const std::string& body) {
  std::string out(1, static_cast<char>(flag));
  auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + body;
}

// An HPACK string: a 7-bit length (short texts only) and the text.
std::string hpack_string(const std::string& text) { return static_cast<char>(text.size()) + text; }

// A header block of literal fields that leave the dynamic table as it is,
// after ":method: POST" (static entry 3).
std::string block(const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string out = "\x83";
  for (const auto& [name, value] : fields) out += '\0' + hpack_string(name) + hpack_string(value);
  return out;
}

// A literal field that the decoder adds to its dynamic table.
std::string indexed_literal(const std::string& name, const std::string& value) {
  return '\x40' + hpack_string(name) + hpack_string(value);
}

// The headers of the frames of one stream in `bytes` that the guard wrote
// itself (literal fields only, so a fresh decoder reads them).
std::map<std::string, std::string> headers_on(std::string bytes, std::uint32_t stream) {
  std::map<std::string, std::string> out;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
  while (bytes.size() >= 9) {
    std::size_t n = (std::size_t(std::uint8_t(bytes[0])) << 16) | (std::size_t(std::uint8_t(bytes[1])) << 8) |
                    std::uint8_t(bytes[2]);
    if (bytes[3] == 0x1 && std::uint8_t(bytes[8]) == stream) {
      auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data() + 9);
      std::size_t left = n;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) break;
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          out[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
              std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
      }
    }
    bytes.erase(0, 9 + n);
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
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
  const std::string headers = block({{"grpc-encoding", "identity"}, {"te", "trailers"}});
  const std::string in = kPreface + frame(0x4, 0, 0, "") + frame(0x1, 0x0, 1, headers.substr(0, 5)) +
                         frame(0x9, 0x4, 1, headers.substr(5)) + frame(0x0, 0, 1, message(0, "abc").substr(0, 3)) +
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

TEST(FrameGuard, MessageThatCannotBeReadAsSentIsRefusedAndNeverReachesTheServer) {
  const std::string no_compression = FrameGuard::refusal_text(1);
  const std::string foo_refused = "Content is compressed with `foo` which isn't supported";
  struct Case {
    const char* name;
    std::string earlier_blocks;  // header blocks of stream 1, sent first
    std::string headers;         // the header block of stream 3, in one or two frames
    std::uint8_t flag;
    std::string status;
    std::string text;
    bool split = false;
  };
  const Case cases[] = {
      {"flag 1 without grpc-encoding", "", block(), 1, "13", no_compression},
      {"flag 1 with grpc-encoding identity", "", block({{"grpc-encoding", "identity"}}), 1, "13", no_compression},
      {"flag 2", "", block(), 2, "13", FrameGuard::refusal_text(2)},
      {"flag 0x80", "", block(), 0x80, "13", FrameGuard::refusal_text(0x80)},
      {"grpc-encoding foo, flag 0", "", block({{"grpc-encoding", "foo"}}), 0, "12", foo_refused},
      {"grpc-encoding foo, flag 1", "", block({{"grpc-encoding", "foo"}}), 1, "12", foo_refused},
      {"grpc-encoding gzip, flag 0", "", block({{"grpc-encoding", "gzip"}}), 0, "12",
       "Content is compressed with `gzip` which isn't supported"},
      {"grpc-encoding foo in a CONTINUATION frame", "", block({{"te", "trailers"}, {"grpc-encoding", "foo"}}), 0,
       "12", foo_refused, true},
      // The field comes from the dynamic table an earlier block of the
      // connection filled (index 62 is its newest entry).
      {"grpc-encoding foo from the dynamic table", frame(0x1, 0x5, 1, "\x83" + indexed_literal("grpc-encoding", "foo")),
       "\x83\xbe", 0, "12", foo_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_server(frame(0x4, 0, 0, ""), to_client);  // the server's SETTINGS
    to_client.clear();
    const std::string headers = c.split ? frame(0x1, 0x0, 3, c.headers.substr(0, 4)) +
                                              frame(0x9, 0x4, 3, c.headers.substr(4))
                                        : frame(0x1, 0x4, 3, c.headers);
    guard.from_client(kPreface + c.earlier_blocks + headers, to_server, to_client);
    ASSERT_FALSE(guard.failed());
    const std::string before = to_server;
    guard.from_client(frame(0x0, 0, 3, message(c.flag, "abc")), to_server, to_client);
    // The server gets a reset of the stream instead of the message.
    EXPECT_EQ(to_server.substr(0, before.size()), before);
    EXPECT_EQ(frames_of(to_server.substr(before.size())), std::vector<std::string>{"3:3"});
    // The client gets its bytes back and a Trailers-Only answer.
    EXPECT_EQ(frames_of(to_client), (std::vector<std::string>{"8:0", "1:3"}));
    auto answer = headers_on(to_client, 3);
    EXPECT_EQ(answer["grpc-status"], c.status);
    EXPECT_EQ(answer["grpc-message"], c.text);
    EXPECT_EQ(answer.contains("grpc-accept-encoding"), c.status == "12");
    if (c.status == "12") {
      EXPECT_EQ(answer["grpc-accept-encoding"], "identity");
    }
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
  guard.from_client(kPreface + frame(0x1, 0x4, 5, block()), to_server, to_client);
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
  guard.from_client(kPreface + frame(0x1, 0x4, 1, block()) + frame(0x0, 0x1, 1, message(2, "x")), to_server,
                    to_client);
  EXPECT_TRUE(to_client.empty()) << "the client must see the server's SETTINGS first";
  guard.from_server(frame(0x4, 0, 0, ""), to_client);
  EXPECT_EQ(frames_of(to_client), (std::vector<std::string>{"4:0", "8:0", "1:1"}));
}

// Once the server has ended a stream (its answer, or a reset), the guard
// never answers that stream again, whatever the client still sends on it.
TEST(FrameGuard, StreamTheServerEndedIsNeverAnsweredAgain) {
  const std::string reset = frame(0x3, 0, 3, std::string("\0\0\0\x08", 4));
  struct Case {
    const char* name;
    std::string server_end;    // the server's frames before the client's late message
    std::string server_after;  // and after it
  };
  const Case cases[] = {
      {"answered by the server", frame(0x1, 0x5, 3, "\x88"), ""},  // ":status: 200", END_STREAM
      {"reset by the server", reset, ""},
      {"answered in a header block still open", frame(0x1, 0x1, 3, "\x88"), frame(0x9, 0x4, 3, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_client(kPreface + frame(0x1, 0x4, 3, block()), to_server, to_client);
    guard.from_server(frame(0x4, 0, 0, "") + c.server_end, to_client);
    to_client.clear();
    to_server.clear();
    const std::string late = frame(0x0, 0x1, 3, message(2, "x"));
    guard.from_client(late, to_server, to_client);
    guard.from_server(c.server_after, to_client);
    EXPECT_EQ(to_client, c.server_after) << "a second answer on a closed stream";
    EXPECT_EQ(to_server, late) << "the server settles what comes after its own end";
  }
}

// The client's header blocks are decoded with the table sizes the server
// set; a block that cannot be decoded ends the connection.
TEST(FrameGuard, HeaderBlocksFollowTheServersTableSizeAndFailClosed) {
  const std::string settings_8k = frame(0x4, 0, 0, std::string("\0\x01\0\0\x20\x00", 6));
  const std::string ack = frame(0x4, 0x1, 0, "");  // one for each SETTINGS of the server
  const std::string resize_8k = "\x3f\xe1\x3f" "\x83";  // a table size update to 8192, then ":method: POST"
  struct Case {
    const char* name;
    std::string server;
    std::string client;
    bool fails;
  };
  const Case cases[] = {
      {"a table of 8192 bytes once the client acknowledged it", settings_8k, ack + ack + frame(0x1, 0x4, 1, resize_8k),
       false},
      {"a table of 8192 bytes without settings", "", frame(0x1, 0x4, 1, resize_8k), true},
      {"a block that breaks off", "", frame(0x1, 0x4, 1, std::string("\0\x05" "ab", 4)), true},
      {"an index beyond both tables", "", frame(0x1, 0x4, 1, "\xff\x10"), true},
      {"a CONTINUATION without HEADERS", "", frame(0x9, 0x4, 1, block()), true},
      {"another frame inside a header block", "", frame(0x1, 0x0, 1, block()) + frame(0x0, 0x1, 1, ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_server(frame(0x4, 0, 0, "") + c.server, to_client);
    guard.from_client(kPreface + c.client, to_server, to_client);
    EXPECT_EQ(guard.failed(), c.fails);
    if (!c.fails) continue;
    to_server.clear();
    guard.from_client(frame(0x1, 0x4, 3, block()), to_server, to_client);
    EXPECT_TRUE(to_server.empty()) << "nothing passes once the connection has failed";
  }
}

// Every header block in `bytes`, decoded in order with one decoder, as the
// server reads them: "name: value" fields by stream.
std::vector<std::pair<std::uint32_t, std::vector<std::string>>> blocks_read_by_server(std::string bytes) {
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> out;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
  std::string fragment;
  while (bytes.size() >= 9) {
    std::size_t n = (std::size_t(std::uint8_t(bytes[0])) << 16) | (std::size_t(std::uint8_t(bytes[1])) << 8) |
                    std::uint8_t(bytes[2]);
    const auto type = std::uint8_t(bytes[3]);
    const auto flags = std::uint8_t(bytes[4]);
    if (type == 0x1 || type == 0x9) {
      if (type == 0x1) out.emplace_back(std::uint8_t(bytes[8]), std::vector<std::string>{});
      fragment += bytes.substr(9, n);
      if (flags & 0x4) {
        auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
        std::size_t left = fragment.size();
        for (;;) {
          nghttp2_nv nv;
          int f = 0;
          auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &f, in, left, 1);
          if (used < 0) {
            out.back().second.push_back("<does not decode>");
            break;
          }
          in += used;
          left -= static_cast<std::size_t>(used);
          if (f & NGHTTP2_HD_INFLATE_EMIT) {
            out.back().second.push_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen) + ": " +
                                        std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
          }
          if (f & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
        }
        fragment.clear();
      }
    }
    bytes.erase(0, 9 + n);
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

// The error code of the GOAWAY at the end of `bytes`, or -1.
long goaway_code(const std::string& bytes) {
  if (bytes.size() < 17 || bytes[bytes.size() - 17 + 3] != 0x7) return -1;
  std::string_view code = std::string_view(bytes).substr(bytes.size() - 4);
  return (long(std::uint8_t(code[0])) << 24) | (long(std::uint8_t(code[1])) << 16) | (long(std::uint8_t(code[2])) << 8) |
         std::uint8_t(code[3]);
}

// The server reads every header block exactly as the guard does, padding
// flags included, and frames longer than the server takes end the
// connection before they are held.
TEST(FrameGuard, FramesTheServerWouldReadOtherwiseEndTheConnection) {
  const std::string settings_32k = frame(0x4, 0, 0, std::string("\0\x05\0\0\x80\x00", 6));
  struct Case {
    const char* name;
    std::string server;  // after the server's first SETTINGS
    std::string client;
    long goaway;  // -1: the connection goes on
  };
  const Case cases[] = {
      {"a padded HEADERS frame", "", frame(0x1, 0x4 | 0x8, 1, std::string(1, '\0') + block()), 0x1},
      {"a padded HEADERS frame whose block breaks off", "", frame(0x1, 0x8, 1, "\x01" + block() + "x"), 0x1},
      {"a frame one byte over 16384", "", frame(0x0, 0, 1, std::string(16385, 'x')), 0x6},
      {"a frame of 16384 bytes", "", frame(0x0, 0, 1, std::string(16384, 'x')), -1},
      {"a frame of 20000 bytes once the server takes 32768", settings_32k, frame(0x0, 0, 1, std::string(20000, 'x')),
       -1},
      {"a header block over 64 KiB", "",
       frame(0x1, 0, 1, block()) + frame(0x9, 0, 1, std::string(16000, 'a')) +
           frame(0x9, 0, 1, std::string(16000, 'a')) + frame(0x9, 0, 1, std::string(16000, 'a')) +
           frame(0x9, 0, 1, std::string(16000, 'a')) + frame(0x9, 0, 1, std::string(16000, 'a')),
       0xb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_server(frame(0x4, 0, 0, "") + c.server, to_client);
    to_client.clear();
    guard.from_client(kPreface, to_server, to_client);
    const std::string before = to_server;
    guard.from_client(c.client, to_server, to_client);
    EXPECT_EQ(guard.failed(), c.goaway >= 0);
    if (c.goaway < 0) {
      EXPECT_EQ(to_server, before + c.client);
      continue;
    }
    EXPECT_EQ(goaway_code(to_client), c.goaway);
    EXPECT_EQ(to_server, before) << "nothing of it reaches the server";
  }
}

TEST(FrameGuard, ContinuationIsReadWholeWhateverItsFlags) {
  // 0x86 (":scheme: http") read as a pad length would hide the last 134
  // bytes, and the encoding in them.
  const std::string hidden = '\0' + hpack_string("grpc-encoding") + hpack_string("x-unknown") + '\0' +
                             hpack_string("x-filler") + hpack_string(std::string(98, 'f'));
  ASSERT_EQ(hidden.size(), 134u);
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_server(frame(0x4, 0, 0, ""), to_client);
  to_client.clear();
  guard.from_client(kPreface + frame(0x1, 0, 1, "\x83") + frame(0x9, 0x4 | 0x8, 1, "\x86" + hidden) +
                        frame(0x0, 0x1, 1, message(0, "")),
                    to_server, to_client);
  ASSERT_FALSE(guard.failed());
  EXPECT_EQ(headers_on(to_client, 1)["grpc-status"], "12");
  EXPECT_EQ(headers_on(to_client, 1)["grpc-message"], "Content is compressed with `x-unknown` which isn't supported");
}

// A refused "grpc-encoding" never reaches gRPC, which would answer some of
// them itself (a second final answer); the server's table still follows
// the client's, entry for entry.
TEST(FrameGuard, RefusedEncodingReachesTheServerUnderAnotherName) {
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_server(frame(0x4, 0, 0, ""), to_client);
  // Stream 1 adds "x-a: 1" and "grpc-encoding: gzip" to the table (62 is
  // the newest entry, 63 the one before); stream 3 names "x-a: 1" by
  // index, stream 5 the encoding.
  guard.from_client(kPreface + frame(0x1, 0x4, 1, "\x83" + indexed_literal("grpc-encoding", "gzip") +
                                                      indexed_literal("x-a", "1")) +
                        frame(0x1, 0x4, 3, "\x83\xbe") + frame(0x1, 0x4, 5, "\x83\xbf" + ('\0' + hpack_string("x-b") + hpack_string("2"))),
                    to_server, to_client);
  ASSERT_FALSE(guard.failed());
  using Fields = std::vector<std::string>;
  EXPECT_EQ(blocks_read_by_server(to_server.substr(kPreface.size())),
            (std::vector<std::pair<std::uint32_t, Fields>>{
                {1, {":method: POST", "x-tk-encoding: gzip", "x-a: 1"}},
                {3, {":method: POST", "x-a: 1"}},
                {5, {":method: POST", "x-b: 2"}},
            }));
  to_client.clear();
  for (std::uint32_t stream : {1u, 3u, 5u}) guard.from_client(frame(0x0, 0x1, stream, message(0, "")), to_server, to_client);
  EXPECT_EQ(headers_on(to_client, 1)["grpc-status"], "12");
  EXPECT_EQ(headers_on(to_client, 3)["grpc-status"], "");
  EXPECT_EQ(headers_on(to_client, 5)["grpc-status"], "12");
}

TEST(FrameGuard, StreamsPastTheLimitAreRefusedUntilOneEnds) {
  FrameGuard guard;
  std::string to_server, to_client;
  guard.from_server(frame(0x4, 0, 0, ""), to_client);
  guard.from_client(kPreface, to_server, to_client);
  for (std::uint32_t i = 0; i < FrameGuard::kMaxConcurrentStreams; ++i) {
    guard.from_client(frame(0x1, 0x5, 2 * i + 1, block()), to_server, to_client);
  }
  to_server.clear();
  to_client.clear();
  const std::uint32_t next = 2 * FrameGuard::kMaxConcurrentStreams + 1;
  guard.from_client(frame(0x1, 0x5, next, block()), to_server, to_client);
  // The server reads the block (its table follows the client's), but the
  // request never ends there, and is reset right behind it.
  EXPECT_EQ(to_server, frame(0x1, 0x4, next, block()) + frame(0x3, 0, next, std::string("\0\0\0\x08", 4)));
  EXPECT_EQ(to_client, frame(0x3, 0, next, std::string("\0\0\0\x07", 4)));
  guard.from_client(frame(0x0, 0x1, next, "x"), to_server, to_client);

  // The server answers stream 1, which the client had ended: room for one.
  guard.from_server(frame(0x1, 0x5, 1, "\x88"), to_client);
  to_server.clear();
  to_client.clear();
  guard.from_client(frame(0x1, 0x5, next + 2, block()), to_server, to_client);
  EXPECT_EQ(to_server, frame(0x1, 0x5, next + 2, block()));
  EXPECT_TRUE(to_client.empty());
  guard.from_client(frame(0x1, 0x5, next + 4, block()), to_server, to_client);
  EXPECT_EQ(frames_of(to_client), std::vector<std::string>{"3:" + std::to_string(std::uint8_t(next + 4))});
}

TEST(FrameGuard, MessageOverFourMebibytesIsRefusedAtItsPrefix) {
  struct Case {
    std::uint32_t length;
    bool refused;
  };
  for (const Case c : {Case{4194304, false}, Case{4194305, true}, Case{0xffffffff, true}}) {
    SCOPED_TRACE(c.length);
    FrameGuard guard;
    std::string to_server, to_client;
    guard.from_server(frame(0x4, 0, 0, ""), to_client);
    to_client.clear();
    const std::string prefix = {'\0', char(c.length >> 24), char(c.length >> 16), char(c.length >> 8), char(c.length)};
    guard.from_client(kPreface + frame(0x1, 0x4, 1, block()) + frame(0x0, 0, 1, prefix), to_server, to_client);
    if (!c.refused) {
      EXPECT_TRUE(to_client.empty());
      continue;
    }
    auto answer = headers_on(to_client, 1);
    EXPECT_EQ(answer["grpc-status"], "11");
    EXPECT_EQ(answer["grpc-message"], FrameGuard::size_refusal_text(c.length));
  }
  EXPECT_EQ(FrameGuard::size_refusal_text(4194305),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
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
