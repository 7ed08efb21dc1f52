// bench/run.sh marks a figure that misses its goal and fails the run.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"

namespace tarvik {
namespace {

struct Marked {
  int status = -1;
  std::string out;
};

Marked mark(const std::string& figures) {
  testing::TempDir dir;
  dir.write_file("figures.txt", figures);
  auto command = fmt::format("bash '{}/bench/run.sh' --mark-only <'{}'", testing::source_dir(), dir.at("figures.txt"));
  Marked marked;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return marked;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) marked.out += buffer;
  int status = ::pclose(pipe);
  marked.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return marked;
}

TEST(BenchMarking, MarksEveryFigureBelowItsGoal) {
  struct Case {
    std::string_view name;
    std::string figure;
    bool below;
  };
  const Case cases[] = {
      {"a rate under its floor", "first sync of 20,000 files vs plain (a: b): 0.45 (goal >= 0.5)", true},
      {"a rate at its floor", "rate: 0.50 (goal >= 0.5)", false},
      {"a ratio over its ceiling", "compare: 2.01 (goal <= 2.0)", true},
      {"a ratio at its ceiling", "compare: 2.00 (goal <= 2.0)", false},
      {"a size with units over its ceiling", "peak memory per file: 1100 B (goal <= 1024 B)", true},
      {"a size with units under its ceiling", "peak memory per file: 1000 B (goal <= 1024 B)", false},
      {"a line that is no figure", "== pass_bench", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marked = mark(c.figure + "\n");
    EXPECT_EQ(marked.status, c.below ? 1 : 0);
    EXPECT_EQ(marked.out, c.below ? c.figure + "  <-- BELOW GOAL\n" : c.figure + "\n");
  }
  auto mixed = mark("a: 0.45 (goal >= 0.5)\nb: 0.9 (goal >= 0.8)\n");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "a: 0.45 (goal >= 0.5)  <-- BELOW GOAL\nb: 0.9 (goal >= 0.8)\n");
}

}  // namespace
}  // namespace tarvik
