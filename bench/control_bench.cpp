// The control socket: how fast it answers the desktop application, and
// whether memory a hostile client made it take goes back.
//
//   - unary calls per second, one after the other over one connection;
//   - the time for 200 status streams on one connection to receive one
//     publication;
//   - resident memory after the floods (clients that send PINGs and never
//     read, a burst of streams over the cap) against before them.
//
// The server runs in this process with a handler of its own (answers at
// once; a status stream that waits without a thread, as the real one); the
// clients are a real gRPC client and raw HTTP/2 connections. Figures are
// printed as "<figure>: <value> (goal <goal>)"; the speed goals compare with
// the figures the previous server (grpc++ behind a frame guard) had on the
// reference machine, kept below.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "comm/mod.hpp"
#include "support/raw_http2.hpp"
#include "syncservice.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace api = ::syncservice;
namespace t = tarvik::testing;

// The previous server's figures on the reference machine (Release build, the
// same run of this benchmark before it was replaced).
constexpr double kOldUnaryPerSecond = 2015;
constexpr double kOldStatusFanOutMs = 16.1;

using tarvik::comm::StreamItem;
using tarvik::comm::Unary;
using tarvik::comm::Streaming;

// Status publications: a version number and the wake-ups of waiting streams.
class Publisher {
 public:
  void publish() {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      ++version_;
      wakes.swap(wakes_);
    }
    for (auto& w : wakes) w();
  }
  std::uint64_t version() {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Keeps `wake` unless the version moved past `seen`.
  bool wait(std::uint64_t seen, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (version_ != seen) return false;
    wakes_.push_back(std::move(wake));
    return true;
  }

 private:
  std::mutex mu_;
  std::uint64_t version_ = 0;
  std::vector<std::function<void()>> wakes_;
};

class StatusStream final : public tarvik::comm::MessageStream<api::ServiceStatus> {
 public:
  explicit StatusStream(Publisher& p) : publisher_(p) {}
  std::optional<StreamItem<api::ServiceStatus>> next(std::stop_token stop) override {
    while (!stop.stop_requested()) {
      auto now = publisher_.version();
      if (!started_ || now != seen_) {
        started_ = true;
        seen_ = now;
        api::ServiceStatus status;
        status.set_in_progress(now % 2 == 1);
        return status;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  bool wake_when_ready(std::function<void()> wake) override { return started_ && publisher_.wait(seen_, std::move(wake)); }

 private:
  Publisher& publisher_;
  bool started_ = false;
  std::uint64_t seen_ = 0;
};

class BenchComm final : public tarvik::comm::ServiceComm {
 public:
  Publisher publisher;
  Unary<api::AutoSyncLimitSetting> get_auto_sync_limit(const api::GetAutoSyncLimitSettingRequest&) override { return {}; }
  Unary<api::Property> get_property(const api::GetPropertyRequest& r) override {
    api::Property p;
    p.set_name(r.name());
    p.set_value("false");
    return p;
  }
  Streaming<api::ServiceStatus> get_service_status(const api::GetServiceStatusRequest&) override {
    return tarvik::comm::StreamPtr<api::ServiceStatus>(std::make_unique<StatusStream>(publisher));
  }
  Streaming<api::Conflict> list_conflicts(const api::ListConflictsRequest&) override { return tarvik::comm::stream_of<api::Conflict>({}); }
  Streaming<api::SyncError> list_errors(const api::ListErrorsRequest&) override { return tarvik::comm::stream_of<api::SyncError>({}); }
  Streaming<api::Group> list_groups(const api::ListGroupsRequest&) override { return tarvik::comm::stream_of<api::Group>({}); }
  Streaming<api::Space> list_spaces(const api::ListSpacesRequest&) override { return tarvik::comm::stream_of<api::Space>({}); }
  Unary<api::LoginResponse> login(const api::LoginRequest&) override { return {}; }
  Unary<api::Property> pause_automatic_sync(const api::PauseAutomaticSyncRequest&) override { return {}; }
  Unary<api::ResolveConflictResponse> resolve_conflict(const api::ResolveConflictRequest&) override { return {}; }
  Unary<api::SendMfaCodeResponse> send_mfa_code(const api::SendMfaCodeRequest&) override { return {}; }
  Unary<api::AutoSyncLimitSetting> set_auto_sync_limit(const api::AutoSyncLimitSetting&) override { return {}; }
  Unary<api::Group> set_group_sync_state(const api::SetGroupSyncStateRequest&) override { return {}; }
  Unary<api::Property> set_property(const api::SetPropertyRequest&) override { return {}; }
  Unary<api::SyncNowResponse> sync_now(const api::SyncNowRequest&) override { return {}; }
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::unique_ptr<api::ServiceComm::Stub> stub_for(const std::string& path) {
  grpc::ChannelArguments args;
  // One connection for every call of the stub.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return api::ServiceComm::NewStub(grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args));
}

double unary_per_second(api::ServiceComm::Stub& stub) {
  api::GetPropertyRequest request;
  request.set_name("sync.paused");
  for (int i = 0; i < 50; ++i) {  // warm up
    grpc::ClientContext context;
    api::Property reply;
    (void)stub.GetProperty(&context, request, &reply);
  }
  int calls = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    grpc::ClientContext context;
    api::Property reply;
    if (!stub.GetProperty(&context, request, &reply).ok()) {
      fmt::print(stderr, "control_bench: a GetProperty call failed\n");
      std::exit(2);
    }
    ++calls;
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// Opens `count` status streams, waits for each one's first value, publishes
// once and times until every stream has read the publication.
double status_fan_out_ms(api::ServiceComm::Stub& stub, BenchComm& handler, int count) {
  std::mutex mu;
  std::condition_variable changed;
  int first_read = 0;
  int second_read = 0;
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  for (int i = 0; i < count; ++i) {
    readers.emplace_back([&, context = contexts[i].get()] {
      auto reader = stub.GetServiceStatus(context, api::GetServiceStatusRequest{});
      api::ServiceStatus status;
      bool ok = reader->Read(&status);
      {
        std::lock_guard lock(mu);
        ++first_read;
      }
      changed.notify_all();
      if (ok) ok = reader->Read(&status);
      {
        std::lock_guard lock(mu);
        ++second_read;
      }
      changed.notify_all();
      (void)reader->Finish();
    });
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return first_read == count; });
  }
  const auto start = Clock::now();
  handler.publisher.publish();
  double took = 0;
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return second_read == count; });
    took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // The streams end with their cancel.
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : readers) r.join();
  return took;
}

