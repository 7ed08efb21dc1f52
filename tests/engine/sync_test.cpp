// Whole passes over a real temporary sync root and real databases, against
// the in-memory test service through the real client and executor; the
// keychain and the Trash are fakes.
#include "engine/sync.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/impl.hpp"
#include "engine/sync_entry.hpp"
#include "space_lock.hpp"
#include "support/fake_api_client.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_trash.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/status_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "token.hpp"

namespace tarvik::sync {
namespace {

namespace fs = std::filesystem;
using testing::ServiceEndpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The keychain account the token is stored under. The context returns the same name, which is how
// a pass finds it.
constexpr const char* kAccount = "me-token";

// Each wait is bounded by seconds, so a request that gets no answer ends with an error instead of
// holding up the test run.
client::http::Limits quick_limits() {
  client::http::Limits limits;
  limits.connect = std::chrono::seconds(5);
  limits.headers = std::chrono::seconds(10);
  limits.tree_headers = std::chrono::seconds(10);
  limits.body_chunk = std::chrono::seconds(10);
  limits.download_chunk = std::chrono::seconds(10);
  return limits;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sync root, databases, change flags, errors and recorded statuses last for the whole test. A
// first pass therefore serves as the starting point of the next one, and tests that need a second
// full pass raise a file system change in between.
class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Id and signing key have to match the token that `store_token` puts in the keychain, or the
    // service would not know the client's token.
    service_.add_token(testing::make_service_token("tok", "signing-key", "e@x.y"));
    store_token(util::UtcTime::now());
    // The folder is not created here: the first pass has to create it, and logs that it did. The
    // databases get a folder beside it, so they are not part of the synchronised tree.
    context_.root_dir = dir_.at("tarvik");
    context_.db_root_dir = dir_.at("data");
    context_.server = service_.base_url();
    context_.keychain = &keychain_;
    context_.account = [] { return std::string(kAccount); };
    context_.trash = &trash_;
    context_.clock = &util::SystemClock::instance();
    // The real client with the short limits. An error while creating it is passed on to the pass
    // by `TK_TRY`.
    context_.make_client = [](const types::Token& token, const std::string& base_url)
        -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> {
      auto made = TK_TRY(client::ApiClient::create(token, base_url, quick_limits()));
      return std::make_shared<client::ApiClient>(std::move(made));
    };
    // The runner gets the same Trash, data folder and cell as the rest of the context, so what the
    // executor does shows up in the objects the tests inspect.
    context_.run_space = operator_runner(trash_, dir_.at("data"), cell_);
    context_.change_state = &flags_;
    context_.sync_cell = &cell_;
    // With no pause, the validation step follows at once and the tests do not wait for it.
    context_.validation_pause = std::chrono::milliseconds(0);
  }

  // The time of generation decides whether a pass re-keys the token: one made now is used as it
  // is, one made two hours ago is re-keyed first. A token stored before under the account is
  // replaced.
  void store_token(util::UtcTime generated, bool mfa_required = false) {
    types::Token token{"tok", util::Secret::from_text("signing-key"), generated, "e@x.y", mfa_required, false};
    ASSERT_TRUE(token::Token::set(keychain_, kAccount, token::Token::from_token(token)).has_value());
  }

  // Space s1 "Space" with group g1 "Team" (root r1) holding docs/a.txt and
  // top.txt.
  void seed_space() {
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    docs_ = service_.add_folder("r1", "docs");
    a_ = service_.add_file(docs_, "a.txt", "hello");
    top_ = service_.add_file("r1", "top.txt", "top");
  }

  // Each pass gets a new `SyncState` over the shared cell, so its errors can be read after it has
  // returned. An empty list names no new group; groups chosen in an earlier pass stay chosen.
  std::expected<void, errors::SyncErrors> pass(std::vector<std::string> groups = {"g1"}) {
    state::SyncState sync_state(status_.updater(), cell_);
    auto updater = status_.updater();
    return sync(groups, updater, sync_state, context_);
  }

