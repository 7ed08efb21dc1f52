/*
 * Checks how JSON replies are read into nodes, tokens, spaces and groups, and how a node is
 * written back as JSON. The tests are mostly tables: each body goes through a reader, and the
 * result is compared with an expected record or an exact error text. Node lists are read three
 * ways, from a whole body, from a stream of pieces, and by a visitor, and the readers are compared
 * with each other so that value, error and position agree however the body is cut. Clocks are
 * passed in, because a record without its time field takes the clock's time.
 */
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_clock.hpp"
#include "support/matchers.hpp"
#include "types.hpp"

namespace tarvik::types {
namespace {

using ::tarvik::testing::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a time from calendar parts for use in expectations. Impossible parts record a test
// failure and yield a default UtcTime, so the calling test carries on instead of stopping here.
util::UtcTime civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto t = util::UtcTime::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(util::UtcTime());
}

// A clock that moves one second forward each time it is read, so a test can
// tell how often and for which record it was read.
class TickingClock final : public util::ClockTrait {
 public:
  // The first read returns `start` itself and the next one `start` plus one second, so a record's
  // time shows which read it came from.
  explicit TickingClock(util::UtcTime start) : next_(start) {}
  // The interface makes this const, so the members it moves forward have to be mutable. The value
  // is copied before the step, which keeps the first read equal to `start`.
  util::UtcTime now() const override {
    auto t = next_;
    next_ = next_.plus_seconds(1).value();
    ++reads_;
    return t;
  }
  int reads() const { return reads_; }

 private:
  mutable util::UtcTime next_;
  mutable int reads_ = 0;
};

// One row of a rejection table. The views do not own their text, so rows have to point at literals
// or at strings that outlive the row.
struct FailureCase {
  std::string_view name;
  std::string_view body;
  std::string_view message;  // the error text without its position
};

// Works for any reader's result type that has has_value() and error(). It compares the message
// only; line and column are covered by tests of their own.
template <typename Result>
void expect_failure(const FailureCase& c, const Result& r) {
  SCOPED_TRACE(fmt::format("{}: {}", c.name, c.body));
  // Must be an ASSERT, since error() is read next and has meaning only on a failed result. The
  // assertion returns from this helper alone, so the caller's loop still runs its remaining cases.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, c.message);
}

TEST(NodeFromJson, OnlyTypeGivesDefaultsAndTheClocksTime) {
  FakeClock clock(civil(2025, 3, 1, 12, 0, 0));
  auto r = node_from_json(R"({"type":4})", clock);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  Node expected;
  expected.type = NodeType::NodeTypeFile;
  // Reads the clock again rather than repeating the date, which relies on FakeClock giving the
  // same time until it is told otherwise.
  expected.created = clock.now();
  EXPECT_EQ(*r, expected);
  EXPECT_FALSE(r->parent_id.has_value());
  EXPECT_FALSE(r->fpath.has_value());
}

TEST(NodeFromJson, ReadsEveryFieldByExactKey) {
  FakeClock clock;
  // The size is 2^64 - 1, the largest value the field holds. "ID" and "Name" are unknown keys
  // because matching is by exact case; if case were ignored, they would be duplicates and the 7
  // would be a type error.
  auto r = node_from_json(R"({
      "id": "n1", "parent_id": "p1", "space_id": "s1", "group_id": "g1", "user_id": "u1",
      "name": "report.pdf", "locked": true, "created": "2025-03-01T09:15:02.120Z",
      "type": 4, "size": 18446744073709551615, "rpath": "Group/report.pdf", "fpath": "/x/report.pdf",
      "ID": "ignored", "Name": 7})",
                          clock);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Initializers follow the member order of Node. The JSON form has 12 elements, so the
  // thirteenth, the last nullopt, has no counterpart in the body. The fraction .120 becomes
  // 120000000 nanoseconds.
  const Node expected{"n1",   "p1",   "s1", "g1", "u1", "report.pdf", true, civil(2025, 3, 1, 9, 15, 2, 120000000),
                      NodeType::NodeTypeFile, 18446744073709551615ULL, "Group/report.pdf", "/x/report.pdf",
                      std::nullopt};
  EXPECT_EQ(*r, expected);
}

TEST(NodeFromJson, AcceptedVariants) {
  struct Case {
    std::string_view name;
    std::string_view body;
    Node expected;  // `created` left at the epoch means "the clock's time"
  };
  FakeClock clock;
  Node folder;
  folder.type = NodeType::NodeTypeFolderFolder;
  // Copied from `folder`, so it differs in the name alone: the four nulls in its body must leave
  // the same absent values as keys that were never given.
  Node null_optionals = folder;
  null_optionals.name = "n";
  // Its array body stops after the ninth element, the type. Size, rpath and fpath are therefore
  // left at their defaults, while the nulls at positions 2, 4 and 5 mean absent.
  Node tail_defaults;
  tail_defaults.id = "a";
  tail_defaults.space_id = "s";
  tail_defaults.name = "n";
  tail_defaults.locked = true;
  tail_defaults.created = civil(2025, 3, 1, 9, 15, 2);
  tail_defaults.type = NodeType::NodeTypeTrashbin;
  const Case kCases[] = {
      {"unknown key with a nested value is passed over",
       R"({"type":3,"extra":{"list":[1,{"deep":null},"x"],"n":-2.5e3}})", folder},
      {"unknown key given twice is passed over", R"({"x":1,"type":3,"x":[true]})", folder},
      {"null for optional texts means absent",
       R"({"type":3,"parent_id":null,"group_id":null,"user_id":null,"fpath":null,"name":"n"})", null_optionals},
      {"array form shorter than the record",
       R"(["a", null, "s", null, null, "n", true, "2025-03-01T09:15:02Z", 5])", tail_defaults},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = node_from_json(c.body, clock);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    Node expected = c.expected;
    // The default time serves as a marker, so a case in this table cannot expect that very time as
    // a real value.
    if (expected.created == util::UtcTime()) expected.created = clock.now();
    EXPECT_EQ(*r, expected);
  }
}

