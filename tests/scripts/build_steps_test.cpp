// scripts/run.sh and scripts/test.sh stop at a package check or build that
// fails or is interrupted (Ctrl-C, which reaches the whole foreground
// process group): one line naming the step, a non-zero status, and nothing
// run after it, not the binary an earlier build left either. Each case runs
// a copy of the scripts in a checkout of their own whose package check,
// cmake, ctest and D-Bus session are fakes on PATH.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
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

// What a fake does: succeed, fail with status 3, or wait for Ctrl-C and end
// with status 1 as ninja and apt do ("interrupted by user").
enum class Fake : std::uint8_t { Works, Fails, Interrupted };

std::string fake_body(Fake fake, const std::string& waiting) {
  switch (fake) {
    case Fake::Works: return "exit 0\n";
    case Fake::Fails: return "echo 'it failed' >&2; exit 3\n";
    case Fake::Interrupted:
      return fmt::format(
          "trap 'echo \"build stopped: interrupted by user.\" >&2; exit 1' INT\ntouch '{}'\n"
          "while :; do sleep 0.05; done\n",
          waiting);
  }
  return "exit 0\n";
}

class BuildSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* folder : {"scripts", "bin", "build-release", "build-test/tests"}) {
      fs::create_directories(dir_.path() / folder);
    }
    for (const auto* script : {"run.sh", "steps.sh", "test.sh"}) {
      fs::copy_file(fs::path(testing::source_dir()) / "scripts" / script, dir_.path() / "scripts" / script);
    }
    // What ran after the steps: an older helper, the tests, their session.
    const std::string ran = fmt::format("#!/bin/sh\ntouch '{}'\n", dir_.at("ran"));
    executable("build-release/tarvik-helper", ran);
    executable("bin/ctest", ran);
    executable("bin/dbus-run-session", ran);
  }

  void executable(const std::string& relative, const std::string& text) {
    dir_.write_file(relative, text);
    fs::permissions(dir_.path() / relative, fs::perms::owner_all);
  }

  // Runs `script` with `args` and the fakes given; an interrupted fake gets
  // Ctrl-C once it runs.
  Running* start(const std::string& script, const std::vector<std::string>& args, Fake deps, Fake configure,
                 Fake build) {
    executable("scripts/deps.sh", "#!/bin/bash\n" + fake_body(deps, dir_.at("waiting")));
    executable("bin/cmake", fmt::format("#!/bin/bash\nif [ \"$1\" = --build ]; then\n{}else\n{}fi\n",
                                        fake_body(build, dir_.at("waiting")),
                                        fake_body(configure, dir_.at("waiting"))));
    std::vector<std::string> argv = {"bash", dir_.at("scripts/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    run_ = std::make_unique<Running>(
        argv, std::map<std::string, std::string>{{"PATH", dir_.at("bin") + ":" + (path ? path : "/usr/bin:/bin")}},
        std::vector<std::string>{"TARVIK_BUILD_DIR", "SERVER", "TARVIK_BUILD_JOBS"});
    return run_.get();
  }

  testing::TempDir dir_;
  std::unique_ptr<Running> run_;
};

TEST_F(BuildSteps, AFailedOrInterruptedStepEndsTheScriptWithALineNamingIt) {
  const std::string release = dir_.at("build-release");
  const std::string tests = dir_.at("build-test");
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> args;
    Fake deps, configure, build;
    int status;
    std::string last_line;
  };
  const std::string nothing_more = "; nothing more was run\n";
  const Case cases[] = {
      {"run.sh ARGS, the package check fails", "run.sh", {"--version"}, Fake::Fails, Fake::Works, Fake::Works, 3,
       "run.sh: the package check (scripts/deps.sh) failed (status 3)" + nothing_more},
      {"run.sh ARGS, Ctrl-C in the package check", "run.sh", {"--version"}, Fake::Interrupted, Fake::Works,
       Fake::Works, 130, "run.sh: the package check (scripts/deps.sh) was interrupted" + nothing_more},
      {"run.sh ARGS, configuring fails", "run.sh", {"--version"}, Fake::Works, Fake::Fails, Fake::Works, 3,
       fmt::format("run.sh: configuring the release build in {} failed (status 3)", release) + nothing_more},
      {"run.sh ARGS, the build fails", "run.sh", {"--version"}, Fake::Works, Fake::Works, Fake::Fails, 3,
       fmt::format("run.sh: the release build in {} failed (status 3)", release) + nothing_more},
      {"run.sh ARGS, Ctrl-C in the build", "run.sh", {"--version"}, Fake::Works, Fake::Works, Fake::Interrupted,
       130, fmt::format("run.sh: the release build in {} was interrupted", release) + nothing_more},
      {"the demo, the build fails", "run.sh", {}, Fake::Works, Fake::Works, Fake::Fails, 3,
       fmt::format("run.sh: the release build in {} failed (status 3)", release) + nothing_more},
      {"the demo, Ctrl-C in the build", "run.sh", {}, Fake::Works, Fake::Works, Fake::Interrupted, 130,
       fmt::format("run.sh: the release build in {} was interrupted", release) + nothing_more},
      {"test.sh, the build fails", "test.sh", {"-R", "Some"}, Fake::Works, Fake::Works, Fake::Fails, 3,
       fmt::format("test.sh: the test build in {} failed (status 3)", tests) + nothing_more},
      {"test.sh, Ctrl-C in the build", "test.sh", {"-R", "Some"}, Fake::Works, Fake::Works, Fake::Interrupted, 130,
       fmt::format("test.sh: the test build in {} was interrupted", tests) + nothing_more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.at("waiting"));
    auto* run = start(c.script, c.args, c.deps, c.configure, c.build);
    ASSERT_TRUE(run->started());
    if (c.deps == Fake::Interrupted || c.build == Fake::Interrupted) {
      ASSERT_TRUE(Running::eventually([&] { return fs::exists(dir_.at("waiting")); }, 30s)) << run->output();
      // As a terminal's Ctrl-C: the whole foreground process group.
      ASSERT_EQ(::kill(-run->pid(), SIGINT), 0);
    }
    EXPECT_EQ(run->wait_exit(60s), c.status) << run->output();
    EXPECT_THAT(run->output(), ::testing::EndsWith(c.last_line));
    EXPECT_FALSE(fs::exists(dir_.at("ran"))) << "something ran after the failed step\n" << run->output();
  }
}

// A build that works hands over to what was built.
TEST_F(BuildSteps, AWorkingBuildRunsTheHelper) {
  auto* run = start("run.sh", {"--version"}, Fake::Works, Fake::Works, Fake::Works);
  EXPECT_EQ(run->wait_exit(60s), 0) << run->output();
  EXPECT_TRUE(fs::exists(dir_.at("ran"))) << run->output();
}

}  // namespace
}  // namespace tarvik
