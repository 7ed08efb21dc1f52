// `tarvik-helper sync-service`, the real binary, as the desktop application
// runs it: a private HOME and data folder, a private D-Bus session with its
// own unlocked keyring, the test service, and the control socket named by
// TARVIK_SOCKET, driven through the test's control client.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.hpp"
#include "e2e/helper_process.hpp"
#include "support/control_client.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "util/sqlite.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;
namespace api = ::syncservice;

constexpr auto kWait = 60s;

using testing::helper_binary;
using testing::read_file;

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    testing::make_private_folders(dir_);
    service_.add_account("ann@example.com", "correct horse");
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    service_.add_group(testing::make_group("g2", "Other", "r2", "s1"));
    auto docs = service_.add_folder("r1", "docs");
    auto deep = service_.add_folder(docs, "deep");
    service_.add_file(deep, "a.txt", "alpha");
    top_ = service_.add_file("r1", "top.txt", "top");
    service_.add_file("r2", "other.txt", "other");
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", path("home")},
            {"XDG_DATA_HOME", path("data")},
            {"XDG_RUNTIME_DIR", path("runtime")},
            {"SERVER", server_},
            {"TARVIK_SOCKET", socket()},
            {"TARVIK_LOG", "debug"},
            {"NOSENTRY", "1"},
            {"TK_PIDFILE", path("helper.pid")}};
  }

  // The service in its own D-Bus session.
  std::unique_ptr<Running> start_service() {
    fs::remove(path("helper.pid"));
    return std::make_unique<Running>(testing::keyring_session_argv({"sync-service"}), environment());
  }
  // The helper's own process id (not that of dbus-run-session).
  pid_t helper_pid() const {
    return testing::noted_pid(path("helper.pid"), kWait);
  }

  struct Ended {
    int status = -1;
    std::string output;  // standard output and error, merged
  };
  // The bundled command-line client (tarvik-test-client) on this service's
  // socket.
  Ended bundled_client(std::vector<std::string> args) const {
    const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-client";
    args.insert(args.begin(), {program.string(), "--socket", socket(), "--within", "20"});
    Running run(args, {});
    auto status = run.wait_exit(kWait);
    return {status.value_or(-1), run.output()};
  }

  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  std::string socket() const { return path("control.sock"); }
  fs::path synced(const std::string& relative) const { return dir_.path() / "home/tarvik/Space" / relative; }

  testing::TempDir dir_;
  testing::TestService service_;
  std::string server_ = service_.base_url();
  std::string top_;
};

// Reads a status stream on a thread of its own until it is cancelled.
class StatusFollower {
 public:
  explicit StatusFollower(testing::ControlClient& client)
      : stream_(client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 120s)),
        reader_([this] {
          while (auto status = stream_.read<api::ServiceStatus>()) {
            std::lock_guard lock(mu_);
            seen_.push_back(*status);
          }
        }) {}
  ~StatusFollower() {
    stream_.cancel();
    reader_.join();
  }
  std::vector<api::ServiceStatus> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  testing::ControlClient::Stream stream_;
  mutable std::mutex mu_;
  std::vector<api::ServiceStatus> seen_;  // guarded by mu_
  std::thread reader_;
};