TEST(NodeFromJson, RejectsWhatTheRecordDoesNotAllow) {
  // Several rows sit on a boundary. Types 6 and 255 fit a u8 and fail as unknown node types, while
  // 256 and -1 fail earlier, on the integer range. A size of 2^64 no longer fits an integer and is
  // reported as floating point. In the array form, 8 elements end just before the required type,
  // and 13 are one too many. The repeated type is noticed even with an unknown nested value
  // between the two.
  static constexpr FailureCase kCases[] = {
      {"empty object", "{}", "missing field `type`"},
      {"id without type", R"({"id":"a"})", "missing field `type`"},
      {"type 6", R"({"type":6})", "invalid node_type"},
      {"type 255", R"({"type":255})", "invalid node_type"},
      {"type 256", R"({"type":256})", "invalid value: integer out of range, expected u8"},
      {"type -1", R"({"type":-1})", "invalid value: integer out of range, expected u8"},
      {"type 4.0", R"({"type":4.0})", "invalid type: floating point, expected u8"},
      {"type 4e0", R"({"type":4e0})", "invalid type: floating point, expected u8"},
      {"type as string", R"({"type":"4"})", "invalid type: string, expected u8"},
      {"type null", R"({"type":null})", "invalid type: null, expected u8"},
      {"type twice", R"({"type":3,"x":{"a":[]},"type":3})", "duplicate field `type`"},
      {"name null", R"({"type":4,"name":null})", "invalid type: null, expected a string"},
      {"locked null", R"({"type":4,"locked":null})", "invalid type: null, expected a boolean"},
      {"locked as number", R"({"type":4,"locked":1})", "invalid type: integer, expected a boolean"},
      {"id as number", R"({"type":4,"id":5})", "invalid type: integer, expected a string"},
      {"parent_id as boolean", R"({"type":4,"parent_id":false})", "invalid type: boolean, expected a string"},
      {"size -1", R"({"type":4,"size":-1})", "invalid value: integer out of range, expected u64"},
      {"size with exponent", R"({"type":4,"size":1e3})", "invalid type: floating point, expected u64"},
      {"size beyond 64 bits", R"({"type":4,"size":18446744073709551616})",
       "invalid type: floating point, expected u64"},
      {"size as string", R"({"type":4,"size":"1"})", "invalid type: string, expected u64"},
      {"created without offset", R"({"type":4,"created":"2025-03-01T10:15:02.5"})", "premature end of input"},
      {"created as number", R"({"type":4,"created":0})", "invalid type: integer, expected a string"},
      {"empty array", "[]", "invalid length 0, expected struct Node with 12 elements"},
      {"array without type", R"(["a", null, "s", null, null, "n", false, "2025-03-01T09:15:02Z"])",
       "invalid length 8, expected struct Node with 12 elements"},
      {"array too long", R"(["a",null,"s",null,null,"n",false,"2025-03-01T09:15:02Z",4,0,"r",null,1])",
       "invalid length 13, expected struct Node with 12 elements"},
      {"string", R"("node")", "invalid type: string, expected struct Node"},
      {"number", "4", "invalid type: integer, expected struct Node"},
      {"null", "null", "invalid type: null, expected struct Node"},
      {"boolean", "true", "invalid type: boolean, expected struct Node"},
  };
  FakeClock clock;
  for (const auto& c : kCases) expect_failure(c, node_from_json(c.body, clock));
}

TEST(NodeFromJson, SyntaxErrorsFailTheReply) {
  // The body has to be one complete JSON value and nothing more. Two rows begin with a valid node
  // and fail only because of what follows it, so a reader that stopped at the closing brace would
  // wrongly accept them.
  static constexpr FailureCase kCases[] = {
      {"empty body", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"unterminated object", R"({"type":4)",
       "syntax error while parsing object - unexpected end of input; expected '}'"},
      {"trailing text", R"({"type":4} x)", "syntax error while parsing value - invalid literal"},
      {"second value", R"({"type":4} {})",
       "syntax error while parsing value - unexpected '{'; expected end of input"},
      {"trailing comma", R"({"type":4,})",
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
  };
  FakeClock clock;
  for (const auto& c : kCases) expect_failure(c, node_from_json(c.body, clock));
}

TEST(NodeFromJson, CreatedIsReadRelaxedAndConvertedToUtc) {
  // The first form carries an offset: 10:15:02.5 at +01:00 is 09:15:02.5 in UTC, with .5 as
  // 500000000 nanoseconds. The other two are already in UTC and vary the separator, the letter
  // case and the zone suffix.
  const util::UtcTime expected = civil(2025, 3, 1, 9, 15, 2, 500000000);
  FakeClock clock;
  for (std::string_view created : {
           "2025-03-01T10:15:02.5+01:00",
           "2025-03-01 09:15:02.5Z",
           "2025-03-01t09:15:02.5 UTC",
       }) {
    SCOPED_TRACE(created);
    // Doubled braces are literal braces to fmt; only the inner {} is replaced by the time text.
    auto body = fmt::format(R"({{"type":4,"created":"{}"}})", created);
    auto r = node_from_json(body, clock);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->created, expected);
  }
}