  // A path inside the sync root, unlike `dir_.at`, which starts one level higher and also reaches
  // what lies beside it.
  std::string at(const std::string& relative) const { return context_.root_dir + "/" + relative; }
  // Returns a copy, so the cell is not held locked while a test looks through the errors.
  std::vector<state::SyncingError> errors() { return cell_.lock().value()->errors; }
  // Only the lines of the pass itself.
  static std::vector<std::string> pass_lines(const std::vector<std::string>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      // The first colon followed by a space ends the target: "INFO tarvik_helper::sync: sync
      // completed" is cut to "INFO tarvik_helper::sync". The double colon does not match because
      // no space follows it.
      auto colon = r.find(": ");
      // The suffix begins with a space so that the whole target has to match. A record of a nested
      // target such as "tarvik_helper::sync::x" ends differently and is dropped.
      if (r.substr(0, colon).ends_with(" tarvik_helper::sync")) out.push_back(r);
    }
    return out;
  }

  testing::TempDir dir_;
  testing::TestService service_;
  testing::FakeKeychain keychain_;
  // Keeps its bin inside the temporary folder, so `dir_` has to be declared, and thus constructed,
  // before it.
  testing::FakeTrash trash_{dir_.path() / "bin"};
  change_state::ChangeStateCell flags_;
  // Built on the flags above, so the order of these two members matters.
  state::SyncCell cell_{flags_};
  testing::StatusRecorder status_;
  // Holds pointers to members above. Declared after them, it is destroyed first and does not
  // outlive what it points to.
  PassContext context_;
  std::string docs_, a_, top_;
};

TEST_F(SyncPassTest, AFirstPassDownloadsTheGroupAndReportsEachStep) {
  seed_space();
  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(pass(), testing::IsOk());
  EXPECT_EQ(read(at("Space/Team/docs/a.txt")), "hello");
  EXPECT_EQ(read(at("Space/Team/top.txt")), "top");
  // The matcher demands the exact sequence, so a missing, extra or reordered message fails the
  // test.
  EXPECT_THAT(status_.messages(),
              ElementsAre("Beginning sync", "Indexing Space", "Indexing Space: File System loaded",
                          "Indexing Space: Space nodes loaded", "Indexing Space: Tree loaded",
                          "Indexing Space: Finding differences", "Indexing Space complete", "Synchronizing Space",
                          "Synchronized Space", "Validating state of Space"));
  // The line about the created root appears because no folder existed yet. Both counts are logged
  // even when they are zero.
  EXPECT_THAT(pass_lines(log.records()),
              ElementsAre("INFO tarvik_helper::sync: beginning sync",
                          "INFO tarvik_helper::sync: created " + context_.root_dir,
                          "INFO tarvik_helper::sync: sync state conflicts: 0",
                          "INFO tarvik_helper::sync: sync state  errors: 0", "INFO tarvik_helper::sync: sync completed"));
  EXPECT_EQ(status_.summary().back(), "InProgress(false)");
}

TEST_F(SyncPassTest, ASecondPassWithoutChangesStopsAtTheGate) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // Counts the tree requests of the first pass. No change is reported before the second pass, so
  // the number must stay the same.
  const auto trees_asked = service_.requests(ServiceEndpoint::NodeTrees).size();
  // The recorder keeps the entries of both passes. This marks where those of the second begin.
  const auto before = status_.summary().size();
  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(pass(), testing::IsOk());
  EXPECT_EQ(service_.requests(ServiceEndpoint::NodeTrees).size(), trees_asked);
  const auto summary = status_.summary();
  // Even a skipped pass reports its start and its end, so the status does not stay in progress.
  EXPECT_THAT(std::vector(summary.begin() + static_cast<std::ptrdiff_t>(before), summary.end()),
              ElementsAre("InProgress(true)", "Message(Beginning sync)", "InProgress(false)"));
  EXPECT_THAT(pass_lines(log.records()), Contains("INFO tarvik_helper::sync: skipping sync due to no activity"));
}

