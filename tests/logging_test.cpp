#include "logging.hpp"

#include <gtest/gtest.h>

namespace tarvik::logging {
namespace {

util::UtcTime fixed_time() {
  return util::UtcTime::from_civil(2024, 5, 1, 8, 15, 30, 42999999).value_or(util::UtcTime());
}

TEST(LogLine, ExactFormatWithColoursAndPadding) {
  struct Case {
    Level level;
    std::string_view styled_level;
  };
  static constexpr Case kCases[] = {
      {Level::Error, "\x1b[1;31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARN \x1b[0m"},
      {Level::Info, "\x1b[32mINFO \x1b[0m"},    {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[36mTRACE\x1b[0m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.styled_level);
    EXPECT_EQ(format_line(fixed_time(), c.level, "tarvik_helper::sync", "sync completed in: 12 ms"),
              fmt::format("\x1b[90m[\x1b[0m2024-05-01T08:15:30.042Z {} tarvik_helper::sync\x1b[90m]\x1b[0m "
                          "sync completed in: 12 ms\n",
                          c.styled_level));
  }
}

TEST(LogLine, ContinuationLinesAreIndentedByFour) {
  auto line = format_line(fixed_time(), Level::Info, "t", "one\ntwo\nthree");
  EXPECT_TRUE(line.ends_with("\x1b[0m one\n    two\n    three\n")) << line;
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    Level level;
    bool enabled;
  };
  static constexpr Case kCases[] = {
      {"", "tarvik_helper::sync", Level::Error, true},
      {"", "tarvik_helper::sync", Level::Warn, false},
      {"info", "tarvik_helper::sync", Level::Info, true},
      {"info", "tarvik_helper::sync", Level::Debug, false},
      {"warn,tarvik_helper::sync=debug", "tarvik_helper::sync", Level::Debug, true},
      {"warn,tarvik_helper::sync=debug", "tarvik_helper::comm", Level::Info, false},
      {"tarvik_helper=trace,tarvik_helper::queue=off", "tarvik_helper::queue::item", Level::Error, false},
      {"tarvik_helper=trace,tarvik_helper::queue=off", "tarvik_helper::operator", Level::Trace, true},
      {"off", "tarvik_helper::sync", Level::Error, false},
      {"bogus, tarvik_helper::sync = INFO", "tarvik_helper::sync", Level::Info, true},
      {"bogus", "x", Level::Warn, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.directives, c.target));
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.target, c.level), c.enabled);
  }
  EXPECT_TRUE(Filter().enabled("any", Level::Error));
  EXPECT_FALSE(Filter().enabled("any", Level::Warn));
}

}  // namespace
}  // namespace tarvik::logging
