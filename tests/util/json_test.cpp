/*
 * Checks strict JSON parsing, the typed readers that work on its result, and the writing of string
 * literals. Text is parsed into a tree whose nodes carry a kind, and the readers then accept or
 * refuse a node by that kind and its range, so parsing must succeed before a reader is tried.
 * Failures are checked for their message and position, and for keeping the input out of both.
 */
#include "util/json.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::util::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The repeated key "b" stays as two members with their own values, 1 at index 0 and 3 at index 2,
// so code using the tree can still see the duplicate instead of getting the last value silently.
TEST(ParseStrict, KeepsEveryKeyInOrderWithDuplicates) {
  auto r = parse_strict(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->kind, Kind::Object);
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "b");
  EXPECT_EQ(r->members[1].key, "a");
  EXPECT_EQ(r->members[2].key, "b");
  EXPECT_EQ(r->members[2].value.unsigned_value, 3u);
}

TEST(ParseStrict, KeepsTheKindOfEveryNumberAsWritten) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value; one more no longer fits and turns
  // into Float. The spelling counts too: 4.0 and 4e0 are Float although their value is whole, and
  // a quoted 4 stays a String.
  static constexpr Case kCases[] = {
      {"4", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"18446744073709551616", Kind::Float},
      {"-1", Kind::Negative},
      {"4.0", Kind::Float},
      {"4e0", Kind::Float},
      {"1E+2", Kind::Float},
      {"\"4\"", Kind::String},
      {"null", Kind::Null},
      {"false", Kind::Boolean},
      {"[]", Kind::Array},
      {"{}", Kind::Object},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->kind, c.kind);
  }
}

TEST(ParseStrict, ScalarReadersCheckKindAndRange) {
  struct Case {
    std::string_view text;
    bool as_u8;
    bool as_u64;
  };
  // The text 256 is one past the 8-bit range, so it fails as u8 but passes as u64. Negative zero
  // passes both because its value is 0, while 1.0 and 1e2 are refused for being written as floats.
  static constexpr Case kCases[] = {
      {"0", true, true},        {"255", true, true},    {"256", false, true},
      {"-1", false, false},     {"-0", true, true},     {"18446744073709551615", false, true},
      {"1.0", false, false},    {"1e2", false, false},  {"\"1\"", false, false},
      {"null", false, false},   {"true", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(read_u8(*value).has_value(), c.as_u8);
    EXPECT_EQ(read_u64(*value).has_value(), c.as_u64);
  }
  auto null = parse_strict("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(read_string(*null).has_value());
  EXPECT_FALSE(read_bool(*null).has_value());
  // Two layers answer here: the outer one says the read succeeded, and the empty inner one says
  // the value was null. The plain string reader treats the same null as an error.
  auto optional = read_optional_string(*null);
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

TEST(ParseStrict, LimitsNestingInsteadOfExhaustingTheStack) {
  const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(deepest_allowed).has_value());

  // One level beyond the limit is balanced, valid JSON, so depth is the sole reason for the
  // refusal.
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = parse_strict(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");

  // None of these brackets is closed. Getting the depth message instead of an end-of-input message
  // shows that the limit applies on the way down, before the whole text is consumed.
  const std::string hostile(1'000'000, '[');
  auto hostile_result = parse_strict(hostile);
  ASSERT_FALSE(hostile_result.has_value());
  EXPECT_EQ(hostile_result.error().message, "recursion limit exceeded");
}

// The JSON library's own messages quote the last token read; ours must not.
TEST(ParseStrict, SyntaxErrorsNameTheFaultButQuoteNoInput) {
  // The bodies break in different ways: a bad escape, a raw control character, a cut-off UTF-8
  // sequence, an unclosed string, a bare word, text after the end, and a number too large for a
  // double. The last must be an error and not infinity.
  static constexpr std::string_view kBodies[] = {
      R"({"k":"private-words\q"})",
      "{\"k\":\"private-words\x01\"}",
      "{\"k\":\"private-words\xc3\"}",
      R"({"k":"private-words)",
      R"({"k":private-words})",
      R"({"k":1} private-words)",
      R"({"k":1e999999})",
  };
  for (std::string_view body : kBodies) {
    SCOPED_TRACE(body);
    auto r = parse_strict(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, Not(HasSubstr("private")));
    EXPECT_THAT(r.error().message, Not(HasSubstr("last read")));
    EXPECT_THAT(r.error().debug(), Not(HasSubstr("private")));
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(ParseStrict, ErrorPositionIsLineAndColumn) {
  auto r = parse_strict("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().display(), fmt::format("{} at line {} column {}", r.error().message, 2, r.error().column));
  EXPECT_GE(r.error().column, 8u);
  EXPECT_LE(r.error().column, 11u);
}

TEST(JsonStringLiteral, EscapesWhatJsonRequires) {
  EXPECT_EQ(string_literal("plain"), R"("plain")");
  EXPECT_EQ(string_literal("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(string_literal("l\nt\tc\x01"), R"("l\nt\tc\u0001")");
  EXPECT_EQ(string_literal("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace tarvik::util::json