// A missing token and a pending second factor end the pass early but count as success, while a
// keychain that cannot be read makes it fail with a token error. The three cases also differ in
// the status they report and in what is noted of the token.
TEST_F(SyncPassTest, TheTokenStepsStopThePassOrFailIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool succeeds;
    std::vector<std::string> status;
    std::vector<std::string> lines;
    // With no token read the id is none. In the second case the token was read, so its id is noted
    // although the pass stopped.
    TokenRead noted;  // what the pass notes of the token
  };
  const std::vector<Case> cases = {
      {"no token stored", [this] { ASSERT_TRUE(keychain_.remove("tarvik-app", kAccount).has_value()); }, true,
       {"InProgress(true)", "Message(Beginning sync)", "LoggedIn(false)", "InProgress(false)"},
       {"ERROR tarvik_helper::sync: no token defined"}, {std::nullopt, false}},
      {"second factor pending", [this] { store_token(util::UtcTime::now(), true); }, true,
       {"InProgress(true)", "Message(Beginning sync)", "MfaRequired(true)", "InProgress(false)"},
       {"ERROR tarvik_helper::sync: user needs to provide MFA code"}, {"tok", true}},
      // A locked keychain is no evidence of a logout: the status stays.
      {"keychain locked", [this] { keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"locked"}); },
       false, {"InProgress(true)", "Message(Beginning sync)"}, {}, {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a usable token. Storing comes before `arrange`, because the failure
    // set up for the locked keychain has to hit the pass's read and not this write.
    store_token(util::UtcTime::now());
    c.arrange();
    // A recorder for each case, since the whole summary is compared below.
    testing::StatusRecorder recorder;
    state::SyncState sync_state(recorder.updater(), cell_);
    auto updater = recorder.updater();
    testing::LogCapture log("tarvik_helper::sync=error");
    TokenRead noted;
    auto result = sync({}, updater, sync_state, context_, &noted);
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(noted.id, c.noted.id);
    EXPECT_EQ(noted.second_factor_pending, c.noted.second_factor_pending);
    if (!c.succeeds) {
      EXPECT_THAT(result, testing::HasError(::testing::VariantWith<errors::SyncErrors::TokenError>(::testing::_)));
    }
    recorder.stop();
    EXPECT_THAT(recorder.summary(), ElementsAreArray(c.status));
    EXPECT_THAT(pass_lines(log.records()), ElementsAreArray(c.lines));
    // The request log spans all cases so far, so this shows that none of them got as far as the
    // service.
    EXPECT_THAT(service_.requests(), IsEmpty());
  }
}

TEST_F(SyncPassTest, AReKeyedTokenIsStoredOnlyOverTheTokenThePassRead) {
  for (bool login_meanwhile : {false, true}) {
    SCOPED_TRACE(login_meanwhile ? "a login happened meanwhile" : "no login meanwhile");
    // Two hours old, which is enough for the pass to re-key it. The log line checked below
    // confirms that it did.
    store_token(util::UtcTime::now().plus_seconds(-7200).value());
    auto fake = std::make_shared<testing::FakeApiClient>();
    // Runs in the middle of the pass, after the old token was read and before the new one is
    // stored. A token stored from here is what a login at that moment would leave behind.
    fake->on_rekey = [&]() -> client::ApiResult<types::Token> {
      if (login_meanwhile) {
        types::Token other{"other", util::Secret::from_text("new-login"), util::UtcTime::now(), "e@x.y"};
        EXPECT_TRUE(token::Token::set(keychain_, kAccount, token::Token::from_token(other)).has_value());
      }
      // The re-keyed token has the same id and a new secret, so the secret has to be compared
      // below to tell it from the old one.
      return types::Token{"tok", util::Secret::from_text("rekeyed"), util::UtcTime::now(), "e@x.y"};
    };
    // Refusing the spaces ends the pass soon after the re-key. The token has been dealt with by
    // then, and no space or group needs to be set up.
    fake->on_spaces = []() -> client::ApiResult<std::vector<types::Space>> {
      return std::unexpected(client::ApiErrors(client::ApiErrors::SpacesError{503}));
    };
    // Replaces the real client for this round. The handlers refer to the loop variable, and each
    // round installs a new fake before it runs a pass.
    context_.make_client = [fake](const types::Token&, const std::string&)
        -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> { return fake; };
    testing::LogCapture log("tarvik_helper::sync=info");
    EXPECT_FALSE(pass().has_value());  // stopped by the refused list of spaces
    EXPECT_THAT(pass_lines(log.records()), Contains("INFO tarvik_helper::sync: rekeying token"));
    auto stored = token::Token::get(keychain_, kAccount);
    ASSERT_TRUE(stored.has_value() && *stored);
    // With a login meanwhile the re-keyed token is discarded and the newer one stays. Otherwise
    // the re-keyed one replaces the token read at the start.
    EXPECT_EQ((*stored)->id, login_meanwhile ? "other" : "tok");
    EXPECT_EQ((*stored)->secret, util::Secret::from_text(login_meanwhile ? "new-login" : "rekeyed"));
  }
}

