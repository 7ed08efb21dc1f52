// What one control client can make the server hold, over a real socket:
// connections, streams, frame sizes, header blocks, answers queued for a
// client that does not read. Each test checks the bound and that a client on
// another connection still gets its answer within a second.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/frame_guard.hpp"
#include "comm/mod.hpp"
#include "support/control_client.hpp"
#include "support/fake_service_comm.hpp"
#include "support/log_capture.hpp"
#include "support/raw_grpc.hpp"
#include "support/raw_http2.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::comm {
namespace {

using namespace std::chrono_literals;
using testing::ControlClient;
using testing::FakeServiceComm;
using testing::Http2Frame;
using testing::RawHttp2Connection;
using testing::http2_frame;
using testing::kHttp2Continuation;
using testing::kHttp2Data;
using testing::kHttp2GoAway;
using testing::kHttp2Headers;
using testing::kHttp2RstStream;
using testing::kHttp2Settings;

constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kFrameSizeError = 0x6;
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

const std::string kGetProperty = "/syncservice.ServiceComm/GetProperty";

std::string opening() { return std::string(testing::kHttp2Preface) + http2_frame(kHttp2Settings, 0, 0, ""); }

// The first frame of `type` the server sends, skipping the others; nothing
// when the connection ends first.
std::optional<Http2Frame> next_of_type(RawHttp2Connection& connection, std::uint8_t type) {
  while (auto frame = connection.read_frame(20s)) {
    if (frame->type == type) return frame;
  }
  return std::nullopt;
}

// SETTINGS_MAX_FRAME_SIZE of a SETTINGS frame; 16384 when it names none.
std::uint32_t advertised_max_frame(const Http2Frame& settings) {
  std::uint32_t max_frame = 16384;
  for (std::string_view entries = settings.payload; entries.size() >= 6; entries.remove_prefix(6)) {
    const auto id = static_cast<std::uint16_t>((std::uint8_t(entries[0]) << 8) | std::uint8_t(entries[1]));
    std::uint32_t value = 0;
    for (int i = 2; i < 6; ++i) value = (value << 8) | std::uint8_t(entries[i]);
    if (id == 0x5) max_frame = value;
  }
  return max_frame;
}

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = serve_comm(fake_, ServeOptions{path_, ::geteuid()});
    ASSERT_TRUE(served) << served.error().display();
    server_ = std::move(*served);
    // The well-behaved client is connected before anything else.
    ASSERT_TRUE(well_behaved_answers());
  }

  // A quick call on the well-behaved client's own connection, answered
  // within a second.
  bool well_behaved_answers() {
    auto reply = well_behaved_.raw(kGetProperty, {""}, 1s);
    return reply.status.code == StatusCode::OK;
  }

  std::vector<std::string> procedures_called() const {
    std::vector<std::string> out;
    for (const auto& c : fake_->calls()) out.push_back(c.procedure);
    return out;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.at("s");
  std::shared_ptr<FakeServiceComm> fake_ = std::make_shared<FakeServiceComm>();
  std::unique_ptr<CommServer> server_;
  ControlClient well_behaved_{path_};
};

// Frames that end the connection with a GOAWAY before anything of them
// reaches a handler. Each request would otherwise be a complete call.
TEST_F(BoundsTest, FramesThatEndTheConnection) {
  const std::string message = testing::grpc_frame(0, "");
  const std::string body = http2_frame(kHttp2Data, 0x1, 1, message);
  const std::string block = testing::request_block(kGetProperty);
  std::string big_block = testing::request_block(kGetProperty, {{"x-big", std::string(100, 'b')}});
  // Empty values: 12000 bytes decode to 3000 fields of 33 bytes each.
  std::string empty_fields;
  while (empty_fields.size() < 12000) empty_fields += testing::hpack_literal("a", "");
  std::string continuations;
  for (int i = 0; i < 6; ++i) continuations += http2_frame(kHttp2Continuation, 0, 1, empty_fields);
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t max_frame)> frames;
    std::uint32_t code;
  };
  auto fixed = [](std::string frames) { return [frames](std::uint32_t) { return frames; }; };
  const Case cases[] = {
      {"a DATA frame one byte over the maximum frame size",
       [&](std::uint32_t max_frame) {
         return http2_frame(kHttp2Headers, 0x4, 1, block) +
                http2_frame(kHttp2Data, 0x1, 1, std::string(max_frame + 1, '\0'));
       },
       kFrameSizeError},
      {"a SETTINGS frame over the maximum frame size",
       [](std::uint32_t max_frame) {
         return http2_frame(kHttp2Settings, 0, 0, std::string((max_frame / 6 + 1) * 6, '\0'));
       },
       kFrameSizeError},
      // gRPC would read the pad length and the padding as header fields.
      {"a padded HEADERS frame", fixed(http2_frame(kHttp2Headers, 0x4 | 0x8, 1, std::string(1, '\0') + block) + body),
       kProtocolError},
      {"a padded HEADERS frame with nothing padded",
       fixed(http2_frame(kHttp2Headers, 0x4 | 0x8, 1, '\x02' + block + "xx") + body), kProtocolError},
      {"a header block over 64 KiB", fixed(http2_frame(kHttp2Headers, 0, 1, big_block) + continuations),
       kEnhanceYourCalm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = fake_->calls().size();
    RawHttp2Connection connection(path_);
    ASSERT_TRUE(connection.connected());
    connection.send(opening());
    // The largest frame the server takes is the one its SETTINGS name once
    // they have passed the relay, not only 16384.
    auto settings = next_of_type(connection, kHttp2Settings);
    while (settings && (settings->flags & 0x1)) settings = next_of_type(connection, kHttp2Settings);
    ASSERT_TRUE(settings);
    connection.send(c.frames(advertised_max_frame(*settings)));
    auto goaway = next_of_type(connection, kHttp2GoAway);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->error_code(), c.code);
    EXPECT_FALSE(connection.read_frame(20s)) << "nothing after the GOAWAY";
    EXPECT_TRUE(connection.ended());
    EXPECT_EQ(fake_->calls().size(), calls_before) << "the request reached its handler";
    EXPECT_TRUE(well_behaved_answers());
  }
}

