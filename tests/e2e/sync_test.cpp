// `tarvik-helper sync`, the real binary, against the test service, as a
// user runs it: a private HOME and data folder, and a private D-Bus session
// with its own unlocked keyring for every run (the keyring file lives in the
// private data folder, so the token stays between runs and no other test
// sees it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "client/impl.hpp"
#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

// Runs the helper binary as a child process for each step of a test, then compares exit status,
// printed text, local files and the state of the test service. spawn() starts a command and drains
// both of its outputs; the fixture's sync() goes through it with the private environment. Most
// tests start from first_pass(), which puts one group on disk and clears the recorded requests, so
// later counts belong to the changes under test. The last test instead starts a separate service
// program and points the fixture at it.
extern char** environ;

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kDeadline = 90s;

// status stays -1 unless the child exits by itself, so a failed start or a death by signal can
// never pass for exit code 0.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `env` (added to, or replacing, this process's
// environment; DBus and keyring variables are dropped), reading both outputs
// until it ends; killed after the deadline.
Outcome spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Outcome outcome;
  // argv() and envp() are taken from this object, so it has to live until posix_spawnp has
  // returned.
  testing::ChildText text(argv, env);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the copies made by dup2
  // below, on stdout and stderr, survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, text.argv()[0], &actions, nullptr, text.argv(), text.envp());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or read() would never report the end of output and the
  // loop below would run to the deadline.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return outcome;
  }
  int fds[2] = {out[0], err[0]};
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // finish its stdout. An fd of -1 marks an output that has ended, and the loop stops when both
  // have.
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The remaining time is computed afresh each round, so steady output cannot extend the limit.
    // It is cut to whole milliseconds: 0.4 ms left counts as 0 and ends the run.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the helper did not finish in time";
      break;
    }
    // poll() skips negative descriptors and leaves their revents at 0, so a finished output can
    // stay in the array.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable too: when the child closes its end without more data, only
      // read() returning 0 gets the descriptor closed.
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      auto n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // After the SIGKILL above WIFEXITED is false and status keeps its -1.
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

using testing::helper_binary;
using testing::read_file;
using testing::write_file;

class HelperSync : public testing::OneGroupAccount {
 protected:
  Outcome helper(const std::vector<std::string>& args) {
    return spawn(testing::keyring_session_argv(args), testing::helper_env(dir_, server_));
  }
  // Without groups the command is a plain `sync`. The tests use that form after first_pass() has
  // named g1, and expect Team to be synced still.
  Outcome sync(const std::vector<std::string>& groups = {}) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), groups.begin(), groups.end());
    auto outcome = helper(args);
    last_log_ = outcome.out;
    return outcome;
  }

  // Group "Team" (root r1): docs/deep/a.txt, docs/b.txt, top.txt.
  void seed() {
    // Parents come first, since each returned id is the parent argument of the next call.
    docs_ = service_.add_folder("r1", "docs");
    deep_ = service_.add_folder(docs_, "deep");
    a_ = service_.add_file(deep_, "a.txt", "alpha");
    b_ = service_.add_file(docs_, "b.txt", "bravo");
    top_ = service_.add_file("r1", "top.txt", "top");
  }
  // A first pass that downloads the seeded group.
  void first_pass() {
    seed();
    store_token();
    auto first = sync({"g1"});
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    ASSERT_EQ(read_file(local("docs/deep/a.txt")), "alpha");
    // Drops the requests of the download itself, so that a test can expect exact counts such as 0
    // uploads or 1 rename from its own pass.
    service_.clear_requests();
  }

  std::string local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  // Deleted files land in the trash below the private data folder, so a test never touches the
  // trash of the user running it.
  std::string trashed(const std::string& name) const { return dir_.at("data/Trash/files/" + name); }
  std::size_t count(ServiceEndpoint endpoint) const { return service_.requests(endpoint).size(); }
  // Replaces the content of a file on the service, as an edit elsewhere.
  void edit_remote(const std::string& id, const std::string& content) {
    testing::edit_on_service(service_, id, content);
  }

  std::string docs_, deep_, a_, b_, top_;
  std::string last_log_;
};

