// One misbehaving local client against the control server, over a real
// socket: each flood is held to its bound, measured where the server holds
// it (descriptors in /proc/self/fd, the server's counters), while a
// well-behaved client on its own connection is answered within a second,
// during the flood and after it; and every stream of the flood gets
// exactly one final answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/mod.hpp"
#include "comm/server.hpp"
#include "support/control_client.hpp"
#include "support/fake_service_comm.hpp"
#include "support/raw_grpc.hpp"
#include "support/raw_http2.hpp"
#include "support/temp_dir.hpp"
#include "util/channel.hpp"

namespace tarvik::comm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ControlClient;
using testing::FakeServiceComm;
using testing::RawHttp2Connection;
using testing::http2_frame;
using testing::kHttp2Data;
using testing::kHttp2GoAway;
using testing::kHttp2Headers;
using testing::kHttp2Settings;
using testing::kHttp2WindowUpdate;

constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;
constexpr int kDeadlineExceeded = 4;
constexpr std::size_t kMiB = 1024 * 1024;

const std::string kGetProperty = "/syncservice.ServiceComm/GetProperty";
const std::string kWellBehavedCall = "/syncservice.ServiceComm/GetAutoSyncLimit";

std::string opening() { return std::string(testing::kHttp2Preface) + http2_frame(kHttp2Settings, 0, 0, ""); }

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An opening that lets the server send as much as it likes: the largest
// windows, for every stream and for the connection.
std::string wide_open() {
  std::string settings = std::string("\x00\x04", 2) + u32(0x7fffffff);  // SETTINGS_INITIAL_WINDOW_SIZE
  return std::string(testing::kHttp2Preface) + http2_frame(kHttp2Settings, 0, 0, settings) +
         http2_frame(kHttp2WindowUpdate, 0, 0, u32(0x7fffffff - 65535));
}

std::string get_property(std::uint32_t id, const std::string& name) {
  api::GetPropertyRequest request;
  request.set_name(name);
  return http2_frame(kHttp2Headers, 0x4, id, testing::request_block(kGetProperty)) +
         http2_frame(kHttp2Data, 0x1, id, testing::grpc_frame(0, request.SerializeAsString()));
}

std::vector<std::uint32_t> stream_ids(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(first + 2 * std::uint32_t(i));
  return ids;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
  const auto give_up = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Calls from the well-behaved client, one every 100 ms while it lives; each
// must be answered within a second.
class Prober {
 public:
  // Calls from `lenient` after the start may fail (a flood that may evict
  // the well-behaved client's idle connection for that long).
  Prober(ControlClient& client, std::chrono::milliseconds lenient)
      : thread_([this, &client, lenient, began = Clock::now()] {
          do {
            const auto start = Clock::now();
            auto reply = client.raw(kWellBehavedCall, {""}, 1s);
            if (reply.status.code != StatusCode::OK && start - began >= lenient) ++unanswered_;
            ++calls_;
            slowest_ = std::max<long>(slowest_, long((Clock::now() - start) / 1ms));
            std::this_thread::sleep_for(100ms);
          } while (!stop_);
        }) {}
  ~Prober() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int unanswered() const { return unanswered_; }
  int calls() const { return calls_; }
  long slowest_ms() const { return slowest_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> unanswered_ = 0;
  std::atomic<int> calls_ = 0;
  std::atomic<long> slowest_ = 0;
  std::thread thread_;
};

struct Flood;

// One server per row, with the row's options; the well-behaved client is
// connected before the flood.
struct Rig {
  explicit Rig(const ServeOptions& tweaked) {
    ServeOptions options = tweaked;
    options.socket_path = dir.at("s");
    options.allowed_uid = ::geteuid();
    auto served = serve_comm(fake, options);
    EXPECT_TRUE(served) << served.error().display();
    if (served) server = std::move(*served);
    well_behaved = std::make_unique<ControlClient>(dir.at("s"));
  }
  std::string path() const { return dir.at("s"); }
  ServerCounters& counters() { return server->counters(); }

  testing::TempDir dir;
  std::shared_ptr<FakeServiceComm> fake = std::make_shared<FakeServiceComm>();
  std::unique_ptr<CommServer> server;
  std::unique_ptr<ControlClient> well_behaved;
  std::optional<util::Sender<bool>> release;  // lets a held GetProperty go on
};

// GetProperty waits in its handler until the test sends on rig.release.
void hold_get_property(Rig& rig) {
  auto [release_tx, release_rx] = util::channel<bool>(512);
  auto rx = std::make_shared<util::Receiver<bool>>(std::move(release_rx));
  rig.fake->before_call = [rx](std::string_view procedure) {
    if (procedure == "GetProperty") (void)rx->recv_for(20s);
  };
  rig.release = std::move(release_tx);
}

api::Property big_property() {
  api::Property big;
  big.set_value(std::string(2 * kMiB - 64, 'v'));
  return big;
}

void answer_big_properties(Rig& rig) { rig.fake->respond("GetProperty", big_property().SerializeAsString()); }

void fail_with_long_text(Rig& rig) {
  rig.fake->fail("GetProperty", Status{StatusCode::NOT_FOUND, "no property " + std::string(100000, 'x')});
}

struct Flood {
  const char* name;
  std::function<void(ServeOptions&)> options;
  std::function<void(Rig&)> prepare;  // the fake's answers, set before any call runs
  std::function<void(Rig&)> run;      // the flood, with its bound and its streams' answers checked
  // How long the well-behaved client may be kept out: the connections of a
  // flood with open streams evict its idle one, until their deadline.
  std::chrono::milliseconds kept_out{0};
};

std::size_t get_property_calls(Rig& rig) {
  auto calls = rig.fake->calls();
  return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.procedure == "GetProperty"; });
}