// PADDED means nothing on CONTINUATION: its whole payload is header data,
// as gRPC reads it. Here the first byte, read as a pad length, would hide
// the last 134 bytes, and with them a "grpc-encoding" that gRPC sees.
TEST_F(BoundsTest, ContinuationWithThePaddedFlagIsReadWhole) {
  using testing::hpack_literal;
  const std::string hidden = hpack_literal("grpc-encoding", "x-unknown") + hpack_literal("x-filler", std::string(98, 'f'));
  ASSERT_EQ(hidden.size(), 134u);
  struct Case {
    const char* name;
    std::string tail;  // the fields at the end of the CONTINUATION
    bool refused;
  };
  const Case cases[] = {
      {"an encoding in the last bytes", hidden, true},
      {"no encoding", hpack_literal("x-filler", std::string(121, 'f')), false},
  };
  std::uint32_t stream = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = fake_->calls().size();
    RawHttp2Connection connection(path_);
    ASSERT_TRUE(connection.connected());
    const std::string first = "\x83" + hpack_literal(":path", kGetProperty);
    // 0x86 is ":scheme: http", and 134 as a pad length.
    const std::string rest = "\x86" + hpack_literal(":authority", "localhost") +
                             hpack_literal("content-type", "application/grpc") + hpack_literal("te", "trailers") +
                             c.tail;
    connection.send(opening() + http2_frame(kHttp2Headers, 0, stream, first) +
                    http2_frame(kHttp2Continuation, 0x4 | 0x8, stream, rest) +
                    http2_frame(kHttp2Data, 0x1, stream, testing::grpc_frame(0, "")));
    std::optional<Http2Frame> end;
    while (auto frame = connection.read_frame(20s)) {
      if (frame->stream == stream && (frame->flags & 0x1) && frame->type == kHttp2Headers) {
        end = frame;
        break;
      }
      ASSERT_NE(frame->type, kHttp2GoAway);
    }
    ASSERT_TRUE(end) << "the stream got no answer";
    if (c.refused) {
      // The guard's own answer is literal fields only.
      EXPECT_NE(end->payload.find(hpack_literal("grpc-status", "12")), std::string::npos);
      EXPECT_NE(end->payload.find("x-unknown"), std::string::npos);
      EXPECT_EQ(fake_->calls().size(), calls_before) << "the request reached its handler";
    } else {
      EXPECT_EQ(fake_->calls().size(), calls_before + 1);
    }
    EXPECT_TRUE(well_behaved_answers());
    stream += 2;
  }
}

