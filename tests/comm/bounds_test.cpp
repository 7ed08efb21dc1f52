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

#include "comm/server.hpp"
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
constexpr std::uint32_t kInternalError = 0x2;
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
// reaches a handler.
TEST_F(BoundsTest, FramesThatEndTheConnection) {
  const std::string message = testing::grpc_frame(0, "");
  const std::string body = http2_frame(kHttp2Data, 0x1, 1, message);
  const std::string block = testing::request_block(kGetProperty);
  std::string continuations;
  for (int i = 0; i < 9; ++i) continuations += http2_frame(kHttp2Continuation, 0, 1, testing::hpack_literal("a", ""));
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
      {"nine CONTINUATION frames", fixed(http2_frame(kHttp2Headers, 0, 1, block) + continuations),
       kEnhanceYourCalm},
      {"a SETTINGS frame with 20 entries", fixed(http2_frame(kHttp2Settings, 0, 0, std::string(20 * 6, '\0'))),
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

// Every request that is refused, after any opening a client may choose,
// gets one final answer (its status, REFUSED_STREAM, or the connection's
// GOAWAY), read by a strict client that takes any frame after a stream's
// end as a fault; nothing reaches a handler; a well-formed call on the
// same connection is answered afterwards when the connection goes on.
struct Opening {
  const char* name;
  std::string frames;       // sent after the preface and SETTINGS
  std::string block_start;  // put before the request's header fields
  bool ends_connection;     // HTTP/2 forbids it: the connection ends
};
struct Refusal {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool over_the_cap;    // 256 streams are held open first
  int grpc_status;      // or -1 for a reset
  std::uint32_t reset;  // its error code
};

std::string refusal_case_name(const Opening& o, const Refusal& r) { return std::string(o.name) + ", " + r.name; }

TEST_F(BoundsTest, EveryRefusalHasOneFinalAnswerAndReachesNoHandler) {
  api::SetPropertyRequest request;
  request.set_name("abc");
  request.set_value("v");
  const std::string message = request.SerializeAsString();
  const std::string set_property = "/syncservice.ServiceComm/SetProperty";
  const std::string get_block = testing::request_block(kGetProperty);
  const Opening openings[] = {
      {"plain", "", "", false},
      {"an even stream id first", http2_frame(kHttp2Headers, 0x5, 2, get_block), "", true},
      {"stream id 0x7ffffffe first", http2_frame(kHttp2Headers, 0x5, 0x7ffffffe, get_block), "", true},
      // A dynamic table size update (to 4096) opens the request's block.
      {"a table size update at the start of a block", "", std::string("\x3f\xe1\x1f", 3), false},
  };
  std::vector<std::pair<std::string, std::string>> big_list;
  for (int i = 0; i < 150; ++i) big_list.emplace_back("x-f", std::string(100, 'f'));
  std::string over_limit = std::string("\0", 1) + std::string("\x00\x40\x00\x01", 4);  // 4194305 bytes
  const Refusal refusals[] = {
      {"unknown encoding", {{"grpc-encoding", "foo"}}, testing::grpc_frame(0, message), false, 12, 0},
      {"flag byte 1", {}, testing::grpc_frame(1, message), false, 13, 0},
      {"flag byte 2", {}, testing::grpc_frame(2, message), false, 13, 0},
      {"over 4 MiB", {}, over_limit, false, 11, 0},
      {"a stream over the cap", {}, testing::grpc_frame(0, message), true, -1, kRefusedStream},
      {"a header list over 16 KiB", big_list, testing::grpc_frame(0, message), false, -1, kInternalError},
  };
  for (const auto& o : openings) {
    for (const auto& r : refusals) {
      SCOPED_TRACE(refusal_case_name(o, r));
      const std::size_t calls_before = fake_->calls().size();
      RawHttp2Connection connection(path_);
      ASSERT_TRUE(connection.connected());
      std::string frames = opening() + o.frames;
      std::uint32_t id = 1;
      if (r.over_the_cap) {
        for (; id < 2 * ConnectionLimits{}.max_streams + 1; id += 2) {
          frames += http2_frame(kHttp2Headers, 0x4, id, get_block);
        }
      }
      const std::string block = o.block_start + testing::request_block(set_property, r.headers);
      frames += http2_frame(kHttp2Headers, 0x4, id, block) + http2_frame(kHttp2Data, 0x1, id, r.body);
      connection.send(frames);
      auto end = connection.read_stream_end(id, 20s);
      if (o.ends_connection) {
        EXPECT_EQ(end.goaway, kProtocolError);
      } else if (r.grpc_status < 0) {
        EXPECT_EQ(end.reset, r.reset);
      } else {
        EXPECT_EQ(end.grpc_status, r.grpc_status);
        EXPECT_TRUE(end.body.empty());
      }
      EXPECT_EQ(fake_->calls().size(), calls_before) << "the request reached its handler";
      if (!o.ends_connection) {
        // A slot for the second call, where all were taken.
        std::uint32_t next = id + 2;
        std::string second;
        if (r.over_the_cap) second += http2_frame(kHttp2RstStream, 0, 1, std::string("\0\0\0\x08", 4));
        second += http2_frame(kHttp2Headers, 0x4, next, get_block) +
                  http2_frame(kHttp2Data, 0x1, next, testing::grpc_frame(0, ""));
        connection.send(second);
        auto answered = connection.read_stream_end(next, 20s);
        EXPECT_EQ(answered.grpc_status, 0) << "the second call on the connection";
        EXPECT_EQ(answered.frames_after_end, 0u) << "a frame came after a stream's final answer";
      }
      EXPECT_TRUE(well_behaved_answers());
    }
  }
}

// Hostile clients, each while the well-behaved client's calls go on: each
// is ended or bounded, and the well-behaved client is answered within a
// second. (What they make the server hold is measured by the control
// benchmark.)
struct Hostile {
  const char* name;
  std::function<void(const std::string& path, std::vector<std::unique_ptr<RawHttp2Connection>>& held)> act;
  std::optional<std::uint32_t> goaway;  // what the first held connection gets
};

TEST_F(BoundsTest, HostileClientsLeaveTheDesktopApplicationAnswered) {
  const std::string block = testing::request_block(kGetProperty);
  auto connect = [](const std::string& path, std::vector<std::unique_ptr<RawHttp2Connection>>& held) {
    held.push_back(std::make_unique<RawHttp2Connection>(path));
    return held.back().get();
  };
  const Hostile cases[] = {
      {"a PING flood from a client that never reads",
       [&](const std::string& path, auto& held) {
         std::string pings;
         for (int i = 0; i < 4000; ++i) pings += http2_frame(0x6, 0, 0, std::string(8, 'p'));
         connect(path, held)->send(opening() + pings);
       },
       kEnhanceYourCalm},
      {"a burst of refused streams",
       [&](const std::string& path, auto& held) {
         std::string frames = opening();
         for (std::uint32_t id = 1; id < 2 * 2000; id += 2) frames += http2_frame(kHttp2Headers, 0x4, id, block);
         auto* c = connect(path, held);
         ASSERT_EQ(::fcntl(c->fd(), F_SETFL, O_NONBLOCK), 0);
         // As much as the server takes before it ends the connection.
         (void)::send(c->fd(), frames.data(), frames.size(), MSG_NOSIGNAL);
       },
       kEnhanceYourCalm},
      {"64 idle connections",
       [&](const std::string& path, auto& held) {
         for (int i = 0; i < 64; ++i) connect(path, held)->send(opening());
       },
       std::nullopt},
      {"64 slow connections, one byte of the preface a second",
       [&](const std::string& path, auto& held) {
         for (int i = 0; i < 64; ++i) connect(path, held)->send(opening().substr(0, 1));
         std::this_thread::sleep_for(1s);
         for (auto& c : held) c->send(opening().substr(1, 1));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawHttp2Connection>> held;
    c.act(path_, held);
    EXPECT_TRUE(well_behaved_answers());
    EXPECT_TRUE(well_behaved_answers());
    if (c.goaway) {
      auto goaway = next_of_type(*held.front(), kHttp2GoAway);
      ASSERT_TRUE(goaway);
      EXPECT_EQ(goaway->error_code(), *c.goaway);
    }
    EXPECT_THAT(procedures_called(), ::testing::Each("GetProperty"));
  }
}

// A connection that never completes its preface, or holds no open stream,
// is closed after its time (here made short).
TEST(ConnectionTimeouts, SilentAndIdleConnectionsAreClosed) {
  testing::TempDir dir;
  auto fake = std::make_shared<FakeServiceComm>();
  ServeOptions options{dir.at("s"), ::geteuid()};
  options.preface_timeout = 300ms;
  options.idle_timeout = 600ms;
  auto served = serve_comm(fake, options);
  ASSERT_TRUE(served) << served.error().display();
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a preface", std::string(testing::kHttp2Preface.substr(0, 10))},
      {"a preface and no stream", opening()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2Connection connection(dir.at("s"));
    connection.send(c.sent);
    const auto start = std::chrono::steady_clock::now();
    while (connection.read_frame(5s)) {
    }
    EXPECT_TRUE(connection.ended());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  // A connection with a stream open is not idle.
  RawHttp2Connection busy(dir.at("s"));
  busy.send(opening() + http2_frame(kHttp2Headers, 0x4, 1, testing::request_block(kGetProperty)));
  EXPECT_FALSE(busy.read_stream_end(1, 1500ms).goaway);
  EXPECT_FALSE(busy.ended());
}

// At the cap the connection idle longest makes room; with every connection
// busy (a stream open), a new one is closed at once, with one log line.
TEST_F(BoundsTest, ConnectionsPastTheCapMakeRoomOrAreClosedAtOnce) {
  const std::string block = testing::request_block(kGetProperty);
  testing::LogCapture log("tarvik_helper::comm=warn");
  std::vector<std::unique_ptr<RawHttp2Connection>> busy;
  for (std::size_t i = 0; i < 64; ++i) {
    busy.push_back(std::make_unique<RawHttp2Connection>(path_));
    busy.back()->send(opening() + http2_frame(kHttp2Headers, 0x4, 1, block));
    ASSERT_TRUE(busy.back()->read_frame(20s)) << i;  // served: the server's SETTINGS
  }
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    RawHttp2Connection late(path_);
    late.send(opening());
    while (late.read_frame(5s)) {
    }
    if (late.ended()) ++refused;
  }
  EXPECT_EQ(refused, 100);
  auto records = log.records();
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       "WARN tarvik_helper::comm: refused a control connection: 64 connections are open, the most "
                       "served at once"),
            1)
      << ::testing::PrintToString(records);
  // One busy connection goes: its slot is served again.
  busy.pop_back();
  bool served_again = false;
  for (int attempt = 0; attempt < 50 && !served_again; ++attempt) {
    served_again = well_behaved_answers();
    if (!served_again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served_again);
}

}  // namespace
}  // namespace tarvik::comm
