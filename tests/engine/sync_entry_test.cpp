// The entry of a pass: the sync error made from each kind of pass failure,
// the duplicate test, the deletion of a refused token and the log lines.
#include "engine/sync_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/status_recorder.hpp"
#include "token.hpp"

namespace tarvik::sync {
namespace {

using client::ApiErrors;
using errors::ChangeStateErrors;
using errors::OperatorErrors;
using errors::SyncErrors;
using errors::SyncSpacesGroupsErrors;
using state::SyncingError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::uint16_t k401 = 401;

// Builds the expected record. The fourth field of SyncingError stays empty; the tests vary only
// code, path and message.
SyncingError rec(std::string code, std::optional<std::string> rpath = std::nullopt,
                 std::optional<std::string> message = std::nullopt) {
  return {std::move(code), std::move(rpath), std::move(message), std::nullopt};
}

// The two transport failures part ways in the mapping: a failed connection becomes "ENETUNREACH"
// without a message, a time-out becomes "SYNC_GENERIC" with its own text.
util::TransportError connect_failure() { return {util::TransportError::Kind::Connect, "Couldn't connect to server"}; }
util::TransportError timeout_failure() { return {util::TransportError::Kind::Timeout, "Operation timed out"}; }

// Wraps an API error as the listing of spaces and groups would report it. The layer matters: the
// same API error can be mapped differently when it arrives through another one.
SyncErrors mirror_client(ApiErrors e) { return SyncSpacesGroupsErrors(std::move(e)); }
SyncErrors operator_error(OperatorErrors e) { return SyncErrors(std::move(e)); }

// A failure the mapping knows gives its own code, or "SYNC_GENERIC" with the inner message. One it
// does not know is flagged as unmatched and keeps its whole display text, so that nothing is lost
// from the record.
TEST(PassErrorRecord, MapsEveryKindOfPassFailure) {
  struct Case {
    std::string name;
    SyncErrors error;
    SyncingError expected;
    bool unmatched;
  };
  // The fields are code, message and path. This code keeps the path but replaces the message "bad"
  // with a fixed hint, while code "500" below drops its path "x".
  const ApiErrors end_space = ApiErrors::BulkGetNodeTreesError{"error_filename_with_end_space_period", "bad", "G/a."};
  // The same time-out is matched when it comes bare or through the listing. Inside the executor it
  // is not, so the expected message is the text of the whole chain and not just "Operation timed
  // out".
  const SyncErrors transport_in_operator = operator_error(ApiErrors(timeout_failure()));
  const SyncErrors transport_in_probe = ChangeStateErrors(ApiErrors(connect_failure()));
  const SyncErrors token_set = errors::TokenErrors(util::GeneralError("set token failed: NoStorageAccess"));
  const std::vector<Case> cases = {
      {"name ending in a space or period", end_space,
       rec("error_filename_with_end_space_period", "G/a.", "Please fix the invalid file/folder name in Tarvik"), false},
      {"tree listing with code", ApiErrors(ApiErrors::BulkGetNodeTreesError{"500", std::nullopt, "x"}), rec("500"),
       false},
      {"tree listing without code", ApiErrors(ApiErrors::BulkGetNodeTreesError{std::nullopt, "Not found node trees"}),
       rec("SYNC_GENERIC", std::nullopt, "Not found node trees"), false},
      {"rekey 401", ApiErrors(ApiErrors::RekeyError{k401}), rec("401"), false},
      {"rekey without status", ApiErrors(ApiErrors::RekeyError{}), rec("SYNC_GENERIC"), false},
      {"unreachable service", ApiErrors(connect_failure()), rec("ENETUNREACH"), false},
      {"other transport failure", ApiErrors(timeout_failure()), rec("SYNC_GENERIC", std::nullopt, "Operation timed out"),
       false},
      {"groups 401", mirror_client(ApiErrors::GroupsError{k401}), rec("401"), false},
      {"spaces 503", mirror_client(ApiErrors::SpacesError{503}), rec("503"), false},
      {"mirror unreachable", mirror_client(ApiErrors(connect_failure())), rec("ENETUNREACH"), false},
      {"mirror time-out", mirror_client(ApiErrors(timeout_failure())),
       rec("SYNC_GENERIC", std::nullopt, "Operation timed out"), false},
      {"deletion 404", operator_error(ApiErrors(ApiErrors::DeleteNodeError{404})), rec("404"), false},
      {"executor run error", operator_error(OperatorErrors::RunError{"queue gone"}),
       rec("SYNC_GENERIC", std::nullopt, "queue gone"), false},
      {"executor unexpected none", operator_error(OperatorErrors::UnexpectedNone{"no node"}),
       rec("SYNC_GENERIC", std::nullopt, "no node"), false},
      {"executor service folder", operator_error(OperatorErrors::CreateTarvikDirError{"mkdir x"}),
       rec("SYNC_GENERIC", std::nullopt, "mkdir x"), false},
      {"executor local folder", operator_error(OperatorErrors::CreateLocalDirError{"mkdir y"}),
       rec("SYNC_GENERIC", std::nullopt, "mkdir y"), false},
      {"probe refused", ChangeStateErrors(ApiErrors(ApiErrors::BulkGetSpaceGroupsLastUpdateError{404, "gone"})),
       rec("404", std::nullopt, "gone"), false},
      {"transport inside the executor", transport_in_operator,
       rec("SYNC_GENERIC", std::nullopt, transport_in_operator.display()), true},
      {"transport inside the probe", transport_in_probe,
       rec("SYNC_GENERIC", std::nullopt, transport_in_probe.display()), true},
      {"token not stored", token_set, rec("SYNC_GENERIC", std::nullopt, token_set.display()), true},
      {"groups refused, not spaces", mirror_client(ApiErrors::DeleteNodeError{404}),
       rec("SYNC_GENERIC", std::nullopt, mirror_client(ApiErrors::DeleteNodeError{404}).display()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pass_error_record(c.error);
    EXPECT_EQ(got.record, c.expected);
    EXPECT_EQ(got.unmatched, c.unmatched);
  }
}

// Both the status and the request count: 403 to the rekey is no refusal, nor is 401 to the groups,
// a deletion or the probe. The table above still records "401" for the groups, so the code in the
// record cannot stand in for this test.
TEST(PassErrorRecord, OnlyA401ToTheRekeyOrTheSpacesDeletesTheToken) {
  struct Case {
    std::string name;
    SyncErrors error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"rekey 401", ApiErrors(ApiErrors::RekeyError{k401}), true},
      {"spaces 401", mirror_client(ApiErrors::SpacesError{k401}), true},
      {"rekey 403", ApiErrors(ApiErrors::RekeyError{403}), false},
      {"groups 401", mirror_client(ApiErrors::GroupsError{k401}), false},
      {"deletion 401", operator_error(ApiErrors(ApiErrors::DeleteNodeError{k401})), false},
      {"probe 401", ChangeStateErrors(ApiErrors(ApiErrors::BulkGetSpaceGroupsLastUpdateError{k401})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_token_refused(c.error), c.refused);
  }
}

// A run of the entry over a pass that returns what the test chose.
class SyncEntryTest : public ::testing::Test {
 protected:
  // The id "t1" must match the one that run() notes as read by the pass; the entry deletes a
  // refused token only if it is still the stored one.
  void SetUp() override {
    keychain_.put("tarvik-app", kAccount, R"({"id":"t1","secret":[1],"generated":"2025-03-01T09:00:00+00:00",)"
                                          R"("email":"e@x.y","mfaRequired":false,"mfaProvided":false})");
  }

  // Runs one pass that reads the stored token t1, calls `during` and fails
  // with `error` (or succeeds), and returns the log.
  // With Token::None the pass finds no stored token and notes none; with
  // Token::SecondFactorPending it reads t1 and stops for its second factor.
  enum class Token : std::uint8_t { Read, None, SecondFactorPending };
  std::vector<std::string> run(std::optional<SyncErrors> error, std::function<void()> during = {},
                               Token token = Token::Read) {
    EntryContext context{
        [this, error, during, token](std::vector<std::string> groups, status::ServiceStatusUpdater,
                                     state::SyncStateTrait&,
                                     TokenRead& token_read) -> std::expected<void, SyncErrors> {
          // Counted first, so that a count of 0 proves the pass was never started.
          ++passes_;
          groups_ = std::move(groups);
          // Leaving the id unset is what the entry later reports as no_token.
          if (token != Token::None) token_read.id = "t1";
          token_read.second_factor_pending = token == Token::SecondFactorPending;
          // Runs after the token id is noted and before the failure is returned. A change to the
          // keychain made here therefore falls between the pass's read of the token and the
          // entry's own check after a refusal.
          if (during) during();
          if (error) return std::unexpected(*error);
          return {};
        },
        &keychain_, [] { return std::string(kAccount); }, &cell_};
    SyncTarvikApp app({"g1", "g2"}, std::move(context));
    // Set up just before the run, so that the records hold only what the entry logs, from debug
    // level up.
    testing::LogCapture log("tarvik_helper::sync=debug");
    outcome_ = app.run(status_.updater());
    // Stopped before the tests read the summary. Once it is stopped, clearing the error list
    // fails, which the last test uses by stopping it before its run.
    status_.stop();
    return log.records();
  }

  // Returns a copy made while the state is locked. The lock ends with the statement, so a test can
  // call this between runs without holding it.
  std::vector<SyncingError> errors() { return cell_.lock().value()->errors; }
  bool token_stored() const { return keychain_.stored("tarvik-app", kAccount).has_value(); }

  // The account the context names and the key under which SetUp stores the token; the two must
  // agree for the entry to find it.
  static constexpr const char* kAccount = "me-token";
  testing::FakeKeychain keychain_;
  change_state::ChangeStateCell flags_;
  // Built on flags_, which must stay declared above it, since members are initialised in the order
  // of their declaration.
  state::SyncCell cell_{flags_};
  testing::StatusRecorder status_;
  PassOutcome outcome_;
  int passes_ = 0;
  std::vector<std::string> groups_;
};

TEST_F(SyncEntryTest, ASucceedingPassRecordsAndLogsNothing) {
  // Put in directly, not through a pass, so that the empty list below can only come from the
  // clearing at the start of the run.
  ASSERT_TRUE(cell_.lock().value()->add_error(rec("old"), flags_).has_value());
  auto log = run(std::nullopt);
  EXPECT_TRUE(outcome_.succeeded);
  EXPECT_FALSE(outcome_.no_token);
  EXPECT_THAT(groups_, ElementsAre("g1", "g2"));
  EXPECT_THAT(errors(), IsEmpty());  // cleared before the pass
  EXPECT_THAT(log, IsEmpty());
  // The clearing is announced even when nothing follows it; no record and no login change is sent.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors"));
}

// Folders the watcher cannot watch stand as one sync error: each pass
// clears the list, as always, and lists it again (once) for as long as they
// stay unwatched; the first pass after they are watched leaves it out.
TEST_F(SyncEntryTest, UnwatchedFoldersStandAsOneErrorThatOutlivesTheClearingOfEachPass) {
  using Cause = change_state::UnwatchedFolders::Cause;
  const change_state::UnwatchedFolders folders{"/h/tarvik/S/G/docs", 35, Cause::WatchLimit,
                                               "No space left on device (os error 28)"};
  // What the pass before left: the same error and another one.
  ASSERT_TRUE(cell_.lock().value()->add_error(unwatched_folders_error(folders), flags_).has_value());
  ASSERT_TRUE(cell_.lock().value()->add_error(rec("old"), flags_).has_value());
  // The entry gets no separate argument for this: it learns of the unwatched folders through the
  // flags on which cell_ was built.
  flags_.set_unwatched(folders);
  run(std::nullopt);
  // Two errors stood before the run. Both are cleared and only the one for the folders is added
  // again, so it neither doubles nor brings "old" back.
  ASSERT_EQ(errors().size(), 1u);
  const auto e = errors().front();
  EXPECT_EQ(e.code, "error_watching_folder");
  EXPECT_EQ(e.rpath, "/h/tarvik/S/G/docs");
  ASSERT_TRUE(e.message.has_value());
  EXPECT_THAT(*e.message, HasSubstr("35 folders of the sync root cannot be watched for changes, the first "
                                    "\"/h/tarvik/S/G/docs\": the inotify watch limit is reached"));
  EXPECT_THAT(*e.message, HasSubstr("fs.inotify.max_user_watches"));
  // The order shows that the error is listed after the clearing; added before it, the error would
  // be wiped at once.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors"));
}

TEST_F(SyncEntryTest, TheErrorOfUnwatchedFoldersGoesWithThemAtTheNextPass) {
  using Cause = change_state::UnwatchedFolders::Cause;
  ASSERT_TRUE(cell_.lock()
                  .value()
                  ->add_error(unwatched_folders_error({"/h/tarvik/S/G/docs", 2, Cause::WatchLimit, "x"}), flags_)
                  .has_value());
  // No folders are unwatched any more. The error added above is then a mere leftover, which the
  // clearing removes and nothing lists again.
  flags_.set_unwatched(std::nullopt);
  run(std::nullopt);
  EXPECT_THAT(errors(), IsEmpty());
}

TEST(UnwatchedFoldersError, NamesTheCauseItWasGiven) {
  using Cause = change_state::UnwatchedFolders::Cause;
  auto one = unwatched_folders_error({"/r/S/G/x", 1, Cause::Other, "Permission denied (os error 13)"});
  // With the cause Other the system's text is used as given, and a count of 1 takes the singular
  // "folder". The watch limit instead gets its own wording, with the setting to raise, as tested
  // above.
  EXPECT_EQ(one.message,
            "1 folder of the sync root cannot be watched for changes, the first \"/r/S/G/x\": Permission denied (os "
            "error 13); until every folder is watched, each pass looks at all files; the helper tries again before "
            "each pass");
}

// A pass that found no token synced nothing: the `sync` subcommand must be
// able to tell that from a pass that did its work.
TEST_F(SyncEntryTest, APassWithoutATokenIsReportedAsLoggedOut) {
  run(std::nullopt, {}, Token::None);
  // The pass returned without an error, so success alone does not tell that nothing was synced;
  // no_token has to be read as well.
  EXPECT_TRUE(outcome_.succeeded);
  EXPECT_TRUE(outcome_.no_token);
  EXPECT_FALSE(outcome_.second_factor_pending);
}

// Likewise a pass that stopped because the token awaits its second factor.
TEST_F(SyncEntryTest, APassStoppedForTheSecondFactorIsReportedSo) {
  run(std::nullopt, {}, Token::SecondFactorPending);
  EXPECT_TRUE(outcome_.succeeded);
  // A token was read here, so the two reasons for stopping early stay apart: no_token means none
  // was found, second_factor_pending that one was found but cannot be used yet.
  EXPECT_FALSE(outcome_.no_token);
  EXPECT_TRUE(outcome_.second_factor_pending);
  run(std::nullopt, {}, Token::Read);
  EXPECT_FALSE(outcome_.second_factor_pending);
}

// The failure keeps its chain and its known cause for the command line.
TEST_F(SyncEntryTest, AFailedPassKeepsItsInnermostCauseAndKnownCause) {
  const SyncErrors unreachable = mirror_client(
      ApiErrors(util::TransportError{util::TransportError::Kind::Connect, "Couldn't connect to server"}));
  run(unreachable);
  EXPECT_FALSE(outcome_.succeeded);
  ASSERT_TRUE(outcome_.failure_detail.has_value());
  EXPECT_EQ(outcome_.failure_detail->display(), unreachable.display());
  // The cause texts run from the outermost layer to the innermost, so the last one is the
  // transport error's own message, below the API and listing layers.
  EXPECT_EQ(outcome_.failure_detail->cause_texts().back(), "Couldn't connect to server");
  // The cause is recognised through those layers, although the connection failure is wrapped three
  // times.
  EXPECT_EQ(outcome_.failure_detail->known_cause(), util::KnownCause::ServiceUnreachable);
}

TEST_F(SyncEntryTest, ARefusedRekeyRecordsDeletesTheTokenAndLogsOut) {
  const SyncErrors refused = ApiErrors(ApiErrors::RekeyError{k401});
  auto log = run(refused);
  EXPECT_FALSE(outcome_.succeeded);
  EXPECT_EQ(outcome_.error, refused.display());
  EXPECT_THAT(errors(), ElementsAre(rec("401")));
  EXPECT_FALSE(token_stored());
  // The record is announced before the logout, and the logout only follows once the token is
  // deleted.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors", "LoggedIn(false)"));
  EXPECT_THAT(log, ElementsAre("ERROR tarvik_helper::sync: sync error: " +
                               SyncErrors(ApiErrors(ApiErrors::RekeyError{k401})).display()));
}

// A login during the pass stored another token: the refusal of the token
// the pass read does not delete it, nor show the user as logged out.
TEST_F(SyncEntryTest, ARefusedTokenIsKeptWhenALoginStoredAnotherDuringThePass) {
  const SyncErrors refused = mirror_client(ApiErrors::SpacesError{k401});
  const std::string other = R"({"id":"t2","secret":[2],"generated":"2025-03-01T10:00:00+00:00",)"
                            R"("email":"e@x.y","mfaRequired":false,"mfaProvided":false})";
  // The new token is stored under the same account while the pass runs. The pass noted "t1" and
  // the entry then finds "t2", so the refusal no longer concerns what is stored.
  auto log = run(refused, [&] { keychain_.put("tarvik-app", kAccount, other); });
  EXPECT_FALSE(outcome_.succeeded);
  EXPECT_EQ(keychain_.stored("tarvik-app", kAccount), other);
  EXPECT_THAT(errors(), ElementsAre(rec("401")));
  // The 401 is still recorded, but LoggedIn(false) is missing, since the newer token may well be
  // good.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors"));
  EXPECT_THAT(log, ElementsAre("INFO tarvik_helper::sync: the stored token changed during the pass; it is kept",
                               "ERROR tarvik_helper::sync: sync error: " + refused.display()));
}

// A keychain that cannot be read after the refusal: nothing is deleted on a
// guess, and the user is not shown as logged out.
TEST_F(SyncEntryTest, ARefusedTokenIsKeptWhenTheKeychainCannotBeRead) {
  // The pass of this fixture does not use the keychain itself, so the prepared failure strikes the
  // entry's first access after the refusal.
  auto log = run(SyncErrors(ApiErrors(ApiErrors::RekeyError{k401})),
                 [&] { keychain_.fail_next(platform::KeychainErrors::NoStorageAccess{}); });
  EXPECT_FALSE(outcome_.succeeded);
  EXPECT_TRUE(token_stored());
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors"));
  // The only line: the run ends at this failure, so the usual closing "sync error" line is not
  // written.
  EXPECT_THAT(log, ElementsAre(StartsWith("ERROR tarvik_helper::sync: delete token error: ")));
}

TEST_F(SyncEntryTest, ARefusedGroupListingKeepsTheToken) {
  run(mirror_client(ApiErrors::GroupsError{k401}));
  EXPECT_THAT(errors(), ElementsAre(rec("401")));
  // The record has the same code as for a refused rekey, yet the token stays: the decision rests
  // on which request was refused.
  EXPECT_TRUE(token_stored());
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors"));
}

TEST_F(SyncEntryTest, AFailedTokenDeletionEndsTheRunWithoutLoggingOut) {
  // The token is gone before the run, while the pass still claims to have read "t1". The entry
  // then has nothing to delete, which counts as a failure and not as a deletion already done.
  ASSERT_TRUE(keychain_.remove("tarvik-app", kAccount).has_value());
  auto log = run(mirror_client(ApiErrors::SpacesError{k401}));
  EXPECT_THAT(errors(), ElementsAre(rec("401")));
  // The 401 was recorded before the deletion was tried, so it stays listed although the run ends
  // early.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors", "AddErrors"));
  EXPECT_THAT(log, ElementsAre(StartsWith("ERROR tarvik_helper::sync: delete token error: ")));
}

TEST_F(SyncEntryTest, AGenericErrorWhoseTextHoldsAListedCodeIsNotRecordedAgain) {
  // The pass records "404" for an item; the failure's message mentions it.
  EntryContext context{
      [](std::vector<std::string>, status::ServiceStatusUpdater, state::SyncStateTrait& sync_state,
         TokenRead&) -> std::expected<void, SyncErrors> {
        // The state passed in is the one the entry checks later, so "404" is already listed when
        // the failure comes back. The context is built by hand because the pass in run() records
        // nothing itself.
        if (!sync_state.add_error(rec("404", "G/a.txt")).has_value()) ADD_FAILURE();
        // This maps to "SYNC_GENERIC" with the message "upload got 404". That text contains the
        // listed code "404", so the entry takes the failure as already reported and adds no second
        // record.
        return std::unexpected(SyncErrors(operator_error(OperatorErrors::RunError{"upload got 404"})));
      },
      &keychain_, [] { return std::string(kAccount); }, &cell_};
  SyncTarvikApp app({}, std::move(context));
  testing::LogCapture log("tarvik_helper::sync=debug");
  EXPECT_FALSE(app.run(status_.updater()).succeeded);
  EXPECT_THAT(errors(), ElementsAre(rec("404", "G/a.txt")));
  // The skipped record leaves a warning, and the closing error line follows all the same.
  EXPECT_THAT(log.records(),
              ElementsAre("WARN tarvik_helper::sync: the error has already added: Some(\"upload got 404\")",
                          StartsWith("ERROR tarvik_helper::sync: sync error: ")));
}

TEST_F(SyncEntryTest, AnUnmatchedErrorIsLoggedInDebugFormAndRecordedWithItsText) {
  const SyncErrors error = errors::TokenErrors(util::GeneralError("set token failed: locked"));
  auto log = run(error);
  EXPECT_THAT(errors(), ElementsAre(rec("SYNC_GENERIC", std::nullopt, error.display())));
  // An unmatched failure gets two lines: the debug form, which shows the structure the mapping did
  // not know, and then the closing line with the display text.
  EXPECT_THAT(log, ElementsAre("ERROR tarvik_helper::sync: SyncErrors: " + error.debug(),
                               "ERROR tarvik_helper::sync: sync error: " + error.display()));
}

// Failed spaces were each recorded by the pass: the entry adds no second,
// pathless record, but the run still fails with the summary in its log.
TEST_F(SyncEntryTest, FailedSpacesGetTheSummaryLineButNoSecondRecord) {
  const SyncErrors error = SyncErrors::SpacesFailedError{util::GeneralError("1 of 2 spaces failed: Space")};
  auto log = run(error);
  EXPECT_FALSE(outcome_.succeeded);
  // The display form puts "other error " before the summary text; the outcome and the log line
  // carry the same string.
  EXPECT_EQ(outcome_.error, "other error 1 of 2 spaces failed: Space");
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_THAT(log, ElementsAre("ERROR tarvik_helper::sync: sync error: other error 1 of 2 spaces failed: Space"));
  // No AddErrors: with a record of its own, the summary would count the same failure twice for the
  // user.
  EXPECT_THAT(status_.summary(), ElementsAre("ResetErrors"));
}

TEST_F(SyncEntryTest, NoPassRunsWhenTheErrorListCannotBeCleared) {
  status_.stop();  // the status manager is gone: the reset cannot be announced
  // The error passed in would delete the token if the pass ran. The token still being stored, with
  // a count of 0 passes, shows that the run stopped at the clearing.
  auto log = run(SyncErrors(ApiErrors(ApiErrors::RekeyError{k401})));
  EXPECT_FALSE(outcome_.succeeded);
  EXPECT_EQ(passes_, 0);
  EXPECT_TRUE(token_stored());
  EXPECT_THAT(log, ElementsAre(StartsWith("ERROR tarvik_helper::sync: resetting error count: ServiceStatusError")));
}

}  // namespace
}  // namespace tarvik::sync