TEST(NodeFromJson, ErrorPositionIsLineAndColumnOfTheOffendingValue) {
  FakeClock clock;
  struct Case {
    std::string_view body;
    std::size_t line;
    std::size_t column;
  };
  // Lines and columns count from 1. In the first body two blanks, the six characters of "type" in
  // its quotes, a colon and a blank fill columns 1 to 10, so the 9 stands at column 11. In the
  // second, "big" opens at column 11 and its closing quote is at 15.
  static constexpr Case kCases[] = {
      {"{\n  \"type\": 9\n}", 2, 11},           // the number itself, not the byte after it
      {"{\n  \"name\": \"x\",\n  \"type\": 4,\n  \"size\": \"big\"\n}", 4, 15},  // closing quote
      {"{\n  \"id\": \"a\"\n}", 3, 1},           // a missing field at the closing brace
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = node_from_json(c.body, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(NodeTreesFromJson, ReadsListsOfNodeListsAndReadsTheClockOncePerRecordWithoutCreated) {
  const util::UtcTime start = civil(2025, 3, 1, 12, 0, 0);
  // A clock that moves is needed here: with a fixed one, a needless extra read would go unnoticed.
  TickingClock clock(start);
  auto r = node_trees_from_json(
      R"([[{"id":"a","type":1},{"id":"b","type":4,"created":"2025-03-01T09:15:02Z"}],[],[{"id":"c","type":3}]])",
      clock);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The sizes are asserted, not just expected, because the checks after them index into the lists.
  ASSERT_EQ(r->size(), 3u);
  ASSERT_EQ((*r)[0].size(), 2u);
  EXPECT_TRUE((*r)[1].empty());
  ASSERT_EQ((*r)[2].size(), 1u);
  // Node a takes the first reading. Node b brings its own time and must not use up a reading, so
  // node c gets start plus one second, and the total is two.
  EXPECT_EQ((*r)[0][0].created, start);
  EXPECT_EQ((*r)[0][1].created, civil(2025, 3, 1, 9, 15, 2));
  EXPECT_EQ((*r)[2][0].created, start.plus_seconds(1).value());
  EXPECT_EQ(clock.reads(), 2);
}

TEST(NodeTreesFromJson, AnyFailingNodeFailsTheWholeReply) {
  // A reply is a list of lists, so a node directly in the outer list is refused as a map. In the
  // third row two good nodes precede the bad one, and they are not returned either.
  static constexpr FailureCase kCases[] = {
      {"flat list", R"([{"type":4}])", "invalid type: map, expected a sequence"},
      {"object at the top", R"({"a":[]})", "invalid type: map, expected a sequence"},
      {"bad node in a later list", R"([[{"type":4}],[{"type":4},{"type":9}]])", "invalid node_type"},
      {"null list", R"([null])", "invalid type: null, expected a sequence"},
  };
  FakeClock clock;
  for (const auto& c : kCases) expect_failure(c, node_trees_from_json(c.body, clock));
  // No lists at all is a valid reply and gives an empty result, not an error.
  auto empty = node_trees_from_json("[]", clock);
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Node trees read as they arrive

// Hands out `body` in pieces of `size` bytes (0: whole), and counts how
// often it was asked for one.
class Pieces {
 public:
  Pieces(std::string body, std::size_t size) : body_(std::move(body)), size_(size) {}
  // The returned function holds a pointer to this object and shares its counters. The Pieces must
  // therefore outlive the reader call and stay where it is, and a second source would continue
  // where the first one stopped.
  util::json::PieceSource source() {
    return [this](std::string& piece) {
      ++asked_;
      const std::size_t n = size_ == 0 ? body_.size() : size_;
      // substr cuts the last piece to what is left, so a body of 5 bytes in pieces of 2 gives 2, 2
      // and 1. The call after that gives an empty piece and returns false, which is the end
      // signal.
      piece.assign(std::string_view(body_).substr(std::min(at_, body_.size()), n));
      at_ += piece.size();
      return !piece.empty();
    };
  }
  std::size_t asked() const { return asked_; }
  // Counts bytes, not calls, so a test can bound how far into the body a reader went.
  std::size_t handed_out() const { return std::min(at_, body_.size()); }

 private:
  std::string body_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t asked_ = 0;
};

// Size 1 splits every token longer than one byte, 2 and 7 put the cuts at varying places, and 0
// delivers everything at once as the uncut comparison.
constexpr std::size_t kPieceSizes[] = {1, 2, 7, 0};

// Each node read from a streamed reply is read as node_from_json reads it:
// the same value, or the same error at the same place, however the reply is
// cut into pieces.
TEST(NodeTreesFromStream, ReadsEachNodeAsTheWholeNodeReaderDoes) {
  // These are inputs only, both good and bad; what each must give is taken from node_from_json at
  // run time. Some raw strings contain real line breaks, so that errors also fall on lines after
  // the first.
  static constexpr std::string_view kNodes[] = {
      R"({"type":4})",
      R"({"id":"n1","parent_id":"p1","space_id":"s1","group_id":null,"user_id":"u1","name":"a\u00e9\n","locked":true,
 "created":"2025-03-01T10:15:02.5+01:00","type":4,"size":18446744073709551615,"rpath":"G/a","fpath":null})",
      R"({"type":3,"extra":{"list":[1,{"deep":null},"x"],"n":-2.5e3},"x":[true],"x":1})",
      R"(["a", null, "s", null, null, "n", true, "2025-03-01T09:15:02Z", 5])",
      R"({"type":3,"x":{"a":[]},"type":3})",
      R"({"type":4,
  "size":-1})",
      R"({"type":4,"size":1e3})",
      R"({"type":4,"size":18446744073709551616})",
      R"({"type":4,"size":-0})",
      R"({"type":256})",
      R"({"type":4.0})",
      R"({"type":4,"name":{"a":1}})",
      R"({"type":4,"id":["a"]})",
      R"({"type":4,"locked":null})",
      R"({"id":"a",
 "name":"b"
})",
      R"({"type":4,"created":"2025-03-01T10:15:02.5"})",
      R"(["a",null,"s",null,null,"n",false,"2025-03-01T09:15:02Z",4,0,"r",null,1])",
      R"([])",
      R"("node")",
      "4",
      "null",
  };
  // Both readers share this clock, so nodes without a created time get the same default and can be
  // compared as a whole.
  FakeClock clock(civil(2025, 3, 1, 12, 0, 0));
  for (std::string_view node : kNodes) {
    const auto expected = node_from_json(node, clock);
    const std::string body = fmt::format("[[{}]]", node);
    for (std::size_t size : kPieceSizes) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", node, size));
      Pieces pieces(body, size);
      auto r = node_trees_from_stream(pieces.source(), clock);
      // Asserted first, because the code below reads either the value or the error of both
      // results, and they have to be of the same kind.
      ASSERT_EQ(r.has_value(), expected.has_value()) << (r ? "" : r.error().debug());
      if (expected) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_THAT(r->at(0), ElementsAre(*expected));
        continue;
      }
      // "[[" comes before the node on its first line.
      EXPECT_EQ(r.error().message, expected.error().message);
      EXPECT_EQ(r.error().line, expected.error().line);
      EXPECT_EQ(r.error().column, expected.error().column + (expected.error().line == 1 ? 2 : 0));
    }
  }
}

