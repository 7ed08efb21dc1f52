/*
 * Checks the path, name, time and folder helpers of tarvik::common against fixed inputs and, where
 * files matter, against a scratch folder on the real file system. Many tests are tables: a local
 * Case struct pairs an input with its expected result, and a loop pushes a trace naming the row
 * before it compares. Results that may fail go through value_or_fail when a value is expected and
 * through error_text when the exact message is. The process-wide values are tested through
 * functions that take the environment as arguments, and one test then ties the cached accessors to
 * those functions. Tests that touch files build them in a TempDir of their own, so they share
 * nothing.
 */
#include "common.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors.hpp"
#include "support/fifo.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "util/unicode.hpp"

namespace tarvik::common {
namespace {

using ::tarvik::testing::error_text;
using ::tarvik::testing::IsOk;
using ::tarvik::testing::value_or_fail;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Labels a table row with its quoted input, so that a failure inside a loop says which row it came
// from.
std::string trace(std::string_view input) { return "input " + util::quote(input); }

// ---- Paths ---------------------------------------------------------------

TEST(NativePath, ShrinksRunsOfSlashesAndKeepsTheEnds) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The work is on the text alone: "." and ".." stay, and a trailing slash is kept but never
  // doubled, so "a//b/" gives "a/b/". A drive prefix counts just at the start: "C:" gains a slash,
  // while the same two characters inside "x/C:/y" are an ordinary name.
  static constexpr Case kCases[] = {
      {"", ""},           {"ab", "ab"},           {"a/b", "a/b"},     {"a//b", "a/b"},
      {"a//b/", "a/b/"},  {"//x", "/x"},          {"/x/y/", "/x/y/"}, {"/", "/"},
      {"///", "/"},       {"C:/x", "C:/x"},       {"C:", "C:/"},      {"a/./b", "a/./b"},
      {"../a", "../a"},   {"x/C:/y", "x/C:/y"},   {"a b/ c", "a b/ c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(native_path(c.input), c.expected);
  }
}

TEST(NativePath, ReplacesInvalidUtf8) {
  // The byte 0xFF cannot occur in UTF-8 and comes back as U+FFFD, the three bytes EF BF BD. The
  // double slash in the same input still shrinks, so both changes apply in one call.
  EXPECT_EQ(native_path("a//b\xff"), "a/b\xEF\xBF\xBD");
}

TEST(GetParentPath, DropsTheLastComponent) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // A trailing slash or "." is not a component of its own, so "a/b/." drops "b" and gives "a". A
  // ".." is dropped like a name and not resolved: "a/.." gives "a". When nothing is left the
  // parent is ".", not empty text, as for "file.txt".
  static constexpr Case kCases[] = {
      {"file.txt", "."}, {"/a", "/"},       {"a/b", "a"},         {"a/b/", "a"},       {"/a/b/c", "/a/b"},
      {"a//b", "a"},     {"a/b/.", "a"},    {"./a", "."},         {"a/..", "a"},       {"..", "."},
      {".", "."},        {"//x", "/"},      {"Space/Group/f", "Space/Group"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(value_or_fail(get_parent_path(c.input)), std::string(c.expected));
  }
}

TEST(GetParentPath, RootAndEmptyHaveNoParent) {
  for (std::string_view input : {"", "/", "//"}) {
    SCOPED_TRACE(trace(input));
    auto result = get_parent_path(input);
    // Has to be an ASSERT: calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<errors::CommonErrors::MissingParentPathError>(result.error().variant()))
        << result.error().debug();
  }
}

TEST(GetFileName, GivesTheLastNameOrFails) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> expected;  // none: "get os_str failed"
  };
  // The name is the last real component, so "a/b/." still gives "b". A path that ends in ".." has
  // no name, and neither does the root. A name that is not UTF-8 fails with the same message as a
  // missing one, so callers cannot tell the two apart by text.
  static const Case kCases[] = {
      {"a/b", "b"},          {"a/b/", "b"},        {"file.txt", "file.txt"}, {"/x/.profile", ".profile"},
      {"a/b/.", "b"},        {"/", std::nullopt},  {"", std::nullopt},       {"a/..", std::nullopt},
      {"..", std::nullopt},  {".", std::nullopt},  {"a/b\xff", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    auto result = get_file_name(c.input);
    if (c.expected) {
      EXPECT_EQ(value_or_fail(result), std::string(*c.expected));
    } else {
      EXPECT_EQ(error_text(result), "get os_str failed");
    }
  }
}

TEST(FileExtension, TextAfterTheLastDotOfTheName) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The dot has to lie inside the last name and after its first character. So "dir.d/file" and
  // ".profile" have no extension, but "..x" has "x", because its last dot is the second character.
  // Having no extension is an empty success, even for "/" and "", where get_file_name fails.
  static constexpr Case kCases[] = {
      {"report.pdf", "pdf"}, {"a.tar.gz", "gz"}, {"dir.d/file", ""}, {"a/b", ""},         {".profile", ""},
      {"name.", ""},         {"..x", "x"},       {"/", ""},          {"a/b.txt/", "txt"}, {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(value_or_fail(file_extension(c.input)), std::string(c.expected));
  }
}

TEST(FileExtension, FailsOnlyWhenTheExtensionIsNotUtf8) {
  EXPECT_EQ(error_text(file_extension("name.\xff")), "get os_str failed");
  // The bad byte sits in front of the last dot, outside the text that is returned, so it does not
  // matter here.
  EXPECT_EQ(value_or_fail(file_extension("n\xff.txt")), "txt");
}

TEST(OsToString, RefusesAbsentAndInvalidText) {
  EXPECT_EQ(value_or_fail(os_to_string("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(error_text(os_to_string(std::nullopt)), "get os_str failed");
  // 0xE9 alone is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence that
  // never comes. The text is refused, not repaired as pathbuf_to_string would do.
  EXPECT_EQ(error_text(os_to_string("caf\xE9")), "get os_str failed");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // How many replacements appear depends on how far a sequence was still valid. E2 82 is a proper
  // beginning, so the two bytes share one U+FFFD and the "z" after them survives. C0 can never
  // start a sequence, so C0 and AF are replaced one by one. After ED the next byte may be at most
  // 9F, and after F4 at most 8F, so A0 and 90 break the sequence at once and each byte of those
  // inputs gets its own replacement.
  static constexpr Case kCases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                   // truncated sequence: one replacement
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                 // truncated at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong lead byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(pathbuf_to_string(c.input), c.expected);
    // Replacement changes the text exactly when the input is not UTF-8, so the same table also
    // gives the answer for is_utf8: true where input and expected text are equal.
    EXPECT_EQ(util::is_utf8(c.input), c.input == c.expected);
  }
}

// ---- Checks of outside input ---------------------------------------------

TEST(IsPlainComponent, AcceptsOnlyOnePlainName) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  // Just the exact names "." and ".." are special; "..." and "..a" are ordinary file names and
  // must pass. The input with a NUL needs its explicit length of 3, since a string_view made from
  // the bare literal would end at "a", which is accepted.
  static constexpr Case kCases[] = {
      {"report.pdf", true}, {".hidden", true}, {"...", true},   {"a b", true},    {"..a", true},
      {"", false},          {".", false},      {"..", false},   {"a/b", false},   {"/", false},
      {"a/", false},        {"/a", false},     {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(is_plain_component(c.input), c.expected);
  }
}

TEST(IsPlainRelativePath, AcceptsOnlyPlainComponentsJoinedBySingleSlashes) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  // Nothing is normalised before the check: "a//b" and "./a" are refused although they lead to a
  // plain place. The last input needs its length of 3, or it would end at "a/" and be refused for
  // the trailing slash without testing the NUL.
  static constexpr Case kCases[] = {
      {"a", true},         {"a/b/c.txt", true}, {".x/y", true},     {"", false},
      {"/a", false},       {"a/", false},       {"a//b", false},    {"a/./b", false},
      {"a/../b", false},   {"..", false},       {"./a", false},     {std::string_view("a/\0", 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    EXPECT_EQ(is_plain_relative_path(c.input), c.expected);
  }
}

TEST(JoinChecked, JoinsPlainPathsAndRefusesTheRest) {
  EXPECT_EQ(value_or_fail(join_checked("/root/tarvik", "Space/Group")), "/root/tarvik/Space/Group");
  EXPECT_EQ(value_or_fail(join_checked("/root/tarvik/", "f")), "/root/tarvik/f");
  // An empty folder adds no slash. Joining it as "/f" would turn a relative path into one at the
  // root.
  EXPECT_EQ(value_or_fail(join_checked("", "f")), "f");
  // The message quotes the refused relative part and leaves out the folder it was to be joined to.
  EXPECT_EQ(error_text(join_checked("/root/tarvik", "../etc/passwd")), "not a plain relative path: \"../etc/passwd\"");
  EXPECT_EQ(error_text(join_checked("/root/tarvik", "/etc")), "not a plain relative path: \"/etc\"");
}

// ---- Process-wide values -------------------------------------------------

std::optional<std::string> passwd_home() {
  // Finds the expected fallback from the system itself, because the account that runs the tests
  // differs between machines. No entry, or an entry with an empty folder, means there is no home
  // to fall back to.
  struct passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
  // getpwuid may hand out static storage that a later call overwrites, so the folder is copied
  // before returning.
  return std::string(entry->pw_dir);
}

TEST(ProcessValues, HomeComesFromTheEnvironmentElseThePasswdEntry) {
  EXPECT_EQ(home_dir_from("/home/ann"), "/home/ann");
  // An empty HOME counts as unset, so this call and the one with nullopt must give the same
  // answer.
  EXPECT_EQ(home_dir_from(""), passwd_home());
  EXPECT_EQ(home_dir_from(std::nullopt), passwd_home());
}

TEST(ProcessValues, DataFolderIsAnAbsoluteXdgDataHomeElseLocalShare) {
  EXPECT_EQ(data_dir_from("/data", "/home/ann"), "/data");
  // The home folder is not needed when the data folder is given outright, so its absence must not
  // make the call fail.
  EXPECT_EQ(data_dir_from("/data", std::nullopt), "/data");
  EXPECT_EQ(data_dir_from(std::nullopt, "/home/ann"), "/home/ann/.local/share");
  // Empty and relative values count as unset. Taken as it stands, "relative/data" would name a
  // different folder for each working directory the program is started in.
  EXPECT_EQ(data_dir_from("", "/home/ann"), "/home/ann/.local/share");
  EXPECT_EQ(data_dir_from("relative/data", "/home/ann"), "/home/ann/.local/share");
  EXPECT_EQ(data_dir_from(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ProcessValues, RootsAreJoinedAsText) {
  EXPECT_EQ(root_dir_from("/home/ann"), "/home/ann/tarvik");
  EXPECT_EQ(root_dir_from("/home/ann/"), "/home/ann/tarvik");
  // The root is kept as text, so the byte 0xFF becomes U+FFFD here and does not make the call
  // fail.
  EXPECT_EQ(root_dir_from("/home/\xff"), "/home/\xEF\xBF\xBD/tarvik");
  EXPECT_EQ(db_root_dir_from("/home/ann/.local/share"), "/home/ann/.local/share/tarvik-app");
}

TEST(ProcessValues, ServerFromTheEnvironmentWhenValidText) {
  EXPECT_EQ(http_server_from("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // Unlike an empty HOME, an empty server is valid text and is kept as given. An absent value and
  // one that is not UTF-8 fall back to the default.
  EXPECT_EQ(http_server_from(""), "");
  EXPECT_EQ(http_server_from(std::nullopt), TARVIK_DEFAULT_SERVER);
  EXPECT_EQ(http_server_from("http://\xff"), TARVIK_DEFAULT_SERVER);
}

TEST(ProcessValues, ComputedOnceFromThisProcessEnvironment) {
  // The test runner gives every test process its own HOME and XDG_DATA_HOME.
  auto home = home_dir_from(std::getenv("HOME") ? std::optional<std::string_view>(std::getenv("HOME")) : std::nullopt);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(ROOT_DIR(), root_dir_from(*home));
  // Compares addresses, not text: two calls must return a reference to one stored object, whereas
  // equal text would also come from a value computed afresh on each call.
  EXPECT_EQ(&ROOT_DIR(), &ROOT_DIR());
  // getenv returns null for an unset name, and making a string_view from null is undefined
  // behaviour. Each lookup therefore turns null into nullopt before it reaches a function under
  // test.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  auto data = data_dir_from(xdg ? std::optional<std::string_view>(xdg) : std::nullopt, *home);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(DB_ROOT_DIR(), db_root_dir_from(*data));
  const char* server = std::getenv("SERVER");
  EXPECT_EQ(HTTP_SERVER(), http_server_from(server ? std::optional<std::string_view>(server) : std::nullopt));
  // Checked by the compiler: these tests do not build at all when IS_DEV is true.
  static_assert(!IS_DEV);
}

// ---- File times ----------------------------------------------------------

TEST(ModefiedToRfc3339, WritesUtcWithTheFewestFractionDigits) {
  struct Case {
    struct timespec time;
    std::string_view expected;
  };
  // The fraction is written with none, three, six or nine digits, whichever is the fewest that
  // loses nothing. 120'000 ns are 120 microseconds, which three digits cannot hold, so six are
  // written: ".000120". The last row lies before 1970, where the seconds are negative.
  static constexpr Case kCases[] = {
      {{1714551330, 0}, "2024-05-01T08:15:30+00:00"},
      {{1714551330, 500'000'000}, "2024-05-01T08:15:30.500+00:00"},
      {{1714551330, 120'000}, "2024-05-01T08:15:30.000120+00:00"},
      {{1714551330, 1}, "2024-05-01T08:15:30.000000001+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(value_or_fail(modefied_to_rfc3339(c.time)), std::string(c.expected));
  }
}

TEST(ModefiedToRfc3339, TimesOutsideTheYearsOneTo9999Fail) {
  // Each time lies one second past an end of the range, so a bound that is off by one shows up
  // here.
  for (struct timespec time : {timespec{util::UtcTime::kMaxSeconds + 1, 0}, timespec{util::UtcTime::kMinSeconds - 1, 0}}) {
    SCOPED_TRACE(time.tv_sec);
    EXPECT_EQ(error_text(modefied_to_rfc3339(time)), "parse modified time failed");
  }
}

TEST(IsSameTime, EqualAtTheFinestPrecisionBothTimesCarry) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool expected;
  };
  // Two times match when they differ by less than one unit of the coarser precision, and precision
  // is judged by value: ".000Z" counts as whole seconds. In the third row .001 and 01.000 are 999
  // ms apart, less than the second's unit of one second, so they match; in the first row the gap
  // is exactly one second and they do not. With .124 against .123656789 the unit is a millisecond
  // and the gap about 0.34 ms, a match; against .122999999 it is just over 1 ms, a mismatch.
  static constexpr Case kCases[] = {
      // Either time in whole seconds (a file system that keeps whole
      // seconds, a row written without a fraction): within the second.
      {"2024-05-01T10:00:01.000Z", "2024-05-01T10:00:00.000Z", false},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:01.000Z", false},
      {"2024-05-01T10:00:00.001Z", "2024-05-01T10:00:01.000Z", true},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z", true},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00.999999999Z", true},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:02Z", false},
      {"2024-05-01T10:00:00Z", "2024-05-01T09:59:59.000000001Z", true},
      // Both with a fraction: a same-size rewrite a fraction of a second
      // later is a change, even across a second's boundary.
      {"2024-05-01T10:00:00.900Z", "2024-05-01T10:00:01.100Z", false},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.423456789Z", false},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456788Z", false},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789+00:00", true},
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500Z", true},
      // The coarser time decides: a service time in milliseconds matches the
      // nanoseconds it was cut (or rounded) from, and nothing a millisecond off.
      {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123456789Z", true},
      {"2024-05-01T10:00:00.124Z", "2024-05-01T10:00:00.123656789Z", true},
      {"2024-05-01T10:00:00.124Z", "2024-05-01T10:00:00.122999999Z", false},
      {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456999Z", true},
      {"2024-05-01T10:00:00.123457Z", "2024-05-01T10:00:00.123455999Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(value_or_fail(is_same_time(c.a, c.b)), c.expected);
    // The order of the two times must not matter, so each pair is also compared swapped.
    EXPECT_EQ(value_or_fail(is_same_time(c.b, c.a)), c.expected);
    const auto a = util::UtcTime::parse_rfc3339(c.a).value();
    const auto b = util::UtcTime::parse_rfc3339(c.b).value();
    EXPECT_EQ(is_same_time(a, b), c.expected);
    // This form receives bare numbers and cannot know how many digits were written. That it agrees
    // with the text form shows that precision comes from the nanoseconds alone.
    EXPECT_EQ(is_same_time(a.unix_seconds(), a.nanos(), b.unix_seconds(), b.nanos()), c.expected);
  }
}

// Each side against what that side last showed: the local time to the
// nanosecond against the row's local time, the service's time against the
// row's service time exactly; rows without a local time compare the local
// time with the service's at the coarser precision of the two.
TEST(IsUnchangedTime, EachSideIsJudgedAgainstItsOwnTimeInTheRow) {
  struct Case {
    std::string_view name;
    TimeSide side;
    std::string_view now;
    std::string_view row_service;
    std::optional<std::string_view> row_local;
    bool expected;
  };
  // The 600 ms rewrite shows what the row's local time is for. Against the service's 08:00:00 a
  // local .600345678 would pass as the same second, but against the stored .000345678 it is a
  // change. The clamped row goes the other way: the service time is decades off, yet the local
  // time equals the stored one and nothing changed. In the last row the new service time equals
  // the row's local time and must still count as an edit, because that is the wrong side to
  // compare with.
  static constexpr Case kCases[] = {
      {"local as stored", TimeSide::Local, "2026-01-10T08:00:00.100123456Z", "2026-01-10T08:00:00.100Z",
       "2026-01-10T08:00:00.100123456Z", true},
      // A whole-second or millisecond service time no longer hides a rewrite.
      {"local rewrite 50 ms later, millisecond service", TimeSide::Local, "2026-01-10T08:00:00.150123456Z",
       "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100123456Z", false},
      {"local rewrite 600 ms later, whole-second service", TimeSide::Local, "2026-01-10T08:00:00.600345678Z",
       "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.000345678Z", false},
      {"local one nanosecond off", TimeSide::Local, "2026-01-10T08:00:00.100123457Z", "2026-01-10T08:00:00.100Z",
       "2026-01-10T08:00:00.100123456Z", false},
      // A time the file system clamped is what the row keeps: no change.
      {"local clamped by the file system", TimeSide::Local, "2446-05-10T22:38:55Z", "2500-01-01T00:00:00Z",
       "2446-05-10T22:38:55Z", true},
      // Rows stored before the local time was kept: the rule before.
      {"local without a row time, within the service's second", TimeSide::Local, "2026-01-10T08:00:00.600Z",
       "2026-01-10T08:00:00Z", std::nullopt, true},
      {"local without a row time, a second later", TimeSide::Local, "2026-01-10T08:00:01.600Z",
       "2026-01-10T08:00:00Z", std::nullopt, false},
      // The service side ignores the local time.
      {"service as stored", TimeSide::Service, "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100Z",
       "2026-01-10T08:00:00.100123456Z", true},
      {"service as stored, written with fewer digits", TimeSide::Service, "2026-01-10T08:00:00.1Z",
       "2026-01-10T08:00:00.100Z", std::nullopt, true},
      // A colleague's save within what the stored time's digits seem to allow.
      {"service saved 50 ms after a time at .100", TimeSide::Service, "2026-01-10T08:00:00.150Z",
       "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100Z", false},
      {"service saved 600 ms after a whole second", TimeSide::Service, "2026-01-10T08:00:00.600Z",
       "2026-01-10T08:00:00Z", std::nullopt, false},
      {"service edited", TimeSide::Service, "2026-01-10T08:01:00Z", "2026-01-10T08:00:00.100Z",
       "2026-01-10T08:01:00Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SeenTimes seen{util::UtcTime::parse_rfc3339(c.row_service).value(), std::nullopt};
    if (c.row_local) seen.local = util::UtcTime::parse_rfc3339(*c.row_local).value();
    EXPECT_EQ(is_unchanged_time(c.side, util::UtcTime::parse_rfc3339(c.now).value(), seen), c.expected);
  }
}

// A version sent from here, as the service keeps its time, against another
// save merely near it.
TEST(IsSentTime, IsTheLocalTimeAsSentOrCutToMillisecondsOrWholeSeconds) {
  struct Case {
    std::string_view name;
    std::string_view service;
    std::string_view local;
    bool expected;
  };
  // Cutting never moves a time forward. That is why 08:00:01 is refused for a local .999 although
  // they are 1 ms apart, while 08:00:00 is accepted for .123456789. This is stricter than
  // is_same_time, which would take .700 and 08:00:00 for the same time because one of them is in
  // whole seconds.
  static constexpr Case kCases[] = {
      {"as sent", "2026-01-10T08:00:00.123456789Z", "2026-01-10T08:00:00.123456789Z", true},
      {"cut to milliseconds", "2026-01-10T08:00:00.123Z", "2026-01-10T08:00:00.123456789Z", true},
      {"cut to whole seconds", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.123456789Z", true},
      {"another save later in the second", "2026-01-10T08:00:00.700Z", "2026-01-10T08:00:00Z", false},
      {"another save a millisecond on", "2026-01-10T08:00:00.124Z", "2026-01-10T08:00:00.123456789Z", false},
      {"rounded up, not cut", "2026-01-10T08:00:01Z", "2026-01-10T08:00:00.999Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The service time goes first, and the order matters: 08:00:00 from the service is a cut of a
    // local .123456789, but a service time later than the local one cannot be a cut of it.
    EXPECT_EQ(is_sent_time(util::UtcTime::parse_rfc3339(c.service).value(), util::UtcTime::parse_rfc3339(c.local).value()),
              c.expected);
  }
}

// Years 1 to 9999 span about 3.2e11 seconds, or 3.2e20 nanoseconds, while a signed 64-bit integer
// ends near 9.2e18.
TEST(IsSameTime, FarApartTimesAtTheEndsOfTheRangeAreNeverEqual) {
  // Seconds so far apart that their difference in nanoseconds would not fit.
  EXPECT_FALSE(is_same_time(util::UtcTime::kMinSeconds, 5, util::UtcTime::kMaxSeconds, 5));
  // Zero nanoseconds make both sides whole-second times, where the call above compares at full
  // precision, so the extreme distance is tried at both ends of the precision scale and in both
  // directions.
  EXPECT_FALSE(is_same_time(util::UtcTime::kMaxSeconds, 0, util::UtcTime::kMinSeconds, 0));
  EXPECT_TRUE(is_same_time(util::UtcTime::kMaxSeconds, 999'999'999, util::UtcTime::kMaxSeconds, 999'999'999));
}

TEST(IsSameTime, TextThatIsNotRfc3339IsAnError) {
  // The last text looks complete but has no offset, which RFC 3339 requires; without one it names
  // no definite moment.
  for (std::string_view bad : {"yesterday", "2024-05-01", "", "2024-05-01T10:00:00"}) {
    SCOPED_TRACE(trace(bad));
    auto r1 = is_same_time(bad, "2024-05-01T10:00:00Z");
    auto r2 = is_same_time("2024-05-01T10:00:00Z", bad);
    ASSERT_FALSE(r1.has_value());
    ASSERT_FALSE(r2.has_value());
    // The parser's own error has to come through unchanged, whichever of the two arguments was
    // bad.
    EXPECT_EQ(r1.error().display(), util::UtcTime::parse_rfc3339(bad).error().display());
  }
}

// For constants in tests: value() throws when the time is out of range, so a mistyped constant
// fails the test and cannot pass unnoticed.
util::UtcTime at(std::int64_t seconds, std::uint32_t nanos) { return util::UtcTime::from_unix(seconds, nanos).value(); }

// Googletest builds a new fixture object for each test, so every test starts with an empty folder
// of its own.
class SetFileTimes : public ::testing::Test {
 protected:
  struct stat status(const std::string& relative) const {
    struct stat st {};
    // lstat describes a symbolic link itself and not its target. If it fails, the test is marked
    // as failed and the zeroed struct is returned.
    EXPECT_EQ(::lstat(dir_.at(relative).c_str(), &st), 0) << relative;
    return st;
  }
  testing::TempDir dir_;
};

TEST_F(SetFileTimes, SetsBothTimesAndKeepsTheContents) {
  dir_.write_file("f.txt", "hello");
  // The access time comes first, then the modification time. The two differ in seconds and in
  // nanoseconds, so swapped arguments would show below.
  ASSERT_THAT(set_file_times(dir_.at("f.txt"), at(1600000000, 250'000'000), at(1500000000, 123'456'789)), IsOk());
  auto st = status("f.txt");
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 250'000'000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(dir_.read_file("f.txt"), "hello");
  // The overload for struct stat takes the modification time: 1500000000 seconds is this moment in
  // July 2017, while the access time set above lies in 2020.
  EXPECT_EQ(value_or_fail(modefied_to_rfc3339(st)), "2017-07-14T02:40:00.123456789+00:00");
}

TEST_F(SetFileTimes, MissingFileFailsAndIsNotCreated) {
  auto r = set_file_times(dir_.at("missing"), at(1, 0), at(1, 0));
  EXPECT_EQ(error_text(r), "No such file or directory (os error 2)");
  // The file must be opened without being created, or a call for a file deleted meanwhile would
  // leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.at("missing")));
}

TEST_F(SetFileTimes, SymbolicLinkIsNotFollowed) {
  // The target gets a known time of 5 seconds, so a call that followed the link would be seen as
  // 1600000000 at the end.
  dir_.write_file("target", "x");
  ::utimensat(AT_FDCWD, dir_.at("target").c_str(), std::array<timespec, 2>{timespec{5, 0}, timespec{5, 0}}.data(), 0);
  ASSERT_EQ(::symlink("target", dir_.at("link").c_str()), 0);
  auto r = set_file_times(dir_.at("link"), at(1600000000, 0), at(1600000000, 0));
  // Error 40 is ELOOP, which open gives on Linux when it is told not to follow links and meets
  // one.
  EXPECT_EQ(error_text(r), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(status("target").st_mtim.tv_sec, 5);
}

// Opened for writing plainly, a FIFO holds the call until a reader comes.
TEST_F(SetFileTimes, FifoIsRefusedWithoutWaiting) {
  testing::make_fifo(dir_.at("fifo"));
  auto r = testing::result_without_waiting_on(dir_.at("fifo"), [&] {
    return set_file_times(dir_.at("fifo"), at(1600000000, 0), at(1600000000, 0));
  });
  // There are two layers here: the outer one is empty when the call hung on the FIFO, and the
  // inner one is the call's own result.
  ASSERT_TRUE(r.has_value()) << "blocked in open";
  EXPECT_EQ(error_text(*r), "not a regular file");
}

TEST_F(SetFileTimes, FileThisProcessMayNotWriteFails) {
  dir_.write_file("ro.txt", "keep");
  testing::Unwritable guard(dir_.at("ro.txt"));
  // Where the file stays writable the call would rightly succeed, so the test is skipped and not
  // failed.
  if (!guard.applied()) GTEST_SKIP() << "cannot make a file unwritable here";
  // Read after the guard is in place and right before the call, so a changed time can only come
  // from the call.
  auto before = status("ro.txt");
  auto r = set_file_times(dir_.at("ro.txt"), at(1600000000, 0), at(1600000000, 0));
  ASSERT_FALSE(r.has_value());
  // The error depends on how the file is protected: permission bits give EACCES (13), an immutable
  // file gives EPERM (1).
  EXPECT_THAT(r.error().display(), ::testing::AnyOf("Permission denied (os error 13)",
                                                    "Operation not permitted (os error 1)"));
  EXPECT_EQ(status("ro.txt").st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(dir_.read_file("ro.txt"), "keep");
}

// ---- Names for kept copies -----------------------------------------------

TEST(GenerateNewPath, StemNumberAndExtension) {
  struct Case {
    std::uint64_t n;
    std::string_view name;
    std::string_view folder;
    std::string_view extension;
    std::string_view expected_name;
    std::string_view expected_path;
  };
  // The ending "." plus extension is taken off the name as often as it repeats, then "_n" and one
  // such ending are added: "a.txt.txt" becomes "a" and then "a_2.txt". With an empty extension the
  // ending is a bare ".", so "report.." loses both dots and none is written back. An empty folder
  // gives a path without a leading slash.
  static constexpr Case kCases[] = {
      {1, "Report.pdf", "/d", "pdf", "Report_1.pdf", "/d/Report_1.pdf"},
      {2, "a.txt.txt", "/d", "txt", "a_2.txt", "/d/a_2.txt"},
      {3, "a.tar.gz", "/d/", "gz", "a.tar_3.gz", "/d/a.tar_3.gz"},
      {1, "notes", "/d", "", "notes_1", "/d/notes_1"},
      {1, "report..", "/d", "", "report_1", "/d/report_1"},
      {12, ".profile", "d", "", ".profile_12", "d/.profile_12"},
      {1, "x.pdf", "", "pdf", "x_1.pdf", "x_1.pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} #{}", c.name, c.n));
    auto result = generate_new_path(c.n, c.name, c.folder, c.extension);
    EXPECT_EQ(result.name, c.expected_name);
    EXPECT_EQ(result.path, c.expected_path);
  }
}

TEST(GenerateUniquePath, FirstNameNotAmongTheExisting) {
  struct Case {
    std::string_view name;
    std::vector<std::string> existing;
    std::string_view expected;
  };
  // Numbers are tried from 1 upwards and the first free one wins, so a gap is used: with just
  // "Report_2.pdf" taken the answer is 1. The taken names are bare names without the folder. For
  // "name." the stem is "name", so "name_1" is a clash and the result is "name_2".
  const Case kCases[] = {
      {"Report.pdf", {}, "/d/Report_1.pdf"},
      {"Report.pdf", {"Report_1.pdf", "Report_2.pdf"}, "/d/Report_3.pdf"},
      {"Report.pdf", {"report_1.pdf"}, "/d/Report_1.pdf"},  // case counts
      {"Report.pdf", {"Report_2.pdf"}, "/d/Report_1.pdf"},
      {"notes", {}, "/d/notes_1"},
      {"notes", {"notes_1", "notes_1."}, "/d/notes_2"},
      {"name.", {"name_1"}, "/d/name_2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} among [{}]", c.name, fmt::join(c.existing, ", ")));
    EXPECT_EQ(value_or_fail(generate_unique_path(c.name, "/d", c.existing)), std::string(c.expected));
  }
}

TEST(GenerateUniquePath, RefusesNamesThatAreNotOnePlainComponent) {
  std::vector<std::string> none;
  EXPECT_EQ(error_text(generate_unique_path("../escape.txt", "/d", none)), "not a plain file name: \"../escape.txt\"");
  EXPECT_EQ(error_text(generate_unique_path("", "/d", none)), "not a plain file name: \"\"");
  // This name is one plain component and passes that check; it fails afterwards because its
  // extension is not UTF-8, with the message file_extension gives.
  EXPECT_EQ(error_text(generate_unique_path("bad.\xff", "/d", none)), "get os_str failed");
}

// ---- Folder operations ---------------------------------------------------

TEST(Readdir, ListsEveryValidNameButDotEntries) {
  testing::TempDir dir;
  dir.write_file("a.txt", "");
  dir.write_file(".hidden", "");
  dir.write_file("sub/inner.txt", "");
  dir.write_file("bad\xff", "");
  ASSERT_EQ(::symlink("a.txt", dir.at("link").c_str()), 0);
  // One level is listed, so "sub" appears without the file inside it, and the link appears under
  // its own name. The name that is not UTF-8 is left out without an error. Directory order is not
  // defined, hence the unordered match.
  EXPECT_THAT(value_or_fail(readdir(dir.str())), UnorderedElementsAre("a.txt", ".hidden", "sub", "link"));
}

TEST(Readdir, MissingFolderIsEmptyAndAFileIsAnError) {
  testing::TempDir dir;
  dir.write_file("file", "");
  // A missing folder reads as an empty one, so callers need no check beforehand; other failures,
  // such as a file in its place, must still be reported.
  EXPECT_THAT(value_or_fail(readdir(dir.at("missing"))), IsEmpty());
  auto r = readdir(dir.at("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), util::IoKind::NotADirectory);
  EXPECT_EQ(r.error().display(), "Not a directory (os error 20)");
}

// Runs `action` with standard output captured and returns what it wrote.
template <typename F>
std::string captured_stdout(F&& action) {
  ::testing::internal::CaptureStdout();
  // Googletest allows one capture of standard output at a time, so calls of this helper must not
  // be nested.
  action();
  return ::testing::internal::GetCapturedStdout();
}

TEST(CreateDirectory, CreatesOneLevel) {
  testing::TempDir dir;
  std::string out = captured_stdout([&] { EXPECT_THAT(create_directory(dir.at("new")), IsOk()); });
  EXPECT_TRUE(std::filesystem::is_directory(dir.at("new")));
  EXPECT_EQ(out, "");
}

TEST(CreateDirectory, ExistingFolderOrLinkToOneCountsAsCreatedWithoutALogLine) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.at("there"));
  ASSERT_EQ(::symlink("there", dir.at("link").c_str()), 0);
  std::string out = captured_stdout([&] {
    // mkdir gives EEXIST both for a folder and for a link to one, as it does for a plain file.
    // Success here therefore depends on what the path leads to.
    EXPECT_THAT(create_directory(dir.at("there")), IsOk());
    EXPECT_THAT(create_directory(dir.at("link")), IsOk());
  });
  EXPECT_EQ(out, "");
}

TEST(CreateDirectory, FailuresAreLoggedWithTheQuotedPathAndTheKind) {
  testing::TempDir dir;
  dir.write_file("file", "data");
  ASSERT_EQ(::symlink("nowhere", dir.at("dangling").c_str()), 0);
  struct Case {
    std::string path;
    util::IoKind kind;
  };
  // The missing parent shows that no more than one level is created. A dangling link occupies its
  // name although it leads nowhere, so the kind is AlreadyExists and not NotFound.
  const Case kCases[] = {
      {dir.at("missing/child"), util::IoKind::NotFound},
      {dir.at("file"), util::IoKind::AlreadyExists},
      {dir.at("dangling"), util::IoKind::AlreadyExists},
      {dir.at("file/child"), util::IoKind::NotADirectory},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::expected<void, errors::CommonErrors> result;
    // The result is carried out of the lambda and checked afterwards, because a failed check
    // inside it would print into the captured text.
    std::string out = captured_stdout([&] { result = create_directory(c.path); });
    ASSERT_FALSE(result.has_value());
    const auto* io = std::get_if<errors::CommonErrors::IOError>(&result.error().variant());
    ASSERT_NE(io, nullptr) << result.error().debug();
    EXPECT_EQ(io->inner.kind(), c.kind);
    // One newline means one log line: the failure is logged once, and the path does not break the
    // line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("ERROR"));
    EXPECT_THAT(out, ::testing::HasSubstr(" tarvik_helper::common"));
    EXPECT_THAT(out, ::testing::EndsWith(fmt::format(" Error creating folder: {}, {}\n", util::quote(c.path),
                                                     util::io_kind_name(c.kind))));
  }
  EXPECT_EQ(dir.read_file("file"), "data");
}

}  // namespace
}  // namespace tarvik::common
