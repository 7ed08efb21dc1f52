// The control server over a real socket: routing by path, request bodies,
// unary and streaming answers, handlers off gRPC's threads.
#include "comm/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/mod.hpp"
#include "support/control_client.hpp"
#include "support/fake_service_comm.hpp"
#include "support/raw_grpc.hpp"
#include "support/temp_dir.hpp"
#include "util/channel.hpp"

namespace tarvik::comm {
namespace {

using namespace std::chrono_literals;
using testing::ControlClient;
using testing::FakeServiceComm;

// Polls `done` for up to 20 seconds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = serve_comm(fake_, ServeOptions{dir_.at("s"), ::geteuid()});
    ASSERT_TRUE(served) << served.error().display();
    server_ = std::move(*served);
  }

  std::vector<std::string> procedures_called() const {
    std::vector<std::string> out;
    for (const auto& c : fake_->calls()) out.push_back(c.procedure);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeServiceComm> fake_ = std::make_shared<FakeServiceComm>();
  std::unique_ptr<CommServer> server_;
  ControlClient client_{dir_.at("s")};
};

TEST_F(ServerTest, RoutesByExactPath) {
  struct Case {
    std::string path;
    StatusCode code;
    const char* reaches;  // the procedure called, or nullptr
  };
  const Case cases[] = {
      {"/syncservice.ServiceComm/Login", StatusCode::OK, "Login"},
      {"/syncservice.ServiceComm/Login?user=x", StatusCode::OK, "Login"},
      {"/syncservice.ServiceComm/SendMFACode", StatusCode::OK, "SendMFACode"},
      {"/syncservice.ServiceComm/login", StatusCode::UNIMPLEMENTED, nullptr},
      {"/syncservice.ServiceComm/SendMfaCode", StatusCode::UNIMPLEMENTED, nullptr},
      {"/syncservice.ServiceComm/", StatusCode::UNIMPLEMENTED, nullptr},
      {"/syncservice.ServiceComm/Login/more", StatusCode::UNIMPLEMENTED, nullptr},
      {"/syncservice.servicecomm/Login", StatusCode::UNIMPLEMENTED, nullptr},
      {"/other.ServiceComm/Login", StatusCode::UNIMPLEMENTED, nullptr},
      {"/grpc.health.v1.Health/Check", StatusCode::UNIMPLEMENTED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = fake_->calls().size();
    auto reply = client_.raw(c.path, {""});
    EXPECT_EQ(reply.status.code, c.code);
    if (c.code == StatusCode::UNIMPLEMENTED) {
      EXPECT_EQ(reply.status.message, "");
    }
    auto calls = fake_->calls();
    if (c.reaches) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().procedure, c.reaches);
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }
}

TEST_F(ServerTest, EveryProcedureReachesItsOperation) {
  const char* names[] = {"GetAutoSyncLimit", "GetProperty", "GetServiceStatus", "ListConflicts", "ListErrors",
                         "ListGroups", "ListSpaces", "Login", "PauseAutomaticSync", "ResolveConflict",
                         "SendMFACode", "SetAutoSyncLimit", "SetGroupSyncState", "SetProperty", "SyncNow"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string path = ControlClient::procedure_path(name);
    if (std::string(name) == "GetServiceStatus") {
      auto stream = client_.open_raw_stream(path, "");
      EXPECT_TRUE(stream.read_raw());
    } else {
      EXPECT_EQ(client_.raw(path, {""}).status.code, StatusCode::OK);
    }
    ASSERT_FALSE(fake_->calls().empty());
    EXPECT_EQ(fake_->calls().back().procedure, name);
  }
  EXPECT_EQ(fake_->sync_now_receiver().try_recv(), true);
}

TEST_F(ServerTest, OperationsRunOnOurWorkersNeverOnGrpcThreads) {
  // Operations may block (SQLite, keychain, HTTPS); on gRPC's own threads
  // they would stall its transport.
  std::mutex mu;
  std::vector<std::string> off_worker;
  fake_->before_call = [&](std::string_view procedure) {
    if (WorkPool::on_worker_thread()) return;
    std::lock_guard lock(mu);
    off_worker.emplace_back(procedure);
  };
  for (const char* name : {"GetProperty", "Login", "SyncNow", "ListSpaces", "ListConflicts"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client_.raw(ControlClient::procedure_path(name), {""}).status.code, StatusCode::OK);
  }
  auto stream = client_.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  EXPECT_TRUE(stream.read_raw());
  EXPECT_EQ(fake_->calls().size(), 6u);
  std::lock_guard lock(mu);
  EXPECT_THAT(off_worker, ::testing::IsEmpty());
}

TEST_F(ServerTest, RequestBodies) {
  const std::string good = bytes({0x0A, 0x01, 'a'});
  const std::string bad_utf8 = bytes({0x0A, 0x01, 0xFF});
  const std::string decode_failure =
      "failed to decode Protobuf message: LoginRequest.username: invalid string value: data is not UTF-8 encoded";
  // The status is kept as code and text, not as a Status: g++ 12 takes the
  // strings of Status values in this table for uninitialised (a false
  // -Wmaybe-uninitialized in the Release build).
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    StatusCode code;
    std::string_view message;
    std::optional<std::string> username;  // what the operation saw, if it ran
  };
  const Case cases[] = {
      {"no message", {}, StatusCode::INTERNAL, "Missing request message.", std::nullopt},
      {"empty message", {""}, StatusCode::OK, "", ""},
      {"one message", {good}, StatusCode::OK, "", "a"},
      {"second message is dropped", {good, bytes({0x0A, 0x01, 'b'})}, StatusCode::OK, "", "a"},
      {"message that does not decode", {bad_utf8}, StatusCode::INTERNAL, decode_failure, std::nullopt},
      {"second message that does not decode", {good, bad_utf8}, StatusCode::INTERNAL, decode_failure,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = fake_->calls().size();
    auto reply = client_.raw(ControlClient::procedure_path("Login"), c.messages);
    EXPECT_EQ(reply.status, (Status{c.code, std::string(c.message)}));
    auto calls = fake_->calls();
    if (!c.username) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_TRUE(reply.messages.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    api::LoginRequest seen;
    ASSERT_TRUE(seen.ParseFromString(calls.back().request));
    EXPECT_EQ(seen.username(), *c.username);
  }
}

// Frames a well-behaved client never sends, written byte for byte: none of
// them may reach an operation as an (empty) request.
TEST_F(ServerTest, MessagesThatCannotBeReadAsSentReachNoOperation) {
  api::SetPropertyRequest request;
  request.set_name("abc");
  request.set_value("v");
  const std::string message = request.SerializeAsString();
  const std::string compressed_flag =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  auto invalid_flag = [](int flag) {
    return "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
           " (valid flags are 0 and 1), while sending request";
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    std::string text;  // grpc-message, percent-encoded as sent
    int code = 13;
  };
  const std::string path = ControlClient::procedure_path("SetProperty");
  const std::string foo_refused = "Content is compressed with `foo` which isn't supported";
  // A message that follows a good one in the same body, split over frames.
  const std::string two = testing::grpc_frame(0x00, message) + testing::grpc_frame(0x02, message);
  const Case cases[] = {
      {"flag 1 without grpc-encoding", testing::grpc_frame(0x01, message), {}, compressed_flag},
      {"flag 1 with grpc-encoding identity", testing::grpc_frame(0x01, message), {"grpc-encoding: identity"},
       compressed_flag},
      {"flag 1 with grpc-encoding foo", testing::grpc_frame(0x01, message), {"grpc-encoding: foo"}, foo_refused, 12},
      {"flag 0 with grpc-encoding foo", testing::grpc_frame(0x00, message), {"grpc-encoding: foo"}, foo_refused, 12},
      {"flag 2", testing::grpc_frame(0x02, message), {}, invalid_flag(2)},
      {"flag 0x80", testing::grpc_frame(0x80, message), {}, invalid_flag(128)},
      {"flag 2 on a second message", two, {}, invalid_flag(2)},
      {"flag 2 on an empty message", testing::grpc_frame(0x02, ""), {}, invalid_flag(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = testing::raw_grpc_call(dir_.at("s"), path, c.body, c.headers);
    ASSERT_TRUE(reply.transferred);
    EXPECT_EQ(reply.grpc_status, c.code);
    EXPECT_EQ(reply.grpc_message, c.text);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_THAT(procedures_called(), ::testing::IsEmpty());
  }
  // The connection stays usable after a refusal: a gRPC client on it.
  EXPECT_EQ(client_.raw(path, {message}).status.code, StatusCode::OK);
  // The same bytes with flag 0 are an ordinary request.
  auto plain = testing::raw_grpc_call(dir_.at("s"), path, testing::grpc_frame(0x00, message));
  EXPECT_EQ(plain.grpc_status, 0) << plain.grpc_message;
  EXPECT_THAT(procedures_called(), ::testing::ElementsAre("SetProperty", "SetProperty"));
}

TEST_F(ServerTest, RequestSizeLimitIsFourMebibytes) {
  // A SetPropertyRequest whose encoding is exactly 4 MiB: key, 4-byte length, value.
  api::SetPropertyRequest at_limit;
  at_limit.set_value(std::string(4194304 - 5, 'x'));
  ASSERT_EQ(at_limit.ByteSizeLong(), 4194304u);
  EXPECT_EQ(client_.raw(ControlClient::procedure_path("SetProperty"), {at_limit.SerializeAsString()}).status.code,
            StatusCode::OK);

  api::SetPropertyRequest over = at_limit;
  over.mutable_value()->push_back('x');
  auto reply = client_.raw(ControlClient::procedure_path("SetProperty"), {over.SerializeAsString()});
  EXPECT_EQ(reply.status, (Status{StatusCode::OUT_OF_RANGE,
                                  "Error, decoded message length too large: found 4194305 bytes, the limit is: "
                                  "4194304 bytes"}));
  EXPECT_EQ(procedures_called().size(), 1u);

  // The length in the prefix is enough: the body never has to arrive.
  auto prefix_only = testing::raw_grpc_call(dir_.at("s"), ControlClient::procedure_path("SetProperty"),
                                            bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(prefix_only.transferred);
  EXPECT_EQ(prefix_only.grpc_status, 11);
  EXPECT_EQ(prefix_only.grpc_message,
            "Error, decoded message length too large: found 4294967295 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(procedures_called().size(), 1u);
}

TEST_F(ServerTest, UnaryAnswers) {
  api::Property property;
  property.set_name("sync.paused");
  property.set_value("true");
  fake_->respond("GetProperty", property.SerializeAsString());
  fake_->fail("SetProperty", Status{StatusCode::NOT_FOUND, "property x not found: 100% sure"});

  auto got = client_.unary<api::Property>("GetProperty", api::GetPropertyRequest{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "true");

  auto failed = client_.raw(ControlClient::procedure_path("SetProperty"), {""});
  EXPECT_EQ(failed.status, (Status{StatusCode::NOT_FOUND, "property x not found: 100% sure"}));
  EXPECT_TRUE(failed.messages.empty());
}

TEST_F(ServerTest, StreamAnswers) {
  api::SyncError first;
  first.set_code("E1");
  api::SyncError second;
  second.set_code("E2");
  fake_->stream("ListErrors", {first.SerializeAsString(), second.SerializeAsString(),
                               std::unexpected(Status{StatusCode::ABORTED, "stopped here"})});
  fake_->fail("ListConflicts", Status{StatusCode::INTERNAL, "getting state mutex: MutexLockError"});

  auto errors = client_.open_stream("ListErrors", api::ListErrorsRequest{});
  EXPECT_EQ(errors.read<api::SyncError>()->code(), "E1");
  EXPECT_EQ(errors.read<api::SyncError>()->code(), "E2");
  EXPECT_FALSE(errors.read_raw());
  EXPECT_EQ(errors.finish(), (Status{StatusCode::ABORTED, "stopped here"}));

  auto conflicts = client_.open_stream("ListConflicts", api::ListConflictsRequest{});
  EXPECT_FALSE(conflicts.read_raw());
  EXPECT_EQ(conflicts.finish(), (Status{StatusCode::INTERNAL, "getting state mutex: MutexLockError"}));

  auto spaces = client_.open_stream("ListSpaces", api::ListSpacesRequest{});
  EXPECT_FALSE(spaces.read_raw());
  EXPECT_EQ(spaces.finish(), (Status{StatusCode::OK, ""}));
}

TEST_F(ServerTest, StatusStreamSendsCurrentValueThenChanges) {
  api::ServiceStatus logged_in;
  logged_in.set_logged_in(true);
  ASSERT_TRUE(fake_->status().send(logged_in));

  auto stream = client_.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  auto current = stream.read<api::ServiceStatus>();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->logged_in());

  api::ServiceStatus syncing = logged_in;
  syncing.set_in_progress(true);
  syncing.set_message("Beginning sync");
  ASSERT_TRUE(fake_->status().send(syncing));
  auto next = stream.read<api::ServiceStatus>();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->message(), "Beginning sync");
}

TEST_F(ServerTest, WaitingHandlerHoldsUpNoOtherCall) {
  // SyncNow's operation waits until the test lets it go; meanwhile other
  // calls are answered.
  auto [entered_tx, entered_rx] = util::channel<bool>(1);
  auto [release_tx, release_rx] = util::channel<bool>(1);
  fake_->before_call = [&, tx = entered_tx](std::string_view procedure) mutable {
    if (procedure != "SyncNow") return;
    (void)tx.send(true);
    (void)release_rx.recv_for(20s);
  };
  std::thread sync_now([&] {
    EXPECT_EQ(client_.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
  });
  ASSERT_EQ(entered_rx.recv_for(20s), true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client_.unary<api::Property>("GetProperty", api::GetPropertyRequest{}));
  }
  ASSERT_TRUE(release_tx.send(true));
  sync_now.join();
  EXPECT_EQ(fake_->sync_now_receiver().recv_for(20s), true);
}

// Calls that wait on the service take threads of their own: with more of
// them waiting than there are threads for them, the quick calls (a
// property, the status stream, a list) still answer within a second.
TEST_F(ServerTest, WaitingLoginsHoldUpNoQuickCall) {
  constexpr int kLogins = 32;
  auto [entered_tx, entered_rx] = util::channel<bool>(kLogins);
  auto [release_tx, release_rx] = util::channel<bool>(kLogins);
  fake_->before_call = [&, tx = entered_tx](std::string_view procedure) mutable {
    if (procedure != "Login") return;
    (void)tx.send(true);
    (void)release_rx.recv_for(20s);  // a service that does not answer
  };
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&] {
      EXPECT_EQ(client_.raw(ControlClient::procedure_path("Login"), {""}).status.code, StatusCode::OK);
    });
  }
  // Every thread the waiting calls may have is taken.
  for (std::size_t i = 0; i < std::min<std::size_t>(kLogins, ServiceCommServer::kMaxSlowWorkers); ++i) {
    ASSERT_EQ(entered_rx.recv_for(20s), true);
  }

  EXPECT_EQ(client_.raw(ControlClient::procedure_path("GetProperty"), {""}, 1s).status.code, StatusCode::OK);
  EXPECT_EQ(client_.raw(ControlClient::procedure_path("ListSpaces"), {""}, 1s).status.code, StatusCode::OK);
  auto status = client_.open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 1s);
  EXPECT_TRUE(status.read_raw()) << "the status stream's first value";
  status.cancel();

  for (int i = 0; i < kLogins; ++i) ASSERT_TRUE(release_tx.send(true));
  for (auto& t : logins) t.join();
  const auto called = procedures_called();
  EXPECT_EQ(std::count(called.begin(), called.end(), "Login"), kLogins);
}

// SyncNow waits for the sync loop to take its signal, which a running pass
// holds up (here: nobody takes it). However many wait, from however many
// connections, they hold no thread of the other calls: quick calls and the
// calls that wait on the service answer within a second.
TEST_F(ServerTest, WaitingSyncNowsHoldUpNoOtherCall) {
  constexpr std::size_t kConnections = 12;
  const std::size_t per_connection = ServiceCommServer::kMaxSyncNowsPerConnection;
  std::vector<std::unique_ptr<ControlClient>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<ControlClient>(dir_.at("s")));
  // The fake's channel has room for one signal; every later one waits.
  std::vector<std::thread> sync_nows;
  for (auto& client : clients) {
    for (std::size_t i = 0; i < per_connection; ++i) {
      sync_nows.emplace_back([&, c = client.get()] {
        EXPECT_EQ(c->raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
      });
    }
  }
  // All but the one answered at once wait in their lane.
  auto& waiting = server_->counters().sync_nows;
  ASSERT_TRUE(eventually([&] { return waiting.now() == std::int64_t(kConnections * per_connection - 1); }));

  for (const char* name : {"GetProperty", "ListSpaces", "ResolveConflict", "Login", "SendMFACode"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client_.raw(ControlClient::procedure_path(name), {""}, 1s).status.code, StatusCode::OK);
  }
  // The pass ends: the loop takes the signals one by one.
  std::atomic<bool> done = false;
  std::thread loop([&] {
    while (!done) (void)fake_->sync_now_receiver().recv_for(100ms);
  });
  for (auto& t : sync_nows) t.join();
  done = true;
  loop.join();
  const auto called = procedures_called();
  EXPECT_EQ(std::count(called.begin(), called.end(), "SyncNow"), std::ptrdiff_t(kConnections * per_connection));
}

// SyncNow calls wait in turn by connection: with one connection's calls
// queued, another connection's call is answered once the pass now queued
// has been taken; one connection cannot queue more than its share.
TEST_F(ServerTest, SyncNowsWaitInTurnByConnection) {
  const std::size_t per_connection = ServiceCommServer::kMaxSyncNowsPerConnection;
  ControlClient busy(dir_.at("s"));
  // The first is answered at once: its signal fills the channel.
  ASSERT_EQ(busy.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
  std::vector<std::thread> busy_calls;
  for (std::size_t i = 0; i < per_connection; ++i) {
    busy_calls.emplace_back([&] {
      EXPECT_EQ(busy.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
    });
  }
  // One waits in the handler, the others in the lane.
  auto& in_lane = server_->counters().sync_nows;
  ASSERT_TRUE(eventually([&] { return in_lane.now() == std::int64_t(per_connection); }));
  auto refused = busy.raw(ControlClient::procedure_path("SyncNow"), {""}, 1s);
  EXPECT_EQ(refused.status.code, StatusCode::RESOURCE_EXHAUSTED) << refused.status.message;

  std::atomic<bool> answered = false;
  std::thread other([&] {
    EXPECT_EQ(client_.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
    answered = true;
  });
  ASSERT_TRUE(eventually([&] { return in_lane.now() == std::int64_t(per_connection + 1); }));
  // The pass queued before it is taken, then the one the waiting handler
  // queues: the other connection's call is next.
  ASSERT_EQ(fake_->sync_now_receiver().recv_for(20s), true);
  ASSERT_EQ(fake_->sync_now_receiver().recv_for(20s), true);
  EXPECT_TRUE(eventually([&] { return answered.load(); }));
  EXPECT_FALSE(busy_calls.empty());

  std::atomic<bool> done = false;
  std::thread loop([&] {
    while (!done) (void)fake_->sync_now_receiver().recv_for(100ms);
  });
  other.join();
  for (auto& t : busy_calls) t.join();
  done = true;
  loop.join();
}

// A SyncNow whose client has gone while it waited in the lane is not run:
// it would queue a pass nobody asked for any more.
TEST_F(ServerTest, SyncNowOfAGoneClientIsSkipped) {
  // The first is answered at once (its signal fills the channel); the
  // second waits in the handler.
  ASSERT_EQ(client_.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
  std::vector<std::thread> calls;
  calls.emplace_back([&] {
    EXPECT_EQ(client_.raw(ControlClient::procedure_path("SyncNow"), {""}).status.code, StatusCode::OK);
  });
  auto& in_lane = server_->counters().sync_nows;
  auto sync_now_calls = [&] {
    const auto called = procedures_called();
    return std::count(called.begin(), called.end(), "SyncNow");
  };
  ASSERT_TRUE(eventually([&] { return sync_now_calls() == 2; }));
  {
    ControlClient leaving(dir_.at("s"));
    EXPECT_EQ(leaving.raw(ControlClient::procedure_path("SyncNow"), {""}, 1s).status.code,
              StatusCode::DEADLINE_EXCEEDED);
  }
  // The server has seen it go (its connection closed) before the lane
  // moves on.
  ASSERT_TRUE(eventually([&] { return server_->counters().connections.now() == 1; }));
  ASSERT_EQ(fake_->sync_now_receiver().recv_for(20s), true);
  ASSERT_EQ(fake_->sync_now_receiver().recv_for(20s), true);
  for (auto& t : calls) t.join();
  ASSERT_TRUE(eventually([&] { return in_lane.now() == 0; }));
  EXPECT_FALSE(fake_->sync_now_receiver().recv_for(500ms)) << "the gone client's SyncNow ran";
  EXPECT_EQ(sync_now_calls(), 2);
}

TEST(ProcedureForPath, QueryIsNotPartOfThePath) {
  EXPECT_EQ(procedure_for_path("/syncservice.ServiceComm/Login?a=b"), "Login");
  EXPECT_EQ(procedure_for_path("/syncservice.ServiceComm/SyncNow"), "SyncNow");
  EXPECT_EQ(procedure_for_path("/syncservice.ServiceComm/SyncNow/"), std::nullopt);
}

TEST(WorkPool, StartsThreadsOnlyWhileAllAreBusy) {
  WorkPool pool(2);
  auto [running_tx, running_rx] = util::channel<int>(8);
  auto [release_tx, release_rx] = util::channel<bool>(8);
  auto [done_tx, done_rx] = util::channel<int>(8);
  for (int i = 0; i < 3; ++i) {
    pool.post([&, i, running = running_tx, done = done_tx]() mutable {
      if (i < 2) {
        (void)running.send(i);
        (void)release_rx.recv_for(20s);
      }
      (void)done.send(i);
    });
  }
  // Two tasks hold both threads; the third waits for one of them.
  ASSERT_TRUE(running_rx.recv_for(20s));
  ASSERT_TRUE(running_rx.recv_for(20s));
  EXPECT_EQ(pool.thread_count_for_testing(), 2u);
  EXPECT_FALSE(done_rx.try_recv());
  ASSERT_TRUE(release_tx.send(true));
  ASSERT_TRUE(release_tx.send(true));
  std::set<int> done;
  for (int i = 0; i < 3; ++i) done.insert(done_rx.recv_for(20s).value_or(-1));
  EXPECT_EQ(done, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(pool.thread_count_for_testing(), 2u);
}

}  // namespace
}  // namespace tarvik::comm
