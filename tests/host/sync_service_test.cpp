// The service's life at run time, in a child process each (run() ends the
// process itself): how it ends on SIGINT when crash reports cannot be sent,
// and that the end of the sync loop or of the status manager stops it with
// status 1 instead of leaving a helper that no longer syncs.
#include "host/sync_service.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/tarvik.hpp"
#include "db.hpp"
#include "logging.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_service_comm.hpp"
#include "support/start_signals.hpp"
#include "support/temp_dir.hpp"
#include "token.hpp"

namespace tarvik::sync_service {
namespace {

using namespace std::chrono_literals;

// No child outlives this: a helper that does not end is killed by SIGALRM,
// which fails the exit-status check instead of hanging the suite.
constexpr unsigned kChildDeadlineSeconds = 30;

std::atomic<int> passes{0};

class PassThatSucceeds final : public sync::SyncTarvikAppTrait {
 public:
  sync::PassOutcome run(status::ServiceStatusUpdater) override {
    ++passes;
    return sync::PassOutcome::success();
  }
};

// The options of a service in `dir` with fakes at every outside edge: an
// in-memory keychain (no token unless `with_token`), a control handler that
// answers nothing, passes that do nothing, and retry waits that do not wait.
ServiceOptions options_in(const testing::TempDir& dir, testing::FakeKeychain& keychain, bool with_token) {
  if (with_token) {
    token::Token stored{"tok", util::Secret::from_text("key"), "2025-03-01T09:00:00+00:00", "ann@example.com"};
    EXPECT_TRUE(token::Token::set(keychain, "ann", stored).has_value());
  }
  ServiceOptions o;
  o.db_root = (dir.path() / "data").string();
  o.sync_root = (dir.path() / "root").string();
  o.server = "http://127.0.0.1:1";
  o.socket_path = (dir.path() / "sock").string();
  o.keychain = &keychain;
  o.account = "ann";
  o.make_handler = [](HandlerParts) -> std::expected<std::shared_ptr<comm::ServiceComm>, util::GeneralError> {
    return std::make_shared<testing::FakeServiceComm>();
  };
  o.new_app = [] { return std::make_unique<PassThatSucceeds>(); };
  o.start_crash_reports = [] { return sentry::Guard(); };
  o.sleep = [](std::chrono::seconds) {};
  return o;
}

// In the child: the log goes to standard error, where the death test reads
// it, with info lines on.
void prepare_child() {
  ::alarm(kChildDeadlineSeconds);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  logging::set_filter(logging::Filter::parse("info"));
}

bool sigint_handled() {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

// Sends SIGINT to this process once the service serves on `socket_path`
// (its crash reports are made by then).
void interrupt_once_serving(std::string socket_path) {
  std::thread([socket_path] {
    while (::access(socket_path.c_str(), F_OK) != 0) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGINT);
  }).detach();
}

// Sends SIGINT once the first pass has run and the service listens for it.
void interrupt_after_the_first_pass() {
  std::thread([] {
    while (passes == 0 || !sigint_handled()) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGINT);
  }).detach();
}

// A crash-report endpoint that takes connections into its backlog and never
// answers, so a report sent there stays pending for the request time limit.
int silent_endpoint_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

class SyncServiceRun : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// On SIGINT the crash reports get one second; a report that cannot be sent
// (the endpoint never answers, for a minute) neither holds the exit nor
// changes its status.
TEST_F(SyncServiceRun, SigintEndsWithinABoundWhenCrashReportsCannotBeSent) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        prepare_child();
        testing::TempDir dir;
        testing::FakeKeychain keychain;
        auto options = options_in(dir, keychain, false);
        const int port = silent_endpoint_port();
        options.start_crash_reports = [port] {
          sentry::Options o;
          o.dsn = *sentry::Dsn::parse("http://public@127.0.0.1:" + std::to_string(port) + "/1");
          o.request_timeout = 60s;
          o.shutdown_timeout = 60s;
          auto guard = sentry::init(std::move(o));
          guard.client()->capture_message("pending at the end", sentry::Level::Error);
          return guard;
        };
        interrupt_once_serving(options.socket_path);
        std::exit(run(std::move(options)) + 100);
      },
      ::testing::ExitedWithCode(0), "flush sentry events: false");
  // Well below the minute the report would hold the exit, and loose enough
  // for a loaded machine, where the child alone takes many seconds to start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
}

