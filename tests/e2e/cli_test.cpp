// The real tarvik-helper binary, run as a user would run it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "support/unwritable.hpp"
#include "util/sqlite.hpp"

extern char** environ;

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kDeadline = 60s;

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string helper_binary() {
  const char* bin = std::getenv("TARVIK_HELPER_BIN");
  return bin ? bin : "";
}

// Runs the helper with `args`, feeding `input` on standard input. `env`
// entries replace (or, with nullopt, remove) variables of this process's
// environment. The child is killed when it outlives the deadline.
enum class Stdout : std::uint8_t { Read, ClosedPipe };

// `program` runs with `args`, as run() below does the helper.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    Stdout stdout_mode = Stdout::Read, int terminal = -1) {
  Outcome outcome;
  const std::string& bin = program;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) env_text.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{bin};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  if (stdout_mode == Stdout::ClosedPipe) {
    // Nobody will ever read: every write of the child fails with EPIPE.
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The helper must ignore SIGPIPE itself; start it with the default.
    signal(SIGPIPE, SIG_DFL);
    dup2(terminal >= 0 ? terminal : in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed the input and read both outputs without blocking on any of them.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];  // out_fd is -1 for a closed pipe
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "tarvik-helper did not finish in time";
      break;
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      auto& sink = i == 0 ? outcome.out : outcome.err;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        auto n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fd);
          fd = -1;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      auto n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

// `terminal`, when not -1, is the child's standard input instead of `input`.
Outcome run(const std::vector<std::string>& args, const std::string& input = {},
            const std::map<std::string, std::optional<std::string>>& env = {}, Stdout stdout_mode = Stdout::Read,
            int terminal = -1) {
  auto bin = helper_binary();
  if (bin.empty()) {
    ADD_FAILURE() << "TARVIK_HELPER_BIN is not set";
    return {};
  }
  return run_program(bin, args, input, env, stdout_mode, terminal);
}