// Through the entry and the real pass: a refused re-key deletes the token
// the pass read and logs the user out, but never a token that a login stored
// during the pass.
TEST_F(SyncPassTest, ARefusedTokenIsDeletedOnlyWhileItIsTheOneThePassRead) {
  for (bool login_meanwhile : {false, true}) {
    SCOPED_TRACE(login_meanwhile ? "a login happened meanwhile" : "no login meanwhile");
    store_token(util::UtcTime::now().plus_seconds(-7200).value());
    auto fake = std::make_shared<testing::FakeApiClient>();
    fake->on_rekey = [&]() -> client::ApiResult<types::Token> {
      if (login_meanwhile) {
        types::Token other{"other", util::Secret::from_text("new-login"), util::UtcTime::now(), "e@x.y"};
        EXPECT_TRUE(token::Token::set(keychain_, kAccount, token::Token::from_token(other)).has_value());
      }
      // The status 401 makes this a refusal of the token itself.
      return std::unexpected(client::ApiErrors(client::ApiErrors::RekeyError{std::uint16_t{401}}));
    };
    context_.make_client = [fake](const types::Token&, const std::string&)
        -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> { return fake; };
    // The entry calls the real pass through this function. `token_read` carries back what the pass
    // noted of the token, which identifies the one that was refused.
    EntryContext entry{[this](std::vector<std::string> groups, status::ServiceStatusUpdater updater,
                              state::SyncStateTrait& sync_state, TokenRead& token_read) {
                         return sync(groups, updater, sync_state, context_, &token_read);
                       },
                       &keychain_, [] { return std::string(kAccount); }, &cell_};
    testing::StatusRecorder status;
    // The run counts as failed in both rounds: a login during the pass saves the new token, not
    // the pass that used the old one.
    EXPECT_FALSE(SyncTarvikApp({}, std::move(entry)).run(status.updater()).succeeded);
    status.stop();
    auto stored = token::Token::get(keychain_, kAccount);
    ASSERT_TRUE(stored.has_value());
    if (login_meanwhile) {
      ASSERT_TRUE(stored->has_value());
      EXPECT_EQ((*stored)->id, "other");
      // No logout is reported either, since the user has just logged in.
      EXPECT_THAT(status.summary(), ::testing::Not(Contains("LoggedIn(false)")));
    } else {
      // Nothing replaced the refused token, so it is removed and the status says that the user is
      // logged out.
      EXPECT_FALSE(stored->has_value());
      EXPECT_THAT(status.summary(), Contains("LoggedIn(false)"));
    }
  }
}

TEST_F(SyncPassTest, TreeFailuresOfASpaceCarryItsFolderAndThePassGoesOn) {
  service_.add_space({"s1", "One", "1"});
  service_.add_space({"s2", "Two", "2"});
  service_.add_group(testing::make_group("g1", "A", "r1", "s1"));
  service_.add_group(testing::make_group("g2", "B", "r2", "s2"));
  // A good first pass stores both groups as synchronised. The second pass can then name none and
  // still work on both spaces.
  ASSERT_THAT(pass({"g1", "g2"}), testing::IsOk());
  // The listing of each space is refused: each space's failure is listed
  // under its own folder, and the pass as a whole failed.
  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"500"})"));
  // Without a reported change the next pass would stop at the gate and not ask for the trees at
  // all.
  ASSERT_TRUE(flags_.file_system_change().has_value());
  EXPECT_THAT(pass({}),
              testing::HasError(::testing::VariantWith<errors::SyncErrors::SpacesFailedError>(::testing::_)));
  auto listed = errors();
  // Two entries show that the failure of One did not keep Two from being tried.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].rpath, at("One"));
  EXPECT_EQ(listed[1].rpath, at("Two"));
  EXPECT_EQ(listed[0].code, "500");
}

