// The control socket of the real `tarvik-helper sync-service` under what a
// well-behaved client never does: request frames that cannot be read as
// sent, hundreds of status streams left open, a socket path that holds
// something else, and lists asked for while the first pass runs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "e2e/helper_process.hpp"
#include "support/control_client.hpp"
#include "support/helper_session.hpp"
#include "support/raw_grpc.hpp"
#include "support/raw_http2.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ControlClient;
using testing::Running;
namespace api = ::syncservice;

constexpr auto kWait = 60s;

using testing::helper_binary;

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    for (const char* d : {"home", "data", "runtime"}) fs::create_directories(dir_.path() / d);
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    service_.add_account("ann@example.com", "correct horse");
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    service_.add_group(testing::make_group("g2", "Other", "r2", "s1"));
    service_.add_file("r1", "top.txt", "top");
  }

  // `user_folders` names the HOME and the data folder ("home"/"data",
  // or another pair for a helper with folders of its own).
  std::unique_ptr<Running> start_service(std::pair<std::string, std::string> user_folders = {"home", "data"}) {
    std::map<std::string, std::string> env = {{"HOME", path(user_folders.first)},
                                              {"XDG_DATA_HOME", path(user_folders.second)},
                                              {"XDG_RUNTIME_DIR", path("runtime")},
                                              {"SERVER", service_.base_url()},
                                              {"TARVIK_SOCKET", socket()},
                                              {"TARVIK_LOG", "debug"},
                                              {"NOSENTRY", "1"}};
    return std::make_unique<Running>(testing::keyring_session_argv({"sync-service"}), env);
  }

  // Starts the service and waits until it serves.
  std::unique_ptr<Running> serving_service() {
    auto helper = start_service();
    EXPECT_TRUE(helper->started());
    EXPECT_TRUE(helper->wait_for("sync service start", kWait)) << helper->output();
    return helper;
  }

  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  std::string socket() const { return path("control.sock"); }

  testing::TempDir dir_;
  testing::TestService service_;
};

// What GetProperty answers for `name`, as one comparable text.
std::string property(ControlClient& client, const std::string& name) {
  api::GetPropertyRequest request;
  request.set_name(name);
  auto reply = client.unary<api::Property>("GetProperty", request);
  if (!reply) return fmt::format("status {} {}", static_cast<int>(reply.error().code), reply.error().message);
  return fmt::format("{}={}", reply->name(), reply->value());
}

// A request whose message cannot be read exactly as sent never reaches its
// handler: the call fails and no setting changes.
TEST_F(ControlSocket, RequestFramesThatCannotBeReadChangeNothing) {
  auto helper = serving_service();
  ControlClient client(socket());
  const std::vector<std::string> watched = {"sync.paused", "abc", ""};
  std::map<std::string, std::string> before;
  for (const auto& name : watched) before[name] = property(client, name);

  api::PauseAutomaticSyncRequest pause;
  pause.set_pause(true);
  api::SetPropertyRequest set;
  set.set_name("abc");
  set.set_value("v");
  const std::string no_encoding =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const std::string foo_refused = "Content is compressed with `foo` which isn't supported";
  auto bad_flag = [](int flag) {
    return fmt::format(
        "protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1), while "
        "sending request",
        flag);
  };
  struct Case {
    std::string name;
    const char* procedure;
    std::string message;
    std::uint8_t flag;
    std::vector<std::string> headers;
    int code;
    std::string text;  // as sent: percent-encoded
  };
  std::vector<Case> cases;
  for (const auto& [procedure, message] : {std::pair{"PauseAutomaticSync", pause.SerializeAsString()},
                                           std::pair{"SetProperty", set.SerializeAsString()}}) {
    const std::string p = procedure;
    cases.push_back({p + ", flag 1 without grpc-encoding", procedure, message, 0x01, {}, 13, no_encoding});
    cases.push_back({p + ", flag 2", procedure, message, 0x02, {}, 13, bad_flag(2)});
    cases.push_back({p + ", flag 0x80", procedure, message, 0x80, {}, 13, bad_flag(0x80)});
    cases.push_back({p + ", grpc-encoding foo, flag 1", procedure, message, 0x01, {"grpc-encoding: foo"}, 12,
                     foo_refused});
    cases.push_back({p + ", grpc-encoding foo, flag 0", procedure, message, 0x00, {"grpc-encoding: foo"}, 12,
                     foo_refused});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = testing::raw_grpc_call(socket(), ControlClient::procedure_path(c.procedure),
                                        testing::grpc_frame(c.flag, c.message), c.headers);
    ASSERT_TRUE(reply.transferred) << helper->output();
    EXPECT_EQ(reply.grpc_status, c.code) << reply.grpc_message;
    EXPECT_EQ(reply.grpc_message, c.text);
    for (const auto& name : watched) EXPECT_EQ(property(client, name), before[name]) << "setting " << name;
  }
  // The same requests sent properly do change the settings.
  auto plain = testing::raw_grpc_call(socket(), ControlClient::procedure_path("PauseAutomaticSync"),
                                      testing::grpc_frame(0x00, pause.SerializeAsString()));
  EXPECT_EQ(plain.grpc_status, 0) << plain.grpc_message;
  EXPECT_EQ(property(client, "sync.paused"), "sync.paused=true");
}

