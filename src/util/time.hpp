// UtcTime: an instant in UTC with nanosecond resolution, covering the years
// 1 to 9999 without overflow, and the text forms the system reads and writes.
//
// Written forms (the fraction of a second has 0, 3, 6 or 9 digits, the fewest
// that show the nanoseconds exactly):
//   to_rfc3339_z()   2025-03-01T09:15:02.120Z          (nodes as JSON)
//   to_rfc3339()     2025-03-01T09:15:02.120+00:00     (signing, tokens, tree entries)
//   to_db_text()     2025-03-01 09:15:02.120+00:00     (the nodes table)
//   to_log_text()    2025-03-01T09:15:02.120Z          (always 3 digits; log lines)
//
// Readers:
//   parse()          the relaxed reader of service JSON and stored rows: "T",
//                    "t" or a blank between date and time; offset "Z", "z",
//                    "UTC" in any case, or +hh:mm / +hhmm; blanks between the
//                    parts and after the value.
//   parse_rfc3339()  strict RFC 3339 ("T"/"t"/blank; "Z"/"z" or +hh:mm).
// A text whose instant falls outside the years 1 to 9999 is a parse error.
//
// A plain value; any thread may use it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/date_time_parse_error.hpp"

namespace tarvik::util {

class UtcTime {
 public:
  static constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // 1970-01-01T00:00:00Z.
  constexpr UtcTime() = default;

  // None when the instant lies outside the years 1 to 9999 or nanos >= 1e9.
  static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // The time of the system clock.
  static UtcTime now();
  // A system-clock time point (clamped into range; file times always fit).
  static UtcTime from_time_point(std::chrono::system_clock::time_point tp);
  // Fields of a civil date-time in UTC; None when any field is out of range.
  static std::optional<UtcTime> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, std::uint32_t nanos = 0);

  [[nodiscard]] static std::expected<UtcTime, DateTimeParseError> parse(std::string_view text);
  [[nodiscard]] static std::expected<UtcTime, DateTimeParseError> parse_rfc3339(std::string_view text);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  std::chrono::system_clock::time_point to_time_point() const;
  struct timespec to_timespec() const;

  // The same instant moved by whole seconds; None when it would leave the range.
  std::optional<UtcTime> plus_seconds(std::int64_t seconds) const;
  // (this - other), truncated toward zero to whole seconds.
  std::int64_t seconds_since_truncated(const UtcTime& other) const;

  std::string to_rfc3339_z() const;
  std::string to_rfc3339() const;
  std::string to_db_text() const;
  std::string to_log_text() const;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr UtcTime(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::string format(char date_time_separator, std::string_view suffix, bool fixed_millis) const;

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// ".120", ".000001", ".000000001" or "" for n nanoseconds within a second.
std::string fraction_text(std::uint32_t nanos);

}  // namespace tarvik::util
