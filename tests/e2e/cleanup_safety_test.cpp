// What the layout of the sync root keeps when something fails, the built
// `tarvik-helper` against the test service, as a user runs it: a private
// HOME and data folder, a private D-Bus session with its own unlocked
// keyring (kept in the data folder, so the token stays between runs).
//
// A group folder that holds work not on the service never goes to the
// Trash for a failure: a lost database, a listing that leaves a group or a
// space out. A second helper on the same sync root is refused. What a killed
// helper left behind is cleared at the next start.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "client/impl.hpp"
#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "fs_xattr.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "util/sqlite.hpp"
#include "util/time.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Running;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;

constexpr auto kWait = 90s;

using testing::helper_binary;
using testing::read_file;
using testing::write_file;

struct Finished {
  std::optional<int> status;
  std::string output;
};

class CleanupSafety : public testing::OneGroupAccount {
 protected:
  void SetUp() override {
    OneGroupAccount::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_.at("data2"));
    docs_ = service_.add_folder("r1", "docs");
    a_ = service_.add_file(docs_, "a.txt", "alpha");
    top_ = service_.add_file("r1", "top.txt", "top");
    // Another group and another space, never chosen: a listing that leaves
    // out Team or Space is then not empty (an empty one keeps all anyway).
    service_.add_group(testing::make_group("g2", "Other", "r2", "s1"));
    service_.add_space({"s2", "Elsewhere", "E"});
    service_.add_group(testing::make_group("g3", "Far", "r3", "s2"));
  }

  std::map<std::string, std::string> environment(const std::string& data) const {
    auto env = testing::helper_env(dir_, server_, data);
    env["TARVIK_SOCKET"] = dir_.at(data + ".sock");
    env["TK_PIDFILE"] = dir_.at(data + ".pid");
    return env;
  }
  std::unique_ptr<Running> start(const std::vector<std::string>& args, const std::string& data = "data") {
    fs::remove(dir_.at(data + ".pid"));
    return std::make_unique<Running>(testing::keyring_session_argv(args), environment(data));
  }
  Finished helper(const std::vector<std::string>& args, const std::string& data = "data") {
    auto running = start(args, data);
    auto status = running->wait_exit(kWait);
    return Finished{status, running->output()};
  }
  pid_t helper_pid(const std::string& data = "data") const {
    return testing::noted_pid(dir_.at(data + ".pid"), kWait);
  }

  // A first pass that downloads group Team, then a new file of the user's
  // in it that is on no service yet.
  void synced_with_new_file() {
    store_token();
    auto first = helper({"sync", "g1"});
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(read_file(local("docs/a.txt")), "alpha");
    write_file(local("docs/mine.txt"), "my unsynced work");
    service_.clear_requests();
  }

  std::string local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  std::string space_db() const { return dir_.at("data/tarvik-app/dbs/s1.sqlite"); }
  std::string trash() const { return dir_.at("data/Trash/files"); }
  // Every file in the Trash, by content.
  std::vector<std::string> trashed_contents() const {
    std::vector<std::string> out;
    if (!fs::exists(trash())) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash())) {
      if (e.is_regular_file()) out.push_back(read_file(e.path().string()));
    }
    return out;
  }
  std::size_t count(ServiceEndpoint endpoint) const { return service_.requests(endpoint).size(); }

  // What a fault must never cost: the user's file stays, none of it is in
  // the Trash, nothing is deleted on the service.
  void expect_nothing_lost() {
    EXPECT_EQ(read_file(local("docs/mine.txt")), "my unsynced work");
    EXPECT_THAT(trashed_contents(), ::testing::Not(::testing::Contains(std::string("my unsynced work"))));
    EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
    EXPECT_TRUE(service_.node(a_).has_value());
    EXPECT_TRUE(service_.node(top_).has_value());
  }

  std::string docs_, a_, top_;
};

TEST_F(CleanupSafety, ALostSpaceDatabaseIsNoDeselection) {
  synced_with_new_file();
  for (const char* ending : {"", "-wal", "-shm"}) fs::remove(space_db() + ending);

  auto run = helper({"sync"});
  // The kept folder is a sync error: a pass that could not do everything
  // says so.
  EXPECT_EQ(run.status, 1) << run.output;
  expect_nothing_lost();
  EXPECT_EQ(read_file(local("docs/a.txt")), "alpha");
  EXPECT_THAT(run.output, HasSubstr("kept: no stored state shows that all of it is on the service: "));
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("holds changes that are not on the service")));
  EXPECT_THAT(run.output, HasSubstr("sync state  errors: 1"));
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("as not a path to sync")));
}