TEST(NodeTreesFromStream, OuterShapeAndSyntaxFaultsFailTheReply) {
  // These faults lie in the outer lists or in the syntax, where node_from_json has nothing to
  // compare with, so the messages are written out. In the row cut inside a node, the complete node
  // before the cut does not save the reply.
  static constexpr FailureCase kCases[] = {
      {"empty body", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"object at the top", R"({"a":[]})", "invalid type: map, expected a sequence"},
      {"number at the top", "12", "invalid type: integer, expected a sequence"},
      {"flat list", R"([{"type":4}])", "invalid type: map, expected a sequence"},
      {"string for a list", R"([[],"x"])", "invalid type: string, expected a sequence"},
      {"cut in a node", R"([[{"type":4},{"type")", "syntax error while parsing object separator - unexpected end of input; expected ':'"},
      {"trailing text", R"([[]] x)", "syntax error while parsing value - invalid literal"},
      {"second value", R"([[]] [])", "syntax error while parsing value - unexpected '['; expected end of input"},
      {"invalid UTF-8 in a name", "[[{\"type\":4,\"name\":\"\xff\"}]]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  FakeClock clock;
  for (const auto& c : kCases) {
    for (std::size_t size : kPieceSizes) {
      SCOPED_TRACE(size);
      // A Pieces is used up by one read, so each pairing of body and size needs a fresh one.
      Pieces pieces(std::string(c.body), size);
      expect_failure(c, node_trees_from_stream(pieces.source(), clock));
    }
  }
}

TEST(NodeTreesFromStream, NestingIsLimitedInsidePassedOverValues) {
  FakeClock clock;
  // Puts `depth` nested arrays under the unknown key x, with every bracket closed, so that depth
  // alone decides whether the body is accepted.
  auto nested = [](std::size_t depth) {
    return fmt::format(R"([[{{"type":4,"x":{}{}}}]])", std::string(depth, '['), std::string(depth, ']'));
  };
  // The outer lists and the node take three levels.
  EXPECT_TRUE(node_trees_from_json(nested(util::json::kMaxDepth - 3), clock).has_value());
  // One array more than the accepted body: 3 levels plus kMaxDepth - 2 arrays is kMaxDepth + 1.
  auto deep = node_trees_from_json(nested(util::json::kMaxDepth - 2), clock);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Here the brackets stand under the known key id and are never closed. The depth limit must be
  // what is reported, ahead of both the wrong type for id and the broken syntax further on.
  auto deep_field = node_trees_from_json(fmt::format(R"([[{{"type":4,"id":{}}}]])", std::string(200, '[')), clock);
  ASSERT_FALSE(deep_field.has_value());
  EXPECT_EQ(deep_field.error().message, "recursion limit exceeded");
}

// A reply is limited per string and per node, not as a whole: a reply of
// many nodes, each within the limits, is read whatever its size.
TEST(NodeTreesFromStream, LimitsEachStringAndEachNodeButNotTheWholeReply) {
  // Deliberately small limits, so that short bodies can pass or break them by a few bytes.
  const util::json::StreamLimits limits{.max_string_bytes = 32, .max_element_bytes = 128};
  auto node = [](std::string_view name) { return fmt::format(R"({{"type":4,"name":"{}"}})", name); };
  std::string many = "[[";
  // Each node takes at most 29 bytes, but all 2000 together make a reply of nearly 59000 bytes. It
  // can pass only if the count towards the 128 byte limit starts afresh with each node.
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) many += ',';
    many += node(fmt::format("file-{}", i));
  }
  many += "],[]]";
  FakeClock clock;
  for (std::size_t size : {std::size_t{5}, std::size_t{0}}) {
    Pieces pieces(many, size);
    auto r = node_trees_from_stream(pieces.source(), clock, limits);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ(r->at(0).size(), 2000u);
    EXPECT_EQ(r->at(0).at(1999).name, "file-1999");
  }

  // The bodies are left blank because they are built with fmt below. Row i belongs to bodies[i],
  // so the two tables must keep the same order and length.
  static const FailureCase kCases[] = {
      {"long name", "", "string longer than 32 bytes"},
      {"long unknown key", "", "string longer than 32 bytes"},
      {"large node", "", "element larger than 128 bytes"},
      {"blanks between nodes", "", "element larger than 128 bytes"},
      {"blanks before the reply", "", "element larger than 128 bytes"},
  };
  // The two long strings have 33 bytes, one over the limit, and one of them is a key, since keys
  // count as strings too. The large node has 156 bytes although none of its strings exceeds 30.
  // The last two bodies hold runs of 130 blanks, which count towards the element limit even
  // between nodes or before the reply.
  const std::string bodies[] = {
      fmt::format("[[{}]]", node(std::string(33, 'n'))),
      fmt::format(R"([[{{"type":4,"{}":1}}]])", std::string(33, 'k')),
      fmt::format(R"([[{{"type":4,"name":"a","id":"b","rpath":"{}","fpath":"{}","space_id":"{}"}}]])",
                  std::string(30, 'r'), std::string(30, 'f'), std::string(30, 's')),
      fmt::format("[[{},{}{}]]", node("a"), std::string(130, ' '), node("b")),
      fmt::format("{}[[]]", std::string(130, '\n')),
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    Pieces pieces(bodies[i], 16);
    expect_failure(kCases[i], node_trees_from_stream(pieces.source(), clock, limits));
  }
}