// Two local names that differ only in letter case are left out, not their
// space: one error names them, and the rest of the space syncs.
TEST_F(SyncPassTest, NamesThatDifferOnlyInLetterCaseAreLeftOutNotTheSpace) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // The two names make two files only where the file system tells letter case apart. Each
  // temporary stream closes at the end of its statement, so the content is on disk before the
  // pass.
  std::ofstream(at("Space/Team/x.txt")) << "1";
  std::ofstream(at("Space/Team/X.txt")) << "2";
  // An ordinary new file in the same group, to show that the upload of other files goes on.
  std::ofstream(at("Space/Team/docs/new.txt")) << "new";
  ASSERT_TRUE(flags_.file_system_change().has_value());
  ASSERT_THAT(pass(), testing::IsOk());
  auto listed = errors();
  // One error covers the pair. It is listed under one of the two paths, and the pass as a whole
  // still succeeds.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rpath, at("Space/Team/X.txt"));
  EXPECT_THAT(*listed[0].message, ::testing::StartsWith("paths differ only in letter case: "));
  EXPECT_TRUE(service_.node_at("s1", "Team/docs/new.txt").has_value());
  // Neither of the two is uploaded, as there is no telling which one should have the name.
  EXPECT_FALSE(service_.node_at("s1", "Team/x.txt").has_value());
  EXPECT_FALSE(service_.node_at("s1", "Team/X.txt").has_value());
}

// A local failure that ends a space names the path it happened at, beside
// the space folder the error is listed under.
TEST_F(SyncPassTest, ALocalFailureOfASpaceNamesItsPath) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // The folder is replaced by a link to itself, so looking it up gives an error. That is not the
  // same as a missing folder, which a pass downloads again.
  fs::remove_all(at("Space/Team"));
  fs::create_symlink(at("Space/Team"), at("Space/Team"));  // its status: too many levels of links
  ASSERT_TRUE(flags_.file_system_change().has_value());
  EXPECT_THAT(pass(), testing::HasError(::testing::VariantWith<errors::SyncErrors::SpacesFailedError>(::testing::_)));
  auto listed = errors();
  ASSERT_EQ(listed.size(), 1u);
  // The entry belongs to the space folder, and the quoted path in the message leads to the group
  // folder where the failure happened.
  EXPECT_EQ(listed[0].rpath, at("Space"));
  EXPECT_THAT(listed[0].message.value_or(""), ::testing::HasSubstr(fmt::format("\"{}\"", at("Space/Team"))));
  // A folder that cannot be examined must not count as deleted, or its content would be removed
  // from the service.
  EXPECT_THAT(service_.requests(ServiceEndpoint::DeleteNode), IsEmpty());
}

TEST_F(SyncPassTest, AFailedTreeListingDeletesNothingAnywhere) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // Set after the first pass, so there are local files and stored nodes that a listing taken for
  // empty would mark as deleted.
  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"500"})"));
  ASSERT_TRUE(flags_.file_system_change().has_value());
  auto result = pass();
  EXPECT_THAT(result, testing::HasError(::testing::VariantWith<errors::SyncErrors::SpacesFailedError>(::testing::_)));
  auto listed = errors();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].rpath, at("Space"));
  // The checks cover both sides: the local file is intact, nothing went to the Trash, and the
  // service got no request to delete.
  EXPECT_EQ(read(at("Space/Team/docs/a.txt")), "hello");
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_THAT(service_.requests(ServiceEndpoint::DeleteNode), IsEmpty());
}

