/*
 * Checks the texts, the cause chains and the conversions of the error enumerations. Each
 * enumeration has a table of cases that expect_renderings goes through, and that function also
 * demands a row for each variant, so a variant added without one fails its test. The expected
 * texts are joined from a few outside errors whose own texts are kept as constants, which lets a
 * wrapped error be read as prefix plus inner text. The later tests walk down nested errors to
 * their causes and to the path of a file-system failure. The last ones send errors through TK_TRY
 * and fix, partly at compile time, which types turn into which variant.
 */
#include "errors.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/channel.hpp"

namespace tarvik::errors {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::VariantWith;

// The result failed and its error's variant matches `matcher`. (Local
// because the shared HasError cannot describe a nested matcher.)
MATCHER_P(FailsWith, matcher, "") {
  // Asked first because error() may be read only when the result holds no value.
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error " << arg.error().debug() << " ";
  // The inner matcher gets the variant and not the enumeration around it, since VariantWith works
  // on a std::variant. Passing the listener on keeps the inner explanation in the failure text.
  return ::testing::ExplainMatchResult(matcher, arg.error().variant(), result_listener);
}

// One row of an enumeration's rendering table. `display` stays empty for the
// enumerations that have only a debug form.
template <typename E>
struct Case {
  // Shown by SCOPED_TRACE when a check in this row fails. It is free text, so one variant may have
  // several rows with different labels.
  std::string label;
  // Most rows fill this from a bare inner error such as not_found(), so building the table already
  // uses the implicit conversion, and the expected debug text shows which variant it chose.
  E error;
  std::string display;
  std::string debug;
  // Checked in two ways: against has_cause() and against whether cause_texts() is empty, so that
  // the two cannot drift apart.
  bool has_cause;
};

// Compares each text twice, from the member function and through fmt, because the formatters are
// separate entry points: "{}" must give the display text and "{:?}" the debug text.
template <typename E>
void expect_renderings(const std::vector<Case<E>>& cases) {
  // Holds variant indices, not rows, so two rows of one variant count once. The DBErrors table has
  // eleven rows, two of them for RemoveDBError, and gives ten indices.
  std::set<std::size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    seen.insert(c.error.variant().index());
    // Chosen at compile time: for an enumeration with only a debug form the other branch is not
    // instantiated, so the missing display() does no harm.
    if constexpr (DebugOnly<E>) {
      EXPECT_EQ(c.display, "") << "this enumeration has no display text";
    } else {
      EXPECT_EQ(c.error.display(), c.display);
      EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    EXPECT_EQ(c.error.has_cause(), c.has_cause);
    EXPECT_EQ(c.error.cause_texts().empty(), !c.has_cause);
  }
  // Indices run from 0 to the variant's size less one, so the sizes are equal exactly when each
  // alternative was seen.
  EXPECT_EQ(seen.size(), std::variant_size_v<typename E::Variant>) << "every variant needs a row";
}

// Outside errors with known texts.
util::IoError not_found() { return util::IoError::from_errno(ENOENT); }
// The display text carries the error number at its end; the debug form below gives the number as a
// field and the message without it.
const std::string kNotFound = "No such file or directory (os error 2)";
const std::string kNotFoundDebug = R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })";

util::SqlError locked() { return util::SqlError{util::SqlError::Kind::Sqlite, 5, "database is locked"}; }
// The code 5 shows only in the debug form. The display text of the same error is the bare message,
// so rows that wrap locked() end in "database is locked".
const std::string kLockedDebug = R"(SqliteFailure(Error { extended_code: 5 }, Some("database is locked")))";

util::DateTimeParseError bad_date() { return util::DateTimeParseError{"input contains invalid characters"}; }
const std::string kBadDateDebug = R"(ParseError("input contains invalid characters"))";

// Without a cause its debug form is the plain text, with no quotes and no type name: hence
// "OtherError(disk gone)" in the tables below.
util::GeneralError disk_gone() { return util::GeneralError("disk gone"); }

// A text that needs every escape of the quoted form.
const std::string kTricky = "a \"b\"\\c\nd";
// In this raw string \n is a backslash and an n. The real newline in kTricky is thus expected as
// two characters, and each quote and backslash there gains a backslash in front.
const std::string kTrickyQuoted = R"("a \"b\"\\c\nd")";