TEST_F(CleanupSafety, AGroupLeftOutOfOneListingStaysAndIsSynchronisedAgain) {
  synced_with_new_file();
  service_.inject(ServiceEndpoint::Groups, testing::leave_out("g1"), std::nullopt, 1);

  auto run = helper({"sync"});
  // The kept folder is a sync error: a pass that could not do everything
  // says so.
  EXPECT_EQ(run.status, 1) << run.output;
  expect_nothing_lost();
  EXPECT_THAT(run.output, HasSubstr("kept: its group was not listed by the service: "));
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("holds changes that are not on the service")));

  // Listed again: still chosen, so the user's file reaches the service.
  auto again = helper({"sync"});
  EXPECT_EQ(again.status, 0) << again.output;
  expect_nothing_lost();
  auto uploaded = service_.node_at("s1", "Team/docs/mine.txt");
  ASSERT_TRUE(uploaded.has_value()) << again.output;
  EXPECT_EQ(uploaded->content, "my unsynced work");
}

TEST_F(CleanupSafety, ASpaceLeftOutOfOneListingKeepsItsFolderAndItsDatabaseOverARestart) {
  synced_with_new_file();
  service_.inject(ServiceEndpoint::Spaces, testing::leave_out("s1"), std::nullopt, 1);

  auto run = helper({"sync"});
  // The kept folder is a sync error: a pass that could not do everything
  // says so.
  EXPECT_EQ(run.status, 1) << run.output;
  expect_nothing_lost();

  // The service starts again: its start-up step must not drop the rows
  // that tell the user's file from the service's.
  auto service = start({"sync-service"});
  ASSERT_TRUE(service->wait_for("sync completed", kWait)) << service->output();
  EXPECT_THAT(service->output(), HasSubstr("keeping the database of unlisted space s1"));
  EXPECT_TRUE(fs::exists(space_db()));
  expect_nothing_lost();
  auto uploaded = service_.node_at("s1", "Team/docs/mine.txt");
  ASSERT_TRUE(uploaded.has_value()) << service->output();
  EXPECT_EQ(uploaded->content, "my unsynced work");
  ::kill(helper_pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(kWait), 0) << service->output();
}

// The group's root node is replaced on the service, later the group is
// renamed: the folder is found and renamed, never trashed and downloaded
// again.
TEST_F(CleanupSafety, AFolderFollowsANewRootNodeSoALaterRenameFindsIt) {
  synced_with_new_file();
  service_.replace_group(testing::make_group("g1", "Team", "r1b", "s1"));
  for (const auto& id : {docs_, top_}) {
    auto node = service_.node(id).value();
    node.parent_id = "r1b";
    service_.add_node(node);
  }
  auto run = helper({"sync"});
  ASSERT_EQ(run.status, 0) << run.output;
  expect_nothing_lost();

  service_.replace_group(testing::make_group("g1", "Crew", "r1b", "s1"));
  auto root = service_.node("r1b").value();
  root.name = "Crew";
  service_.add_node(root);
  service_.clear_requests();
  auto renamed = helper({"sync"});
  ASSERT_EQ(renamed.status, 0) << renamed.output;
  const std::string crew = dir_.at("home/tarvik/Space/Crew/");
  EXPECT_EQ(read_file(crew + "docs/mine.txt"), "my unsynced work") << renamed.output;
  EXPECT_EQ(read_file(crew + "docs/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(local("")));
  EXPECT_TRUE(trashed_contents().empty());
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
}

// A link in a group folder to a folder outside the sync root: its files are
// synced, but a deletion on the service never trashes a file where the link
// points, and nothing is downloaded there.
TEST_F(CleanupSafety, NothingIsTrashedOrWrittenThroughALinkOutOfTheSpaceFolder) {
  const auto link = service_.add_folder("r1", "link");
  const auto x = service_.add_file(link, "x.txt", "outside the sync root");
  synced_with_new_file();
  // The user moves the synced folder out of the sync root and leaves a link.
  fs::rename(local("link"), dir_.at("outside"));
  fs::create_directory_symlink(dir_.at("outside"), local("link"));

  auto peer = testing::peer_client(server_, "ann@example.com");
  ASSERT_TRUE(peer.delete_node(x).has_value());
  service_.add_file(link, "new.txt", "from the service");
  // A new file where the link points: an upload would write its node id
  // and times back there.
  write_file(dir_.at("outside/mine.txt"), "made outside");
  const auto written = fs::last_write_time(dir_.at("outside/mine.txt"));
  service_.clear_requests();

  auto run = helper({"sync"});
  // The kept folder is a sync error: a pass that could not do everything
  // says so.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(read_file(dir_.at("outside/x.txt")), "outside the sync root");
  EXPECT_FALSE(fs::exists(dir_.at("outside/new.txt")));
  EXPECT_FALSE(service_.node_at("s1", "Team/link/mine.txt").has_value());
  EXPECT_EQ(fs_xattr::get(dir_.at("outside/mine.txt"), "node_id").value(), std::nullopt);
  EXPECT_EQ(fs::last_write_time(dir_.at("outside/mine.txt")), written);
  EXPECT_THAT(run.output, HasSubstr("lies outside the space folder through a symbolic link"));
  EXPECT_TRUE(trashed_contents().empty());
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
}

// New files that the walk leaves out (two names that differ only in letter
// case) are work not on the service: the group folder stays whole. A lost
// database has no rows to match anyway; a deselected group has all of them,
// so there the left-out files alone keep the folder.
TEST_F(CleanupSafety, FilesTheWalkLeavesOutKeepTheGroupFolder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;  // what the kept folder's error says
  };
  const std::vector<Case> cases = {
      {"lost database",
       [this] {
         for (const char* ending : {"", "-wal", "-shm"}) fs::remove(space_db() + ending);
       },
       "kept: no stored state shows that all of it is on the service: "},
      {"deselected group",
       [this] {
         auto db = util::sqlite::Connection::open(space_db());
         ASSERT_TRUE(db.has_value());
         ASSERT_TRUE(db->execute_batch("UPDATE groups SET sync = 0 WHERE id = 'g1'").has_value());
       },
       "kept: what it holds cannot be compared with the service: "},
  };
  store_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = helper({"sync", "g1"});
    ASSERT_EQ(first.status, 0) << first.output;
    write_file(local("a.txt"), "mine, small");
    write_file(local("A.txt"), "mine, capital");
    c.arrange();
    service_.clear_requests();

    auto run = helper({"sync"});
    // The kept folder is a sync error: a pass that could not do everything
    // says so.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(read_file(local("a.txt")), "mine, small");
    EXPECT_EQ(read_file(local("A.txt")), "mine, capital");
    EXPECT_EQ(read_file(local("docs/a.txt")), "alpha");
    EXPECT_TRUE(trashed_contents().empty());
    EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
    EXPECT_TRUE(service_.node(a_).has_value());
    EXPECT_THAT(run.output, HasSubstr(c.reason));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("as not a path to sync")));
    fs::remove(local("a.txt"));
    fs::remove(local("A.txt"));
  }
}