// The walk runs while the listing arrives; when both fail, the space ends on
// the walk's failure as before, and nothing is deleted on either side.
// The walk runs beside the listing; names the walk leaves out (a letter-case
// clash) are not looked at when the listing failed: the space ends first.
TEST_F(SyncPassTest, AFailedListingEndsTheSpaceWhateverTheWalkGave) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // On its own, this pair would give an error listed under one of the two files. It is here to
  // show that no such entry appears beside the listing's failure.
  std::ofstream(at("Space/Team/x.txt")) << "1";
  std::ofstream(at("Space/Team/X.txt")) << "2";
  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"500"})"));
  ASSERT_TRUE(flags_.file_system_change().has_value());
  EXPECT_THAT(pass(), testing::HasError(::testing::VariantWith<errors::SyncErrors::SpacesFailedError>(::testing::_)));
  auto listed = errors();
  // The single entry is that of the listing, under the space folder and with the service's code.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rpath, at("Space"));
  EXPECT_EQ(listed[0].code, "500");
  EXPECT_EQ(read(at("Space/Team/docs/a.txt")), "hello");
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_THAT(service_.requests(ServiceEndpoint::DeleteNode), IsEmpty());
}

TEST_F(SyncPassTest, AGroupFolderDeletedLocallyIsDownloadedAgainNotDeletedOnTheService) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // Removes the group's folder with everything in it. Taken as deletions by the user, this would
  // empty the group on the service.
  fs::remove_all(at("Space/Team"));
  ASSERT_TRUE(flags_.file_system_change().has_value());
  ASSERT_THAT(pass(), testing::IsOk());
  // The content is back, so the missing folder was treated as one still to be downloaded.
  EXPECT_EQ(read(at("Space/Team/docs/a.txt")), "hello");
  EXPECT_THAT(service_.requests(ServiceEndpoint::DeleteNode), IsEmpty());
}

// The names would lead to the sync root's parent, to the root itself or into a nested folder.
// Those spaces are left out with an error each, while the pass succeeds.
TEST_F(SyncPassTest, SpaceNamesThatAreNoFolderNamesTouchNothingOutsideTheSyncRoot) {
  service_.add_space({"s1", "Space", "S"});
  service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  int n = 2;
  for (const std::string name : {"..", "", "a/b", "."}) {
    // The ids run from s2 for ".." to s5 for ".", with the groups gs2 to gs5 that the pass below
    // names.
    const auto id = fmt::format("s{}", n++);
    service_.add_space({id, name, "X"});
    service_.add_group(testing::make_group("g" + id, "G", "r" + id, id));
    service_.add_file("r" + id, "f.txt", "x");
  }
  // These lie beside the sync root, in its parent folder. A space named ".." would have that
  // parent as its folder, and anything in it could be taken for unknown content.
  fs::create_directories(dir_.at("beside"));
  std::ofstream(dir_.at("beside/keep.txt")) << "k";
  std::ofstream(dir_.at("sibling.txt")) << "s";
  ASSERT_THAT(pass({"g1", "gs2", "gs3", "gs4", "gs5"}), testing::IsOk());
  EXPECT_TRUE(fs::exists(dir_.at("beside/keep.txt")));
  EXPECT_TRUE(fs::exists(dir_.at("sibling.txt")));
  // Where the group of the space ".." would land: `tarvik/../G` is `G` in the parent. The next
  // check does the same for the first part of "a/b".
  EXPECT_FALSE(fs::exists(dir_.at("G")));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_THAT(trash_.calls(), IsEmpty());
  // One error for each of the four names; the good space adds none.
  EXPECT_EQ(errors().size(), 4u);
}

