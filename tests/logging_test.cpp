/*
 * Checks the text of formatted log lines and the decisions of the level filter, with no log output
 * of its own. The line tests pass one fixed time to format_line and compare the result, whole or
 * at its end, with literal text that includes the colour codes, so a change of layout or colour
 * must be made in these strings too. The filter test parses directive strings and asks whether a
 * target may log at a level.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

namespace tarvik::logging {
namespace {

// The last argument is in nanoseconds: 42999999 is 42.999999 ms, and the tests expect .042, so the
// fraction must be cut, not rounded up to .043.
util::UtcTime fixed_time() {
  return util::UtcTime::from_civil(2024, 5, 1, 8, 15, 30, 42999999).value_or(util::UtcTime());
}

// Level names fill five columns: WARN and INFO get their padding space before the colour reset,
// inside the coloured part.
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

// The four spaces follow each line break inside the message; the newline that ends the whole line
// gets none.
TEST(LogLine, ContinuationLinesAreIndentedByFour) {
  auto line = format_line(fixed_time(), Level::Info, "t", "one\ntwo\nthree");
  EXPECT_TRUE(line.ends_with("\x1b[0m one\n    two\n    three\n")) << line;
}

// Names and texts from the service or the disk reach log messages as they
// are; the line shows them escaped and keeps everything else.
TEST(LogLine, OutsideControlBytesAndInvalidUtf8AreEscaped) {
  using namespace std::literals;
  struct Case {
    std::string_view name;
    std::string_view message;
    std::string_view shown;
  };
  // Literals such as "\x9b" "31m" are split because a hex escape takes in every hex digit after
  // it. The sv suffix keeps the text after the NUL, where a conversion from a plain literal would
  // stop.
  static constexpr Case kCases[] = {
      {"terminal escape in a name", "moving \"a\x1b[2J\x1b[31mb\" to x", "moving \"a\\x1b[2J\\x1b[31mb\" to x"},
      {"carriage return hides the start", "ok\rfake", "ok\\x0dfake"},
      {"tab, NUL and DEL", "a\tb\0c\x7f"sv, "a\\x09b\\x00c\\x7f"},
      {"C1 control (CSI)", "x\xc2\x9b" "31m", "x\\xc2\\x9b31m"},
      {"stray continuation byte", "caf\x80" "e", "caf\\x80e"},
      {"cut sequence at the end", "name\xe2\x82", "name\\xe2\\x82"},
      {"overlong slash", "a\xc0\xaf" "b", "a\\xc0\\xafb"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"text and letters stay", "Übersicht – 日本 🎉 \\ \"q\" 100%", "Übersicht – 日本 🎉 \\ \"q\" 100%"},
      {"no-break space stays", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"line break stays a continuation", "x\ny\x1b", "x\n    y\\x1b"},
  };
  const std::string head =
      "\x1b[90m[\x1b[0m2024-05-01T08:15:30.042Z \x1b[34mDEBUG\x1b[0m tarvik_helper::sync\x1b[90m]\x1b[0m ";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(fixed_time(), Level::Debug, "tarvik_helper::sync", c.message),
              head + std::string(c.shown) + "\n");
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    Level level;
    bool enabled;
  };
  // The more specific target wins: with tarvik_helper=trace and tarvik_helper::queue=off,
  // queue::item loses even errors while operator still traces. Spaces around names and an
  // upper-case level are accepted, and an entry like "bogus" does not spoil the ones after it.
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
  // A default-built filter must decide like the empty directive string: errors pass, warnings do
  // not.
  EXPECT_TRUE(Filter().enabled("any", Level::Error));
  EXPECT_FALSE(Filter().enabled("any", Level::Warn));
}

}  // namespace
}  // namespace tarvik::logging