TEST(HelperCli, IsHiddenAnswersFromTheLastComponent) {
  struct Case {
    std::string path;
    int status;
    std::string_view out;
    std::string_view err;
  };
  const Case cases[] = {
      {".profile", 0, "true", ""},
      {"/Users/a/.config/", 0, "true", ""},
      {"/Users/a/.config/file", 0, "false", ""},
      {"/Users/a/.config//", 0, "true", ""},
      {"/Users/a/.config/.", 0, "true", ""},
      {"./.x", 0, "true", ""},
      {"plain", 0, "false", ""},
      {"a.b", 0, "false", ""},
      {"...", 0, "true", ""},
      {"/", 255, "", "error: invalid path"},
      {"//", 255, "", "error: invalid path"},
      {".", 255, "", "error: invalid path"},
      {"..", 255, "", "error: invalid path"},
      {"a/..", 255, "", "error: invalid path"},
      {"", 255, "", "error: invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("path {:?}", c.path));
    auto r = run({"is-hidden", c.path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(HelperCli, HidingIsNotSupportedHere) {
  for (const auto& path : {"/tmp/does-not-exist", ".profile"}) {
    SCOPED_TRACE(path);
    auto hide = run({"hide-path", path});
    EXPECT_EQ(hide.status, 255);
    EXPECT_EQ(hide.out, "");
    EXPECT_EQ(hide.err, "error: hidding a file not supported on this platform");
    auto unhide = run({"unhide-path", path});
    EXPECT_EQ(unhide.status, 255);
    EXPECT_EQ(unhide.out, "");
    EXPECT_EQ(unhide.err, "error: unhidding a file not supported on this platform");
  }
}

TEST(HelperCli, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view err_part;
  };
  const Case cases[] = {
      {"no argument shows the help", {}, "This is the tarvik helper utility"},
      {"unknown subcommand", {"frobnicate"}, ""},
      {"unknown option", {"--frobnicate"}, ""},
      {"is-hidden without a path", {"is-hidden"}, ""},
      {"hide-path without a path", {"hide-path"}, ""},
      {"path that is not UTF-8", {"is-hidden", "bad\xff"}, ""},
      {"token without a subcommand shows its help", {"token"}, "Interact with token stored in keyring"},
      {"token with an unknown subcommand", {"token", "show"}, ""},
      {"token get with an extra argument", {"token", "get", "extra"}, ""},
      {"is-hidden with two paths", {"is-hidden", "a", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_THAT(r.err, HasSubstr(c.err_part));
  }
}

TEST(HelperCli, HelpAndVersionGoToStandardOutput) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("This is the tarvik helper utility"));
  for (auto sub : {"is-hidden", "hide-path", "unhide-path", "token", "sync", "sync-service"}) {
    EXPECT_THAT(help.out, HasSubstr(sub));
  }
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("tarvik-helper"));
  EXPECT_THAT(version.out, HasSubstr("1.0"));

  auto token_help = run({"token", "--help"});
  EXPECT_EQ(token_help.status, 0);
  EXPECT_THAT(token_help.out, HasSubstr("gets the token from the keyring"));
  EXPECT_THAT(token_help.out, HasSubstr("set the token to the keyring"));
  EXPECT_THAT(token_help.out, HasSubstr("removes the token from the keyring"));

  auto sync_help = run({"sync", "--help"});
  EXPECT_EQ(sync_help.status, 0);
  EXPECT_THAT(sync_help.out, HasSubstr("SYNC_GROUPS"));
  EXPECT_THAT(sync_help.out, HasSubstr("ids of groups"));
}

TEST(HelperCli, TokenWithoutASecretServiceFailsWithStatusOne) {
  auto r = run({"token", "get"}, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-bus"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: couldn't access platform secure storage"));
}

TEST(HelperCli, TokenSetGetDeleteThroughTheSecretService) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: no Secret Service (scripts/test.sh provides one)";
  }
  // Start from no token (an earlier run may have left one).
  (void)run({"token", "delete"});
  auto none = run({"token", "get"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "null\n");

  auto set = run({"token", "set"}, R"({"email":"ann@example.com","secret":[1,2,250],"id":"tok-1",)"
                                   R"("generated":"2025-03-01T09:15:02+00:00","ignored":true})"
                                   "\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "success\n");

  auto got = run({"token", "get"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            R"({"id":"tok-1","secret":[1,2,250],"generated":"2025-03-01T09:15:02+00:00",)"
            R"("email":"ann@example.com","mfaRequired":false,"mfaProvided":false})"
            "\n");
  EXPECT_EQ(got.err, "");

  auto bad = run({"token", "set"}, R"({"id":"x","secret":[9],"generated":"g"})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("missing field `email`"));
  EXPECT_EQ(run({"token", "get"}).out, got.out) << "a rejected token must not replace the stored one";

  auto deleted = run({"token", "delete"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "success\n");

  auto again = run({"token", "delete"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, HasSubstr("no matching entry found in secure storage"));
  EXPECT_EQ(run({"token", "get"}).out, "null\n");
}

TEST(HelperCli, WritingToAClosedPipeDoesNotKillTheHelper) {
  auto r = run({"is-hidden", ".profile"}, {}, {}, Stdout::ClosedPipe);
  EXPECT_EQ(r.status, 0) << "the helper was ended by a signal";
  EXPECT_EQ(r.err, "");
}

// One helper per user: while another holds the lock, neither mode starts,
// and nothing is created (no sync root, no database).
TEST(HelperCli, SecondHelperOfTheSameUserExitsWithOne) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  const auto lock_folder = data / "tarvik-app";
  std::filesystem::create_directories(lock_folder);
  std::filesystem::create_directories(dir.path() / "home");  // a home that is there: only the lock stops them
  int fd = ::open((lock_folder / "tarvik-helper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (auto sub : {"sync", "sync-service"}) {
    SCOPED_TRACE(sub);
    auto r = run({sub}, {}, {{"HOME", (dir.path() / "home").string()}, {"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(r.status, 1);
    // The common last lines, naming the lock file and who holds it (here
    // this test).
    EXPECT_THAT(r.err, ::testing::EndsWith(fmt::format(
                           "error: another tarvik-helper is already running for this user (process {} holds the "
                           "lock on \"{}\")\nhint: {}\n",
                           ::getpid(), (lock_folder / "tarvik-helper.lock").string(),
                           cli_failure::remedy(util::KnownCause::AnotherHelper))));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / "tarvik"));
    EXPECT_FALSE(std::filesystem::exists(lock_folder / "dbs"));
  }
  ::close(fd);
}

// Every command-line failure a user can mend ends with the usual last
// lines: what failed, the path or value concerned, and what to do about it.
// Each case changes one thing of an otherwise good set-up.
// A token as a user might paste it on the command line by mistake.
constexpr const char* kPastedToken = R"({"id":"t1","secret":[7,7,7]})";

TEST(HelperCli, CommandLineFailuresNameWhatAndWhereWithAHint) {
  testing::TempDir dir;
  for (auto folder : {"home", "data", "file-home/home"}) std::filesystem::create_directories(dir.path() / folder);
  dir.write_file("file-home/home/tarvik", "a file where the sync root belongs");
  dir.write_file("data-file", "a file where the data folder belongs");
  // A sync root this user cannot write in: immutable for root, read-only
  // otherwise.
  std::filesystem::create_directories(dir.path() / "locked-home" / "home" / "tarvik");
  const std::string locked_home = (dir.path() / "locked-home" / "home").string();
  testing::Unwritable locked(locked_home + "/tarvik");
  const std::string locked_reason =
      ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
  const std::string home = (dir.path() / "home").string();
  const std::string data = (dir.path() / "data").string();
  const std::string file_home = (dir.path() / "file-home" / "home").string();
  const std::string missing_home = (dir.path() / "no-such-home").string();
  const std::string missing_socket = (dir.path() / "no-such-folder" / "control.sock").string();
  const std::string long_socket = (dir.path() / std::string(120, 's')).string();
  const std::string socket = (dir.path() / "control.sock").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string last_lines;
    std::string input = {};
  };
  // A good set-up, but for what a case changes.
  const auto with = [&](std::map<std::string, std::optional<std::string>> change) {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home}, {"XDG_DATA_HOME", data}, {"TARVIK_SOCKET", socket}, {"SERVER", std::nullopt}};
    for (auto& [name, value] : change) env[name] = value;
    return env;
  };
  const auto hint = [](std::string_view text) { return fmt::format("hint: {}\n", text); };
  const std::string home_hint = hint(cli_failure::remedy(util::KnownCause::NoHome));
  const std::string root_hint = hint(cli_failure::kSyncRootHint);
  const std::string data_hint = hint(cli_failure::kDataFolderHint);
  const std::string server_hint = hint(cli_failure::server_failure("", "").hint);
  const std::string root = file_home + "/tarvik";
  const std::string data_file = (dir.path() / "data-file").string();
  const Case cases[] = {
      {"sync with a HOME that does not exist", {"sync"}, with({{"HOME", missing_home}, {"XDG_DATA_HOME", std::nullopt}}),
       1, fmt::format("error: the home folder \"{}\" does not exist\n", missing_home) + home_hint},
      {"sync-service with a HOME that does not exist", {"sync-service"}, with({{"HOME", missing_home}}), 1,
       fmt::format("error: the home folder \"{}\" does not exist\n", missing_home) + home_hint},
      {"sync with a file where the sync root belongs", {"sync"}, with({{"HOME", file_home}}), 1,
       fmt::format("error: cannot create the sync root folder \"{}\": io error File exists (os error 17)\n", root) +
           root_hint},
      {"sync-service with a file where the sync root belongs", {"sync-service"}, with({{"HOME", file_home}}), 1,
       fmt::format("error: cannot open \"{}\": Not a directory (os error 20)\n", root) + root_hint},
      {"sync with a file where the data folder belongs", {"sync"}, with({{"XDG_DATA_HOME", data_file}}), 1,
       fmt::format("error: cannot create \"{}/tarvik-app\": Not a directory (os error 20)\n", data_file) +
           data_hint},
      {"sync-service with a file where the data folder belongs", {"sync-service"},
       with({{"XDG_DATA_HOME", data_file}}), 1,
       fmt::format("error: cannot create \"{}/tarvik-app\": Not a directory (os error 20)\n", data_file) +
           data_hint},
      {"sync-service with no folder for its socket", {"sync-service"}, with({{"TARVIK_SOCKET", missing_socket}}), 1,
       fmt::format("error: no folder \"{}\" for the control socket \"{}\"\nhint: {}\n",
                   (dir.path() / "no-such-folder").string(), missing_socket,
                   cli_failure::remedy(util::KnownCause::NoSocketFolder))},
      {"sync-service with a socket path too long", {"sync-service"}, with({{"TARVIK_SOCKET", long_socket}}), 1,
       fmt::format("error: the control socket path \"{}\" is {} bytes long; a socket path must be shorter than 108 "
                   "bytes\nhint: set TARVIK_SOCKET to a shorter path, for example "
                   "$XDG_RUNTIME_DIR/tarvik-sync-service (the desktop application must use the same path)\n",
                   long_socket, long_socket.size())},
      {"sync with a sync root it cannot write in", {"sync"}, with({{"HOME", locked_home}}), 1,
       fmt::format("error: cannot write in the sync root folder \"{}/tarvik\": {}\n", locked_home, locked_reason) +
           root_hint},
      {"sync-service with a sync root it cannot write in", {"sync-service"}, with({{"HOME", locked_home}}), 1,
       fmt::format("error: cannot write in the sync root folder \"{}/tarvik\": {}\n", locked_home, locked_reason) +
           root_hint},
      {"sync with a SERVER that is no URL", {"sync"}, with({{"SERVER", "notaurl"}}), 1,
       "error: SERVER is set to \"notaurl\", which is no usable service base URL: the service base URL is not a "
       "valid URL\n" + server_hint},
      {"sync-service with plain http to another host, credentials left out", {"sync-service"},
       with({{"SERVER", "http://ann:secret@storage.example.com"}}), 1,
       "error: SERVER is set to \"http://storage.example.com\", which is no usable service base URL: the service "
       "base URL must use https, or http to a loopback host (got http to host \"storage.example.com\")\n" +
           server_hint},
      {"token set with input that is no JSON", {"token", "set"}, with({}), 1,
       "hint: token set reads one token as JSON from standard input, as token get prints it: "
       R"({"id":"...","secret":[1,2,3],"generated":"2025-03-01T09:15:02+00:00","email":"you@example.com"})"
       " (mfaRequired and mfaProvided may follow)\n",
       "not a token"},
      {"unknown subcommand", {"frobnicate"}, {}, 2,
       "error: unknown subcommand \"frobnicate\"\nhint: the subcommands are is-hidden, hide-path, unhide-path, "
       "token, sync and sync-service; tarvik-helper --help says what each does\n"},
      // A token pasted where a subcommand or no argument belongs is never
      // shown (checked for every row below).
      {"a token where the token subcommand belongs", {"token", kPastedToken}, {}, 2,
       "error: unknown token subcommand (not shown, as it may hold a token)\nhint: the token subcommands are get, "
       "set and delete; tarvik-helper token --help says what each does\n"},
      {"token set with the token as an argument", {"token", "set", kPastedToken}, {}, 2,
       "error: token: an argument was not understood (not shown, as it may hold a token)\nhint: tarvik-helper "
       "token --help says what it takes\n"},
      {"unknown option before any subcommand", {"--bogus"}, {}, 2,
       "error: unknown option \"--bogus\"\nhint: tarvik-helper --help lists the subcommands and options\n"},
      {"unknown option of a subcommand", {"sync", "--bogus"}, {}, 2,
       "error: sync: The following argument was not expected: --bogus\nhint: tarvik-helper sync --help says what "
       "it takes\n"},
  };
  ASSERT_TRUE(locked.applied());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.input, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith(c.last_lines));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("[7,7,7]")));
  }
  EXPECT_FALSE(std::filesystem::exists(missing_home)) << "a mistyped HOME must not be made";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
  EXPECT_EQ(testing::read_file(root), "a file where the sync root belongs");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / "tarvik")) << "nothing is prepared before the check";
}