// A space and a group that the service renamed to names that cannot be
// folder names are left out; their folders, which still bear the old names,
// are kept: nothing is trashed here nor deleted on the service, and the rest
// of the space still syncs.
TEST_F(SyncPassTest, FoldersOfSpacesAndGroupsLeftOutForTheirNamesAreKeptUnderTheirOldNames) {
  // A: the first pass lays out every folder under its good name.
  service_.add_space({"s1", "Space", "S"});
  service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  service_.add_group(testing::make_group("g2", "Photos", "r2", "s1"));
  service_.add_file("r2", "p.txt", "photo");
  service_.add_space({"s2", "Work", "W"});
  service_.add_group(testing::make_group("g3", "Notes", "r3", "s2"));
  service_.add_file("r3", "n.txt", "note");
  ASSERT_THAT(pass({"g1", "g2", "g3"}), testing::IsOk());
  ASSERT_EQ(read(at("Space/Photos/p.txt")), "photo");
  ASSERT_EQ(read(at("Work/Notes/n.txt")), "note");

  // B: the service renames the group Photos to "a/b" and the space Work to
  // "..", and Team gains a file.
  testing::TestService renamed;
  // The same token as on the first service, so the one in the keychain still works after the
  // switch.
  renamed.add_token(testing::make_service_token("tok", "signing-key", "e@x.y"));
  renamed.add_space({"s1", "Space", "S"});
  renamed.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  // The ids stay as they were and only the name differs, so this is a rename to the pass. The file
  // p.txt is not listed on this service: a pass that did process the group would take it for
  // deleted and remove the local copy.
  renamed.add_group(testing::make_group("g2", "a/b", "r2", "s1"));
  testing::ServiceNode added;
  added.id = "new-file";  // an id the first service never gave
  added.parent_id = "r1";
  added.name = "new.txt";
  added.type = testing::kFile;
  added.content = "new";
  renamed.add_node(added);
  renamed.add_space({"s2", "..", "W"});
  renamed.add_group(testing::make_group("g3", "Notes", "r3", "s2"));
  // Points the next pass at the second service. The sync root and the databases stay, so what the
  // first pass stored is compared with the new listing.
  context_.server = renamed.base_url();
  ASSERT_TRUE(flags_.file_system_change().has_value());
  // No group is named, so all three depend on the choices stored by the first pass.
  ASSERT_THAT(pass({}), testing::IsOk());

  EXPECT_EQ(read(at("Space/Photos/p.txt")), "photo");
  EXPECT_EQ(read(at("Work/Notes/n.txt")), "note");
  // The new file arrives in Team, in the same space as the group that was left out, so that space
  // as a whole was not skipped.
  EXPECT_EQ(read(at("Space/Team/new.txt")), "new");
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_THAT(renamed.requests(ServiceEndpoint::DeleteNode), IsEmpty());
  auto listed = errors();
  // One error is for the group and one for the space; both carry the code for a name that cannot
  // be used.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].code, "SYNC_NAME");
  EXPECT_EQ(listed[1].code, "SYNC_NAME");
}

TEST_F(SyncPassTest, AServiceListingNoSpacesDeletesNothing) {
  seed_space();
  ASSERT_THAT(pass(), testing::IsOk());
  // The same content on a service that now lists no space at all.
  testing::TestService empty;
  // The token is known here too, so the empty list is a valid answer and not a refusal.
  empty.add_token(testing::make_service_token("tok", "signing-key", "e@x.y"));
  context_.server = empty.base_url();
  ASSERT_TRUE(flags_.file_system_change().has_value());
  // The pass succeeds. A list without spaces is not read as the removal of every space, so the
  // local folders stay in place.
  ASSERT_THAT(pass(), testing::IsOk());
  EXPECT_EQ(read(at("Space/Team/docs/a.txt")), "hello");
  EXPECT_THAT(trash_.calls(), IsEmpty());
}

TEST_F(SyncPassTest, TheExecutorRunsWhileThePassHoldsTheSpaceLock) {
  seed_space();
  // Keeps the real runner, so the wrapper can look at the lock and then let the pass go on as
  // usual.
  auto real = context_.run_space;
  bool held = false;
  context_.run_space = [&](SpaceRun run) {
    // Another thread (conflict resolution) must find the space locked.
    std::thread other([&] {
      // Asks for the lock without waiting, so a held lock cannot block the test. The attempt needs
      // its own thread because a thread must not try to lock a `std::mutex` it already owns.
      std::unique_lock<std::mutex> lock(space_lock("s1"), std::try_to_lock);
      held = !lock.owns_lock();
    });
    // Joined before the real runner starts, so `held` is set without a race and the probe has let
    // go of the lock if it did get it.
    other.join();
    return real(std::move(run));
  };
  ASSERT_THAT(pass(), testing::IsOk());
  // Starts as false, so this also fails when the runner was not called at all.
  EXPECT_TRUE(held);
}

}  // namespace
}  // namespace tarvik::sync
