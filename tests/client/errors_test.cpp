/*
 * Pins down the texts and conversions of the client's error type. A table gives each variant's
 * display text, debug text and whether it has a cause, and one helper checks all rows and that no
 * variant was left out. Further tests cover the list of cause texts and the way a lower-level
 * error turns into its variant when TK_TRY passes it up. No service or file is needed, since the
 * errors are built directly.
 */
#include "client/errors.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace tarvik::client {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::VariantWith;

// The result failed and its error's variant matches `matcher`. (Local
// because the shared HasError cannot describe a nested matcher.)
MATCHER_P(FailsWith, matcher, "") {
  // Calling error() on a result that holds a value is undefined, so this case must fail the match
  // before anything below touches the error.
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error " << arg.error().debug() << " ";
  // Handing on the listener lets the inner matcher add its own explanation after the error text
  // written above.
  return ::testing::ExplainMatchResult(matcher, arg.error().variant(), result_listener);
}

// One row of the rendering table. The two texts differ on purpose: `display` may leave out fields
// that `debug` shows, and `has_cause` tells whether the variant wraps another error.
struct Case {
  std::string label;
  ApiErrors error;
  std::string display;
  std::string debug;
  bool has_cause;
};

// Checks each row in two ways, through the member functions and through fmt, so the formatter
// cannot drift from display() and debug().
void expect_renderings(const std::vector<Case>& cases) {
  // Collects variant indexes rather than counting rows, so that a variant with two rows, such as
  // LoginError with and without a status, counts once.
  std::set<std::size_t> seen;
  for (const auto& c : cases) {
    seen.insert(c.error.variant().index());
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.has_cause(), c.has_cause);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // Fails when a variant is added to the error type without a row. The table has 26 rows but 24
  // distinct indexes, as LoginError and NewFileError have two rows each, and that number must
  // equal the size of the variant.
  EXPECT_EQ(seen.size(), std::variant_size_v<ApiErrors::Variant>) << "every variant needs a row";
}

const NewFileErrInfo kFileInfo{"404 Not Found", "s1", "p1", "/a/b.txt"};
// The quotes inside the path check that nested fields are escaped too: the rendered text must show
// them as \".
const NewFileVersionErrInfo kVersionInfo{"500 Internal Server Error", "s1", "n1", "/a/\"b\".txt"};

