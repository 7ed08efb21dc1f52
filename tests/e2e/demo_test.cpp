// scripts/run.sh's demo, run as a newcomer runs it (against the binaries
// already built): the seeded files appear in the folder it prints, and
// Ctrl-C ends every process it started.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Running;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes still in process group `group` (zombies count as gone).
std::vector<std::string> members_of(pid_t group) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') out.push_back(stat.substr(0, close + 1));
  }
  return out;
}

// A script of the checkout, as a command line.
std::vector<std::string> script(const std::string& name) {
  return {"bash", std::string(testing::source_dir()) + "/scripts/" + name};
}

// What a demo in `demo_dir` runs with: the binaries already built, and
// nothing of the test's own session.
std::map<std::string, std::string> demo_env(const std::string& demo_dir) {
  const char* helper = std::getenv("TARVIK_HELPER_BIN");
  const auto build = helper == nullptr ? std::string() : fs::path(helper).parent_path().string();
  return {{"TARVIK_BUILD_DIR", build}, {"TARVIK_DEMO_DIR", demo_dir}};
}
const std::vector<std::string> kNotForTheDemo = {"SERVER",        "TARVIK_SOCKET",  "TARVIK_LOG",
                                                  "HOME",          "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

// The processes, in any process group, whose environment holds `entry`
// (a daemonised keyring or bus daemon leaves the group, not its
// environment).
std::vector<std::string> holding_env(const std::string& entry) {
  std::vector<std::string> out;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const auto name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto environ = read_file(proc.path() / "environ");
    const auto stat = read_file(proc.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::size_t start = 0;
    while (start < environ.size()) {
      auto end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(start, end - start, entry) == 0) {
        out.push_back(stat.substr(0, close + 1));
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

TEST(Demo, ShowsTheSeededFilesAndCtrlCEndsEverything) {
  const char* helper = std::getenv("TARVIK_HELPER_BIN");
  ASSERT_NE(helper, nullptr) << "TARVIK_HELPER_BIN is not set";
  testing::TempDir dir;
  const auto build = fs::path(helper).parent_path().string();
  Running demo({"bash", std::string(testing::source_dir()) + "/scripts/run.sh"},
               {{"TARVIK_BUILD_DIR", build}, {"TARVIK_DEMO_DIR", (dir.path() / "demo").string()}},
               {"SERVER", "TARVIK_SOCKET", "TARVIK_LOG", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"});
  ASSERT_TRUE(demo.started());

  // The keyring (up to 20 s) and the test service (up to 30 s) start first.
  ASSERT_TRUE(demo.wait_for("synced folder: ", 90s)) << demo.output();
  std::smatch printed;
  const auto log = demo.output();
  ASSERT_TRUE(std::regex_search(log, printed, std::regex("synced folder: (.*)\n"))) << log;
  const fs::path folder = printed[1].str();
  const auto roadmap = folder / "Demo Space/Projects/plans/2027/roadmap.txt";
  ASSERT_TRUE(Running::eventually([&] { return fs::exists(roadmap); }, 90s)) << demo.output();
  EXPECT_TRUE(Running::eventually([&] { return fs::exists(folder / "Demo Space/Photos/trips/beach.txt"); }, 30s))
      << demo.output();
  EXPECT_THAT(read_file(roadmap), ::testing::HasSubstr("ship the sync helper"));

  // The client commands the banner shows work as pasted.
  const auto banner = demo.output();
  ASSERT_TRUE(std::regex_search(banner, printed, std::regex("\n  (.*) sync-now\n"))) << banner;
  const std::string client = printed[1].str();
  for (const auto* command : {"sync-now", "status", "errors", "conflicts"}) {
    SCOPED_TRACE(command);
    Running pasted({"bash", "-c", client + " " + command}, {}, {"TARVIK_SOCKET"});
    EXPECT_EQ(pasted.wait_exit(60s), 0) << pasted.output();
  }

  // Ctrl-C reaches the whole foreground process group.
  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  EXPECT_EQ(demo.wait_exit(30s), 0) << demo.output();
  EXPECT_THAT(demo.output(), ::testing::HasSubstr("flush sentry events: true"));
  std::vector<std::string> left;
  EXPECT_TRUE(Running::eventually([&] { return (left = members_of(demo.pid())).empty(); }, 10s))
      << "still running: " << ::testing::PrintToString(left) << "\n"
      << demo.output();
}

// However its terminal ends, the demo ends whole: closing the terminal
// (SIGHUP to every process of the demo) and SIGTERM or SIGHUP to the script
// alone give the helper its clean stop and leave no process of the demo,
// the D-Bus and keyring daemons included.
TEST(Demo, EndsWholeWhenItsTerminalClosesOrTheScriptIsTerminated) {
  ASSERT_NE(std::getenv("TARVIK_HELPER_BIN"), nullptr) << "TARVIK_HELPER_BIN is not set";
  struct Case {
    std::string_view name;
    int signal;
    bool whole_group;
  };
  const Case cases[] = {
      {"the terminal closes", SIGHUP, true},
      {"SIGTERM to the script", SIGTERM, false},
      {"SIGHUP to the script", SIGHUP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto demo_dir = (dir.path() / "demo").string();
    Running demo(script("run.sh"), demo_env(demo_dir), kNotForTheDemo);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for("sync completed", 90s)) << demo.output();
    ASSERT_FALSE(holding_env("TARVIK_DEMO_DIR=" + demo_dir).empty());

    ASSERT_EQ(::kill(c.whole_group ? -demo.pid() : demo.pid(), c.signal), 0);
    EXPECT_TRUE(demo.wait_exit(30s).has_value()) << demo.output();
    EXPECT_THAT(demo.output(), ::testing::HasSubstr("flush sentry events: true"));
    std::vector<std::string> left;
    EXPECT_TRUE(Running::eventually(
        [&] {
          left = members_of(demo.pid());
          auto more = holding_env("TARVIK_DEMO_DIR=" + demo_dir);
          left.insert(left.end(), more.begin(), more.end());
          return left.empty();
        },
        10s))
        << "still running: " << ::testing::PrintToString(left) << "\n"
        << demo.output();
  }
}

// A folder whose path holds a blank, a quote, a `;` and a letter beyond
// ASCII: the demo starts without an error line (it is logged in before its
// first pass), and its second computer (scripts/demo-peer.sh) sees the
// service's files and changes them.
TEST(Demo, WorksInAFolderWithABlankAQuoteASemicolonAndAnAccent) {
  ASSERT_NE(std::getenv("TARVIK_HELPER_BIN"), nullptr) << "TARVIK_HELPER_BIN is not set";
  testing::TempDir dir;
  const auto demo_dir = (dir.path() / "my demo; it's \xc3\xa9").string();
  const auto env = demo_env(demo_dir);
  const auto& drop = kNotForTheDemo;
  Running demo(script("run.sh"), env, drop);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.wait_for(" sync-now\n", 90s)) << demo.output();
  std::smatch printed;
  const auto banner = demo.output();
  ASSERT_TRUE(std::regex_search(banner, printed, std::regex("synced folder: (.*)\n"))) << banner;
  const fs::path folder = printed[1].str();
  EXPECT_EQ(folder, fs::path(demo_dir) / "home/tarvik");
  const auto readme = folder / "Demo Space/Projects/README.txt";
  ASSERT_TRUE(Running::eventually([&] { return fs::exists(readme); }, 90s)) << demo.output();
  ASSERT_TRUE(demo.wait_for("sync completed", 90s)) << demo.output();
  EXPECT_EQ(demo.count(" ERROR "), 0u) << demo.output();
  EXPECT_EQ(demo.count("\nerror: "), 0u) << demo.output();

  Running peer({"bash", std::string(testing::source_dir()) + "/scripts/demo-peer.sh"}, env, drop);
  ASSERT_EQ(peer.wait_exit(90s), 0) << peer.output();
  const fs::path peer_folder = fs::path(demo_dir) / "peer/home/tarvik";
  EXPECT_THAT(peer.output(), ::testing::EndsWith("the second computer's folder: " + peer_folder.string() + "\n"));
  const auto peer_readme = peer_folder / "Demo Space/Projects/README.txt";
  ASSERT_EQ(read_file(peer_readme), read_file(readme));
  std::ofstream(peer_readme) << "changed on the second computer\n";
  Running changed({"bash", std::string(testing::source_dir()) + "/scripts/demo-peer.sh"}, env, drop);
  ASSERT_EQ(changed.wait_exit(90s), 0) << changed.output();

  ASSERT_TRUE(std::regex_search(banner, printed, std::regex("\n  (.*) sync-now\n"))) << banner;
  Running now({"bash", "-c", printed[1].str() + " sync-now"}, {}, {"TARVIK_SOCKET"});
  EXPECT_EQ(now.wait_exit(60s), 0) << now.output();
  EXPECT_TRUE(Running::eventually([&] { return read_file(readme) == "changed on the second computer\n"; }, 90s))
      << demo.output();

  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  EXPECT_EQ(demo.wait_exit(30s), 0) << demo.output();
}

// The README's conflict walk-through, with the bundled client: automatic
// sync paused, the same file changed here and on the second computer, whose
// version reaches the service first; after resume and sync-now the
// conflict is listed, resolve keep-both settles it and it is gone from the
// list; both versions end up on both computers, the local one renamed.
TEST(Demo, TheConflictWalkThroughEndsWithTheConflictResolved) {
  ASSERT_NE(std::getenv("TARVIK_HELPER_BIN"), nullptr) << "TARVIK_HELPER_BIN is not set";
  testing::TempDir dir;
  const auto demo_dir = (dir.path() / "demo").string();
  const auto env = demo_env(demo_dir);
  Running demo(script("run.sh"), env, kNotForTheDemo);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.wait_for(" sync-now\n", 90s)) << demo.output();
  std::smatch printed;
  const auto banner = demo.output();
  ASSERT_TRUE(std::regex_search(banner, printed, std::regex("\n  (.*) sync-now\n"))) << banner;
  const std::string client_line = printed[1].str();
  const auto client = [&](const std::string& command) {
    auto run = std::make_unique<Running>(std::vector<std::string>{"bash", "-c", client_line + " " + command},
                                         std::map<std::string, std::string>{}, std::vector<std::string>{"TARVIK_SOCKET"});
    EXPECT_EQ(run->wait_exit(60s), 0) << command << "\n" << run->output();
    return run->output();
  };
  const auto peer = [&] {
    Running run(script("demo-peer.sh"), env, kNotForTheDemo);
    EXPECT_EQ(run.wait_exit(90s), 0) << run.output();
  };
  const fs::path mine = fs::path(demo_dir) / "home/tarvik/Demo Space/Projects/README.txt";
  const fs::path theirs = fs::path(demo_dir) / "peer/home/tarvik/Demo Space/Projects/README.txt";
  ASSERT_TRUE(demo.wait_for("sync completed", 90s)) << demo.output();
  ASSERT_TRUE(Running::eventually([&] { return fs::exists(mine); }, 90s)) << demo.output();
  EXPECT_THAT(client("status"), ::testing::ContainsRegex(" pending_operations=[0-9]+ .*\nthe last pass ended at 20"));

  EXPECT_THAT(client("pause"), ::testing::HasSubstr("automatic sync paused"));
  // A pass that began before the pause ends first.
  ASSERT_TRUE(Running::eventually([&] { return client("status").find("in_progress=0") != std::string::npos; }, 60s));
  peer();
  const std::string before = read_file(mine);
  ASSERT_EQ(read_file(theirs), before);
  std::ofstream(mine, std::ios::app) << "mine\n";
  std::ofstream(theirs, std::ios::app) << "theirs\n";
  peer();
  client("resume");
  client("sync-now");
  ASSERT_TRUE(Running::eventually(
      [&] { return client("conflicts").find("conflict path=\"Projects/README.txt\"") != std::string::npos; }, 90s))
      << demo.output();

  EXPECT_THAT(client("resolve Projects/README.txt keep-both"), ::testing::HasSubstr("resolved \"Projects/README.txt\""));
  EXPECT_EQ(client("conflicts"), "no conflicts\n");
  const fs::path kept = mine.parent_path() / "README_1.txt";
  EXPECT_TRUE(Running::eventually([&] { return read_file(mine) == before + "theirs\n"; }, 90s)) << demo.output();
  EXPECT_EQ(read_file(kept), before + "mine\n");
  ASSERT_TRUE(Running::eventually([&] { return demo.count("sync completed in") >= 1 && client("status").find("in_progress=0") != std::string::npos; }, 60s));
  client("sync-now");
  ASSERT_TRUE(Running::eventually(
      [&] {
        peer();
        return read_file(theirs.parent_path() / "README_1.txt") == before + "mine\n";
      },
      120s))
      << "the kept version did not reach the service\n"
      << demo.output();
  EXPECT_EQ(read_file(theirs), before + "theirs\n");
  EXPECT_EQ(client("conflicts"), "no conflicts\n");

  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  EXPECT_EQ(demo.wait_exit(30s), 0) << demo.output();
}

// A second run.sh while a demo runs in the same folder refuses with one
// line and touches nothing: the running demo, its folder and a file not yet
// synced stay as they are. Once that demo ends, the folder is free again.
TEST(Demo, ASecondDemoInTheSameFolderIsRefusedWhileTheFirstRuns) {
  const char* helper = std::getenv("TARVIK_HELPER_BIN");
  ASSERT_NE(helper, nullptr) << "TARVIK_HELPER_BIN is not set";
  testing::TempDir dir;
  const auto build = fs::path(helper).parent_path().string();
  const auto demo_dir = (dir.path() / "demo").string();
  const auto run_demo = [&] {
    return std::make_unique<Running>(
        std::vector<std::string>{"bash", std::string(testing::source_dir()) + "/scripts/run.sh"},
        std::map<std::string, std::string>{{"TARVIK_BUILD_DIR", build}, {"TARVIK_DEMO_DIR", demo_dir}},
        std::vector<std::string>{"SERVER", "TARVIK_SOCKET", "TARVIK_LOG", "HOME", "XDG_DATA_HOME",
                                 "XDG_RUNTIME_DIR"});
  };
  auto first = run_demo();
  ASSERT_TRUE(first->started());
  // The hint naming the client is the last of the lines read below.
  ASSERT_TRUE(first->wait_for(" sync-now\n", 90s)) << first->output();
  std::smatch printed;
  const auto log = first->output();
  ASSERT_TRUE(std::regex_search(log, printed, std::regex("synced folder: (.*)\n"))) << log;
  const fs::path folder = printed[1].str();
  const auto roadmap = folder / "Demo Space/Projects/plans/2027/roadmap.txt";
  ASSERT_TRUE(Running::eventually([&] { return fs::exists(roadmap); }, 90s)) << first->output();
  const auto mine = folder / "Demo Space/Projects/mine, not synced yet.txt";
  std::ofstream(mine) << "typed in the first demo";

  auto second = run_demo();
  ASSERT_TRUE(second->started());
  EXPECT_EQ(second->wait_exit(60s), 1) << second->output();
  EXPECT_EQ(second->output(), "a demo runs in " + demo_dir +
                                  " already; stop it first (Ctrl-C where it runs), or set TARVIK_DEMO_DIR to another "
                                  "folder for a second demo\n");
  EXPECT_EQ(read_file(mine), "typed in the first demo");
  EXPECT_TRUE(fs::exists(roadmap));
  EXPECT_TRUE(fs::exists(fs::path(demo_dir) / ".tarvik-demo"));
  EXPECT_FALSE(first->wait_exit(0s).has_value()) << "the first demo ended\n" << first->output();
  ASSERT_TRUE(std::regex_search(log, printed, std::regex("\n  (.*) sync-now\n"))) << log;
  Running status({"bash", "-c", printed[1].str() + " status"}, {}, {"TARVIK_SOCKET"});
  EXPECT_EQ(status.wait_exit(60s), 0) << "the first demo's helper does not answer\n" << status.output();

  ASSERT_EQ(::kill(-first->pid(), SIGINT), 0);
  ASSERT_EQ(first->wait_exit(30s), 0) << first->output();
  auto third = run_demo();
  ASSERT_TRUE(third->wait_for("synced folder: ", 90s)) << "the ended demo still holds its folder\n"
                                                        << third->output();
  EXPECT_TRUE(Running::eventually([&] { return fs::exists(roadmap) && !fs::exists(mine); }, 90s))
      << "a demo starts from an empty folder\n"
      << third->output();
  ASSERT_EQ(::kill(-third->pid(), SIGINT), 0);
  EXPECT_EQ(third->wait_exit(30s), 0) << third->output();
}

}  // namespace
}  // namespace tarvik