// A reply that fails is not read further: the rest may be large.
TEST(NodeTreesFromStream, StopsAskingForPiecesAtTheFirstFault) {
  // The fault comes first, with 101 valid nodes after it, so reading on would show clearly in the
  // number of bytes handed out.
  std::string body = R"([[{"type":9},)";
  for (int i = 0; i < 100; ++i) body += R"({"type":4},)";
  body += R"({"type":4}]])";
  Pieces pieces(body, 8);
  FakeClock clock;
  auto r = node_trees_from_stream(pieces.source(), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid node_type");
  // The 9 is byte 11 of the body and the brace that ends it byte 12. Both lie in the second piece
  // of 8, so 16 bytes of the 1125 are enough to find the fault.
  EXPECT_LE(pieces.handed_out(), 16u);
}

// Errors are placed by line and column even when the lines before them were
// read in earlier pieces and let go of.
TEST(NodeTreesFromStream, ErrorPositionCountsLinesOfPiecesAlreadyRead) {
  std::string body = "[\n [\n";
  for (int i = 0; i < 50; ++i) body += "  {\"type\": 4, \"name\": \"a\"},\n";
  body += "  {\"type\": 4,\n   \"size\": \"big\"}\n ]\n]";
  FakeClock clock;
  // The whole-body reader is checked against the same numbers first, which ties both readers to
  // one position.
  auto whole = node_trees_from_json(body, clock);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().line, 54u);
  EXPECT_EQ(whole.error().column, 16u);
  for (std::size_t size : kPieceSizes) {
    SCOPED_TRACE(size);
    Pieces pieces(body, size);
    auto r = node_trees_from_stream(pieces.source(), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid type: string, expected u64");
    EXPECT_EQ(r.error().line, 54u);
    EXPECT_EQ(r.error().column, 16u);
  }
}

// The visiting reader hands over, in reply order, exactly the nodes the
// collecting reader returns, reading the clock as often, and fails with the
// same error at the same place. A node is handed over only once it is whole
// and valid; nothing after a fault is.
TEST(VisitNodeTreesFromStream, HandsOverWhatTheCollectingReaderReturns) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::vector<std::string> visited_before_fault;  // ids, for a failing body
  };
  // For bodies that succeed, the id list stays empty and is not looked at. In the row with the
  // field given twice, b looks complete until its second type arrives, so only a may have been
  // handed over. In the row with a bad type, d is valid but comes after the fault and must not
  // appear.
  const Case kCases[] = {
      {"lists with defaults",
       R"([[{"id":"a","type":1},{"id":"b","type":4,"created":"2025-03-01T09:15:02Z"}],[],[{"id":"c","type":3}]])", {}},
      {"array form and passed-over keys",
       R"([[["a", null, "s", null, null, "n", true, "2025-03-01T09:15:02Z", 4]],[{"type":4,"x":{"a":[1]}}]])", {}},
      {"no lists", "[]", {}},
      {"bad type in a later list", R"([[{"id":"a","type":4}],[{"id":"b","type":4},{"id":"c","type":9},{"id":"d","type":4}]])",
       {"a", "b"}},
      {"field given twice", R"([[{"id":"a","type":4},{"id":"b","type":4,"type":4}]])", {"a"}},
      {"required field missing", R"([[{"id":"a","type":4},{"id":"b"}]])", {"a"}},
      {"cut in a node", R"([[{"id":"a","type":4},{"id":"b","type")", {"a"}},
      {"flat list", R"([{"type":4}])", {}},
  };
  const util::UtcTime start = civil(2025, 3, 1, 12, 0, 0);
  for (const auto& c : kCases) {
    for (std::size_t size : kPieceSizes) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", c.name, size));
      // Each reader gets its own clock and pieces; sharing them would mix the read counts and
      // leave the second reader with a spent source.
      TickingClock collect_clock(start), visit_clock(start);
      Pieces collect_pieces(std::string(c.body), size), visit_pieces(std::string(c.body), size);
      auto lists = node_trees_from_stream(collect_pieces.source(), collect_clock);
      std::vector<Node> visited;
      auto r = visit_node_trees_from_stream(
          visit_pieces.source(), [&](const Node& node) { visited.push_back(node); }, visit_clock);
      ASSERT_EQ(r.has_value(), lists.has_value()) << (r ? "" : r.error().debug());
      if (lists) {
        // The callback receives bare nodes without list boundaries, so the collected lists are
        // joined in order before comparing. An empty list leaves no trace in either.
        std::vector<Node> all;
        for (const auto& list : *lists) all.insert(all.end(), list.begin(), list.end());
        EXPECT_EQ(visited, all);
        EXPECT_EQ(visit_clock.reads(), collect_clock.reads());
        continue;
      }
      EXPECT_EQ(r.error().message, lists.error().message);
      EXPECT_EQ(r.error().line, lists.error().line);
      EXPECT_EQ(r.error().column, lists.error().column);
      std::vector<std::string> ids;
      for (const auto& node : visited) ids.push_back(node.id);
      EXPECT_EQ(ids, c.visited_before_fault);
    }
  }
}

