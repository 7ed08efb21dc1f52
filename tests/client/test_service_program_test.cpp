// The tarvik-test-service program: started with a seed file, it serves the
// seeded content to a real client and stops on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "client/client_fixture.hpp"

// POSIX has the program declare this itself; it hands the test's environment to the child.
extern char** environ;

namespace tarvik::client {
namespace {

using tarvik::testing::TempDir;

// The program lies beside the test executable.
std::string program_path() {
  // The link names the running executable, so the result does not depend on the working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-service").string();
}

// Reads one line from `fd` within `limit`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in short steps lets the loop check the deadline even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // Reading single bytes takes nothing beyond the newline. At end of file or on an error, a line
    // begun but not finished is dropped.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// Waits for the child to end within `limit`; kills it when it does not.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs. The status is the raw one, to be
    // read with WIFEXITED and WEXITSTATUS.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(TestServiceProgram, ServesItsSeedUntilTerminated) {
  TempDir dir;
  dir.write_file("seed.json", R"({
    "tokens": [{"id": "tok-9", "secret_hex": "00ff", "email": "e@x.y"}],
    "spaces": [{"id": "s1", "name": "Space One", "short_name": "S1"}],
    "groups": [{"id": "g1", "name": "Team", "root_node_id": "r1", "space_id": "s1"}],
    "nodes": [{"id": "f1", "parent_id": "r1", "name": "a.txt", "type": 4, "content": "abc"}]
  })");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made as standard output loses the close-on-exec flag, while both original pipe ends
  // close in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto program = program_path();
  auto seed = dir.at("seed.json");
  std::vector<char*> argv = {program.data(), const_cast<char*>("--seed"), seed.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The parent's write end is closed by now, so a program that dies early ends the read at once
  // instead of using up the 10 s.
  auto line = read_line(out[0], 10s);
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << "got: " << line;
  auto base_url = line.substr(std::string_view("listening on ").size());

  types::Token token;
  token.id = "tok-9";
  // The same two bytes as secret_hex "00ff" in the seed.
  token.secret = util::Secret(std::vector<std::uint8_t>{0x00, 0xff});
  auto api = ApiClient::create(token, base_url, test_limits()).value();
  auto spaces = api.spaces();
  ASSERT_TRUE(spaces.has_value()) << error_debug(spaces);
  EXPECT_THAT(*spaces, ::testing::ElementsAre(types::Space{"s1", "Space One", "S1"}));
  auto trees = api.bulk_get_node_trees({"r1"});
  ASSERT_TRUE(trees.has_value()) << error_debug(trees);
  // The root r1 counts as a node, and its group's name, Team, begins the path of a.txt.
  ASSERT_EQ(trees->at(0).size(), 2u);
  EXPECT_EQ(trees->at(0).at(1).rpath, "Team/a.txt");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto status = wait_exit(pid, 10s);
  ASSERT_TRUE(status.has_value()) << "the program did not stop on SIGTERM";
  // A process killed by the signal itself would fail WIFEXITED, so this asks for an orderly exit.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace tarvik::client
