// What a new user meets first, with the real binary: `sync` before logging
// in, and the helper without a usable keyring or service. Each run has a
// private HOME, data folder and runtime folder; the D-Bus session is made
// per case (with an unlocked keyring, with a bus that has no Secret Service,
// or with no bus at all).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "e2e/helper_process.hpp"
#include "support/helper_session.hpp"
#include "support/start_signals.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Running;

constexpr auto kWait = 90s;

// A session bus that activates nothing: no Secret Service can ever answer.
constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

using testing::helper_binary;

// The lines of `text`, without empty ones.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Ended {
  int status = -1;
  std::vector<std::string> lines;  // standard output and error, merged
  std::string output;
};

class FirstHour : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    testing::make_private_folders(dir_);
    dir_.write_file("bare-bus.conf", kBareBusConfig);
  }

  // How the helper finds (or does not find) its keyring.
  enum class Bus : std::uint8_t { WithKeyring, WithoutSecretService, None };

  Ended helper(Bus bus, const std::vector<std::string>& args, const std::string& stdin_file = {}) {
    std::vector<std::string> argv = {helper_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    switch (bus) {
      case Bus::WithKeyring: argv = testing::keyring_session_argv(args); break;
      case Bus::WithoutSecretService:
        argv.insert(argv.begin(), {"dbus-run-session", "--config-file=" + dir_.at("bare-bus.conf"), "--"});
        break;
      case Bus::None: break;
    }
    // Running drops the session bus variables; without DISPLAY GLib cannot
    // start a bus of its own either.
    // Errors only: the last lines are the helper's own.
    auto env = testing::helper_env(dir_, server_);
    env.erase("TARVIK_LOG");
    env["TARVIK_SOCKET"] = dir_.at("control.sock");
    env["TK_STDIN"] = stdin_file;
    // The retries of a failing start wait 10 ms a second instead of 18 s in
    // all (the schedule itself is tested with the retry rule).
    env["TARVIK_RETRY_UNIT_MS_FOR_TESTING"] = "10";
    Running run(argv, env, {"DISPLAY", "TARVIK_LOG"});
    auto status = run.wait_exit(kWait);
    EXPECT_TRUE(status.has_value()) << "the helper did not end in time:\n" << run.output();
    return {status.value_or(-1), lines_of(run.output()), run.output()};
  }

  // Stores a token; with Factor::Pending its login still awaits the second
  // factor.
  enum class Factor : std::uint8_t { None, Pending };
  void store_token(Factor factor = Factor::None) {
    auto token = testing::token_file("\x01\x02\x03", "a@b.c");
    if (factor == Factor::Pending) token.insert(token.size() - 1, R"(,"mfaRequired":true,"mfaProvided":false)");
    dir_.write_file("token.json", token);
    auto set = helper(Bus::WithKeyring, {"token", "set"}, dir_.at("token.json"));
    ASSERT_EQ(set.status, 0) << set.output;
  }

  testing::TempDir dir_;
  std::string server_ = "http://127.0.0.1:9";  // nothing listens there
};

// Logged out, a pass syncs nothing: that is a failure, and the last line
// says how to log in. The pass's own log line stays.
TEST_F(FirstHour, SyncWithoutATokenFailsAndSaysHowToLogIn) {
  auto r = helper(Bus::WithKeyring, {"sync"});
  EXPECT_EQ(r.status, 1) << r.output;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), cli_failure::kNotLoggedIn);
  EXPECT_THAT(r.lines.back(), HasSubstr("not logged in"));
  EXPECT_THAT(r.lines.back(), HasSubstr("login"));
  EXPECT_THAT(r.output, HasSubstr("no token defined"));
}

// A login that still awaits its second factor syncs nothing either: a
// failure, and the last line says how to give the code. The pass's own log
// line stays.
TEST_F(FirstHour, SyncWithASecondFactorPendingFailsAndSaysHowToGiveIt) {
  store_token(Factor::Pending);
  auto r = helper(Bus::WithKeyring, {"sync"});
  EXPECT_EQ(r.status, 1) << r.output;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), cli_failure::kSecondFactorPending);
  EXPECT_THAT(r.lines.back(), HasSubstr("second factor"));
  EXPECT_THAT(r.output, HasSubstr("user needs to provide MFA code"));
}