// A. Start on an empty machine: databases and sync root made, logged out.
// B. Log in over the socket; choose a group; the pass downloads it.
// C. A local edit: the watcher marks it, so the next requested pass (which
//    without it stops at its change gate) uploads it.
// D. A second helper of the same user exits 1 while this one runs.
// E. SIGINT ends the service with status 0 after flushing crash reports.
TEST_F(HelperService, ServesLoginSyncsBothWaysAndEndsOnSigint) {
  auto helper = start_service();
  ASSERT_TRUE(helper->started());
  auto log = [&] { return helper->output(); };

  // A.
  ASSERT_TRUE(helper->wait_for("sync service start", kWait)) << log();
  ASSERT_TRUE(helper->wait_for("sync completed in: ", kWait)) << log();  // the first signal's pass
  EXPECT_TRUE(fs::exists(path("data/tarvik-app/dbs/tarvik-app.sqlite"))) << log();
  EXPECT_TRUE(fs::is_directory(path("home/tarvik"))) << log();
  testing::ControlClient client(socket());
  {
    // A client that comes and goes leaves the status served.
    auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
    auto first = stream.read<api::ServiceStatus>();
    ASSERT_TRUE(first.has_value()) << log();
    EXPECT_FALSE(first->logged_in());
    stream.cancel();
  }

  // B.
  StatusFollower statuses(client);
  api::LoginRequest login;
  login.set_username("ann@example.com");
  login.set_password("correct horse");
  auto logged_in = client.unary<api::LoginResponse>("Login", login);
  ASSERT_TRUE(logged_in.has_value()) << logged_in.error().message << log();
  ASSERT_TRUE(helper->wait_for("sync completed in: ", kWait, 2)) << log();  // the login's pass mirrors the groups
  EXPECT_THAT(log(), Not(HasSubstr("correct horse")));

  // The bundled client lists the groups and chooses one, as the README
  // shows for a real service; a mistyped id fails at once.
  auto listed = bundled_client({"groups"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("group space=s1 id=g1 sync=off name=\"Team\"\n"));
  EXPECT_THAT(listed.output, HasSubstr("group space=s1 id=g2 sync=off name=\"Other\"\n"));
  EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 2) << listed.output;
  auto mistyped = bundled_client({"sync-group", "s1", "g9", "on"});
  EXPECT_EQ(mistyped.status, 1) << mistyped.output;
  EXPECT_THAT(mistyped.output, HasSubstr("no group g9 in space s1"));
  auto chosen = bundled_client({"sync-group", "s1", "g1", "on"});
  ASSERT_EQ(chosen.status, 0) << chosen.output << log();
  EXPECT_EQ(chosen.output, "syncing group Team\n");
  ASSERT_TRUE(Running::eventually([&] { return read_file(synced("Team/docs/deep/a.txt")) == "alpha"; }, kWait))
      << log();
  ASSERT_TRUE(helper->wait_for("sync completed in: ", kWait, 3)) << log();
  EXPECT_EQ(read_file(synced("Team/top.txt")), "top");
  EXPECT_FALSE(fs::exists(synced("Other"))) << "a group not chosen is not synced";
  EXPECT_THAT(bundled_client({"groups"}).output, HasSubstr("group space=s1 id=g1 sync=on name=\"Team\"\n"));
  ASSERT_TRUE(Running::eventually(
      [&] {
        auto seen = statuses.seen();
        return !seen.empty() && seen.back().logged_in() && !seen.back().in_progress();
      },
      kWait));
  auto seen = statuses.seen();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const api::ServiceStatus& s) { return s.in_progress(); }))
      << "the stream never showed a pass in progress";

  // C. Passes until one finds nothing changed (the download itself changed
  // the sync root), which shows the gate stops a pass without a mark.
  auto passes = helper->count("sync completed in: ");
  bool gate_closed = false;
  for (int i = 0; i < 4 && !gate_closed; ++i) {
    auto skipped_before = helper->count("skipping sync due to no activity");
    ASSERT_TRUE(client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}).has_value());
    ASSERT_TRUE(helper->wait_for("sync completed in: ", kWait, ++passes)) << log();
    gate_closed = helper->count("skipping sync due to no activity") > skipped_before;
  }
  ASSERT_TRUE(gate_closed) << log();
  auto marks = helper->count("file system changed");
  std::ofstream(synced("Team/top.txt")) << "top, edited here";
  ASSERT_TRUE(helper->wait_for("file system changed", kWait, marks + 1)) << log();
  auto skipped = helper->count("skipping sync due to no activity");
  ASSERT_TRUE(client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}).has_value());
  ASSERT_TRUE(Running::eventually([&] { return service_.node(top_)->content == "top, edited here"; }, kWait))
      << log();
  ASSERT_TRUE(helper->wait_for("sync completed in: ", kWait, passes + 1)) << log();
  EXPECT_EQ(helper->count("skipping sync due to no activity"), skipped);

  // D.
  Running second({helper_binary(), "sync-service"}, environment());
  auto second_status = second.wait_exit(kWait);
  EXPECT_EQ(second_status, 1) << second.output();
  EXPECT_THAT(second.output(), HasSubstr("another tarvik-helper is already running for this user"));

  // E.
  ASSERT_EQ(::kill(helper_pid(), SIGINT), 0);
  auto status = helper->wait_exit(kWait);
  EXPECT_EQ(status, 0) << log();
  EXPECT_THAT(log(), HasSubstr("flush sentry events: true"));
}

