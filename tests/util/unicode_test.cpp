#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarvik::util {
namespace {

TEST(ToLower, AppliesTheFullUnicodeMapping) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  static constexpr Case kCases[] = {
      {"", ""},
      {"Docs/Report.TXT", "docs/report.txt"},
      {"already lower 123 _-/", "already lower 123 _-/"},
      {"Ärger/ÖL", "ärger/öl"},
      // One character becomes two: capital I with dot above.
      {"İstanbul", "i\u0307stanbul"},
      // Capital sigma is final at the end of a word and medial inside it;
      // a "." lets the word go on ("." is case-ignorable), a "/" ends it.
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ/ΟΔΟΣ.TXT", "σας/οδοσ.txt"},
      {"Σ", "σ"},
      // Letters whose lower-case form has another length in UTF-8.
      {"\u212A", "k"},     // Kelvin sign
      {"\u212B", "\u00E5"},  // Angstrom sign
      {"\u1E9E", "\u00DF"},  // capital sharp s
      // Characters without case stay as they are.
      {"日本語/😀.TXT", "日本語/😀.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
}

TEST(ToLower, CopiesIllFormedBytesAndLowersTheRest) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  static constexpr Case kCases[] = {
      {"AB\xff" "CD", "ab\xff" "cd"},
      {"Ä\xc3", "ä\xc3"},              // truncated sequence at the end
      {"\xc0\xaf" "X", "\xc0\xaf" "x"},  // overlong encoding of "/"
      {"A\xed\xa0\x80Z", "a\xed\xa0\x80z"},  // encoded surrogate
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
}

TEST(AppendLower, AppendsAfterExistingText) {
  std::string out = "Keep/";
  append_lower("ÄB", out);
  append_lower("/CD", out);
  EXPECT_EQ(out, "Keep/äb/cd");
}

// The one validity rule of the system: Unicode's well-formed UTF-8. Each
// row gives the length of the first sequence (0 when ill-formed, then the
// length one U+FFFD stands for), whether the whole text is valid, and its
// valid prefix.
TEST(Utf8, TheFirstSequenceAndTheValidPrefix) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Utf8Sequence first;
    bool valid;
    std::size_t valid_up_to;
  };
  static constexpr Case kCases[] = {
      {"empty", "", {0, 0}, true, 0},
      {"ascii", "plain", {1, 0}, true, 5},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {2, 0}, true, 9},
      {"lowest three-byte after E0", "\xE0\xA0\x80", {3, 0}, true, 3},
      {"last before the surrogates", "\xED\x9F\xBF", {3, 0}, true, 3},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", {4, 0}, true, 4},
      {"overlong slash", "\xC0\xAF", {0, 1}, false, 0},
      {"overlong three-byte", "\xE0\x80\xAF", {0, 1}, false, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {0, 1}, false, 0},
      {"surrogate", "\xED\xBF\xBF", {0, 1}, false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0, 1}, false, 0},
      {"lead byte above F4", "\xF5\x80\x80\x80", {0, 1}, false, 0},
      {"lone continuation", "\x80", {0, 1}, false, 0},
      {"truncated at the end", "\xE2\x82", {0, 2}, false, 0},
      {"truncated before text", "a\xF0\x9F\x98z", {1, 0}, false, 1},
      {"cut by another lead", "\xE2\xC3\xA9", {0, 1}, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence first = utf8_sequence(c.text);
    EXPECT_EQ(first.length, c.first.length);
    EXPECT_EQ(first.ill_formed, c.first.ill_formed);
    EXPECT_EQ(is_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_valid_up_to(c.text), c.valid_up_to);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  static constexpr Case kCases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xE2\x82z\x80", "\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(utf8_lossy(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tarvik::util