// Without a Secret Service the token cannot be read: the failure ends with
// the keychain's own words, then what to do. For `sync`, `token` and
// `sync-service`.
TEST_F(FirstHour, NoSecretServiceEndsWithTheCauseAndAHint) {
  struct Case {
    std::string_view name;
    Bus bus;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"sync, a bus without a Secret Service", Bus::WithoutSecretService, {"sync"}},
      {"sync, no session bus at all", Bus::None, {"sync"}},
      {"token get, no session bus at all", Bus::None, {"token", "get"}},
      // Its consistency step tries four times first.
      {"sync-service, no session bus at all", Bus::None, {"sync-service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = helper(c.bus, c.args);
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_GE(r.lines.size(), 2U) << r.output;
    const auto& cause = r.lines[r.lines.size() - 2];
    EXPECT_THAT(cause, HasSubstr("couldn't access platform secure storage: ")) << r.output;
    // The store's own message follows, not just the helper's summary.
    EXPECT_GT(cause.size(), cause.find("storage: ") + std::string_view("storage: ").size()) << r.output;
    EXPECT_EQ(r.lines.back(),
              fmt::format("hint: {}", cli_failure::remedy(util::KnownCause::NoSecretService)));
  }
}

// A service that cannot be reached: the transport failure's text, then
// what to check.
TEST_F(FirstHour, UnreachableServiceEndsWithAHint) {
  store_token();
  auto r = helper(Bus::WithKeyring, {"sync"});
  EXPECT_EQ(r.status, 1) << r.output;
  ASSERT_GE(r.lines.size(), 2U) << r.output;
  EXPECT_THAT(r.lines[r.lines.size() - 2], StartsWith("error: ")) << r.output;
  EXPECT_EQ(r.lines.back(), fmt::format("hint: {}", cli_failure::remedy(util::KnownCause::ServiceUnreachable)));
}

// SIGINT and SIGTERM end sync-service with status 0 at any moment, also
// while its start waits between tries (here: no session bus, so the
// consistency step cannot read the token and waits a second, then six),
// and also when the signal came in ignored, as a script's `cmd &` leaves
// SIGINT.
TEST_F(FirstHour, ASignalDuringTheStartUpRetriesEndsWithZero) {
  for (const auto& c : testing::kStartSignalCases) {
    SCOPED_TRACE(c.name);
    auto env = testing::helper_env(dir_, server_);
    env["TARVIK_SOCKET"] = dir_.at("control.sock");
    env["TARVIK_LOG"] = "info";
    const std::string ignoring = c.inherited_ignored ? "trap '' INT TERM; " : "";
    Running service({"bash", "-c", ignoring + R"(exec "$0" sync-service)", helper_binary()}, env,
                    {"DISPLAY", "TARVIK_RETRY_UNIT_MS_FOR_TESTING"});
    ASSERT_TRUE(service.wait_for("attempt 2 retry", kWait)) << service.output();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(service.pid(), c.signal), 0);
    // Generous for a loaded machine; the start-up wait it cuts is six seconds.
    EXPECT_EQ(service.wait_exit(5s), 0) << service.output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_THAT(service.output(), HasSubstr("flush sentry events: true"));
  }
}

// The bundled client says at once that no one is logged in, where waiting
// for groups would only run out its time.
TEST_F(FirstHour, TheClientSaysNotLoggedInAtOnce) {
  auto env = testing::helper_env(dir_, server_);
  env["TARVIK_SOCKET"] = dir_.at("control.sock");
  Running service(testing::keyring_session_argv({"sync-service"}), env, {"DISPLAY"});
  ASSERT_TRUE(service.wait_for("sync service start", kWait)) << service.output();
  const auto client = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-client").string();
  for (const auto* command : {"groups", "sync-all-groups"}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    Running asked({client, "--within", "120", command}, {{"TARVIK_SOCKET", dir_.at("control.sock")}});
    EXPECT_EQ(asked.wait_exit(kWait), 1) << asked.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "it waited for groups that cannot come";
    EXPECT_THAT(asked.output(),
                ::testing::EndsWith("error: not logged in: the service has no access token, so it lists no group\n"
                                    "hint: log in first (tarvik-test-client login EMAIL PASSWORD, or the desktop "
                                    "application)\n"));
  }
  Running unknown({client, "frob"}, {});
  EXPECT_EQ(unknown.wait_exit(kWait), 2);
  EXPECT_EQ(unknown.output(),
            "error: unknown command \"frob\"\nhint: tarvik-test-client --help lists the commands and options\n");
}

// The bundled programs explain themselves: --help answers with 0 and names
// what they do; a usage error is still 2.
TEST(FirstHourPrograms, HelpAnswersWithZero) {
  const auto beside = fs::read_symlink("/proc/self/exe").parent_path();
  struct Case {
    std::string program;
    std::string argument;
    int status;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"tarvik-test-service", "--help", 0, {"--seed", "--port"}},
      {"tarvik-test-client",
       "--help",
       0,
       {"--socket", "sync-now", "status", "errors", "conflicts", "groups", "sync-group", "resolve", "keep-both",
        "replace-local", "replace-service", "pause", "resume"}},
      {"tarvik-test-service", "--frobnicate", 2, {}},
      {"tarvik-test-client", "--frobnicate", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.argument);
    Running run({(beside / c.program).string(), c.argument}, {});
    EXPECT_EQ(run.wait_exit(kWait), c.status) << run.output();
    for (const auto& text : c.shown) EXPECT_THAT(run.output(), HasSubstr(text));
  }
}

}  // namespace
}  // namespace tarvik