TEST(ApiErrors, RendersEveryVariant) {
  // Holds a quote, a backslash and a newline. The expected texts are raw strings, so the \n in
  // them is a backslash and a letter: the newline must come out escaped, and the message stays on
  // one line.
  const std::string tricky = "say \"hi\"\\ok\nnext";
  // Optional fields print as Some(...) or None in both forms. Two rows show fields that only the
  // debug form reveals: `rpath` "a/b" and `max_size` "1048576". The cause flag is true where the
  // variant wraps a lower error, such as a time-out, JSON, transport or I/O error, and false where
  // it carries only its own fields or none. The I/O row relies on the platform's number and
  // English text for EACCES, 13 and "Permission denied".
  expect_renderings({
      {"Elapsed", ApiErrors::Elapsed{}, "Elapsed: deadline has elapsed", "Elapsed(Elapsed(()))", true},
      {"StreamElapsed", ApiErrors::StreamElapsed{}, "Stream Elapsed: deadline has elapsed",
       "StreamElapsed(Elapsed(()))", true},
      {"NoneTokenError", ApiErrors::NoneTokenError{}, "token is none", "NoneTokenError", false},
      {"JsonError", util::JsonError{"expected value", 1, 7}, "json error: expected value at line 1 column 7",
       R"(JsonError(Error("expected value", line: 1, column: 7)))", true},
      {"LoginError with status", ApiErrors::LoginError{401}, "login failed (status_code Some(401))",
       "LoginError { status_code: Some(401) }", false},
      {"LoginError without status", ApiErrors::LoginError{}, "login failed (status_code None)",
       "LoginError { status_code: None }", false},
      {"BulkGetNodeTreesError hides rpath", ApiErrors::BulkGetNodeTreesError{"SYNC_TREE", "bad tree", "a/b"},
       R"(bulk get node trees error (status_code Some("SYNC_TREE"), message Some("bad tree")))",
       R"(BulkGetNodeTreesError { status_code: Some("SYNC_TREE"), message: Some("bad tree"), rpath: Some("a/b") })",
       false},
      {"BulkGetSpaceGroupsLastUpdateError", ApiErrors::BulkGetSpaceGroupsLastUpdateError{500},
       "bulk get space groups last update error (status_code Some(500), message None)",
       "BulkGetSpaceGroupsLastUpdateError { status_code: Some(500), message: None }", false},
      {"GroupsError", ApiErrors::GroupsError{403}, "get groups error (status_code Some(403))",
       "GroupsError { status_code: Some(403) }", false},
      {"SpacesError", ApiErrors::SpacesError{}, "get spaces error (status_code None)",
       "SpacesError { status_code: None }", false},
      {"DeleteNodeError", ApiErrors::DeleteNodeError{404}, "delete node error (status_code Some(404))",
       "DeleteNodeError { status_code: Some(404) }", false},
      {"NewFolderError", ApiErrors::NewFolderError{"NODE_EXISTS"},
       R"(new folder error (status_code Some("NODE_EXISTS")))",
       R"(NewFolderError { status_code: Some("NODE_EXISTS") })", false},
      {"InitiateUploadError hides max_size", ApiErrors::InitiateUploadError{"413", "1048576"},
       R"(initiate upload error (status_code Some("413")))",
       R"(InitiateUploadError { status_code: Some("413"), max_size: Some("1048576") })", false},
      {"RenameNodeError", ApiErrors::RenameNodeError{}, "rename node error (status_code None)",
       "RenameNodeError { status_code: None }", false},
      {"RekeyError", ApiErrors::RekeyError{401}, "rekey error (status_code Some(401))",
       "RekeyError { status_code: Some(401) }", false},
      {"SubmitMFACodeError with escapes", ApiErrors::SubmitMFACodeError{400, tricky},
       R"(submit mfa code error (status_code Some(400), message Some("say \"hi\"\\ok\nnext")))",
       R"(SubmitMFACodeError { status_code: Some(400), message: Some("say \"hi\"\\ok\nnext") })", false},
      {"DownloadNodeError", ApiErrors::DownloadNodeError{"404", "gone"},
       R"(download node error (status_code Some("404"), message Some("gone")))",
       R"(DownloadNodeError { status_code: Some("404"), message: Some("gone") })", false},
      {"UploadDataError", ApiErrors::UploadDataError{"500"}, R"(upload data error (status_code Some("500")))",
       R"(UploadDataError { status_code: Some("500") })", false},
      {"NewFileError with details", ApiErrors::NewFileError{404, "API new_file failed", kFileInfo},
       R"(new file error (status_code Some(404), message Some("API new_file failed"), error_info Some(NewFileErrInfo { code: "404 Not Found", space_id: "s1", parent_id: "p1", file_path: "/a/b.txt" })))",
       R"(NewFileError { status_code: Some(404), message: Some("API new_file failed"), error_info: Some(NewFileErrInfo { code: "404 Not Found", space_id: "s1", parent_id: "p1", file_path: "/a/b.txt" }) })",
       false},
      {"NewFileError without status", ApiErrors::NewFileError{std::nullopt, "can only upload files"},
       R"(new file error (status_code None, message Some("can only upload files"), error_info None))",
       R"(NewFileError { status_code: None, message: Some("can only upload files"), error_info: None })", false},
      {"NewFileVersionError", ApiErrors::NewFileVersionError{500, "API new_file_version failed", kVersionInfo},
       R"(new file version error (status_code Some(500), message Some("API new_file_version failed"), error_info Some(NewFileVersionErrInfo { code: "500 Internal Server Error", space_id: "s1", node_id: "n1", file_path: "/a/\"b\".txt" })))",
       R"(NewFileVersionError { status_code: Some(500), message: Some("API new_file_version failed"), error_info: Some(NewFileVersionErrInfo { code: "500 Internal Server Error", space_id: "s1", node_id: "n1", file_path: "/a/\"b\".txt" }) })",
       false},
      {"TransportError", util::TransportError{util::TransportError::Kind::Connect, "connection refused"},
       "curl client error connection refused",
       R"(TransportError(TransportError { kind: Connect, message: "connection refused" }))", true},
      {"IOError", util::IoError::from_errno(EACCES), "io error Permission denied (os error 13)",
       R"(IOError(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))", true},
      {"DateTimeParseError", util::DateTimeParseError{"premature end of input"},
       "date time parse error premature end of input",
       R"(DateTimeParseError(ParseError("premature end of input")))", true},
      {"FromUtf8Error", util::FromUtf8Error{3}, "string from byte error invalid utf-8 sequence of 1 bytes from index 3",
       "FromUtf8Error(FromUtf8Error { valid_up_to: 3 })", true},
      {"OtherError", util::GeneralError("client build failed"), "other error client build failed",
       "OtherError(client build failed)", true},
  });
}