TEST(TokenFromJson, ReadsTokenIdAliasAndHexSecret) {
  FakeClock clock(civil(2025, 3, 1, 12, 0, 0));
  // The key token_id stands for id, and hex digits may mix cases: "0a" gives 0x0a and "Ff" gives
  // 0xff.
  auto r = token_from_json(R"({"token_id":"t1","secret":"0aFf"})", clock);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->id, "t1");
  EXPECT_THAT(r->secret.expose(), ElementsAre(0x0a, 0xff));
  EXPECT_EQ(r->email, "");
  EXPECT_FALSE(r->mfaRequired);
  EXPECT_FALSE(r->mfaProvided);
  EXPECT_EQ(r->generated, clock.now());
}

TEST(TokenFromJson, ReadsEveryField) {
  FakeClock clock;
  auto r = token_from_json(R"({"id":"t2","secret":"00ff10","generated":"2025-03-01T10:15:02.123+01:00",
                               "email":"a@example.com","mfaRequired":true,"mfaProvided":false,"other":[1]})",
                           clock);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Initializers follow the member order of Token. The time 10:15:02.123 at +01:00 becomes
  // 09:15:02.123 in UTC, and the unknown key "other" leaves no trace.
  const Token expected{"t2",          util::Secret::from_bytes(std::vector<std::uint8_t>{0x00, 0xff, 0x10}),
                       civil(2025, 3, 1, 9, 15, 2, 123000000), "a@example.com", true, false};
  EXPECT_EQ(*r, expected);
}

TEST(TokenFromJson, EmptySecretAndArrayForm) {
  FakeClock clock;
  auto empty = token_from_json(R"({"id":"t","secret":""})", clock);
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_TRUE(empty->secret.empty());

  // Id and secret are the first two of the six elements and the only required ones, so an array
  // may stop after them and the rest takes defaults.
  auto array = token_from_json(R"(["t","a0"])", clock);
  ASSERT_TRUE(array.has_value()) << array.error().debug();
  EXPECT_EQ(array->id, "t");
  EXPECT_THAT(array->secret.expose(), ElementsAre(0xa0));
  EXPECT_EQ(array->generated, clock.now());
}

TEST(TokenFromJson, RejectsWhatTheRecordDoesNotAllow) {
  // The alias and id count as one field, so giving both, or the alias twice, is a duplicate
  // reported under `id`. Keys match by exact case, so "ID" is passed over and id counts as
  // missing. The secret is checked for an even number of digits as well as for valid ones.
  static constexpr FailureCase kCases[] = {
      {"id and its alias", R"({"token_id":"t","id":"t","secret":"00"})", "duplicate field `id`"},
      {"alias twice", R"({"token_id":"t","token_id":"u","secret":"00"})", "duplicate field `id`"},
      {"secret twice", R"({"id":"t","secret":"00","secret":"00"})", "duplicate field `secret`"},
      {"three digits", R"({"id":"t","secret":"abc"})", "odd number of hex digits"},
      {"not hex digits", R"({"id":"t","secret":"zz"})", "invalid character in hex string"},
      {"secret as number", R"({"id":"t","secret":12})", "invalid type: integer, expected a hex encoded string"},
      {"secret null", R"({"id":"t","secret":null})", "invalid type: null, expected a hex encoded string"},
      {"without id", R"({"secret":"00"})", "missing field `id`"},
      {"ID in capitals", R"({"ID":"t","secret":"00"})", "missing field `id`"},
      {"without secret", R"({"id":"t"})", "missing field `secret`"},
      {"generated not a date-time", R"({"id":"t","secret":"00","generated":"yesterday"})",
       "input contains invalid characters"},
      {"email null", R"({"id":"t","secret":"00","email":null})", "invalid type: null, expected a string"},
      {"flag as string", R"({"id":"t","secret":"00","mfaRequired":"true"})",
       "invalid type: string, expected a boolean"},
      {"array without secret", R"(["t"])", "invalid length 1, expected struct Token with 6 elements"},
      {"string", R"("t")", "invalid type: string, expected struct Token"},
  };
  FakeClock clock;
  for (const auto& c : kCases) expect_failure(c, token_from_json(c.body, clock));
}