void connect_and_close(Rig& rig) {
  const std::size_t before = open_descriptors();
  std::atomic<bool> stop = false;
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      rig.path().copy(address.sun_path, sizeof address.sun_path - 1);
      while (!stop) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
      }
    });
  }
  std::size_t most = before;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    most = std::max(most, open_descriptors());
  }
  stop = true;
  for (auto& t : flood) t.join();
  // Served connections, those waiting for the I/O thread, one in the
  // acceptor's hands, and the flood's own eight.
  const ServeOptions defaults;
  EXPECT_LE(most - before, defaults.max_connections + defaults.max_waiting_connections + 1 + 8);
  EXPECT_LE(rig.counters().connections_waiting.peak(), std::int64_t(defaults.max_waiting_connections));
  EXPECT_LE(rig.counters().connections.peak(), std::int64_t(defaults.max_connections));
}

void one_byte_frames(Rig& rig) {
  api::GetPropertyRequest request;
  request.set_name(std::string(256 * 1024, 'n'));
  const std::string message = testing::grpc_frame(0, request.SerializeAsString());
  std::string frames = opening() + http2_frame(kHttp2Headers, 0x4, 1, testing::request_block(kGetProperty));
  for (char c : message) frames += http2_frame(kHttp2Data, 0, 1, std::string(1, c));
  frames += http2_frame(kHttp2Data, 0x1, 1, "");
  RawHttp2Connection connection(rig.path());
  const auto start = Clock::now();
  std::thread sender([&] { connection.send(frames); });
  auto end = connection.read_stream_end(1, 60s);
  const auto took = Clock::now() - start;
  sender.join();
  EXPECT_EQ(end.grpc_status, 0);
  EXPECT_EQ(end.frames_after_end, 0u);
  // Linear: a few copies of the message, not one per frame.
  EXPECT_LT(took, 20s);
  EXPECT_LE(rig.counters().request_bytes.peak(), std::int64_t(3 * message.size()));
}

void unended_large_messages(Rig& rig) {
  constexpr std::size_t kStreams = 8;
  const ConnectionLimits limits;
  api::GetPropertyRequest request;
  request.set_name(std::string(limits.max_message - 16, 'n'));
  const std::string message = testing::grpc_frame(0, request.SerializeAsString());
  std::string frames = opening();
  const auto ids = stream_ids(1, kStreams);
  for (auto id : ids) {
    frames += http2_frame(kHttp2Headers, 0x4, id, testing::request_block(kGetProperty));
    for (std::size_t at = 0; at < message.size(); at += 16384) {
      frames += http2_frame(kHttp2Data, 0, id, std::string_view(message).substr(at, 16384));
    }
  }
  RawHttp2Connection connection(rig.path());
  std::thread sender([&] { connection.send(frames); });
  sender.join();  // the server has read it all
  auto refused = connection.read_stream_ends(ids, 3s);
  // The streams it kept are complete but for END_STREAM, which ends them.
  std::vector<std::uint32_t> held;
  std::string ends;
  for (auto id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(refused[id].goaway);
    if (refused[id].reset) {
      EXPECT_EQ(refused[id].reset, kEnhanceYourCalm);
    } else {
      held.push_back(id);
      ends += http2_frame(kHttp2Data, 0x1, id, "");
    }
  }
  connection.send(ends);
  auto answered = connection.read_stream_ends(held, 60s);
  for (auto id : held) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answered[id].grpc_status, 0);
    EXPECT_EQ(answered[id].frames_after_end, 0u);
  }
  EXPECT_GE(held.size(), 1u);
  EXPECT_LE(held.size(), limits.max_buffered_requests / limits.max_message);
  EXPECT_LE(rig.counters().request_bytes.peak(), std::int64_t(limits.max_buffered_requests + 64 * 1024));
}