// The loop ending (here at once, as if its channel had closed) stops the
// helper with status 1 and says why, last on standard error.
TEST_F(SyncServiceRun, TheEndOfTheSyncLoopEndsTheProcessWithOne) {
  EXPECT_EXIT(
      {
        prepare_child();
        testing::TempDir dir;
        testing::FakeKeychain keychain;
        auto options = options_in(dir, keychain, false);
        options.start_loop = [](std::unique_ptr<SyncLoop> loop, std::function<void(LoopEnd)> on_end) {
          // The loop object stays alive (its channel open): only its end is
          // announced.
          return std::jthread([loop = std::shared_ptr<SyncLoop>(std::move(loop)), on_end] {
            static std::shared_ptr<SyncLoop> kept;
            kept = loop;
            on_end(LoopEnd::SyncNowClosed);
          });
        };
        std::exit(run(std::move(options)) + 100);
      },
      ::testing::ExitedWithCode(1), "\nerror: the sync loop ended; stopping the helper\n");
}

// The watcher is armed before the loop can run its first pass, so a change
// made while that pass runs is marked.
TEST_F(SyncServiceRun, TheWatcherStartsBeforeTheLoop) {
  EXPECT_EXIT(
      {
        prepare_child();
        testing::TempDir dir;
        testing::FakeKeychain keychain;
        auto options = options_in(dir, keychain, false);
        static std::atomic<bool> watching{false};
        options.start_watcher = [](std::string root, change_state::ChangeStateCell& flags, fs_watcher::Options o) {
          watching = true;
          return fs_watcher::watch(std::move(root), flags, o);
        };
        options.start_loop = [](std::unique_ptr<SyncLoop>, std::function<void(LoopEnd)>) -> std::jthread {
          std::fprintf(stderr, watching ? "watching before the loop\n" : "the loop started unwatched\n");
          ::_exit(3);
        };
        std::exit(run(std::move(options)) + 100);
      },
      ::testing::ExitedWithCode(3), "watching before the loop");
}

// An unreadable time window never ends the start: it is logged and the
// first signal asks for a pass.
TEST_F(SyncServiceRun, AnUnreadableWindowAtStartIsLoggedAndTheFirstPassRuns) {
  EXPECT_EXIT(
      {
        prepare_child();
        testing::TempDir dir;
        testing::FakeKeychain keychain;
        auto options = options_in(dir, keychain, false);
        auto app_db = db::DB(options.db_root, false).tarvik_app().value();
        auto connection = dal::TarvikDB::open(app_db).value();
        EXPECT_TRUE(dal::TarvikDB::set_property(connection, "sync.limit.enabled", "true").has_value());
        EXPECT_TRUE(dal::TarvikDB::set_property(connection, "sync.limit.range", "08:00").has_value());
        interrupt_after_the_first_pass();
        std::exit(run(std::move(options)) + 100);
      },
      ::testing::ExitedWithCode(0), "loading auto sync limit settings: (.|\n)*flush sentry events: true");
}

// A database of a space no longer listed that cannot be prepared, and a
// file whose name is no UTF-8, are passed over with a warning: the service
// starts and syncs.
TEST_F(SyncServiceRun, AStaleUnreadableDatabaseAndANameThatIsNoTextDoNotStopTheStart) {
  EXPECT_EXIT(
      {
        prepare_child();
        testing::TempDir dir;
        testing::FakeKeychain keychain;
        auto options = options_in(dir, keychain, false);
        std::filesystem::create_directories(options.db_root + "/dbs");
        std::ofstream(options.db_root + "/dbs/old-space.sqlite") << "this is no database, not even a small one";
        std::ofstream(options.db_root + "/dbs/\xff\xfe.sqlite") << "";
        interrupt_after_the_first_pass();
        std::exit(run(std::move(options)) + 100);
      },
      ::testing::ExitedWithCode(0),
      "skipping (.|\n)*not UTF-8(.|\n)*skipping the database of unlisted space old-space(.|\n)*"
      "flush sentry events: true");
}

