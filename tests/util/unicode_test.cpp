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

}  // namespace
}  // namespace tarvik::util
