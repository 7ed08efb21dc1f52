/*
 * Checks should_rekey around the one-hour edge, with a fake clock so that a single nanosecond can
 * decide. Each row gives a token's age, which the loop turns into its generated time before
 * asking.
 */
#include "rekey.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace tarvik::rekey {
namespace {

TEST(ShouldRekey, DueOnlyWhenTheSecretIsMoreThanAnHourOld) {
  const auto now = util::UtcTime::from_civil(2025, 3, 1, 12, 0, 0, 500).value();
  struct Case {
    std::string_view name;
    std::int64_t seconds_ago;
    std::int64_t nanos_ago;
    bool due;
  };
  static constexpr Case kCases[] = {
      {"exactly one hour", 3600, 0, false},
      {"one hour and a nanosecond", 3600, 1, true},
      {"one hour less a nanosecond", 3600, -1, false},
      {"two hours", 7200, 0, true},
      {"just issued", 0, 0, false},
      {"in the future", -60, 0, false},
  };
  testing::FakeClock clock(now);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    types::Token token;
    std::int64_t total_nanos = c.seconds_ago * 1'000'000'000 + c.nanos_ago;
    std::int64_t whole = now.unix_seconds() - total_nanos / 1'000'000'000;
    std::int64_t rest = static_cast<std::int64_t>(now.nanos()) - total_nanos % 1'000'000'000;
    // One hour less a nanosecond splits into 3599 s and 999,999,999 ns, so rest is 500 -
    // 999,999,999 = -999,999,499. Borrowing a second makes it 501, and whole becomes now - 3600.
    if (rest < 0) {
      rest += 1'000'000'000;
      whole -= 1;
    } else if (rest >= 1'000'000'000) {
      rest -= 1'000'000'000;
      whole += 1;
    }
    token.generated = util::UtcTime::from_unix(whole, static_cast<std::uint32_t>(rest)).value();
    EXPECT_EQ(should_rekey(token, clock), c.due);
  }
}

}  // namespace
}  // namespace tarvik::rekey