TEST_F(HelperSync, AFirstPassDownloadsNestedFoldersAndASecondTransfersNothing) {
  first_pass();
  EXPECT_EQ(read_file(local("docs/b.txt")), "bravo");
  EXPECT_EQ(read_file(local("top.txt")), "top");

  auto second = sync();
  ASSERT_EQ(second.status, 0) << second.err;
  // Covers transfers and changes only. Tree listings are left out, as a pass needs them even when
  // nothing has changed.
  for (auto endpoint : {ServiceEndpoint::Download, ServiceEndpoint::InitiateUpload, ServiceEndpoint::UploadChunk,
                        ServiceEndpoint::NewVersion, ServiceEndpoint::CreateNode, ServiceEndpoint::RenameNode,
                        ServiceEndpoint::DeleteNode}) {
    EXPECT_EQ(count(endpoint), 0u) << testing::endpoint_name(endpoint);
  }
  EXPECT_THAT(second.out, HasSubstr("sync completed"));
}

TEST_F(HelperSync, LocalChangesReachTheServiceAndARenameIsNoUpload) {
  first_pass();
  write_file(local("docs/new.txt"), "fresh");
  write_file(local("top.txt"), "top, edited here");
  fs::rename(local("docs/b.txt"), local("docs/b-renamed.txt"));

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto created = service_.node_at("s1", "Team/docs/new.txt");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->content, "fresh");
  EXPECT_EQ(service_.node(top_)->content, "top, edited here");
  // Looking up the path by the old id shows that the node itself was renamed; a delete followed by
  // a new upload would give the new name another id.
  EXPECT_EQ(service_.rpath(b_), "Team/docs/b-renamed.txt");
  EXPECT_EQ(count(ServiceEndpoint::RenameNode), 1u);
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 2u);  // the new file and the edit, not the renamed one
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
}

TEST_F(HelperSync, RemoteChangesReachTheSyncRootAndADeletionGoesToTheTrash) {
  first_pass();
  edit_remote(top_, "top, edited elsewhere");
  auto api = peer();
  ASSERT_TRUE(api.rename_node(a_, deep_, "a-renamed.txt").has_value());
  ASSERT_TRUE(api.delete_node(b_).has_value());
  // Forgets what the edits above may have recorded, leaving the Download count to the pass alone.
  service_.clear_requests();

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(read_file(local("top.txt")), "top, edited elsewhere");
  EXPECT_EQ(read_file(local("docs/deep/a-renamed.txt")), "alpha");
  EXPECT_FALSE(fs::exists(local("docs/deep/a.txt")));
  EXPECT_FALSE(fs::exists(local("docs/b.txt")));
  EXPECT_EQ(read_file(trashed("b.txt")), "bravo");
  EXPECT_EQ(count(ServiceEndpoint::Download), 1u);  // the edit only; the rename moved the file
}

TEST_F(HelperSync, AnEditOnBothSidesIsAConflictAndNothingIsOverwritten) {
  first_pass();
  write_file(local("top.txt"), "mine");
  edit_remote(top_, "theirs");

  auto run = sync();
  // A conflict is reported in the output but does not fail the run: the exit status is still 0.
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(read_file(local("top.txt")), "mine");
  EXPECT_EQ(service_.node(top_)->content, "theirs");
  // No request is cleared after edit_remote(), so this also relies on that edit not being recorded
  // as a NewVersion.
  EXPECT_EQ(count(ServiceEndpoint::NewVersion), 0u);
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
  EXPECT_THAT(run.out, HasSubstr("sync state conflicts: 1"));
}