// Status streams that a client opened and never reads wait without a
// thread each: other calls, and new streams, are served as usual.
TEST_F(ControlSocket, TwoHundredUnreadStatusStreamsHoldUpNoCall) {
  auto helper = serving_service();
  ControlClient client(socket());
  std::vector<ControlClient::Stream> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 300s));

  // Generous deadlines: a held-up server never answers these at all.
  api::GetAutoSyncLimitSettingRequest limit_request;
  auto limit = client.unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", limit_request);
  ASSERT_TRUE(limit.has_value()) << limit.error().message << helper->output();

  auto fresh = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 30s);
  auto first = fresh.read<api::ServiceStatus>();
  EXPECT_TRUE(first.has_value()) << fresh.finish().message;

  // The idle streams are still open and get the current status when read.
  auto old_first = idle.front().read<api::ServiceStatus>();
  EXPECT_TRUE(old_first.has_value());
  for (auto& s : idle) s.cancel();
}

// A socket path that holds anything but our own user's socket is left as it
// is, and the service ends with status 1 and one line that says what to do.
TEST_F(ControlSocket, SocketPathHoldingSomethingElseIsLeftAndTheStartFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
    uid_t owner;
  };
  const uid_t nobody = 65534;
  const Case cases[] = {
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "notes the user typed"; }, "a regular file",
       ::geteuid()},
      {"a folder", [](const std::string& p) { fs::create_directories(p + "/kept"); }, "a folder", ::geteuid()},
      {"a socket of another user",
       [&](const std::string& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         p.copy(address.sun_path, sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0);
       },
       "a socket", nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(socket());
    c.make(socket());
    struct stat before {};
    ASSERT_EQ(::lstat(socket().c_str(), &before), 0);
    auto helper = start_service();
    ASSERT_TRUE(helper->started());
    ASSERT_EQ(helper->wait_exit(kWait), 1) << helper->output();
    const std::string expected = fmt::format("initialize of comm interface error: \"{}\" is {} owned by user id {}",
                                             socket(), c.kind, c.owner);
    EXPECT_EQ(helper->count(expected), 1u) << helper->output();
    EXPECT_THAT(helper->output(), HasSubstr("set TARVIK_SOCKET"));
    struct stat after {};
    ASSERT_EQ(::lstat(socket().c_str(), &after), 0) << "the file at the socket path was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  fs::remove_all(socket());
}