// The login reply holds the token's secret: once read, no text of the
// parsed reply holds it any more, not even in the buffer behind an emptied
// text, whether the reply was read or refused.
TEST(TokenFromJson, WipesTheSecretFromTheParsedReply) {
  static constexpr std::string_view kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The three bodies cover a reply that is read, one refused after the secret was taken, and one
  // where the hex text is an unknown key. The last shows that member keys have to be wiped as well
  // as values.
  const std::string bodies[] = {
      fmt::format(R"({{"id":"t","secret":"{}"}})", kHex),
      fmt::format(R"({{"id":"t","secret":"{}","email":5}})", kHex),
      fmt::format(R"({{"id":"t","{}":1,"secret":"00"}})", kHex),
  };
  FakeClock clock;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Parsed here rather than inside token_from_json, so that the tree is still at hand to be
    // examined once the token has been read from it.
    auto tree = util::json::parse_strict(body);
    ASSERT_TRUE(tree.has_value());
    (void)token_from_tree(*tree, body, clock);
    std::vector<std::string_view> buffers;
    // Walks the whole tree. A lambda cannot call itself by name, so it is passed to itself as the
    // first argument.
    auto collect = [&](auto& self, const util::json::Value& value) -> void {
      // The view spans the capacity, not the size, because emptying a string leaves its old bytes
      // in the buffer. The views point into the tree, which must stay unchanged until they have
      // been searched.
      buffers.emplace_back(value.text.data(), value.text.capacity());
      for (const auto& item : value.items) self(self, item);
      for (const auto& member : value.members) {
        buffers.emplace_back(member.key.data(), member.key.capacity());
        self(self, member.value);
      }
    };
    collect(collect, *tree);
    // Looks for a stretch from the middle of the hex text, so a wipe that cleared only the
    // beginning would still be caught.
    for (auto buffer : buffers) EXPECT_THAT(std::string(buffer), Not(HasSubstr("aabbccdd")));
  }
}

// A reply that fails after (or inside) the secret must not echo it in the
// error, neither in the display nor in the debug form.
TEST(TokenFromJson, ErrorsNeverRepeatTheSecret) {
  static constexpr std::string_view kSecretHex = "deadbeefcafe0123";
  // Each body fails in a different way: a later field, a missing comma, a bad escape, a raw
  // control byte, broken UTF-8, a cut string, a wrong or missing digit, a repeated key or trailing
  // text. The two with \x bytes are ordinary literals because raw strings do not process escapes.
  static constexpr std::string_view kBodies[] = {
      R"({"id":"t","secret":"deadbeefcafe0123","email":5})",
      R"({"id":"t","secret":"deadbeefcafe0123","generated":"deadbeefcafe0123"})",
      R"({"id":"t","secret":"deadbeefcafe0123" "email":"a"})",
      R"({"id":"t","secret":"deadbeefcafe0123\q"})",
      "{\"id\":\"t\",\"secret\":\"deadbeefcafe0123\x01\"}",
      "{\"id\":\"t\",\"secret\":\"deadbeefcafe0123\xff\"}",
      R"({"id":"t","secret":"deadbeefcafe0123)",
      R"({"id":"t","secret":"deadbeefcafe012g"})",
      R"({"id":"t","secret":"deadbeefcafe012"})",
      R"({"id":"t","secret":"deadbeefcafe0123","secret":"deadbeefcafe0123"})",
      R"({"id":"t","secret":"deadbeefcafe0123"} deadbeefcafe0123)",
  };
  FakeClock clock;
  for (std::string_view body : kBodies) {
    SCOPED_TRACE(body);
    auto r = token_from_json(body, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().display(), Not(HasSubstr("deadbeef"))) << kSecretHex;
    EXPECT_THAT(r.error().debug(), Not(HasSubstr("deadbeef")));
    // Searches for a later part of the secret, which catches a message that quotes it from the
    // middle on. It also goes through the fmt forms of the error, which is how an error may end up
    // in a log line.
    EXPECT_THAT(fmt::format("{} {:?}", r.error(), r.error()), Not(HasSubstr("cafe")));
  }
}

TEST(SpacesFromJson, ReadsSpacesWithDefaults) {
  // No field of a space is required, so {} is accepted, and the array form may stop early. No
  // clock is passed, since the record has no time to fill in.
  auto r = spaces_from_json(R"([{"id":"s1","name":"Team","short_name":"T","x":null}, {}, ["s3","Three"]])");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(*r, ElementsAre(Space{"s1", "Team", "T"}, Space{}, Space{"s3", "Three", ""}));
}