void client_that_does_not_read(Rig& rig) {
  constexpr std::size_t kCalls = 12;
  const ConnectionLimits limits;
  const api::Property big = big_property();
  RawHttp2Connection connection(rig.path());
  std::string frames = wide_open();
  const auto ids = stream_ids(1, kCalls);
  for (auto id : ids) frames += get_property(id, "p");
  connection.send(frames);
  ASSERT_TRUE(eventually([&] { return rig.counters().queued_answers.now() > 0; }));
  // More bytes it will never have answered: once its answers back up, the
  // server reads nothing more from it.
  ASSERT_EQ(::fcntl(connection.fd(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler = http2_frame(0xfa, 0, 0, std::string(16000, 'x'));  // an unknown type: ignored
  std::size_t taken = 0;
  for (auto until = Clock::now() + 2s; Clock::now() < until && taken < 64 * kMiB;) {
    auto n = ::send(connection.fd(), filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n > 0) {
      taken += std::size_t(n);
      if (std::size_t(n) < filler.size()) break;  // the frame is cut: stop here
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(taken, 8 * kMiB) << "the server kept reading from a client that does not read";
  const std::size_t answer = big.ByteSizeLong() + 5;
  EXPECT_LE(rig.counters().queued_answers.peak(),
            std::int64_t(limits.max_queued_answers + limits.max_quick_calls_running * answer));
  // It reads at last (what is left of the cut frame first): every call answered.
  if (taken % filler.size() != 0) {
    ASSERT_EQ(::fcntl(connection.fd(), F_SETFL, 0), 0);
    connection.send(std::string_view(filler).substr(taken % filler.size()));
  }
  auto ends = connection.read_stream_ends(ids, 120s);
  for (auto id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ends[id].grpc_status, 0);
    EXPECT_EQ(ends[id].body.size(), answer);
    EXPECT_EQ(ends[id].frames_after_end, 0u);
  }
}

void unfinished_bodies(Rig& rig) {
  const ServeOptions defaults;
  const auto deadline = 800ms;  // the row's options
  std::vector<std::unique_ptr<RawHttp2Connection>> held;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < defaults.max_connections; ++i) {
    held.push_back(std::make_unique<RawHttp2Connection>(rig.path()));
    held.back()->send(opening() + http2_frame(kHttp2Headers, 0x4, 1, testing::request_block(kGetProperty)) +
                      http2_frame(kHttp2Data, 0, 1, std::string(1, '\0')));
  }
  // A fresh client (the desktop application starting) gets in once the
  // deadline has passed.
  bool fresh_answered = false;
  while (!fresh_answered && Clock::now() - start < deadline + 3s) {
    ControlClient fresh(rig.path());
    fresh_answered = fresh.raw(kWellBehavedCall, {""}, 1s).status.code == StatusCode::OK;
  }
  EXPECT_TRUE(fresh_answered);
  EXPECT_LT(Clock::now() - start, deadline + 1s);
  std::size_t answered = 0;
  for (auto& c : held) {
    auto end = c->read_stream_end(1, 10s);
    if (end.grpc_status) {
      EXPECT_EQ(end.grpc_status, kDeadlineExceeded);
      ++answered;
    }
    EXPECT_EQ(end.frames_after_end, 0u);
  }
  // All but the one refused at the cap (no stream of it was ever read).
  EXPECT_GE(answered, held.size() - 1);
  EXPECT_EQ(get_property_calls(rig), 0u);
}

void streams_over_the_cap(Rig& rig) {
  const ConnectionLimits limits;
  // Its SETTINGS acknowledged, as a real client does.
  std::string frames = opening() + http2_frame(kHttp2Settings, 0x1, 0, "");
  const auto ids = stream_ids(1, 300);
  for (auto id : ids) frames += get_property(id, "p");
  RawHttp2Connection connection(rig.path());
  connection.send(frames);
  const std::vector<std::uint32_t> kept(ids.begin(), ids.begin() + limits.max_streams);
  const std::vector<std::uint32_t> extra(ids.begin() + limits.max_streams, ids.end());
  auto refused = connection.read_stream_ends(extra, 20s);
  for (auto id : extra) {
    SCOPED_TRACE(id);
    EXPECT_EQ(refused[id].reset, kRefusedStream);
    EXPECT_FALSE(refused[id].goaway);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(rig.release->send(true));
  auto ends = connection.read_stream_ends(kept, 60s);
  for (auto id : kept) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ends[id].grpc_status, 0);
    EXPECT_EQ(ends[id].frames_after_end, 0u);
  }
}

void long_status_text(Rig& rig) {
  RawHttp2Connection connection(rig.path());
  connection.send(opening() + get_property(1, "missing"));
  auto end = connection.read_stream_end(1, 20s);
  EXPECT_EQ(end.grpc_status, 5);
  EXPECT_LE(end.grpc_message.size(), 1100u);
  EXPECT_THAT(end.grpc_message, ::testing::StartsWith("no property xxx"));
  EXPECT_THAT(end.grpc_message, ::testing::EndsWith(" [cut]"));
  EXPECT_EQ(end.frames_after_end, 0u);
}

TEST(ControlFloods, EachIsBoundedAndTheWellBehavedClientIsAnswered) {
  auto no_change = [](ServeOptions&) {};
  auto nothing = [](Rig&) {};
  const Flood floods[] = {
      {"connect and close from 8 threads", no_change, nothing, connect_and_close},
      {"a message in 1-byte frames", no_change, nothing, one_byte_frames},
      {"4 MiB messages on 8 streams without END_STREAM", [](ServeOptions& o) { o.limits.request_deadline = 60s; },
       nothing, unended_large_messages},
      {"a client that does not read, 12 answers of 2 MiB", no_change, answer_big_properties,
       client_that_does_not_read},
      {"64 connections with a body that never ends", [](ServeOptions& o) { o.limits.request_deadline = 800ms; },
       nothing, unfinished_bodies, 1200ms},  // the deadline, and a round of the I/O thread to see it
      {"300 streams on one connection", no_change, hold_get_property, streams_over_the_cap},
      {"a status text of 100 kB", no_change, fail_with_long_text, long_status_text},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    ServeOptions options;
    flood.options(options);
    Rig rig(options);
    ASSERT_TRUE(rig.server);
    flood.prepare(rig);
    ASSERT_EQ(rig.well_behaved->raw(kWellBehavedCall, {""}, 1s).status.code, StatusCode::OK);
    rig.counters().reset_peaks();
    Prober prober(*rig.well_behaved, flood.kept_out);
    flood.run(rig);
    prober.stop();
    EXPECT_EQ(prober.unanswered(), 0) << "slowest " << prober.slowest_ms() << " ms of " << prober.calls();
    EXPECT_GT(prober.calls(), 0);
    EXPECT_EQ(rig.well_behaved->raw(kWellBehavedCall, {""}, 1s).status.code, StatusCode::OK) << "after the flood";
  }
}

}  // namespace
}  // namespace tarvik::comm