// A second helper of the same user with another HOME and data folder (so
// the lock lets it start) on the same socket path leaves the served socket
// alone: it exits 1 with one line naming the path and a hint, and the first
// still answers. A socket that nobody serves any more (its helper was
// killed) is replaced.
TEST_F(ControlSocket, AServedSocketIsNeverTakenAndALeftOneIsReplaced) {
  for (const char* d : {"home2", "data2"}) fs::create_directories(path(d));
  auto first = serving_service();
  ControlClient client(socket());
  const auto answers = [](ControlClient& c) {
    return c.unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", api::GetAutoSyncLimitSettingRequest{})
        .has_value();
  };
  ASSERT_TRUE(answers(client)) << first->output();
  struct stat before {};
  ASSERT_EQ(::lstat(socket().c_str(), &before), 0);

  auto second = start_service({"home2", "data2"});
  ASSERT_TRUE(second->started());
  ASSERT_EQ(second->wait_exit(kWait), 1) << second->output();
  const std::string refused =
      fmt::format("another tarvik-helper listens on the control socket \"{}\"; it is left as it is", socket());
  EXPECT_EQ(second->count("initialize of comm interface error: " + refused + "\n"), 1u) << second->output();
  EXPECT_EQ(second->count("\nerror: " + refused + "\n"), 1u) << second->output();
  EXPECT_THAT(second->output(),
              HasSubstr("\nhint: " +
                        std::string(cli_failure::remedy(util::KnownCause::AnotherHelperOnSocket)) + "\n"));
  EXPECT_THAT(cli_failure::remedy(util::KnownCause::AnotherHelperOnSocket), HasSubstr("TARVIK_SOCKET"));
  struct stat after {};
  ASSERT_EQ(::lstat(socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the served socket was replaced";
  EXPECT_TRUE(answers(client)) << "the first helper no longer answers";
  ControlClient fresh(socket());
  EXPECT_TRUE(answers(fresh));

  // Killed, the first leaves its socket file behind.
  ASSERT_EQ(::kill(-first->pid(), SIGKILL), 0);
  first->wait_exit(kWait);
  ASSERT_EQ(::lstat(socket().c_str(), &after), 0) << "no socket file was left";
  auto third = start_service({"home2", "data2"});
  ASSERT_TRUE(third->wait_for("sync service start", kWait)) << third->output();
  ControlClient replaced(socket());
  EXPECT_TRUE(answers(replaced)) << third->output();
}

// The desktop application quitting or reconnecting while its status stream
// waits: connect, open a status stream, read its first item, close; 2,000
// times. The helper stays up (no sanitizer report ends it) and answers.
TEST_F(ControlSocket, StatusStreamChurnLeavesTheHelperServing) {
  auto helper = serving_service();
  // Raw connections: a gRPC channel per round would take most of the time.
  const std::string request =
      std::string(testing::kHttp2Preface) + testing::http2_frame(testing::kHttp2Settings, 0, 0, "") +
      testing::http2_frame(testing::kHttp2Headers, 0x4, 1,
                           testing::request_block(ControlClient::procedure_path("GetServiceStatus"))) +
      testing::http2_frame(testing::kHttp2Data, 0x1, 1, testing::grpc_frame(0, ""));
  for (int i = 0; i < 2000; ++i) {
    testing::RawHttp2Connection connection(socket());
    ASSERT_TRUE(connection.send(request)) << i;
    std::optional<testing::Http2Frame> frame;
    while ((frame = connection.read_frame(30s)) && !(frame->type == testing::kHttp2Data && frame->stream == 1)) {
    }
    ASSERT_TRUE(frame) << "round " << i << " got no first item" << helper->output();
  }
  ControlClient fresh(socket());
  EXPECT_TRUE(fresh.unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", api::GetAutoSyncLimitSettingRequest{}))
      << helper->output();
  auto stream = fresh.open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 30s);
  EXPECT_TRUE(stream.read_raw());
  EXPECT_FALSE(helper->wait_exit(0ms)) << "the helper ended";
}

// Two helpers started at once on one socket path, where an earlier run
// left its socket: exactly one serves; the other ends with status 1 and
// the line and hint of a served socket, and leaves the socket alone.
TEST_F(ControlSocket, TwoStartsOnOneSocketPathServeOnce) {
  for (const char* d : {"home2", "data2"}) fs::create_directories(path(d));
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // a socket file nobody serves
  }
  auto first = start_service();
  auto second = start_service({"home2", "data2"});
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(second->started());
  const std::string refused =
      fmt::format("another tarvik-helper listens on the control socket \"{}\"; it is left as it is", socket());
  // One of them ends; the other serves.
  Running* ended = nullptr;
  Running* serving = nullptr;
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (ended == nullptr && std::chrono::steady_clock::now() < give_up) {
    if (first->wait_exit(0ms)) {
      ended = first.get();
      serving = second.get();
    } else if (second->wait_exit(0ms)) {
      ended = second.get();
      serving = first.get();
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_NE(ended, nullptr) << first->output() << second->output();
  EXPECT_EQ(ended->wait_exit(kWait), 1) << ended->output();
  EXPECT_EQ(ended->count("\nerror: " + refused + "\n"), 1u) << ended->output();
  EXPECT_THAT(ended->output(), HasSubstr("\nhint: " +
                                         std::string(cli_failure::remedy(util::KnownCause::AnotherHelperOnSocket)) +
                                         "\n"));
  ASSERT_TRUE(serving->wait_for("sync service start", kWait)) << serving->output();
  ControlClient client(socket());
  EXPECT_TRUE(client.unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", api::GetAutoSyncLimitSettingRequest{}))
      << serving->output();
}

// Right after a login the first pass lists the space while the desktop
// application asks for its groups: every answer is the groups or an empty
// list, never an error.
TEST_F(ControlSocket, GroupsAskedForDuringTheFirstPassAreListedOrEmpty) {
  auto helper = serving_service();
  ControlClient client(socket());
  api::LoginRequest login;
  login.set_username("ann@example.com");
  login.set_password("correct horse");
  auto logged_in = client.unary<api::LoginResponse>("Login", login);
  ASSERT_TRUE(logged_in.has_value()) << logged_in.error().message << helper->output();

  std::size_t groups = 0;
  int rounds = 0;
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (groups < 2 && std::chrono::steady_clock::now() < give_up) {
    ++rounds;
    auto spaces = client.open_stream("ListSpaces", api::ListSpacesRequest{});
    std::vector<std::string> ids;
    while (auto s = spaces.read<api::Space>()) ids.push_back(s->id());
    ASSERT_EQ(spaces.finish().code, comm::StatusCode::OK);
    for (const auto& id : ids) {
      api::ListGroupsRequest request;
      request.set_space_id(id);
      auto stream = client.open_stream("ListGroups", request);
      std::size_t n = 0;
      while (stream.read<api::Group>()) ++n;
      auto status = stream.finish();
      ASSERT_EQ(status.code, comm::StatusCode::OK) << "round " << rounds << ": " << status.message;
      groups = n;
    }
  }
  EXPECT_EQ(groups, 2u) << helper->output();
}

// When the demo cannot set itself up (here: its client fails every time),
// it ends with status 1 and one line saying so, instead of running on with
// an empty folder.
TEST(DemoSetUp, FailedSetUpEndsTheDemoWithOneLineAndStatusOne) {
  const std::string helper = helper_binary();
  ASSERT_FALSE(helper.empty()) << "TARVIK_HELPER_BIN is not set";
  testing::TempDir dir;
  const fs::path real = fs::path(helper).parent_path();
  const fs::path build = dir.path() / "build";
  fs::create_directories(build / "tests");
  fs::create_symlink(real / "tarvik-helper", build / "tarvik-helper");
  fs::create_symlink(real / "tests/tarvik-test-service", build / "tests/tarvik-test-service");
  {
    std::ofstream client(build / "tests/tarvik-test-client");
    client << "#!/bin/sh\necho 'listing the groups failed: the service is not ready (code 14)' >&2\nexit 1\n";
  }
  fs::permissions(build / "tests/tarvik-test-client", fs::perms::owner_all);
  Running demo({"bash", std::string(testing::source_dir()) + "/scripts/run.sh"},
               {{"TARVIK_BUILD_DIR", build.string()}, {"TARVIK_DEMO_DIR", (dir.path() / "demo").string()}},
               {"SERVER", "TARVIK_SOCKET", "TARVIK_LOG", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"});
  ASSERT_TRUE(demo.started());
  ASSERT_EQ(demo.wait_exit(120s), 1) << demo.output();
  EXPECT_EQ(demo.count("demo set-up failed (choosing the groups): listing the groups failed: the service is not ready "
                       "(code 14)\n"),
            1u)
      << demo.output();
}

}  // namespace
}  // namespace tarvik
