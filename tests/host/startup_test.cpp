/*
 * Checks what the helper does before its first pass: how a failing step is repeated, and what
 * initialize does with the token, the listed spaces and the database files on disk. The retry
 * tests hand in a sleep function that records its waits, so they take no real time. The initialize
 * tests share a fixture with a temporary data folder, a fake keychain and a real status manager.
 * They put a token, rows and files in place first, then call run() and look at the result, the
 * files that remain and the log.
 */
#include "host/startup.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/tarvik.hpp"
#include "common.hpp"
#include "db.hpp"
#include "fs_xattr.hpp"
#include "space_node_state.hpp"
#include "support/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"
#include "util/test_bound.hpp"

namespace tarvik::sync_service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Storing and looking up the token must use this same account, otherwise initialize would act as
// if nobody had logged in.
constexpr std::string_view kAccount = "user-token";

// The waits fall between tries, so four tries have three of them. With fail_first = 2 the tries 1
// and 2 fail, the waits are 1 s and 6 s, and try 3 succeeds: min(2 + 1, 4) = 3 tries. With
// fail_first = 4 the count is min(5, 4) = 4, and no wait or retry line follows the last failure.
TEST(RetryAsync, FourTriesWithWaitsOfOneSixAndElevenSeconds) {
  struct Case {
    int fail_first;  // tries that fail before one succeeds
    bool succeeds;
    std::vector<std::chrono::seconds> waits;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, true, {}, {}},
      {2, true, {1s, 6s}, {"WARN tarvik_helper::sync_service: attempt 1 retry",
                           "WARN tarvik_helper::sync_service: attempt 2 retry"}},
      {4, false, {1s, 6s, 11s}, {"WARN tarvik_helper::sync_service: attempt 1 retry",
                                 "WARN tarvik_helper::sync_service: attempt 2 retry",
                                 "WARN tarvik_helper::sync_service: attempt 3 retry"}},
  };
  auto [updater, status] = status::start_service_status_manager({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_first);
    int tries = 0;
    std::vector<std::chrono::seconds> waits;
    std::function<std::expected<void, std::string>(status::ServiceStatusUpdater)> step =
        [&](status::ServiceStatusUpdater) -> std::expected<void, std::string> {
      ++tries;
      // The error text carries the number of its try, which lets the check below tell the last
      // error from the first.
      if (tries <= c.fail_first) return std::unexpected("try " + std::to_string(tries));
      return {};
    };
    testing::LogCapture log("tarvik_helper::sync_service=warn");
    auto r = retry_async<std::string>(step, updater, [&](std::chrono::seconds s) { waits.push_back(s); });
    EXPECT_EQ(r.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(r.error(), "try 4") << "the fourth error is returned";
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(tries, std::min(c.fail_first + 1, 4));
    EXPECT_EQ(log.records(), c.lines);
  }
}

// The running service waits whole seconds; only a shorter unit (what an
// end-to-end test asks for) changes the sleep.
TEST(RetryAsync, TheServiceSleepsRealSecondsUnlessATestShortensThem) {
  using Plain = void (*)(std::chrono::seconds);
  // With no override the unit stays at the full second given as the second argument.
  const auto unit = util::shortened_bound(std::nullopt, std::chrono::seconds(1));
  auto sleep = sleep_scaled(unit);
  // std::function::target gives a pointer only if the stored callable has exactly the type asked
  // for. This identifies the real sleep function without calling it, so the test does not have to
  // sleep.
  ASSERT_NE(sleep.target<Plain>(), nullptr);
  EXPECT_EQ(*sleep.target<Plain>(), &sleep_for_real);
  EXPECT_EQ(sleep_scaled(std::chrono::milliseconds(10)).target<Plain>(), nullptr);
}

// Fixture for initialize. Listing a space and making its database file are separate helpers,
// because the cases differ in which of the two exists.
class InitializeTest : public ::testing::Test {
 protected:
  InitializeTest() {
    // The status starts as logged in, so a later false must come from the run under test.
    auto [updater, status] = status::start_service_status_manager([] {
      status::ServiceStatus s;
      s.logged_in = true;
      return s;
    }());
    updater_.emplace(std::move(updater));
    status_.emplace(std::move(status));
  }