// SIGINT or SIGTERM while start-up waits between its tries (here the sync
// root cannot be made: a file stands where its parent folder belongs) ends the helper with
// status 0 at once, also when the signal came in ignored, as a script's
// `cmd &` leaves SIGINT.
TEST_F(SyncServiceRun, ASignalDuringTheStartUpRetriesEndsWithZero) {
  for (const auto& c : testing::kStartSignalCases) {
    SCOPED_TRACE(c.name);
    // The wait below outlasts the child's alarm: only an end that cut the
    // wait short exits with status 0.
    EXPECT_EXIT(
        {
          prepare_child();
          if (c.inherited_ignored) ::signal(c.signal, SIG_IGN);
          testing::TempDir dir;
          testing::FakeKeychain keychain;
          auto options = options_in(dir, keychain, false);
          std::ofstream(options.sync_root) << "a file where the folder above the sync root belongs";
          options.sync_root += "/tarvik";
          static int sent = 0;
          sent = c.signal;
          // The first wait between two tries: the signal comes, and the wait
          // would last far longer than the test.
          options.sleep = [](std::chrono::seconds) {
            ::kill(::getpid(), sent);
            std::this_thread::sleep_for(60s);
          };
          std::exit(run(std::move(options)) + 100);
        },
        ::testing::ExitedWithCode(0), "attempt 1 retry(.|\n)*flush sentry events: true");
  }
}

// A status manager that stops at once.
std::pair<status::ServiceStatusUpdater, status::StatusReceiver> manager_that_stops(status::ServiceStatus initial) {
  auto [tx, rx] = util::channel<status::ServiceStatusChanges>(1);
  auto [writer, reader] = util::watch<status::ServiceStatus>(std::move(initial));
  std::thread([rx = std::move(rx), writer = std::move(writer)] {}).detach();
  return {status::ServiceStatusUpdater(std::move(tx)), std::move(reader)};
}

// Keeps the loop (and so its channel) alive without running it.
std::jthread loop_never_run(std::unique_ptr<SyncLoop> loop, std::function<void(LoopEnd)>) {
  static std::unique_ptr<SyncLoop> kept;
  kept = std::move(loop);
  return std::jthread([] {});
}

[[noreturn]] void serve_with_a_manager_that_stops() {
  prepare_child();
  testing::TempDir dir;
  testing::FakeKeychain keychain;
  auto options = options_in(dir, keychain, true);
  options.start_status_manager = manager_that_stops;
  options.start_loop = loop_never_run;
  std::exit(run(std::move(options)) + 100);
}

// The status manager ending while the service runs stops the helper with
// status 1, and says so last. Its manager here ends at once; the loop never runs, so only the
// host's own watch of the status can notice.
TEST_F(SyncServiceRun, TheEndOfTheStatusManagerEndsTheProcessWithOne) {
  EXPECT_EXIT(serve_with_a_manager_that_stops(), ::testing::ExitedWithCode(1),
              "\nerror: the status manager stopped; stopping the helper\n");
}

// What the service holds (a login's password, the token's secret) goes into
// no core file and is not readable by other processes of the user.
TEST(KeepMemoryPrivate, TheProcessIsNotDumpableAndItsCoreLimitIsZero) {
  EXPECT_EXIT(
      {
        auto kept = keep_memory_private();
        struct rlimit core {};
        ::getrlimit(RLIMIT_CORE, &core);
        const bool dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
        std::fprintf(stderr, "kept=%d dumpable=%d core=%llu/%llu\n", kept.has_value() ? 1 : 0, dumpable ? 1 : 0,
                     static_cast<unsigned long long>(core.rlim_cur), static_cast<unsigned long long>(core.rlim_max));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "kept=1 dumpable=0 core=0/0");
}

}  // namespace
}  // namespace tarvik::sync_service