TEST(SpacesFromJson, RejectsWhatTheRecordDoesNotAllow) {
  // The repeated name is refused even though both values are the same, and a null id is refused
  // although leaving id out would be fine.
  static constexpr FailureCase kCases[] = {
      {"object at the top", R"({"id":"s"})", "invalid type: map, expected a sequence"},
      {"string element", R"(["s1"])", "invalid type: string, expected struct Space"},
      {"id null", R"([{"id":null}])", "invalid type: null, expected a string"},
      {"name twice", R"([{"name":"a","name":"a"}])", "duplicate field `name`"},
      {"array too long", R"([["a","b","c","d"]])", "invalid length 4, expected struct Space with 3 elements"},
  };
  for (const auto& c : kCases) expect_failure(c, spaces_from_json(c.body));
}

TEST(GroupsFromJson, ReadsGroupsWithDefaults) {
  auto r = groups_from_json(R"([
      {"id":"g1","name":"Docs","root_node_id":"r1","read_only":true,"space_id":"s1","logo_object_id":"l1"},
      {"logo_object_id":null},
      {"logo_object_id":""}])");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->size(), 3u);
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ((*r)[0], (Group{"g1", "Docs", "r1", true, "s1", "l1"}));
  // An explicit null gives the same record as leaving the key out.
  EXPECT_EQ((*r)[1], Group{});
  EXPECT_FALSE((*r)[1].logo_object_id.has_value());
  EXPECT_EQ((*r)[2].logo_object_id, std::optional<std::string>(""));
}

TEST(GroupsFromJson, RejectsWhatTheRecordDoesNotAllow) {
  // A flag may be left out but not given as null; of these fields only the optional logo_object_id
  // accepts that. The repeated id sits in the second group and still fails the whole reply.
  static constexpr FailureCase kCases[] = {
      {"read_only as string", R"([{"read_only":"true"}])", "invalid type: string, expected a boolean"},
      {"read_only null", R"([{"read_only":null}])", "invalid type: null, expected a boolean"},
      {"logo as number", R"([{"logo_object_id":1}])", "invalid type: integer, expected a string"},
      {"number element", R"([1])", "invalid type: integer, expected struct Group"},
      {"id twice", R"([{"id":"a"},{"id":"a","id":"b"}])", "duplicate field `id`"},
  };
  for (const auto& c : kCases) expect_failure(c, groups_from_json(c.body));
}

TEST(NodeToJson, WritesAllKeysInOrderAndCreatedWithZ) {
  Node node;
  node.id = "n1";
  node.space_id = "s1";
  node.group_id = "g1";
  node.name = "a.txt";
  node.created = civil(2025, 3, 1, 9, 15, 2);
  node.type = NodeType::NodeTypeFile;
  node.size = 18446744073709551615ULL;
  node.rpath = "G/a.txt";
  // The comparison is on text, so key order counts: id comes before group_id, which a JSON type
  // that sorts its keys would turn round. Absent optionals are written as null rather than left
  // out.
  EXPECT_EQ(node_to_json(node).dump(),
            R"({"id":"n1","parent_id":null,"space_id":"s1","group_id":"g1","user_id":null,"name":"a.txt",)"
            R"("locked":false,"created":"2025-03-01T09:15:02Z","type":4,"size":18446744073709551615,)"
            R"("rpath":"G/a.txt","fpath":null})");
}

TEST(NodeToJson, CreatedFractionUsesTheFewestDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  };
  // Fractions are written in groups of three digits, with as few groups as the value needs.
  // 120000000 nanoseconds gives .120 with its last zero kept, 1000 needs six digits, and 1 needs
  // all nine.
  static constexpr Case kCases[] = {
      {0, "2025-03-01T09:15:02Z"},
      {120000000, "2025-03-01T09:15:02.120Z"},
      {1000, "2025-03-01T09:15:02.000001Z"},
      {1, "2025-03-01T09:15:02.000000001Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nanos);
    Node node;
    node.created = civil(2025, 3, 1, 9, 15, 2, c.nanos);
    EXPECT_EQ(node_to_json(node)["created"], c.text);
  }
}

TEST(NodeToJson, ReadingBackGivesAnEqualNode) {
  // The quote and line break in the name have to survive escaping, and the nanoseconds use all
  // nine digits. The last member stays nullopt because the written form has no key for it.
  Node full{"n1",  "p1", "s1", "g1", "u1", "na\"me\n", true, civil(2025, 3, 1, 9, 15, 2, 123456789),
            NodeType::NodeTypeTrashbin, 18446744073709551615ULL, "G/a", "/f/a", std::nullopt};
  Node sparse;
  sparse.created = civil(1, 1, 1, 0, 0, 0);
  sparse.type = NodeType::NodeTypeGroupFolder;
  Node empty_optionals = sparse;
  empty_optionals.parent_id = "";
  empty_optionals.fpath = "";
  // None of the nodes has this time, so a created value lost on the way would come back as 2030
  // and fail the comparison.
  FakeClock clock(civil(2030, 1, 1, 0, 0, 0));
  for (const Node& node : {full, sparse, empty_optionals}) {
    SCOPED_TRACE(::testing::PrintToString(node));
    // Written with an indent of 2, so the reader also has to cope with line breaks and blanks
    // between the fields.
    auto r = node_from_json(node_to_json(node).dump(2), clock);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, node);
  }
}

}  // namespace
}  // namespace tarvik::types
