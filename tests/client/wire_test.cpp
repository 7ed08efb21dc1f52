/*
 * Checks the functions that turn the service's raw replies into values, and the test for text that
 * may stand as one path segment. The parsing is strict: a repeated key or a value of the wrong
 * kind rejects the whole reply instead of yielding part of it. What follows differs: an error
 * reply falls back to its HTTP status, while a secret or a list of update times comes back as an
 * error.
 */
#include "client/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarvik::client::wire {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FromErrorResponse, ReadsTheCodeAndOneExtraValueOrFallsBackToTheStatus) {
  struct Case {
    std::string_view name;
    long status;
    std::string_view body;
    std::string_view key;
    std::string_view code;
    std::optional<std::string_view> extra;
  };
  // One bad field discards the good ones too: with maxSize as the number 100, the code "too_big"
  // is dropped and "413" stands in. The array form goes by position, code then type then extra, so
  // a fourth element makes it invalid.
  static constexpr Case kCases[] = {
      {"empty body", 404, "", "maxSize", "404", std::nullopt},
      {"service code", 400, R"({"code":"error_filename_with_end_space_period"})", "rpath",
       "error_filename_with_end_space_period", std::nullopt},
      {"code null", 404, R"({"code":null})", "maxSize", "404", std::nullopt},
      {"extra value as text", 413, R"({"code":"too_big","extra":{"maxSize":"100"}})", "maxSize", "too_big", "100"},
      {"extra value as number", 413, R"({"code":"too_big","extra":{"maxSize":100}})", "maxSize", "413",
       std::nullopt},
      {"other key asked", 413, R"({"code":"too_big","extra":{"maxSize":"100"}})", "rpath", "too_big",
       std::nullopt},
      {"extra null", 500, R"({"code":"c","extra":null})", "rpath", "c", std::nullopt},
      {"type is read and not used", 500, R"({"code":"c","type":"t"})", "rpath", "c", std::nullopt},
      {"type of wrong kind", 500, R"({"code":"c","type":5})", "rpath", "500", std::nullopt},
      {"code given twice", 500, R"({"code":"a","code":"b"})", "rpath", "500", std::nullopt},
      {"extra key given twice", 500, R"({"code":"a","extra":{"k":"1","k":"2"}})", "k", "500", std::nullopt},
      {"unknown keys passed over", 409, R"({"code":"x","detail":{"deep":[1,2]}})", "rpath", "x", std::nullopt},
      {"array form", 409, R"(["x",null,{"rpath":"a/b"}])", "rpath", "x", "a/b"},
      {"array too long", 409, R"(["x",null,null,1])", "rpath", "409", std::nullopt},
      {"not JSON", 502, "<html>bad gateway</html>", "rpath", "502", std::nullopt},
      {"not an object", 500, R"("oops")", "rpath", "500", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto error = from_error_response(c.status, c.body, c.key);
    EXPECT_EQ(error.code, c.code);
    // The table holds views so that it can be constexpr; they are copied into strings here to
    // match the type of the result.
    EXPECT_EQ(error.extra, c.extra ? std::optional<std::string>(*c.extra) : std::nullopt);
  }
}

TEST(SecretFromJson, ReadsHexAndNeverQuotesTheReply) {
  // Two hex digits make one byte in either letter case, so "0aFF" gives 0x0a and 0xff. Unknown
  // keys are passed over.
  auto secret = secret_from_json(R"({"other":1,"secret":"0aFF"})");
  ASSERT_TRUE(secret.has_value());
  EXPECT_THAT(std::vector<std::uint8_t>(secret->expose().begin(), secret->expose().end()),
              ::testing::ElementsAre(0x0a, 0xff));
  // In turn: an odd number of digits, letters that are not hex, a number, a missing key, the key
  // given twice, and text that is not JSON.
  const std::string_view refused[] = {R"({"secret":"abc"})", R"({"secret":"zzsecretzz"})", R"({"secret":5})",
                                      R"({})", R"({"secret":"00","secret":"11"})", "secretsecret"};
  for (auto body : refused) {
    SCOPED_TRACE(body);
    auto read = secret_from_json(body);
    ASSERT_FALSE(read.has_value());
    // "secretzz" is part of the second body's value, so finding it would mean that the error
    // repeats what the service sent, which could then end up in a log.
    EXPECT_THAT(read.error().display(), Not(HasSubstr("secretzz")));
    EXPECT_THAT(read.error().debug(), Not(HasSubstr("secretzz")));
  }
}

// A reply of many groups: every key is checked against every other, the
// first against the last as well as neighbours.
TEST(LastUpdatedFromJson, ReadsEveryGroupAndRefusesAKeyGivenTwiceAnywhere) {
  // Builds keys g0, g1 and so on, with i % 10 as the seconds, so g4999 gets 09:15:09. When
  // repeat_first_at is 2500, the entry at that place is named g0 again and the other keys stay
  // distinct.
  auto body_of = [](std::size_t keys, std::optional<std::size_t> repeat_first_at) {
    std::string body = "{";
    for (std::size_t i = 0; i < keys; ++i) {
      if (i > 0) body += ',';
      const std::size_t id = (repeat_first_at && i == *repeat_first_at) ? 0 : i;
      body += fmt::format(R"("g{}":"2025-03-01T09:15:0{}Z")", id, i % 10);
    }
    return body + "}";
  };
  auto read = last_updated_from_json(body_of(5000, std::nullopt));
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(read->size(), 5000u);
  EXPECT_EQ(read->at("g4999"), "2025-03-01T09:15:09Z");
  // The repeat stands right beside the first key, in the middle and at the very end, so comparing
  // neighbours alone would miss two of the three.
  for (std::size_t at : {1u, 2500u, 4999u}) {
    SCOPED_TRACE(at);
    auto twice = last_updated_from_json(body_of(5000, at));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "duplicate key in map");
  }
  auto not_text = last_updated_from_json(R"({"g1":5})");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message, "invalid type: integer, expected a string");
}

TEST(IsPlainSegment, AcceptsOnlyOneHarmlessSegment) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  // A percent sign is refused even in a valid escape, since "a%41" could be decoded to "aA"
  // further on. The last input needs its explicit length: a view made from the bare literal would
  // stop at the NUL and hold just "a", which is acceptable.
  static constexpr Case kCases[] = {
      {"n123", true},  {"a.b-c_d~", true}, {"\"quoted\"", true}, {"", false},    {".", false},
      {"..", false},   {"a/b", false},     {"a?b", false},       {"a#b", false}, {"a%41", false},
      {"a b", false},  {"a\tb", false},    {"a\x7f", false},     {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : kCases) {
    // Printed in escaped form, so that the tab, the 0x7f and the NUL can be read in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(is_plain_segment(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tarvik::client::wire