// A disk that is full when sync-service starts: SQLite says only "database
// or disk is full"; the last lines name the database file and say to free
// some space. The full disk is a small file system filled up, mounted as the
// data folder in a mount namespace of the helper's own.
TEST(HelperCli, AFullDiskAtStartNamesTheDatabaseAndSaysToFreeSpace) {
  testing::TempDir dir;
  for (auto folder : {"home", "data"}) std::filesystem::create_directories(dir.path() / folder);
  const std::string data = (dir.path() / "data").string();
  if (run_program("/usr/bin/unshare", {"-rm", "true"}).status != 0) GTEST_SKIP() << "no mount namespace here";
  const std::string full_disk = R"(mount -t tmpfs -o size=256k tmpfs "$1" && { dd if=/dev/zero of="$1/fill" )"
                                R"(bs=4k 2>/dev/null; true; } && exec "$2" sync-service)";
  auto r = run_program("/usr/bin/unshare", {"-rm", "/bin/bash", "-c", full_disk, "bash", data, helper_binary()}, {},
                       {{"HOME", (dir.path() / "home").string()},
                        {"XDG_DATA_HOME", data},
                        {"TARVIK_SOCKET", (dir.path() / "control.sock").string()},
                        {"SERVER", std::nullopt},
                        {"TARVIK_LOG", std::nullopt}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("cannot write the database \"{}/tarvik-app/dbs/tarvik-app.sqlite\": the "
                                           "disk that holds it is full; free some space on it, then try again\n"
                                           "cause: database or disk is full\n",
                                           data)));
}

