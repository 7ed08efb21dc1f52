/*
 * Pins down the text and classification that the error types give to callers and logs. An error
 * number goes in, is mapped to a kind, and the kind supplies a name and a description, while the
 * number itself supplies the system message. General errors are then built on top of such leaf
 * errors to check how a chain of causes is laid out. The last part feeds expected values, one good
 * and one failed, to the test matchers, which must accept both plain values and nested matchers.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include "util/date_time_parse_error.hpp"
#include "util/elapsed_error.hpp"
#include "util/from_utf8_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/json_error.hpp"
#include "util/parse_int_error.hpp"
#include "util/relative_path_error.hpp"
#include "util/row_mapping_error.hpp"
#include "util/send_error.hpp"
#include "util/sql_error.hpp"
#include "util/transport_error.hpp"

namespace tarvik::util {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  EXPECT_EQ(quote(std::string_view("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote("a\x7f"), "\"a\\u{7f}\"");
  // C1 controls (here NEL, U+0085) are escaped; other non-ASCII text is kept.
  EXPECT_EQ(quote("a\u0085b"), "\"a\\u{85}b\"");
  // U+00A0 is the first code point after the C1 range, which ends at U+009F, so it marks the edge
  // where escaping stops.
  EXPECT_EQ(quote("\u00e9\u00a0"), "\"\u00e9\u00a0\"");
}

TEST(IoError, DisplaysSystemMessageWithErrorNumber) {
  auto e = IoError::from_errno(ENOENT, "open", "/x");
  // The displayed text holds the system message and number alone; the operation and path given
  // above do not appear in it.
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), IoKind::NotFound);
  EXPECT_EQ(io_kind_name(e.kind()), "NotFound");
  EXPECT_EQ(io_kind_description(e.kind()), "entity not found");
  EXPECT_EQ(fmt::format("{}", e), e.display());
  EXPECT_EQ(fmt::format("{:?}", e), e.debug());
  auto custom = IoError::custom(IoKind::Other, "background task failed");
  EXPECT_EQ(custom.display(), "background task failed");
  // An error made from a message has no system error behind it, so its number reads 0.
  EXPECT_EQ(custom.code(), 0);
}

TEST(IoError, KindTablesFollowErrorNumbers) {
  struct Case {
    int code;
    std::string_view name;
    std::string_view description;
  };
  // ENODATA has no kind of its own here: it falls back to Uncategorized, which still needs a name
  // and a description.
  static constexpr Case kCases[] = {
      {EACCES, "PermissionDenied", "permission denied"},
      {EEXIST, "AlreadyExists", "entity already exists"},
      {ENOTEMPTY, "DirectoryNotEmpty", "directory not empty"},
      {EOPNOTSUPP, "Unsupported", "unsupported"},
      {ENODATA, "Uncategorized", "uncategorized error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto kind = io_kind_from_errno(c.code);
    EXPECT_EQ(io_kind_name(kind), c.name);
    EXPECT_EQ(io_kind_description(kind), c.description);
  }
}

TEST(GeneralError, DebugListsTheCauses) {
  GeneralError plain("get os_str failed");
  EXPECT_EQ(plain.display(), "get os_str failed");
  EXPECT_EQ(plain.debug(), "get os_str failed");

  // A single cause is printed without an index. EACCES is 13 on Linux, which gives the number in
  // the text.
  auto one = GeneralError::wrap("set xattr failed", IoError::from_errno(EACCES));
  EXPECT_EQ(one.display(), "set xattr failed");
  EXPECT_EQ(one.debug(), "set xattr failed\n\nCaused by:\n    Permission denied (os error 13)");

  // Wrapping an error that already has a cause keeps one flat list: the inner message becomes
  // entry 0 and its own cause entry 1.
  auto two = GeneralError::wrap("outer", one);
  EXPECT_EQ(two.debug(),
            "outer\n\nCaused by:\n    0: set xattr failed\n    1: Permission denied (os error 13)");
}

TEST(LeafErrors, FixedTexts) {
  EXPECT_EQ(SendError{}.display(), "channel closed");
  EXPECT_EQ(SendError{}.debug(), "SendError { .. }");
  EXPECT_EQ(ElapsedError{}.display(), "deadline has elapsed");
  EXPECT_EQ(RelativePathError{}.display(), "prefix not found");
}

}  // namespace
}  // namespace tarvik::util

// The expected-matchers compile with plain values and with nested matchers.
#include "errors.hpp"
#include "support/matchers.hpp"

namespace tarvik::util {
namespace {

using ::tarvik::testing::HasError;
using ::tarvik::testing::HasValue;
using ::testing::_;
using ::testing::Gt;
using ::testing::VariantWith;

TEST(ExpectedMatchers, MatchValuesAndErrorVariants) {
  std::expected<int, errors::CommonErrors> ok = 3;
  EXPECT_THAT(ok, HasValue(3));
  EXPECT_THAT(ok, HasValue(Gt(2)));
  std::expected<int, errors::CommonErrors> failed =
      std::unexpected(errors::CommonErrors(errors::CommonErrors::MissingParentPathError{}));
  EXPECT_THAT(failed, HasError(VariantWith<errors::CommonErrors::MissingParentPathError>(_)));
  // Both matchers must report a plain mismatch here. HasValue in particular has to check the state
  // first, since a failed result holds no value to compare.
  EXPECT_THAT(failed, ::testing::Not(HasError(VariantWith<errors::CommonErrors::IOError>(_))));
  EXPECT_THAT(failed, ::testing::Not(HasValue(_)));
}

}  // namespace
}  // namespace tarvik::util