TEST_F(BoundsTest, StreamsPastTheLimitAreRefusedAndTheLimitIsAdvertised) {
  RawHttp2Connection connection(path_);
  ASSERT_TRUE(connection.connected());
  connection.send(opening());
  auto settings = next_of_type(connection, kHttp2Settings);
  ASSERT_TRUE(settings);
  bool advertised = false;
  for (std::string_view e = settings->payload; e.size() >= 6; e.remove_prefix(6)) {
    if (e[0] == 0 && e[1] == 0x3) {
      advertised = true;
      EXPECT_EQ(std::uint8_t(e[5]) | (std::uint8_t(e[4]) << 8), FrameGuard::kMaxConcurrentStreams);
    }
  }
  EXPECT_TRUE(advertised) << "SETTINGS_MAX_CONCURRENT_STREAMS";

  // 10,000 requests held open (no END_STREAM); the answers are read as they
  // come, so the test client is never the one that stops.
  constexpr std::uint32_t kStreams = 10000;
  std::vector<std::uint32_t> refused;
  auto drain = [&](std::chrono::milliseconds wait) {
    if (refused.size() == kStreams - FrameGuard::kMaxConcurrentStreams) return;
    while (auto frame = connection.read_frame(wait)) {
      ASSERT_NE(frame->type, kHttp2GoAway);
      if (frame->type == kHttp2RstStream) {
        EXPECT_EQ(frame->error_code(), kRefusedStream) << frame->stream;
        refused.push_back(frame->stream);
      }
      if (refused.size() == kStreams - FrameGuard::kMaxConcurrentStreams) return;
    }
  };
  const std::string block = testing::request_block(kGetProperty);
  std::string batch;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    batch += http2_frame(kHttp2Headers, 0x4, 2 * i + 1, block);
    if (batch.size() > 64 * 1024 || i + 1 == kStreams) {
      ASSERT_TRUE(connection.send(batch));
      batch.clear();
      drain(0ms);
    }
  }
  drain(20s);
  ASSERT_EQ(refused.size(), kStreams - FrameGuard::kMaxConcurrentStreams);
  EXPECT_EQ(refused.front(), 2 * FrameGuard::kMaxConcurrentStreams + 1) << "the first stream past the limit is the first refused";
  EXPECT_EQ(refused.back(), 2 * kStreams - 1);
  EXPECT_TRUE(well_behaved_answers());

  // A stream the client ends makes room for the next one.
  ASSERT_TRUE(connection.send(http2_frame(kHttp2RstStream, 0, 1, std::string("\0\0\0\x08", 4)) +
                              http2_frame(kHttp2Headers, 0x5, 2 * kStreams + 1, block)));
  std::optional<Http2Frame> answer;
  while ((answer = connection.read_frame(20s)) && answer->stream != 2 * kStreams + 1) {
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kHttp2Headers) << "answered, not refused";
  EXPECT_THAT(procedures_called(), ::testing::ElementsAre("GetProperty", "GetProperty"))
      << "only the well-behaved calls: no other body ended";
}

// Every DATA frame of a refused stream is given back to the client's
// window with a WINDOW_UPDATE. A client that sends them without reading
// its answers is itself no longer read once about 1 MiB waits for it.
TEST_F(BoundsTest, ClientThatNeverReadsIsNoLongerRead) {
  RawHttp2Connection connection(path_);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(opening() + http2_frame(kHttp2Headers, 0x4, 1, testing::request_block(kGetProperty)) +
                              http2_frame(kHttp2Data, 0, 1, testing::grpc_frame(2, ""))));
  ASSERT_EQ(::fcntl(connection.fd(), F_SETFL, O_NONBLOCK), 0);
  std::string frames;
  for (int i = 0; i < 8192; ++i) frames += http2_frame(kHttp2Data, 0, 1, "x");
  constexpr std::size_t kGiveUp = 64 << 20;
  std::size_t sent = 0;
  std::size_t at = 0;
  while (sent < kGiveUp) {
    ssize_t n = ::send(connection.fd(), frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % frames.size();
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    // Generous: a relay that still reads frees room well within this.
    pollfd p{connection.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) == 0) break;
  }
  // About 1 MiB of answers (80,000 frames of ten bytes) and the socket
  // buffers on both sides.
  EXPECT_LT(sent, std::size_t(8) << 20);
  EXPECT_TRUE(well_behaved_answers());
}

TEST_F(BoundsTest, ConnectionsPastTheCapAreClosedAtOnce) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur < 1500) GTEST_SKIP() << "needs 1,500 open files";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  constexpr int kConnections = 1000;
  int served = 0;
  {
    testing::LogCapture log("tarvik_helper::comm=warn");
    std::vector<std::unique_ptr<RawHttp2Connection>> connections;
    for (int i = 0; i < kConnections; ++i) {
      connections.push_back(std::make_unique<RawHttp2Connection>(path_));
      ASSERT_TRUE(connections.back()->connected()) << i;
      connections.back()->send(opening());  // fails on a connection closed already
    }
    for (auto& c : connections) {
      // A served connection gets the server's SETTINGS; a refused one ends.
      if (c->read_frame(20s)) ++served;
    }
    // The well-behaved client holds one of the 64.
    EXPECT_EQ(served, 63);
    EXPECT_TRUE(well_behaved_answers());
    auto records = log.records();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "WARN tarvik_helper::comm: refused a control connection: 64 connections are open, the most "
                         "served at once"),
              1)
        << ::testing::PrintToString(records);
  }
  // Once they have gone, new connections are served again.
  bool served_again = false;
  for (int attempt = 0; attempt < 200 && !served_again; ++attempt) {
    RawHttp2Connection again(path_);
    again.send(opening());
    served_again = again.read_frame(20s).has_value();
    if (!served_again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served_again);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace tarvik::comm