// `token set` reads the token from standard input: its help says so, and
// so does the command itself when that input is a terminal.
TEST(HelperCli, TokenSetSaysItReadsStandardInput) {
  auto help = run({"token", "set", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("reads the token, as JSON, from standard input"));

  // A pseudo-terminal as standard input, where the user types Ctrl-D at once.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::write(master, "\x04", 1), 1);
  auto r = run({"token", "set"}, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-bus"}},
               Stdout::Read, terminal);
  ::close(terminal);
  ::close(master);
  EXPECT_EQ(r.status, 1) << "an empty token is refused";
  EXPECT_THAT(r.err, StartsWith("reading the token (its JSON text) from standard input; end it with Ctrl-D\n"));

  auto piped = run({"token", "set"}, "{}", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-bus"}});
  EXPECT_THAT(piped.err, Not(HasSubstr("reading the token"))) << "a pipe needs no such line";
}

// A Secret Service that has no default collection (no keyring was ever
// made or unlocked): the failure says so and how to get one.
TEST(HelperCli, AKeyringWithoutADefaultCollectionIsNamedWithAHint) {
  testing::TempDir dir;
  for (auto folder : {"home", "data", "runtime"}) std::filesystem::create_directories(dir.path() / folder);
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // A keyring daemon started without a password makes no login keyring.
  const std::string script = R"sh(
    ctl=$(mktemp -d "$XDG_RUNTIME_DIR/keyring-XXXXXX")
    gnome-keyring-daemon --start --components=secrets --control-directory="$ctl" >/dev/null 2>&1
    export GNOME_KEYRING_CONTROL="$ctl"
    for _ in $(seq 400); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
      sleep 0.05
    done
    exec "$0" token get 2>&1)sh";
  auto r = run_program("/usr/bin/dbus-run-session", {"--", "bash", "-c", script, helper_binary()}, {},
                       {{"HOME", (dir.path() / "home").string()},
                        {"XDG_DATA_HOME", (dir.path() / "data").string()},
                        {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                        {"GNOME_KEYRING_CONTROL", std::nullopt}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the secret service has no default collection"));
  EXPECT_THAT(r.out, ::testing::EndsWith(fmt::format(
                         "hint: {}\n", cli_failure::remedy(util::KnownCause::NoDefaultCollection))));
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

using testing::Running;

// `sync` against the test service as a user runs it: one group "Team" with
// one file, top.txt.
class HelperSyncRun : public testing::OneGroupAccount {
 protected:
  void SetUp() override {
    OneGroupAccount::SetUp();
    if (HasFatalFailure()) return;
    top_ = service_.add_file("r1", "top.txt", "top");
    store_token();
  }

  std::map<std::string, std::string> env() const {
    auto env = testing::helper_env(dir_, server_);
    env["TK_PIDFILE"] = dir_.at("helper.pid");
    return env;
  }
  std::string team(const std::string& name) const { return dir_.at("home/tarvik/Space/Team/" + name); }

  std::string top_;
};

// What the token's secret lives in goes into no core file: `sync` (held in
// its first request to the service) and each token subcommand make
// themselves non-dumpable with a core limit of 0, though started with an
// unlimited one, and a SIGQUIT then leaves no core file behind.
TEST_F(HelperSyncRun, SyncAndTokenLeaveNoCoreFile) {
  // Unlimited where the hard limit allows it, else as high as it allows.
  const std::string unlimited =
      R"({ ulimit -c unlimited 2>/dev/null || ulimit -S -c hard; } && cd "$1" && shift && exec "$@")";
  const auto argv = [&](std::vector<std::string> args) {
    std::vector<std::string> command = {"bash", "-c", unlimited, "bash", dir_.at("home")};
    command.push_back(testing::helper_binary());
    command.insert(command.end(), args.begin(), args.end());
    auto session = testing::keyring_session_argv({});
    session.pop_back();  // the helper binary: the command above runs it
    session.insert(session.end(), command.begin(), command.end());
    return session;
  };
  auto env_debug = env();
  env_debug["TARVIK_LOG"] = "tarvik_helper::sync_service=debug";
  constexpr std::string_view kKept = "memory kept private: dumpable 0, core limit 0/0";

  for (const auto& args : std::vector<std::vector<std::string>>{{"token", "get"}, {"token", "delete"}}) {
    SCOPED_TRACE(args[1]);
    Running token(argv(args), env_debug);
    EXPECT_TRUE(token.wait_exit(90s).has_value()) << token.output();
    EXPECT_EQ(token.count(kKept), 1u) << token.output();
  }
  store_token();

  std::filesystem::remove(dir_.at("helper.pid"));
  service_.inject(testing::ServiceEndpoint::Spaces, testing::hold_answer(), std::nullopt, 1);
  Running sync(argv({"sync"}), env_debug);
  ASSERT_TRUE(service_.wait_held(1, 90s)) << sync.output();
  const pid_t pid = testing::noted_pid(dir_.at("helper.pid"), 10s);
  ASSERT_GT(pid, 0);
  const auto limits = testing::read_file(fmt::format("/proc/{}/limits", pid));
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max core file size +0 +0 ")) << limits;
  EXPECT_EQ(sync.count(kKept), 1u) << sync.output();
  ASSERT_EQ(::kill(pid, SIGQUIT), 0);
  EXPECT_TRUE(sync.wait_exit(30s).has_value()) << sync.output();
  service_.release_held();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.at("home"))) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("core"))) << "a core file was written";
  }
}