TEST_F(HelperSync, AFailedTreeListingDeletesNothingAndExitsWithOne) {
  first_pass();
  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"error_internal"})"));
  fs::remove(local("top.txt"));  // would be deleted on the service by a pass that went on

  auto run = sync();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error: "));
  EXPECT_THAT(run.out, HasSubstr("sync error: "));
  // A listing that failed must not be read as an empty group, which would take every local file
  // for deleted on the service.
  EXPECT_EQ(read_file(local("docs/deep/a.txt")), "alpha");
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
  EXPECT_TRUE(service_.node(top_).has_value());
  // Not even the trash folder exists, so no local file was moved there.
  EXPECT_FALSE(fs::exists(dir_.at("data/Trash")));
}

// A token the service no longer accepts (here: its key changed, as when it
// is revoked) is removed, nothing is touched, and the command line says to
// log in again.
TEST_F(HelperSync, ARefusedTokenEndsWithAHintToLogInAgain) {
  first_pass();
  service_.add_token(testing::make_service_token("tok", "a-key-of-another-login", "ann@example.com"));
  // Gives the pass a deletion it would send if it went on, which makes the check on top_ below
  // meaningful.
  fs::remove(local("top.txt"));

  auto run = sync();
  EXPECT_EQ(run.status, 1) << run.err;
  // The expected text comes from the helper's own function, so rewording the remedy does not break
  // the test; a different cause, or output after the hint, does.
  EXPECT_THAT(run.err, ::testing::EndsWith(fmt::format(
                           "hint: {}\n", cli_failure::remedy(util::KnownCause::TokenRefused))));
  // A new process asks for the token, so this checks what is stored and not what the failed run
  // held in memory.
  EXPECT_EQ(helper({"token", "get"}).out, "null\n") << "the refused token is gone";
  EXPECT_TRUE(service_.node(top_).has_value()) << "a refused pass deletes nothing";
  EXPECT_EQ(read_file(local("docs/deep/a.txt")), "alpha");
}

// The test service as its own program, started with a seed file.
TEST_F(HelperSync, TheSeededServiceProgramIsDownloadedWhole) {
  // Space, group and ids match what local() and sync({"g1"}) use, and the parent chain r1, d1, d2,
  // f1 gives docs/deep/a.txt.
  write_file(dir_.at("seed.json"), R"({
    "tokens": [{"id": "tok", "secret_hex": "73e97b95c7a2e03bc5d715", "email": "ann@example.com"}],
    "spaces": [{"id": "s1", "name": "Space", "short_name": "S"}],
    "groups": [{"id": "g1", "name": "Team", "root_node_id": "r1", "space_id": "s1"}],
    "nodes": [{"id": "d1", "parent_id": "r1", "name": "docs", "type": 3},
              {"id": "d2", "parent_id": "d1", "name": "deep", "type": 3},
              {"id": "f1", "parent_id": "d2", "name": "a.txt", "type": 4, "content": "alpha"}]
  })");
  // The program lies beside the test executable.
  const auto program = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-service").string();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto seed = dir_.at("seed.json");
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--seed"), seed.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  // With this end closed, a program that dies before printing ends the pipe, and the loop below
  // breaks at once instead of waiting 10 seconds.
  close(out[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !line.ends_with("\n")) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked again even when the program stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // Reading single bytes stops exactly at the first newline.
    if (read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  close(out[0]);
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  // Later helper runs take their server from server_, so from here they talk to the program and
  // not to the fixture's service. "listening on X\n" becomes "X\n" here and "X" after pop_back().
  server_ = line.substr(std::string_view("listening on ").size());
  server_.pop_back();

  store_token();
  auto run = sync({"g1"});
  // The program is stopped before the result is asserted, since a failed ASSERT returns from the
  // test and would leave it running.
  kill(pid, SIGTERM);
  auto stop_deadline = std::chrono::steady_clock::now() + 10s;
  // WNOHANG gives 0 while the program still runs and its pid once it has ended, which also reaps
  // it.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stop_deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "the test service did not stop";
      break;
    }
    // With no descriptors, poll() is just a 10 ms sleep between checks.
    poll(nullptr, 0, 10);
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(read_file(local("docs/deep/a.txt")), "alpha");
}

}  // namespace
}  // namespace tarvik