  // The pair (true, false) is a login that still waits for its second factor. With (true, true) or
  // (false, false) initialize goes on to the spaces.
  void store_token(bool mfa_required, bool mfa_provided) {
    token::Token t{"id1", util::Secret::from_text("s"), "2025-03-01T09:00:00+00:00", "a@b.c", mfa_required,
                   mfa_provided};
    ASSERT_TRUE(token::Token::set(keychain_, kAccount, t).has_value());
  }
  // Adds a row to the app database and leaves the space without a database file of its own. The id
  // also serves as both names and goes into the SQL as it is, so it must not contain a quote.
  void add_space(const std::string& id) {
    db::DB db(dir_.str());
    auto app = db.tarvik_app();
    ASSERT_TRUE(app.has_value());
    auto connection = dal::TarvikDB::open(*app);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute_batch(fmt::format("INSERT INTO spaces (id, name, short_name) VALUES ('{}', '{}', '{}')",
                                                id, id, id))
                    .has_value());
  }
  std::string dbs() const { return (dir_.path() / "dbs").string(); }
  bool has_db(const std::string& name) const { return fs::exists(dir_.path() / "dbs" / (name + ".sqlite")); }
  // Makes a database file without listing the space. A name that has no row in the spaces table
  // becomes an orphan this way.
  void make_db(const std::string& name) {
    db::DB db(dir_.str());
    ASSERT_TRUE(db.get(name).has_value());
  }
  auto run() { return initialize(*updater_, keychain_, kAccount, dir_.str(), dir_.at("sync")); }
  // Waits for logged_in to turn false, for at most 10 seconds, then returns the latest status. A
  // status that stays logged in therefore costs the full wait and fails in the caller's check
  // instead of hanging.
  status::ServiceStatus current() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The announcement reaches the watch through the manager thread.
    while (std::chrono::steady_clock::now() < deadline && status_->borrow_and_update().logged_in) {
      if (!status_->changed_until(deadline)) break;
    }
    return status_->borrow_and_update();
  }

  testing::TempDir dir_;
  testing::FakeKeychain keychain_;
  std::optional<status::ServiceStatusUpdater> updater_;
  std::optional<status::StatusReceiver> status_;
};

// The listed space matters here: with an empty spaces table the orphan would stay anyway, and its
// survival would say nothing about the missing token.
TEST_F(InitializeTest, NoTokenOnlyAnnouncesLoggedOutAndRemovesNothing) {
  add_space("s1");
  make_db("orphan");
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(current().logged_in);
  EXPECT_TRUE(has_db("orphan"));
}

// A pending second factor is no error for the caller: run() succeeds, and the log line is the sign
// of it. That s1 has no file afterwards shows that the spaces were not prepared either.
TEST_F(InitializeTest, SecondFactorPendingLogsAndStopsThere) {
  store_token(true, false);
  add_space("s1");
  make_db("orphan");
  testing::LogCapture log("tarvik_helper::sync_service=error");
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(log.records(), ElementsAre("ERROR tarvik_helper::sync_service: user missing MFA"));
  EXPECT_TRUE(has_db("orphan"));
  EXPECT_FALSE(has_db("s1"));
}

TEST_F(InitializeTest, RemovesOrphansAndPreparesListedSpacesButNeverTheAppDatabase) {
  store_token(true, true);
  add_space("s1");
  make_db("orphan");
  // The companion of the write-ahead log has to go together with its database, so one is placed by
  // hand.
  std::ofstream(dir_.path() / "dbs" / "orphan.sqlite-wal") << "";
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(has_db("orphan"));
  EXPECT_FALSE(fs::exists(dir_.path() / "dbs" / "orphan.sqlite-wal"));
  EXPECT_TRUE(has_db("s1")) << "a listed space without a file gets one";
  // The app database lies in the same folder and has no row in the spaces table, so a clean-up
  // that went by the rows alone would delete it.
  EXPECT_TRUE(has_db("tarvik-app"));
}