// `sync` takes group ids: an argument that names no group (a group's name,
// an id of no group) chose nothing, and says so in one warning line each,
// naming it and where the ids are listed; the pass and its status are as
// without it, and a good id beside it is synced.
TEST_F(HelperSyncRun, SyncWarnsOfEachArgumentThatNamesNoGroup) {
  const auto warning = [](std::string_view id) { return cli_failure::unknown_group_warning(id) + "\n"; };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> warned;
    bool synced;
  };
  const Case cases[] = {
      {"a group's name", {"sync", "Team"}, {"Team"}, false},
      {"an unknown id beside a good one", {"sync", "g9", "g1", "Team"}, {"g9", "Team"}, true},
      {"good ids only", {"sync", "g1"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env_quiet = env();
    env_quiet.erase("TARVIK_LOG");
    Running sync(testing::keyring_session_argv(c.args), env_quiet, {"TARVIK_LOG"});
    EXPECT_EQ(sync.wait_exit(90s), 0) << sync.output();
    for (const auto& id : c.warned) EXPECT_THAT(sync.output(), HasSubstr(warning(id)));
    EXPECT_EQ(sync.count("warning: "), c.warned.size()) << sync.output();
    EXPECT_EQ(std::filesystem::exists(team("top.txt")), c.synced) << sync.output();
  }
  EXPECT_THAT(warning("Team"), HasSubstr("tarvik-test-client groups"));
}

// A group folder kept because it holds new work names the file with that
// work on every pass, also once the deselected group's rows are gone.
TEST_F(HelperSyncRun, AGroupKeptForNewWorkNamesTheFileOnEveryPass) {
  Running first(testing::keyring_session_argv({"sync", "g1"}), env());
  ASSERT_EQ(first.wait_exit(90s), 0) << first.output();
  testing::write_file(team("new work.txt"), "not on the service");
  {
    auto db = util::sqlite::Connection::open(dir_.at("data/tarvik-app/dbs/s1.sqlite"));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch("UPDATE groups SET sync = 0 WHERE id = 'g1'").has_value());
  }
  const std::string folder = dir_.at("home/tarvik/Space/Team");
  const std::string first_reason = "kept: it holds changes that are not on the service: " + team("new work.txt");
  // The deselected group's rows are gone after the first pass.
  const std::string later_reason = fmt::format(
      "kept: no stored state shows that all of it is on the service: {}; it holds {}, which was never on the service",
      folder, team("new work.txt"));
  for (const auto& reason : {first_reason, later_reason, later_reason}) {
    SCOPED_TRACE(reason);
    Running again(testing::keyring_session_argv({"sync"}), env());
    EXPECT_EQ(again.wait_exit(90s), 1) << again.output();
    EXPECT_THAT(again.output(), HasSubstr(fmt::format("sync error: code=\"SYNC_GENERIC\" path=\"{}\" message=\"{}\"\n",
                                                      folder, reason)));
    EXPECT_EQ(testing::read_file(team("new work.txt")), "not on the service");
  }
}