// The texts run from the outermost error inwards: the wrapped EIO gives its context "read body
// failed" first, then the system's message. A variant that wraps nothing gives an empty list, in
// line with its false `has_cause` in the table.
TEST(ApiErrors, CauseTextsFollowTheWrappedError) {
  EXPECT_THAT(ApiErrors(util::ElapsedError{}).cause_texts(), ElementsAre("deadline has elapsed"));
  EXPECT_THAT(ApiErrors(util::GeneralError::wrap("read body failed", util::IoError::from_errno(EIO))).cause_texts(),
              ElementsAre("read body failed", "Input/output error (os error 5)"));
  EXPECT_THAT(ApiErrors(ApiErrors::DeleteNodeError{404}).cause_texts(), ElementsAre());
}

// Sends a lower error through TK_TRY inside a function that returns ApiErrors, the way client code
// propagates failures. The error type changes on that early return, so the result shows which
// variant the implicit conversion picks.
template <typename Inner>
std::expected<int, ApiErrors> lift(Inner inner) {
  // The lambda gives a result that always holds the error, so the int is never produced. It moves
  // `inner` out, so it may be called only once.
  auto fail = [&]() -> std::expected<int, Inner> { return std::unexpected(std::move(inner)); };
  return TK_TRY(fail());
}

TEST(ApiErrors, LowerErrorsBecomeTheirVariantThroughTry) {
  // A bare time-out is the request's own; a body time-out is built explicitly.
  EXPECT_THAT(lift(util::ElapsedError{}), FailsWith(VariantWith<ApiErrors::Elapsed>(_)));
  // Only the variant is compared, as `_` accepts any content; that is why placeholder texts such
  // as "x" and default-built errors are enough here.
  EXPECT_THAT(lift(util::JsonError{"eof", 1, 1}), FailsWith(VariantWith<ApiErrors::JsonError>(_)));
  EXPECT_THAT(lift(util::TransportError{}), FailsWith(VariantWith<ApiErrors::TransportError>(_)));
  EXPECT_THAT(lift(util::IoError::from_errno(ENOENT)), FailsWith(VariantWith<ApiErrors::IOError>(_)));
  EXPECT_THAT(lift(util::DateTimeParseError{"x"}), FailsWith(VariantWith<ApiErrors::DateTimeParseError>(_)));
  EXPECT_THAT(lift(util::FromUtf8Error{0}), FailsWith(VariantWith<ApiErrors::FromUtf8Error>(_)));
  EXPECT_THAT(lift(util::GeneralError("x")), FailsWith(VariantWith<ApiErrors::OtherError>(_)));
}

}  // namespace
}  // namespace tarvik::client