// The database of a space no longer listed is all that tells the user's
// work in its folders from the service's: it stays while the folders hold a
// file that is not on the service as its rows say.
TEST_F(InitializeTest, TheDatabaseOfAnUnlistedSpaceStaysWhileItsFoldersHoldUnsyncedWork) {
  store_token(false, false);
  // One listed space is needed for the clean-up to run at all; see EmptySpacesTableRemovesNothing.
  add_space("s1");
  make_db("gone");
  const auto path = db::DB(dir_.str()).space("gone").value();
  auto connection = util::sqlite::Connection::open(path);
  // The values are given by position, so this statement has to follow the column order of the
  // groups table.
  ASSERT_TRUE(connection->execute_batch("INSERT INTO groups VALUES ('g1', 'Team', 'r1', 0, 'gone', NULL, 1)"));
  const space_node_state::SpaceNodeState state("", "gone", path);
  const auto created = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
  types::Node root;
  root.id = "r1";
  root.space_id = "gone";
  root.group_id = "g1";
  root.name = "Team";
  root.rpath = "Team";
  root.created = created;
  root.type = types::NodeType::NodeTypeGroupFolder;
  ASSERT_TRUE(state.set(root));
  types::Node file = root;
  file.id = "f1";
  file.name = "a.txt";
  file.rpath = "Team/a.txt";
  file.type = types::NodeType::NodeTypeFile;
  file.size = 1;
  ASSERT_TRUE(state.set(file));
  // The folder above Team has a name that appears in none of the rows, so the space's folders
  // cannot be found by that name. The node_id attributes link them to their rows.
  const std::string team = dir_.at("sync/Renamed space/Team");
  fs::create_directories(team);
  ASSERT_TRUE(fs_xattr::set(team, "node_id", "r1"));
  std::ofstream(team + "/a.txt") << "x";
  ASSERT_TRUE(fs_xattr::set(team + "/a.txt", "node_id", "f1"));
  // Size 1, the node_id and these times agree with the row of f1, so a.txt counts as synced. That
  // leaves new.txt, which has neither a row nor an attribute, as the one reason to keep the
  // database.
  ASSERT_TRUE(common::set_file_times(team + "/a.txt", created, created));
  std::ofstream(team + "/new.txt") << "mine";

  testing::LogCapture log("tarvik_helper::sync_service=warn");
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(has_db("gone"));
  EXPECT_THAT(log.records(), ElementsAre(::testing::HasSubstr("keeping the database of unlisted space gone")));

  // Once all of it is on the service, the database goes.
  fs::remove(team + "/new.txt");
  // The second run finds a.txt still in place and removes the database all the same: synced files
  // do not hold it back.
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(has_db("gone"));
}

// A table without rows is not read as a sign that every space is gone. Otherwise the orphan would
// be deleted here as it is in the test with s1 listed.
TEST_F(InitializeTest, EmptySpacesTableRemovesNothing) {
  store_token(false, false);
  make_db("orphan");
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(has_db("orphan"));
}

TEST_F(InitializeTest, UnreadableGroupRowFailsWithOtherError) {
  store_token(false, false);
  add_space("s1");
  // The file must exist before the insert below, since add_space does not create the groups table
  // of the space.
  make_db("s1");
  {
    auto connection = dal::TarvikDB::open((dir_.path() / "dbs" / "s1.sqlite").string());
    ASSERT_TRUE(connection.has_value());
    // A flag that holds text cannot become a group.
    ASSERT_TRUE(connection->execute_batch("INSERT INTO groups (id, name, root_node_id, read_only, space_id, sync) "
                                    "VALUES ('g1', 'G', 'r1', 'not a flag', 's1', 1)")
                    .has_value());
  }
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<errors::SyncServiceErrors::OtherError>(r.error().variant())) << r.error().debug();
  EXPECT_NE(r.error().display().find("get groups failed in initial step"), std::string::npos) << r.error().display();
}

TEST_F(InitializeTest, UnreadableTokenFailsAndLogsTheFailure) {
  // Written straight into the keychain, past Token::set, which could not produce such an entry. A
  // token that is present but unreadable is an error, while a missing one lets run() succeed.
  keychain_.put("tarvik-app", std::string(kAccount), "not json");
  testing::LogCapture log("tarvik_helper::sync_service=error");
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<errors::SyncServiceErrors::TokenError>(r.error().variant()));
  EXPECT_NE(r.error().display().find("get token failed: "), std::string::npos) << r.error().display();
  EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace
}  // namespace tarvik::sync_service