// A pass that ran to its end but could not do everything says so: status 1,
// each sync error (code, full path, message) on standard error before the
// last lines. Here the service refuses a local rename; the file stays
// where the user put it.
TEST_F(HelperSyncRun, SyncWithAnItemThatFailedEndsWithOneAndListsIt) {
  Running first(testing::keyring_session_argv({"sync", "g1"}), env());
  ASSERT_EQ(first.wait_exit(90s), 0) << first.output();
  ASSERT_EQ(testing::read_file(team("top.txt")), "top");

  std::filesystem::rename(team("top.txt"), team("moved.txt"));
  service_.inject(testing::ServiceEndpoint::RenameNode, testing::fail_with(403, R"({"code":"error_forbidden"})"),
                  top_, 1);
  auto env_quiet = env();
  env_quiet.erase("TARVIK_LOG");
  Running failed(testing::keyring_session_argv({"sync"}), env_quiet, {"TARVIK_LOG"});
  EXPECT_EQ(failed.wait_exit(90s), 1) << failed.output();
  EXPECT_THAT(failed.output(), ::testing::ContainsRegex(fmt::format(
                                   "sync error: code=\"[^\"]+\" path=\"{}\" message=\".+\"\n", team("moved.txt"))))
      << failed.output();
  EXPECT_THAT(failed.output(),
              ::testing::EndsWith(
                  "error: the pass ended, but 1 item could not be synced (the sync error above)\nhint: each sync "
                  "error names the item and what went wrong; mend what it names (or wait until the service answers "
                  "again), then run sync again: the next pass tries these items anew\n"));
  EXPECT_EQ(testing::read_file(team("moved.txt")), "top");
  EXPECT_TRUE(service_.node(top_).has_value());

  Running again(testing::keyring_session_argv({"sync"}), env());
  EXPECT_EQ(again.wait_exit(90s), 0) << "the refusal was for one request only\n" << again.output();
}

}  // namespace
}  // namespace tarvik
