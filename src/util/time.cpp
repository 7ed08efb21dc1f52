/*
 * Converts between instants, kept as Unix seconds plus nanoseconds, and calendar text, using its
 * own day arithmetic. Text is read field by field through a cursor; the fields are then
 * range-checked, turned into a day number and shifted by the offset before from_unix tests the
 * final instant. Writing runs the other way: format splits the seconds into days and time of day
 * and turns the days back into a date. Nanoseconds count forward from the second even before 1970,
 * which comparison, subtraction and formatting rely on.
 */
#include "util/time.hpp"

#include <ctime>

namespace tarvik::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0 and a negative remainder.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Finds the month's start in whole numbers: for 1 January, m + 9 is 10 and 1532 / 5 is 306, so
  // doy is 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For the latter,
  // era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil; it narrows the day number to an era, a year and a month counted from
// March.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096 becomes
  // 145999 and gives year 399; undiminished it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; both callers test the month earlier in the same
// condition.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Ties the day arithmetic to the range constants at both ends, so a mistake in either stops the
// build.
static_assert(days_from_civil(1, 1, 1) * kSecondsPerDay == UtcTime::kMinSeconds);
static_assert(days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1 == UtcTime::kMaxSeconds);

DateTimeParseError parse_error(std::string_view message) { return DateTimeParseError{std::string(message)}; }

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A small cursor over the text being parsed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool take(char c) {
    // peek() returns NUL at the end, so the at_end() test keeps a NUL from matching there.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` digits.
  std::expected<unsigned, DateTimeParseError> digits(int count) {
    // Callers ask for 2 or 4 digits, so the value cannot overflow. Signs and blanks are refused.
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(parse_error(kTooShort));
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(parse_error(kInvalid));
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }
  // One or more digits of a fraction; the first nine count, the rest are cut.
  std::expected<std::uint32_t, DateTimeParseError> fraction() {
    std::uint32_t value = 0;
    int count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits make at most 999999999, which fits 32 bits; further digits are consumed but
      // not added.
      if (count < 9) value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::unexpected(parse_error(at_end() ? kTooShort : kInvalid));
    // Scales to nanoseconds: ".12" leaves 12 with count 2, and seven more factors of ten give
    // 120000000.
    for (int i = count; i < 9; ++i) value *= 10;
    return value;
  }
  // The word must be given in upper case, since only the text is raised. The position moves only
  // on a full match, so a caller can try another form after a miss.
  bool take_case_insensitive(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

enum class Mode { Relaxed, Strict };

// Declares var with the parsed value, or returns the error from the enclosing function. It expands
// to several statements, so it cannot be the body of an if without braces.
#define TK_PARSE(var, expr)                     \
  auto var##_r = (expr);                        \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// Returns the offset in seconds, positive east of UTC: "+02:30" gives 9000. The caller subtracts
// it to reach UTC.
std::expected<std::int64_t, DateTimeParseError> read_offset(Reader& r, Mode mode) {
  if (r.take('Z') || r.take('z')) return 0;
  if (mode == Mode::Relaxed && r.take_case_insensitive("UTC")) return 0;
  int sign = 0;
  if (r.take('+')) sign = 1;
  else if (r.take('-')) sign = -1;
  else return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(hours, r.digits(2));
  bool colon = r.take(':');
  if (mode == Mode::Strict && !colon) return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(minutes, r.digits(2));
  if (hours > 23 || minutes > 59) return std::unexpected(parse_error(kOutOfRange));
  // The sum is unsigned; without the cast, a sign of -1 would be converted to unsigned and wrap.
  return sign * static_cast<std::int64_t>(hours * 3600 + minutes * 60);
}

std::expected<UtcTime, DateTimeParseError> parse_with(std::string_view text, Mode mode) {
  Reader r(text);
  auto blanks = [&] {
    if (mode == Mode::Relaxed) r.skip_blanks();
  };
  blanks();
  TK_PARSE(year, r.digits(4));
  if (!r.take('-')) return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(month, r.digits(2));
  if (!r.take('-')) return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(day, r.digits(2));
  if (!(r.take('T') || r.take('t') || r.take(' '))) {
    return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  }
  blanks();
  TK_PARSE(hour, r.digits(2));
  if (!r.take(':')) return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(minute, r.digits(2));
  if (!r.take(':')) return std::unexpected(parse_error(r.at_end() ? kTooShort : kInvalid));
  TK_PARSE(second, r.digits(2));
  std::uint32_t nanos = 0;
  if (r.take('.')) {
    TK_PARSE(frac, r.fraction());
    nanos = frac;
  }
  blanks();
  TK_PARSE(offset, read_offset(r, mode));
  blanks();
  if (!r.at_end()) return std::unexpected(parse_error(kTrailing));

  // The month is tested before days_in_month uses it. Second 60 is refused. The year is left to
  // from_unix, because the offset may still move the instant into or out of the range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::unexpected(parse_error(kOutOfRange));
  }
  std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 12:00 at +02:00 becomes 10:00.
  auto result = UtcTime::from_unix(seconds - offset, nanos);
  if (!result) return std::unexpected(parse_error(kOutOfRange));
  return *result;
}

#undef TK_PARSE

}  // namespace