// The bundled client tells a login that still waits for its second factor
// from a finished one, and its status shows that and a paused sync.
TEST_F(HelperService, TheBundledClientShowsAPendingSecondFactorAndAPause) {
  service_.add_account("mfa@example.com", "second factor", "424242");
  auto helper = start_service();
  ASSERT_TRUE(helper->wait_for("sync service start", kWait)) << helper->output();
  auto status_line = [&] { return bundled_client({"status"}).output; };
  EXPECT_THAT(status_line(), HasSubstr("logged_in=0 mfa_pending=0 paused=0 "));

  auto login = bundled_client({"login", "mfa@example.com", "second factor"});
  ASSERT_EQ(login.status, 0) << login.output << helper->output();
  EXPECT_THAT(login.output, Not(HasSubstr("logged in as")));
  EXPECT_THAT(login.output, HasSubstr("mfa@example.com"));
  EXPECT_THAT(login.output, HasSubstr("waits for its second factor"));
  EXPECT_THAT(login.output, HasSubstr("desktop application"));
  std::string shown;
  EXPECT_TRUE(Running::eventually(
      [&] { return (shown = status_line()).find("logged_in=1 mfa_pending=1 paused=0 ") != std::string::npos; },
      kWait))
      << shown;
  EXPECT_THAT(shown, HasSubstr("\nthe login waits for its second factor: "));
  EXPECT_THAT(shown, Not(HasSubstr("sync is paused")));

  testing::ControlClient client(socket());
  api::PauseAutomaticSyncRequest pause;
  pause.set_pause(true);
  auto paused = client.unary<api::Property>("PauseAutomaticSync", pause);
  ASSERT_TRUE(paused.has_value()) << static_cast<int>(paused.error().code) << " " << paused.error().message << "\n"
                                  << helper->output();
  EXPECT_TRUE(Running::eventually(
      [&] { return (shown = status_line()).find("logged_in=1 mfa_pending=1 paused=1 ") != std::string::npos; },
      kWait))
      << shown;
  EXPECT_THAT(shown, HasSubstr("\nsync is paused: "));

  // The process keeps what it holds (the token's secret) out of core files
  // and from other processes of the user: a process that is not dumpable
  // has its /proc entries owned by root.
  EXPECT_THAT(read_file(fmt::format("/proc/{}/limits", helper_pid())),
              ::testing::ContainsRegex("Max core file size +0 +0 "));
  struct stat proc_entry {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}/mem", helper_pid()).c_str(), &proc_entry), 0);
  EXPECT_EQ(proc_entry.st_uid, 0u);
  ASSERT_EQ(::kill(helper_pid(), SIGINT), 0);
  EXPECT_EQ(helper->wait_exit(kWait), 0) << helper->output();
}

// The base URL is logged without the user and password it may carry.
TEST_F(HelperService, TheServerIsLoggedWithoutItsCredentials) {
  server_ = "http://user:pass@127.0.0.1:" + std::to_string(service_.port());
  auto helper = start_service();
  ASSERT_TRUE(helper->wait_for("sync service start", kWait)) << helper->output();
  ASSERT_EQ(::kill(helper_pid(), SIGINT), 0);
  EXPECT_EQ(helper->wait_exit(kWait), 0) << helper->output();
  EXPECT_THAT(helper->output(), HasSubstr(fmt::format("connect to HTTP_SERVER: http://127.0.0.1:{}", service_.port())));
  EXPECT_THAT(helper->output(), Not(HasSubstr("user:pass")));
}

// A start-up that fails ends with status 1, so a supervisor starts it again.
TEST_F(HelperService, AnUnusableDataFolderEndsTheStartWithOne) {
  fs::create_directories(path("data/tarvik-app"));
  std::ofstream(path("data/tarvik-app/dbs")) << "not a folder";
  Running helper({helper_binary(), "sync-service"}, environment());
  EXPECT_EQ(helper.wait_exit(kWait), 1) << helper.output();
  EXPECT_THAT(helper.output(), HasSubstr("failed to tarvik database: "));
  EXPECT_FALSE(fs::exists(socket())) << "the control interface started after a failed start";
}

// A space database that cannot be opened ends the start with status 1 and
// the common last lines: which space, then the database's own words.
TEST_F(HelperService, ASpaceDatabaseThatCannotBeOpenedEndsTheStartWithItsCause) {
  const auto root = path("data/tarvik-app");
  auto app_db = db::DB(root, false).tarvik_app();
  ASSERT_TRUE(app_db.has_value());
  auto connection = util::sqlite::Connection::open(*app_db);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->execute_batch("INSERT INTO spaces (id, name, short_name) VALUES ('s1', 'Space', 'S')"));
  std::ofstream(root + "/dbs/s1.sqlite") << "this is no database, not even a small one";

  Running helper({helper_binary(), "sync-service"}, environment());
  EXPECT_EQ(helper.wait_exit(kWait), 1) << helper.output();
  EXPECT_THAT(helper.output(), HasSubstr("failed to open / migrate s1: "));
  EXPECT_THAT(helper.output(), ::testing::EndsWith("\nerror: failed to open / migrate s1\n"
                                                   "cause: file is not a database\n"));
  EXPECT_FALSE(fs::exists(socket())) << "the control interface started after a failed start";
}

}  // namespace
}  // namespace tarvik