namespace tarvik::comm {
namespace {

// What a protection's number lets through and what it stops, one row
// each: a client that sends `frames` without reading gets a GOAWAY with
// `goaway`, or none and its call answered.
struct Protection {
  const char* name;
  std::function<void(ServeOptions&)> options;
  std::string frames;
  std::optional<std::uint32_t> goaway;
};

std::string pings(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += http2_frame(0x6, 0, 0, std::string(8, 'p'));
  return out;
}

// Streams held open: their handler waits (see the test).
std::string held_streams(std::size_t count) {
  std::string out;
  for (auto id : stream_ids(1, count)) out += get_property(id, "held");
  return out;
}

TEST(ControlProtections, EachNumberHoldsWhereItIsSet) {
  auto no_change = [](ServeOptions&) {};
  // The acknowledgement of the client's SETTINGS counts with the PINGs'.
  const int acks = int(ConnectionLimits{}.max_outbound_ack);
  const Protection protections[] = {
      {"PINGs whose acknowledgements fill the bound", no_change, opening() + pings(acks - 1), std::nullopt},
      {"one PING more", no_change, opening() + pings(acks), kEnhanceYourCalm},
      {"held streams within the session's memory", [](ServeOptions& o) { o.limits.max_session_memory = 256 * 1024; },
       opening() + held_streams(100), std::nullopt},
      {"held streams past the session's memory", [](ServeOptions& o) { o.limits.max_session_memory = 32 * 1024; },
       opening() + held_streams(100), kEnhanceYourCalm},
  };
  for (const auto& p : protections) {
    SCOPED_TRACE(p.name);
    ServeOptions options;
    p.options(options);
    Rig rig(options);
    ASSERT_TRUE(rig.server);
    hold_get_property(rig);
    RawHttp2Connection connection(rig.path());
    connection.send(p.frames);
    // Nothing read until the server has taken all of it.
    std::this_thread::sleep_for(300ms);
    const std::uint32_t last = 2001;
    connection.send(get_property(last, "last"));
    for (int i = 0; i < 200; ++i) (void)rig.release->send(true);
    auto end = connection.read_stream_end(last, 20s);
    if (p.goaway) {
      EXPECT_EQ(end.goaway, p.goaway);
    } else {
      EXPECT_FALSE(end.goaway);
      EXPECT_EQ(end.grpc_status, 0);
    }
    EXPECT_EQ(rig.well_behaved->raw(kWellBehavedCall, {""}, 1s).status.code, StatusCode::OK);
  }
}

}  // namespace
}  // namespace tarvik::comm
