/*
 * Checks UtcTime by driving it from fixed calendar values and comparing exact texts, values and
 * error messages. Instants built from civil fields serve as the expected results for the relaxed
 * and strict parsers, and as input to the formatters, whose output is parsed back. The remaining
 * cases pin the edges of the supported range and the rounding direction of differences. The tests
 * share no state and need no order.
 */
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace tarvik::util {
namespace {

using ::tarvik::testing::HasValue;
using ::testing::Field;

// Builds an expected instant. A non-void function cannot use ASSERT, so fields that from_civil
// refuses are recorded as a failure and the caller goes on with a default UtcTime.
UtcTime civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto t = UtcTime::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(UtcTime());
}

TEST(UtcTimeParse, RelaxedReaderAcceptsTheServiceForms) {
  const UtcTime expected = civil(2025, 3, 1, 9, 15, 2, 500000000);
  // Each text names the same instant, because a numeric offset is subtracted to reach UTC:
  // 10:15:02.5 at +01:00 and 07:15:02.5 at -02:00 both give 09:15:02.5.
  for (std::string_view text : {
           "2025-03-01T10:15:02.5+01:00",
           "2025-03-01 09:15:02.5Z",
           "2025-03-01t09:15:02.5 UTC",
           "2025-03-01T09:15:02.500utc",
           "2025-03-01T10:15:02.5+0100",
           "2025-03-01T09:15:02.5z  ",
           "  2025-03-01T09:15:02.5 Z",
           "2025-03-01T07:15:02.500000000-02:00",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THAT(UtcTime::parse(text), HasValue(expected));
  }
}

TEST(UtcTimeParse, RejectsMalformedAndOutOfRangeTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The range applies after conversion to UTC as well: midnight on 0001-01-01 at +00:01 falls one
  // minute before the first year, and 23:59:59 at -00:01 on the last day falls after 9999.
  static constexpr Case kCases[] = {
      {"2025-03-01T09:15:02", "premature end of input"},
      {"2025-03-01T09:15:02X", "input contains invalid characters"},
      {"2025-03-01T09:15:02Z junk", "trailing input"},
      {"2025-02-29T09:15:02Z", "input is out of range"},
      {"2025-13-01T09:15:02Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"0001-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"", "premature end of input"},
      {"20250301", "input contains invalid characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = UtcTime::parse(c.text);
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(UtcTimeParse, StrictReaderWantsColonOffsetAndNoBlanks) {
  EXPECT_TRUE(UtcTime::parse_rfc3339("2025-03-01T09:15:02Z").has_value());
  EXPECT_TRUE(UtcTime::parse_rfc3339("2025-03-01T11:15:02+02:00").has_value());
  EXPECT_FALSE(UtcTime::parse_rfc3339("2025-03-01T09:15:02 UTC").has_value());
  EXPECT_FALSE(UtcTime::parse_rfc3339("2025-03-01T09:15:02+0200").has_value());
  EXPECT_FALSE(UtcTime::parse_rfc3339("2025-03-01T09:15:02Z ").has_value());
}

TEST(UtcTimeFormat, FractionUsesFewestExactDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string_view z;
    std::string_view db;
  };
  // Fractions grow in groups of three digits: 120000000 ns prints as .120, not .12, and zero
  // prints no fraction.
  static constexpr Case kCases[] = {
      {0, "2025-03-01T09:15:02Z", "2025-03-01 09:15:02+00:00"},
      {120000000, "2025-03-01T09:15:02.120Z", "2025-03-01 09:15:02.120+00:00"},
      {1000, "2025-03-01T09:15:02.000001Z", "2025-03-01 09:15:02.000001+00:00"},
      {1, "2025-03-01T09:15:02.000000001Z", "2025-03-01 09:15:02.000000001+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.z);
    UtcTime t = civil(2025, 3, 1, 9, 15, 2, c.nanos);
    EXPECT_EQ(t.to_rfc3339_z(), c.z);
    EXPECT_EQ(t.to_db_text(), c.db);
    EXPECT_THAT(UtcTime::parse(t.to_rfc3339_z()), HasValue(t));
    EXPECT_THAT(UtcTime::parse(t.to_db_text()), HasValue(t));
    EXPECT_THAT(UtcTime::parse(t.to_rfc3339()), HasValue(t));
  }
  // Log text cuts to milliseconds instead of rounding: 42999999 ns gives .042, not .043.
  EXPECT_EQ(civil(2024, 5, 1, 8, 15, 30, 42999999).to_log_text(), "2024-05-01T08:15:30.042Z");
}

TEST(UtcTimeRange, CoversYearsOneTo9999) {
  EXPECT_EQ(civil(1, 1, 1, 0, 0, 0).to_rfc3339_z(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(civil(9999, 12, 31, 23, 59, 59, 999999999).to_rfc3339_z(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMaxSeconds + 1).has_value());
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMinSeconds - 1).has_value());
  EXPECT_FALSE(civil(9999, 12, 31, 23, 59, 59).plus_seconds(1).has_value());
  EXPECT_EQ(civil(1969, 12, 31, 23, 59, 59).to_rfc3339_z(), "1969-12-31T23:59:59Z");
}

TEST(UtcTimeDifference, TruncatesTowardZero) {
  UtcTime a = civil(2025, 1, 1, 10, 0, 0, 900000000);
  UtcTime b = civil(2025, 1, 1, 10, 0, 1, 100000000);
  // The second fields differ by one, but only 0.2 s has passed, so both directions give 0.
  EXPECT_EQ(b.seconds_since_truncated(a), 0);
  EXPECT_EQ(a.seconds_since_truncated(b), 0);
  EXPECT_EQ(civil(2025, 1, 1, 10, 0, 1).seconds_since_truncated(civil(2025, 1, 1, 10, 0, 0)), 1);
  // The gap is -2.000000001 s; rounding down would give -3.
  EXPECT_EQ(civil(2025, 1, 1, 10, 0, 0).seconds_since_truncated(civil(2025, 1, 1, 10, 0, 2, 1)), -2);
}

}  // namespace
}  // namespace tarvik::util