std::string opening() {
  return std::string(t::kHttp2Preface) + t::http2_frame(t::kHttp2Settings, 0, 0, "");
}

// Writes as much of `bytes` as the socket takes within `budget`.
void send_for(int fd, const std::string& bytes, std::chrono::milliseconds budget) {
  const auto end = Clock::now() + budget;
  std::size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < end) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
}

// 16 connections that send PINGs and never read.
void ping_flood(const std::string& path) {
  std::string pings;
  for (int i = 0; i < 100000; ++i) pings += t::http2_frame(0x6, 0, 0, std::string(8, 'p'));
  std::vector<std::unique_ptr<t::RawHttp2Connection>> connections;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<t::RawHttp2Connection>(path);
    c->send(opening());
    connections.push_back(std::move(c));
  }
  std::vector<std::thread> senders;
  for (auto& c : connections) senders.emplace_back([&, fd = c->fd()] { send_for(fd, pings, 3s); });
  for (auto& s : senders) s.join();
}

// One connection that opens 20,000 streams, far over the cap, and never reads.
void refused_burst(const std::string& path) {
  t::RawHttp2Connection c(path);
  std::string frames = opening();
  const std::string block = t::request_block("/syncservice.ServiceComm/GetProperty");
  for (std::uint32_t id = 1; id < 40000; id += 2) frames += t::http2_frame(t::kHttp2Headers, 0x4, id, block);
  send_for(c.fd(), frames, 3s);
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/tarvik-control-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const std::string path = std::string(dir_template) + "/s";
  auto handler = std::make_shared<BenchComm>();
  auto served = tarvik::comm::serve_comm(handler, tarvik::comm::ServeOptions{path, ::geteuid()});
  if (!served) {
    fmt::print(stderr, "control_bench: {}\n", served.error().display());
    return 2;
  }
  auto stub = stub_for(path);

  const double unary = unary_per_second(*stub);
  double fan_out = 1e9;
  for (int round = 0; round < 3; ++round) fan_out = std::min(fan_out, status_fan_out_ms(*stub, *handler, 200));
  fmt::print("unary calls per second over one connection: {:.0f}\n", unary);
  fmt::print("unary calls per second against the previous server: {:.2f} (goal >= 0.9)\n",
             unary / kOldUnaryPerSecond);
  fmt::print("200 status streams receive one publication: {:.1f} ms\n", fan_out);
  fmt::print("publication time against the previous server: {:.2f} (goal <= 1.11)\n", fan_out / kOldStatusFanOutMs);

  ::malloc_trim(0);
  const long before = resident_kib();
  long peak = before;
  for (int round = 0; round < 2; ++round) {
    ping_flood(path);
    peak = std::max(peak, resident_kib());
    refused_burst(path);
    peak = std::max(peak, resident_kib());
  }
  // What the server frees once the connections are gone: it lets a closing
  // connection go after a second's grace and trims at most once a second.
  std::this_thread::sleep_for(3s);
  const long after = resident_kib();
  fmt::print("resident memory before the floods: {} KiB, peak {} KiB, after {} KiB\n", before, peak, after);
  fmt::print("resident memory after the floods against before: {:.2f} (goal <= 1.2)\n",
             static_cast<double>(after) / static_cast<double>(before));
  // The server is still there for the desktop application.
  grpc::ClientContext context;
  api::Property reply;
  if (!stub->GetProperty(&context, api::GetPropertyRequest{}, &reply).ok()) {
    fmt::print(stderr, "control_bench: no answer after the floods\n");
    return 2;
  }
  stub.reset();
  served->reset();
  std::filesystem::remove_all(dir_template);
  return 0;
}