// The other half: a group the user deselected, all of it unchanged, still
// goes to the Trash, and nothing is deleted on the service.
TEST_F(CleanupSafety, ADeselectedUnchangedGroupStillGoesToTheTrash) {
  store_token();
  auto first = helper({"sync", "g1"});
  ASSERT_EQ(first.status, 0) << first.output;
  {
    auto db = util::sqlite::Connection::open(space_db());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch("UPDATE groups SET sync = 0 WHERE id = 'g1'").has_value());
  }
  service_.clear_requests();

  auto run = helper({"sync"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(fs::exists(local("")));
  EXPECT_EQ(read_file(trash() + "/Team/docs/a.txt"), "alpha");
  EXPECT_THAT(run.output, HasSubstr("as not a path to sync"));
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
  EXPECT_TRUE(service_.node(a_).has_value());
}

// A second helper of the same user with another data folder shares the
// sync root: it is refused before it touches anything.
TEST_F(CleanupSafety, ASecondHelperWithAnotherDataFolderIsRefused) {
  synced_with_new_file();
  auto service = start({"sync-service"});
  ASSERT_TRUE(service->wait_for("sync completed", kWait)) << service->output();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, {"sync-service"}}) {
    auto second = helper(args, "data2");
    EXPECT_EQ(second.status, 1) << second.output;
    // The running helper is named by its process id.
    EXPECT_THAT(second.output,
                ::testing::HasSubstr(fmt::format(
                    "error: another tarvik-helper is already running for this user (process {} holds the lock on ",
                    helper_pid())));
    EXPECT_THAT(second.output, ::testing::EndsWith(fmt::format(
                                   "\nhint: {}\n", cli_failure::remedy(util::KnownCause::AnotherHelper))));
  }
  EXPECT_FALSE(fs::exists(dir_.at("data2/Trash")));
  EXPECT_FALSE(fs::exists(dir_.at("data2/tarvik-app/dbs")));
  expect_nothing_lost();
  ::kill(helper_pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(kWait), 0) << service->output();
}

// What a killed helper left is cleared at the next start: its staging
// folder in the data folder and a staging copy beside a destination.
// SIGTERM ends the service in order.
TEST_F(CleanupSafety, LeftoversOfAKilledHelperAreClearedAndSigtermEndsTheServiceInOrder) {
  synced_with_new_file();
  write_file(dir_.at("data/tarvik-app/tarvik-app-queue-k1ll3d/partial"), "half a download");
  write_file(local("docs/~$" + a_ + ".ab12cd34.tarvik-download"), "half a copy");
  write_file(local("docs/~$notes.txt"), "an editor's lock file");

  auto service = start({"sync-service"});
  ASSERT_TRUE(service->wait_for("sync completed", kWait)) << service->output();
  EXPECT_FALSE(fs::exists(dir_.at("data/tarvik-app/tarvik-app-queue-k1ll3d")));
  EXPECT_FALSE(fs::exists(local("docs/~$" + a_ + ".ab12cd34.tarvik-download")));
  EXPECT_EQ(read_file(local("docs/~$notes.txt")), "an editor's lock file");
  expect_nothing_lost();

  ::kill(helper_pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(kWait), 0) << service->output();
  EXPECT_THAT(service->output(), HasSubstr("flush sentry events"));
}

}  // namespace
}  // namespace tarvik
