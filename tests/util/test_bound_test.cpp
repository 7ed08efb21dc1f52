#include "util/test_bound.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvik::util {
namespace {

// A test may only shorten a bound through its variable: anything that is not
// a whole number of milliseconds below the program's own bound leaves it.
TEST(ShortenedBound, OnlyAWholeNumberBelowTheBoundShortensIt) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string_view> text;
    milliseconds expected;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(60'000)}, {"250", milliseconds(250)},    {"0", milliseconds(0)},
      {"59999", milliseconds(59'999)},      {"60000", milliseconds(60'000)}, {"600000", milliseconds(60'000)},
      {"-5", milliseconds(60'000)},         {"", milliseconds(60'000)},    {"10ms", milliseconds(60'000)},
      {" 10", milliseconds(60'000)},        {"99999999999999999999999", milliseconds(60'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    EXPECT_EQ(shortened_bound(c.text, milliseconds(60'000)), c.expected);
  }
}

}  // namespace
}  // namespace tarvik::util