// The two basic shapes: a variant that wraps an error puts a prefix before the inner display text
// and the inner debug form in parentheses, while a variant without data shows its bare name and
// has no cause.
TEST(CommonErrors, RendersEveryVariant) {
  expect_renderings<CommonErrors>({
      {"IOError", not_found(), "io error " + kNotFound, "IOError(" + kNotFoundDebug + ")", true},
      {"MissingParentPathError", CommonErrors::MissingParentPathError{}, "parent path is none",
       "MissingParentPathError", false},
  });
}

// A message field is quoted and escaped in the display text as well as in the debug form, hence
// the row with kTricky. The error given as locked() becomes MigrationError here; in other
// enumerations the same SqlError lands in a variant of another name.
TEST(DBErrors, RendersEveryVariant) {
  expect_renderings<DBErrors>({
      {"GetConnError", DBErrors::GetConnError{}, "get connection error", "GetConnError", false},
      {"MigrationError", locked(), "migration error database is locked", "MigrationError(" + kLockedDebug + ")",
       true},
      {"RemoveDBError", DBErrors::RemoveDBError{"removing tarvik-app.sqlite is forbidden"},
       R"(remove connection error message "removing tarvik-app.sqlite is forbidden")",
       R"(RemoveDBError { message: "removing tarvik-app.sqlite is forbidden" })", false},
      {"RemoveDBError with escapes", DBErrors::RemoveDBError{kTricky},
       "remove connection error message " + kTrickyQuoted, "RemoveDBError { message: " + kTrickyQuoted + " }",
       false},
      // The file-system error is not shown, but it is the cause.
      {"InternalRemoveIODBError", DBErrors::InternalRemoveIODBError{not_found()},
       "internal remove connection io error", "InternalRemoveIODBError(" + kNotFoundDebug + ")", true},
      {"InternalRemoveDBError", DBErrors::InternalRemoveDBError{}, "internal remove connection error",
       "InternalRemoveDBError", false},
      {"CloseDBError", DBErrors::CloseDBError{}, "close connection error", "CloseDBError", false},
      {"ListDBError", DBErrors::ListDBError{}, "list database error", "ListDBError", false},
      {"RowMappingError", util::RowMappingError{"invalid column type"}, "row mapping error invalid column type",
       R"(RowMappingError(RowMappingError("invalid column type")))", true},
      {"ParseIntError", util::ParseIntError{"invalid digit found in string"},
       "parse int error invalid digit found in string",
       R"(ParseIntError(ParseIntError { message: "invalid digit found in string" }))", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// The general error's text may itself contain a colon. It is taken over as it stands, without
// quotes, in both forms.
TEST(TokenErrors, RendersEveryVariant) {
  expect_renderings<TokenErrors>({
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"NoneTokenError", TokenErrors::NoneTokenError{}, "token is none", "NoneTokenError", false},
      {"NoneMFACodeError", TokenErrors::NoneMFACodeError{}, "no MFA code", "NoneMFACodeError", false},
      {"OtherError", util::GeneralError("set token failed: NoSecretService"),
       "other error set token failed: NoSecretService", "OtherError(set token failed: NoSecretService)", true},
  });
}

// In the debug form of RowMappingError the name stands twice: once for the variant and once for
// the wrapped type, which has the same name.
TEST(SpaceNodeStateErrors, RendersEveryVariant) {
  expect_renderings<SpaceNodeStateErrors>({
      {"GetGroupRootsError", SpaceNodeStateErrors::GetGroupRootsError{}, "get group roots error",
       "GetGroupRootsError", false},
      {"DiscoverOrphansError", SpaceNodeStateErrors::DiscoverOrphansError{}, "discover orphans error",
       "DiscoverOrphansError", false},
      {"MoveNodeError with escapes", SpaceNodeStateErrors::MoveNodeError{kTricky},
       "move node error message " + kTrickyQuoted, "MoveNodeError { message: " + kTrickyQuoted + " }", false},
      {"QueryError", locked(), "excute query error database is locked", "QueryError(" + kLockedDebug + ")", true},
      {"RowMappingError", util::RowMappingError{"no column rpath"}, "row mapping error no column rpath",
       R"(RowMappingError(RowMappingError("no column rpath")))", true},
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// CompareError is the variant with optional fields. Each one is printed even when unset, as None,
// and a set one is wrapped in Some, so the rows cover all fields, the message alone, and data
// without its keys.
TEST(TreeErrors, RendersEveryVariant) {
  const AdditionalData full{"/s", "a", "A"};
  // The rows below put this text between "Some(" and ")". A raw literal ends at the first
  // parenthesis followed by a quote, so a piece ending in Some()" supplies only the opening
  // parenthesis and the closing one is added after the joined text.
  const std::string full_debug = R"(AdditionalData { space_path: "/s", skey: Some("a"), okey: Some("A") })";
  expect_renderings<TreeErrors>({
      {"AddTreeEntryError", TreeErrors::AddTreeEntryError{"node exists at path: x"},
       R"(add tree entry error error error message "node exists at path: x")",
       R"(AddTreeEntryError { message: "node exists at path: x" })", false},
      {"AddTreeEntryError with escapes", TreeErrors::AddTreeEntryError{kTricky},
       "add tree entry error error error message " + kTrickyQuoted,
       "AddTreeEntryError { message: " + kTrickyQuoted + " }", false},
      {"LoadFromFilesystemError with escapes", TreeErrors::LoadFromFilesystemError{kTricky},
       "load from filesystem error message " + kTrickyQuoted,
       "LoadFromFilesystemError { message: " + kTrickyQuoted + " }", false},
      {"CompareError with all fields", TreeErrors::CompareError{"M", "SYNC_TREE_1", full},
       R"(compare error message Some("M") code Some("SYNC_TREE_1") additional_data Some()" + full_debug + ")",
       R"(CompareError { message: Some("M"), code: Some("SYNC_TREE_1"), additional_data: Some()" + full_debug +
           ") }",
       false},
      {"CompareError with a message only", TreeErrors::CompareError{"M"},
       R"(compare error message Some("M") code None additional_data None)",
       R"(CompareError { message: Some("M"), code: None, additional_data: None })", false},
      {"CompareError with data but no keys", TreeErrors::CompareError{std::nullopt, std::nullopt, AdditionalData{"/s"}},
       R"(compare error message None code None additional_data Some(AdditionalData { space_path: "/s", skey: None, okey: None }))",
       R"(CompareError { message: None, code: None, additional_data: Some(AdditionalData { space_path: "/s", skey: None, okey: None }) })",
       false},
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"IOError", not_found(), "io error " + kNotFound, "IOError(" + kNotFoundDebug + ")", true},
      {"UnexpectedNone", TreeErrors::UnexpectedNone{"expect a data_type in tree_entry, but get none"},
       R"(unexpected none message "expect a data_type in tree_entry, but get none")",
       R"(UnexpectedNone { message: "expect a data_type in tree_entry, but get none" })", false},
      {"UnexpectedNone with escapes", TreeErrors::UnexpectedNone{kTricky}, "unexpected none message " + kTrickyQuoted,
       "UnexpectedNone { message: " + kTrickyQuoted + " }", false},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// The client error is built as ApiErrors by name before it goes into the row, since a single API
// variant does not pass through ApiErrors on its way into this enumeration. Its status code 500
// shows as Some(500).
TEST(ChangeStateErrors, RendersEveryVariant) {
  expect_renderings<ChangeStateErrors>({
      {"MutexLockError", ChangeStateErrors::MutexLockError{}, "mutex lock error", "MutexLockError", false},
      {"LimitRangeError", ChangeStateErrors::LimitRangeError{}, "defined limit time range error", "LimitRangeError",
       false},
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"ClientError", client::ApiErrors(client::ApiErrors::SpacesError{500}),
       "api client error get spaces error (status_code Some(500))",
       "ClientError(SpacesError { status_code: Some(500) })", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// A SendError tells nothing of the message that was not sent: its debug form is just "SendError {
// .. }", and its display text says that the channel is closed.
TEST(SyncStateErrors, RendersEveryVariant) {
  expect_renderings<SyncStateErrors>({
      {"ChangeStateError", ChangeStateErrors(ChangeStateErrors::MutexLockError{}),
       "change state error mutex lock error", "ChangeStateError(MutexLockError)", true},
      {"MutexLockError", SyncStateErrors::MutexLockError{}, "mutex lock error", "MutexLockError", false},
      {"ServiceStatusError", util::SendError{}, "service status error channel closed",
       "ServiceStatusError(SendError { .. })", true},
  });
}

// Each layer adds one prefix to the display text and one pair of parentheses to the debug form.
// MoveNodeError with "m" reads "move node error message" by itself and gains "space node state
// error" in front here.
TEST(QueueErrors, RendersEveryVariant) {
  expect_renderings<QueueErrors>({
      {"ClientError", client::ApiErrors(client::ApiErrors::NoneTokenError{}), "api client error token is none",
       "ClientError(NoneTokenError)", true},
      {"SpaceNodeStateError", SpaceNodeStateErrors(SpaceNodeStateErrors::MoveNodeError{"m"}),
       R"(space node state error move node error message "m")",
       R"(SpaceNodeStateError(MoveNodeError { message: "m" }))", true},
      {"SyncStateError", SyncStateErrors(SyncStateErrors::MutexLockError{}), "sync state error mutex lock error",
       "SyncStateError(MutexLockError)", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// The wrapper is a plain pair of an error and an optional path and not an enumeration, so it has
// its own small table instead of expect_renderings.
TEST(QueueErrorWrapped, DebugShowsTheErrorAndThePath) {
  struct Row {
    std::string label;
    QueueErrorWrapped wrapped;
    std::string debug;
  };
  // This status code is a text, so it is quoted, Some("500"), where the numeric codes of other API
  // errors are not.
  const QueueErrors upload_failed = client::ApiErrors(client::ApiErrors::UploadDataError{"500"});
  // The second row gives no path, and the field is then printed as None and not left out. With a
  // path the text is quoted and escaped inside Some(...).
  const Row rows[] = {
      {"with a path", {upload_failed, kTricky},
       R"(QueueErrorWrapped { inner: ClientError(UploadDataError { status_code: Some("500") }), rpath: )" +
           std::string("Some(") + kTrickyQuoted + ") }"},
      {"without a path", {upload_failed},
       R"(QueueErrorWrapped { inner: ClientError(UploadDataError { status_code: Some("500") }), rpath: None })"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.wrapped.debug(), row.debug);
    EXPECT_EQ(fmt::format("{:?}", row.wrapped), row.debug);
  }
}

// The largest mix of shapes: data variants, wrapped errors, and wrapping two deep, as in the row
// where a mutex error passes through ChangeStateErrors and SyncStateErrors and each of them leaves
// its prefix.
TEST(OperatorErrors, RendersEveryVariant) {
  // Used twice, directly as ClientError and inside QueueErrors, to show that the same API error
  // stays apart by the layer it came through: the second text has "queue error" in front.
  const client::ApiErrors not_deleted = client::ApiErrors::DeleteNodeError{404};
  expect_renderings<OperatorErrors>({
      {"ClientError", not_deleted, "api client error delete node error (status_code Some(404))",
       "ClientError(DeleteNodeError { status_code: Some(404) })", true},
      {"SpaceNodeStateError", SpaceNodeStateErrors(SpaceNodeStateErrors::GetGroupRootsError{}),
       "space node state error get group roots error", "SpaceNodeStateError(GetGroupRootsError)", true},
      {"UnexpectedNone with escapes", OperatorErrors::UnexpectedNone{kTricky},
       "unexpected none message " + kTrickyQuoted, "UnexpectedNone { message: " + kTrickyQuoted + " }", false},
      {"IOError", not_found(), "io error " + kNotFound, "IOError(" + kNotFoundDebug + ")", true},
      {"CreateTarvikDirError", OperatorErrors::CreateTarvikDirError{"a/b"},
       R"(create tarvik dir error message "a/b")", R"(CreateTarvikDirError { message: "a/b" })", false},
      {"CreateLocalDirError", OperatorErrors::CreateLocalDirError{kTricky},
       "create local dir error message " + kTrickyQuoted, "CreateLocalDirError { message: " + kTrickyQuoted + " }",
       false},
      {"RunError", OperatorErrors::RunError{"no parent"}, R"(run error message "no parent")",
       R"(RunError { message: "no parent" })", false},
      {"TreeError", TreeErrors(TreeErrors::AddTreeEntryError{"node exists at path: x"}),
       R"(tree error add tree entry error error error message "node exists at path: x")",
       R"(TreeError(AddTreeEntryError { message: "node exists at path: x" }))", true},
      {"QueueError", QueueErrors(not_deleted), "queue error api client error delete node error (status_code Some(404))",
       "QueueError(ClientError(DeleteNodeError { status_code: Some(404) }))", true},
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"SyncStateError over ChangeStateError",
       SyncStateErrors(ChangeStateErrors(ChangeStateErrors::MutexLockError{})),
       "sync state error change state error mutex lock error", "SyncStateError(ChangeStateError(MutexLockError))",
       true},
      {"CommonError", CommonErrors(CommonErrors::MissingParentPathError{}), "common error parent path is none",
       "CommonError(MissingParentPathError)", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
      // The path is shown as it is, not quoted; the file-system error is data, not a cause.
      {"RemoveLocal", OperatorErrors::RemoveLocal{not_found(), "/x/y \"z\""},
       "removing file / folder: /x/y \"z\" - " + kNotFound,
       "RemoveLocal { inner: " + kNotFoundDebug + R"(, path: "/x/y \"z\"" })", false},
  });
}

// The prefix of the display text is not always the variant's name in words: DBError reads
// "database error" and TokenError "get token error". Anyone renaming a variant changes the debug
// form alone.
TEST(SyncSpacesGroupsErrors, RendersEveryVariant) {
  expect_renderings<SyncSpacesGroupsErrors>({
      {"ClientError", client::ApiErrors(client::ApiErrors::GroupsError{403}),
       "api client error get groups error (status_code Some(403))",
       "ClientError(GroupsError { status_code: Some(403) })", true},
      {"DBError", DBErrors(DBErrors::ListDBError{}), "database error list database error", "DBError(ListDBError)",
       true},
      {"SQLError", locked(), "sql error database is locked", "SQLError(" + kLockedDebug + ")", true},
      {"ChangeStateError", ChangeStateErrors(ChangeStateErrors::LimitRangeError{}),
       "change state error defined limit time range error", "ChangeStateError(LimitRangeError)", true},
      {"SyncStateError", SyncStateErrors(util::SendError{}), "sync state error service status error channel closed",
       "SyncStateError(ServiceStatusError(SendError { .. }))", true},
      {"TokenError", TokenErrors(TokenErrors::NoneTokenError{}), "get token error token is none",
       "TokenError(NoneTokenError)", true},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
  });
}

// The same SqlError reads "sqlite error" when it sits directly in this enumeration and "sql error"
// inside SyncSpacesGroupsErrors, so the prefix tells where it arose. OtherError and
// SpacesFailedError both hold a general error and share the prefix "other error"; only the debug
// form tells them apart. A bare GeneralError becomes OtherError, so SpacesFailedError has to be
// named.
TEST(SyncErrors, RendersEveryVariant) {
  expect_renderings<SyncErrors>({
      {"TokenError", TokenErrors(util::GeneralError("set token failed: Locked")),
       "get token error other error set token failed: Locked", "TokenError(OtherError(set token failed: Locked))",
       true},
      {"IOError", not_found(), "io error " + kNotFound, "IOError(" + kNotFoundDebug + ")", true},
      {"ClientError", client::ApiErrors(client::ApiErrors::RekeyError{401}),
       "api client error rekey error (status_code Some(401))", "ClientError(RekeyError { status_code: Some(401) })",
       true},
      {"SyncSpacesGroupsError", SyncSpacesGroupsErrors(locked()),
       "sync spaces and groups error sql error database is locked",
       "SyncSpacesGroupsError(SQLError(" + kLockedDebug + "))", true},
      {"DBError", DBErrors(DBErrors::GetConnError{}), "database error get connection error", "DBError(GetConnError)",
       true},
      {"SQLError", locked(), "sqlite error database is locked", "SQLError(" + kLockedDebug + ")", true},
      {"SyncGroupNamesError without code", SyncErrors::SyncGroupNamesError{kTricky},
       "sync group names error message " + kTrickyQuoted + " code None",
       "SyncGroupNamesError { message: " + kTrickyQuoted + ", code: None }", false},
      {"SyncGroupNamesError with code", SyncErrors::SyncGroupNamesError{"M", "SYNC_NAME"},
       R"(sync group names error message "M" code Some("SYNC_NAME"))",
       R"(SyncGroupNamesError { message: "M", code: Some("SYNC_NAME") })", false},
      {"OtherError", disk_gone(), "other error disk gone", "OtherError(disk gone)", true},
      {"SpaceNodeStateError", SpaceNodeStateErrors(SpaceNodeStateErrors::DiscoverOrphansError{}),
       "space node state error discover orphans error", "SpaceNodeStateError(DiscoverOrphansError)", true},
      {"TreeError", TreeErrors(TreeErrors::CompareError{"M"}),
       R"(tree error compare error message Some("M") code None additional_data None)",
       R"(TreeError(CompareError { message: Some("M"), code: None, additional_data: None }))", true},
      {"OperatorError", OperatorErrors(OperatorErrors::RemoveLocal{not_found(), "/x/y"}),
       "operator error removing file / folder: /x/y - " + kNotFound,
       "OperatorError(RemoveLocal { inner: " + kNotFoundDebug + R"(, path: "/x/y" }))", true},
      {"RelativePathError", util::RelativePathError{}, "get relative path error prefix not found",
       "RelativePathError(StripPrefixError(()))", true},
      {"DateTimeParseError", bad_date(), "date time parse error input contains invalid characters",
       "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"ChangeStateError", ChangeStateErrors(ChangeStateErrors::MutexLockError{}),
       "change state error mutex lock error", "ChangeStateError(MutexLockError)", true},
      {"CommonError", CommonErrors(not_found()), "common error io error " + kNotFound,
       "CommonError(IOError(" + kNotFoundDebug + "))", true},
      {"SyncStateError", SyncStateErrors(SyncStateErrors::MutexLockError{}), "sync state error mutex lock error",
       "SyncStateError(MutexLockError)", true},
      {"ServiceStatusError", util::SendError{}, "service status error channel closed",
       "ServiceStatusError(SendError { .. })", true},
      {"SpacesFailedError", SyncErrors::SpacesFailedError{util::GeneralError("1 of 2 spaces failed: A")},
       "other error 1 of 2 spaces failed: A", "SpacesFailedError(1 of 2 spaces failed: A)", true},
  });
}

// SendSyncNowError and ServiceStatusError both wrap a SendError and count it as their cause. They
// differ in the prefix and in the variant's name, and the first must be named because a bare
// SendError turns into the second.
TEST(SyncServiceErrors, RendersEveryVariant) {
  expect_renderings<SyncServiceErrors>({
      {"DBError", DBErrors(DBErrors::RemoveDBError{"removing tarvik-app.sqlite is forbidden"}),
       R"(database error remove connection error message "removing tarvik-app.sqlite is forbidden")",
       R"(DBError(RemoveDBError { message: "removing tarvik-app.sqlite is forbidden" }))", true},
      {"QueryError", locked(), "excute query error database is locked", "QueryError(" + kLockedDebug + ")", true},
      {"ChangeStateError", ChangeStateErrors(ChangeStateErrors::MutexLockError{}),
       "change state error mutex lock error", "ChangeStateError(MutexLockError)", true},
      {"SyncStateError", SyncStateErrors(SyncStateErrors::MutexLockError{}), "sync state error mutex lock error",
       "SyncStateError(MutexLockError)", true},
      {"TokenError", TokenErrors(bad_date()), "get token error date time parse error input contains invalid characters",
       "TokenError(DateTimeParseError(" + kBadDateDebug + "))", true},
      {"SendSyncNowError", SyncServiceErrors::SendSyncNowError{}, "send sync now signal error channel closed",
       "SendSyncNowError(SendError { .. })", true},
      {"ServiceStatusError", util::SendError{}, "service status error channel closed",
       "ServiceStatusError(SendError { .. })", true},
      {"OtherError", util::GeneralError("get token failed: Locked"), "other error get token failed: Locked",
       "OtherError(get token failed: Locked)", true},
  });
}

// The empty third field stands for the absent display text; expect_renderings checks that it is
// empty and goes on to the debug form.
TEST(ConflictNodeErrors, RendersEveryVariantInDebugForm) {
  expect_renderings<ConflictNodeErrors>({
      {"DateTimeParseError", bad_date(), "", "DateTimeParseError(" + kBadDateDebug + ")", true},
      {"InvalidNodeTypeError", ConflictNodeErrors::InvalidNodeTypeError{}, "", "InvalidNodeTypeError", false},
      {"InvalidNodeSizeError", ConflictNodeErrors::InvalidNodeSizeError{}, "", "InvalidNodeSizeError", false},
      {"MissingNodeError", ConflictNodeErrors::MissingNodeError{}, "", "MissingNodeError", false},
  });
}

// Some inner errors here do have a display text, such as DBErrors, but the outer enumeration uses
// only their debug forms.
TEST(ConflictResolverErrors, RendersEveryVariantInDebugForm) {
  expect_renderings<ConflictResolverErrors>({
      {"MissingLocalError", ConflictResolverErrors::MissingLocalError{}, "", "MissingLocalError", false},
      {"DBError", DBErrors(DBErrors::GetConnError{}), "", "DBError(GetConnError)", true},
      {"CommonError", CommonErrors(CommonErrors::MissingParentPathError{}), "", "CommonError(MissingParentPathError)",
       true},
      {"IOError", not_found(), "", "IOError(" + kNotFoundDebug + ")", true},
      {"NotNewFileError", ConflictResolverErrors::NotNewFileError{}, "", "NotNewFileError", false},
      {"SpaceNodeStateError", SpaceNodeStateErrors(locked()), "",
       "SpaceNodeStateError(QueryError(" + kLockedDebug + "))", true},
      {"TypeError", ConflictNodeErrors(ConflictNodeErrors::MissingNodeError{}), "", "TypeError(MissingNodeError)",
       true},
      {"OtherError", disk_gone(), "", "OtherError(disk gone)", true},
  });
  // The node error is turned into the resolver's TypeError by the conversion in this line. The
  // check then shows the debug form inside a longer format string, where nothing but the
  // placeholder is replaced.
  const ConflictResolverErrors missing = ConflictNodeErrors(ConflictNodeErrors::MissingNodeError{});
  EXPECT_EQ(fmt::format("failed to resolve conflict: {:?}", missing),
            "failed to resolve conflict: TypeError(MissingNodeError)");
}

// The list of causes leaves out the error it is asked of and begins with what that error wraps. A
// variant may show a file-system error in its text without naming it as a cause, as RemoveLocal
// does, and the other way round, as InternalRemoveIODBError does.
TEST(ErrorCauses, ChainFollowsOnlyTheVariantsThatNameACause) {
  struct Row {
    std::string label;
    std::vector<std::string> actual;
    std::vector<std::string> expected;
  };
  // Three enumerations around one ElapsedError. The chain has three texts, since OperatorErrors
  // itself is not in it: first the QueueErrors text, then that of ApiErrors, then the bare
  // "deadline has elapsed".
  const OperatorErrors queue_elapsed = QueueErrors(client::ApiErrors(util::ElapsedError{}));
  const Row rows[] = {
      {"a hidden file-system error is still the cause",
       DBErrors(DBErrors::InternalRemoveIODBError{not_found()}).cause_texts(), {kNotFound}},
      {"CompareError has none", TreeErrors(TreeErrors::CompareError{"M", "SYNC_TREE"}).cause_texts(), {}},
      {"RemoveLocal has none", OperatorErrors(OperatorErrors::RemoveLocal{not_found(), "/x"}).cause_texts(), {}},
      {"nested enumerations, outermost first",
       queue_elapsed.cause_texts(),
       {"api client error Elapsed: deadline has elapsed", "Elapsed: deadline has elapsed", "deadline has elapsed"}},
      {"a general error's own causes continue the chain",
       SyncErrors(util::GeneralError::wrap("outer", not_found())).cause_texts(), {"outer", kNotFound}},
      {"a debug-only cause shows its debug form",
       ConflictResolverErrors(ConflictNodeErrors(bad_date())).cause_texts(),
       {"DateTimeParseError(" + kBadDateDebug + ")", "input contains invalid characters"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_THAT(row.actual, ElementsAreArray(row.expected));
  }
  // Wrapped in a general error, the enumeration is itself a cause. It takes number 0 with its full
  // display text, and the three causes from the row above follow as 1 to 3.
  EXPECT_EQ(util::GeneralError::wrap("sync failed", queue_elapsed).debug(),
            "sync failed\n\nCaused by:\n"
            "    0: queue error api client error Elapsed: deadline has elapsed\n"
            "    1: api client error Elapsed: deadline has elapsed\n"
            "    2: Elapsed: deadline has elapsed\n"
            "    3: deadline has elapsed");
}

// The form a user is shown names the path of a file-system failure found
// down the chain, once.
TEST(ErrorDisplayAt, NamesThePathOfTheFileSystemFailureDownTheChain) {
  // Made with the operation and the path as well as the number. The expected texts show that
  // display_at adds the path only; the word "stat" does not appear in them.
  const auto denied = util::IoError::from_errno(EACCES, "stat", "/s/Team");
  const std::string kDenied = "Permission denied (os error 13)";
  struct Row {
    std::string label;
    std::string shown;
    std::string expected;
  };
  // The path is put in quotes once at the very end, after all prefixes, however deep the failure
  // lies. Without a path, or without a file-system failure in the chain, display_at gives the same
  // text as display().
  const Row rows[] = {
      {"an enumeration wrapping the failure", SyncErrors(denied).display_at(),
       "io error " + kDenied + " at \"/s/Team\""},
      {"nested enumerations", SyncErrors(TreeErrors(denied)).display_at(),
       "tree error io error " + kDenied + " at \"/s/Team\""},
      {"a failure without a path", SyncErrors(not_found()).display_at(),
       "io error " + kNotFound},
      {"no file-system failure", TreeErrors(TreeErrors::CompareError{"M", "SYNC_TREE"}).display_at(),
       TreeErrors(TreeErrors::CompareError{"M", "SYNC_TREE"}).display()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.shown, row.expected);
  }
  // Finds the path through two layers. A file-system error that has none yields an empty optional
  // and not an empty string.
  EXPECT_EQ(SyncErrors(TreeErrors(denied)).io_path(), "/s/Team");
  EXPECT_EQ(SyncErrors(not_found()).io_path(), std::nullopt);
}

// Turns an error of type Inner into a failed result of type Outer by way of TK_TRY, which returns
// early with the converted error. Outer must be named by the caller, Inner is deduced. The int is
// only there to give the macro a value type; no value is ever produced, since the lambda always
// fails.
template <typename Outer, typename Inner>
std::expected<int, Outer> lift(Inner inner) {
  auto fail = [&]() -> std::expected<int, Inner> { return std::unexpected(std::move(inner)); };
  return TK_TRY(fail());
}

// Here lift is called with the same type inside and out, so it only makes a failing step. The
// conversion to OperatorErrors happens at the TK_TRY in this function.
std::expected<void, OperatorErrors> remove_step() {
  TK_TRY(lift<util::IoError>(not_found()));
  return {};
}

// The second hop: the OperatorErrors from remove_step is wrapped once more on its way out, so the
// original IoError ends up two layers deep.
std::expected<void, SyncErrors> sync_pass() {
  TK_TRY(remove_step());
  return {};
}

// The target decides the variant: one IoError becomes IOError in OperatorErrors but
// InternalRemoveIODBError in DBErrors. The enumerations have no variant in common, so each pairing
// is checked by its type and not by its text.
TEST(ErrorConversions, TryWrapsTheLowerErrorInItsVariant) {
  EXPECT_THAT(lift<OperatorErrors>(not_found()), FailsWith(VariantWith<OperatorErrors::IOError>(_)));
  EXPECT_THAT(lift<OperatorErrors>(QueueErrors(disk_gone())), FailsWith(VariantWith<OperatorErrors::QueueError>(_)));
  EXPECT_THAT(lift<DBErrors>(not_found()), FailsWith(VariantWith<DBErrors::InternalRemoveIODBError>(_)));
  EXPECT_THAT(lift<SyncErrors>(locked()), FailsWith(VariantWith<SyncErrors::SQLError>(_)));
  // Both send failures of the start-up step wrap a SendError: a bare one is a status send.
  EXPECT_THAT(lift<SyncServiceErrors>(util::SendError{}),
              FailsWith(VariantWith<SyncServiceErrors::ServiceStatusError>(_)));
  EXPECT_THAT(lift<ConflictResolverErrors>(ConflictNodeErrors(bad_date())),
              FailsWith(VariantWith<ConflictResolverErrors::TypeError>(_)));

  auto pass = sync_pass();
  // ASSERT and not EXPECT, because the next line reads error(), which a successful result does not
  // have.
  ASSERT_THAT(pass, FailsWith(VariantWith<SyncErrors::OperatorError>(_)));
  EXPECT_EQ(pass.error().display(), "operator error io error " + kNotFound);
}

// An enumeration is made from the inner type of one of its variants, or from
// a type derived from it, never through another enumeration: that would
// wrap the error in a variant that does not name it.
TEST(ErrorConversions, OnlyAnInnerTypeOrOneDerivedFromItConverts) {
  // These checks run at compile time, so an unwanted conversion stops the build and not just this
  // test. The positive one comes first; a rule that refused everything would fail on it.
  static_assert(std::is_convertible_v<util::IoError, ConflictResolverErrors>);
  static_assert(!std::is_convertible_v<util::IoError, ChangeStateErrors>);  // not as ApiErrors
  static_assert(!std::is_convertible_v<util::IoError, QueueErrors>);
  static_assert(!std::is_convertible_v<util::JsonError, SyncErrors>);  // not as ApiErrors
  // A bare text does not become an error by itself; the caller has to choose a variant or a
  // GeneralError.
  static_assert(!std::is_convertible_v<std::string, CommonErrors>);
  // SpaceNodeStateErrors takes a SqlError and OperatorErrors takes a SpaceNodeStateErrors, but the
  // two steps are not joined into one: the code must name the layer between.
  static_assert(!std::is_convertible_v<util::SqlError, OperatorErrors>);

  EXPECT_THAT(lift<ConflictResolverErrors>(not_found()), FailsWith(VariantWith<ConflictResolverErrors::IOError>(_)));
  // A channel's send failure is a SendError with the message kept.
  EXPECT_THAT(lift<SyncErrors>(util::SendFailure<int>{{}, 7}),
              FailsWith(VariantWith<SyncErrors::ServiceStatusError>(_)));
  EXPECT_THAT(lift<SyncServiceErrors>(util::SendFailure<int>{{}, 7}),
              FailsWith(VariantWith<SyncServiceErrors::ServiceStatusError>(_)));
}

}  // namespace
}  // namespace tarvik::errors