std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  // The padding keeps leading zeros: 5000000 gives ".005", while 1500 is no whole number of
  // microseconds and gives ".000001500".
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  // The private constructor checks nothing, so this test guards parsed, civil and shifted times
  // alike.
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= 1000000000u) return std::nullopt;
  return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, std::uint32_t nanos) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return from_unix(days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second,
                   nanos);
}

UtcTime UtcTime::now() { return from_time_point(std::chrono::system_clock::now()); }

UtcTime UtcTime::from_time_point(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 first gives 0 and -1; this turns
  // it into second -1 and 999999999 nanoseconds.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return UtcTime(seconds, static_cast<std::uint32_t>(rest));
}

std::chrono::system_clock::time_point UtcTime::to_time_point() const {
  // system_clock holds nanoseconds in 64 bits (about years 1678 to 2262): clamp.
  using namespace std::chrono;
  // Slightly below the 9223372036 whole seconds that fit, which leaves room to add nanos_. A
  // clamped time keeps its fraction.
  constexpr std::int64_t kLimit = 9200000000;
  std::int64_t s = seconds_ < -kLimit ? -kLimit : (seconds_ > kLimit ? kLimit : seconds_);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nanos_)));
}

struct timespec UtcTime::to_timespec() const {
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds_);
  ts.tv_nsec = static_cast<long>(nanos_);
  return ts;
}

std::optional<UtcTime> UtcTime::plus_seconds(std::int64_t seconds) const {
  // Refusing shifts longer than the whole range first keeps the addition below from overflowing
  // for extreme arguments.
  if (seconds > kMaxSeconds - kMinSeconds || seconds < kMinSeconds - kMaxSeconds) return std::nullopt;
  return from_unix(seconds_ + seconds, nanos_);
}

std::int64_t UtcTime::seconds_since_truncated(const UtcTime& other) const {
  std::int64_t s = seconds_ - other.seconds_;
  std::int64_t n = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(other.nanos_);
  // The fractions can cancel part of a second: 5.2 - 3.7 has s = 2 and n negative, so the result
  // is 1; reversed, -2 becomes -1. With s at 0 the answer is already 0.
  if (s > 0 && n < 0) {
    --s;
  } else if (s < 0 && n > 0) {
    ++s;
  }
  return s;
}

std::expected<UtcTime, DateTimeParseError> UtcTime::parse(std::string_view text) {
  return parse_with(text, Mode::Relaxed);
}

std::expected<UtcTime, DateTimeParseError> UtcTime::parse_rfc3339(std::string_view text) {
  return parse_with(text, Mode::Strict);
}

std::string UtcTime::format(char date_time_separator, std::string_view suffix, bool fixed_millis) const {
  std::int64_t days = seconds_ / kSecondsPerDay;
  std::int64_t secs = seconds_ % kSecondsPerDay;
  // Rounds down to the day before 1970: second -1 becomes day -1 and 86399 seconds, which is
  // 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  Civil c = civil_from_days(days);
  // Fixed milliseconds are cut, not rounded, so 999999999 shows as ".999" and never carries into
  // the seconds.
  std::string fraction = fixed_millis ? fmt::format(".{:03}", nanos_ / 1000000) : fraction_text(nanos_);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, date_time_separator,
                     secs / 3600, secs % 3600 / 60, secs % 60, fraction, suffix);
}

std::string UtcTime::to_rfc3339_z() const { return format('T', "Z", false); }
std::string UtcTime::to_rfc3339() const { return format('T', "+00:00", false); }
std::string UtcTime::to_db_text() const { return format(' ', "+00:00", false); }
// With three digits fixed, each result is 24 characters long, so log columns line up.
std::string UtcTime::to_log_text() const { return format('T', "Z", true); }

}  // namespace tarvik::util
