// What one item, or one space, that cannot be synced does to the rest:
// `tarvik-helper sync`, the real binary, against the test service, in a
// private HOME with its own unlocked keyring. Two spaces are synced; the
// fault lies in the first. Each case checks that new files elsewhere in
// that space and in the other space travel both ways, that the item and
// everything below it is left as it is on both sides (nothing trashed,
// nothing deleted on the service), and that the error names the item.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "space_node_state.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;
using ::testing::Not;

struct PassRun {
  int status = -1;
  std::string out;
};

using testing::read_file;
using testing::write_file;

// Two spaces: "Space" (group "Team": docs/b.txt, top.txt) and "Other"
// (group "Crew": c.txt), both synced by a first pass.
class Isolation : public testing::OneGroupAccount {
 public:
  void SetUp() override {
    OneGroupAccount::SetUp();
    if (HasFatalFailure()) return;
    docs_ = service_.add_folder("r1", "docs");
    service_.add_file(docs_, "b.txt", "bravo");
    top_ = service_.add_file("r1", "top.txt", "top");
    service_.add_space({"s2", "Other", "O"});
    service_.add_group(testing::make_group("g2", "Crew", "r2", "s2"));
    service_.add_file("r2", "c.txt", "charlie");
    store_token();
    auto first = sync({"g1", "g2"});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(read_file(team("top.txt")), "top");
    ASSERT_EQ(read_file(crew("c.txt")), "charlie");
    service_.clear_requests();
  }

  PassRun helper(const std::vector<std::string>& args, std::chrono::seconds within = 90s) {
    auto argv = testing::keyring_session_argv(args);
    // Root without the capabilities that pass over file permissions: the
    // helper then meets them as any user does.
    if (without_permission_override_ && ::geteuid() == 0) {
      argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    testing::Running running(argv, env());
    return finish(running, within);
  }
  std::map<std::string, std::string> env() const { return testing::helper_env(dir_, server_); }
  static PassRun finish(testing::Running& running, std::chrono::seconds within) {
    PassRun run;
    auto status = running.wait_exit(within);
    if (!status) ADD_FAILURE() << "the helper did not finish in time";
    run.status = status.value_or(-1);
    run.out = running.output();
    return run;
  }
  PassRun sync(const std::vector<std::string>& groups = {}, std::chrono::seconds within = 90s) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), groups.begin(), groups.end());
    return helper(args, within);
  }

  fs::path team(const std::string& relative = {}) const {
    return fs::path(dir_.at("home/tarvik/Space/Team")) / relative;
  }
  fs::path crew(const std::string& relative = {}) const {
    return fs::path(dir_.at("home/tarvik/Other/Crew")) / relative;
  }

  // New files on both sides, in the first space and in the other one.
  void add_new_files_elsewhere() {
    write_file(team("docs/mine.txt"), "mine");
    write_file(crew("mine2.txt"), "mine2");
    service_.add_file(docs_, "theirs.txt", "theirs");
    service_.add_file("r2", "theirs2.txt", "theirs2");
  }
  void expect_new_files_synced() {
    EXPECT_EQ(read_file(team("docs/theirs.txt")), "theirs");
    EXPECT_EQ(read_file(crew("theirs2.txt")), "theirs2");
    auto mine = service_.node_at("s1", "Team/docs/mine.txt");
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->content, "mine");
    auto mine2 = service_.node_at("s2", "Crew/mine2.txt");
    ASSERT_TRUE(mine2.has_value());
    EXPECT_EQ(mine2->content, "mine2");
  }
  void expect_nothing_removed() {
    EXPECT_TRUE(service_.requests(ServiceEndpoint::DeleteNode).empty());
    EXPECT_FALSE(fs::exists(dir_.at("data/Trash/files")) && !fs::is_empty(dir_.at("data/Trash/files")));
  }

  // The stored row of the first space at `rpath`.
  std::optional<types::Node> row(const std::string& rpath) const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.at("data"))) {
      if (entry.path().filename() != "s1.sqlite") continue;
      space_node_state::SpaceNodeState state(team().parent_path().string(), "s1", entry.path().string());
      auto found = state.get(rpath);
      return found ? *found : std::nullopt;
    }
    return std::nullopt;
  }

  std::string docs_, top_;
  bool without_permission_override_ = false;
};

// One kind of item that cannot be handled: how it is made, and what must be
// unchanged afterwards.
struct LeftOutCase {
  std::string label;
  std::function<void(Isolation&)> make;
  std::function<void(Isolation&)> unchanged;
  std::string named;  // what the error line names
  int status = 1;     // an item left out fails no space, but the pass says it could not do everything
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.label; }

class LeftOutItem : public Isolation, public ::testing::WithParamInterface<LeftOutCase> {};

TEST_P(LeftOutItem, IsLeftOutAloneAndEverythingElseSyncs) {
  const auto& c = GetParam();
  c.make(*this);
  add_new_files_elsewhere();
  auto run = sync();
  EXPECT_EQ(run.status, c.status) << run.out;
  EXPECT_THAT(run.out, HasSubstr("sync completed")) << run.out;
  EXPECT_THAT(run.out, HasSubstr(c.named)) << run.out;
  expect_new_files_synced();
  c.unchanged(*this);
  expect_nothing_removed();
  EXPECT_TRUE(service_.node(top_).has_value());
}

std::string long_name(char letter) { return std::string(250, letter); }

const LeftOutCase kLeftOutCases[] = {
    {"LocalNamesDifferingInCase",
     [](Isolation& t) {
       write_file(t.team("README"), "upper");
       write_file(t.team("readme"), "lower");
     },
     [](Isolation& t) {
       EXPECT_EQ(read_file(t.team("README")), "upper");
       EXPECT_EQ(read_file(t.team("readme")), "lower");
       EXPECT_FALSE(t.service_.node_at("s1", "Team/README").has_value());
       EXPECT_FALSE(t.service_.node_at("s1", "Team/readme").has_value());
     },
     "paths differ only in letter case"},
    {"ServiceNamesDifferingInCase",
     [](Isolation& t) {
       const auto folder = t.service_.add_folder("r1", "Shared");
       t.service_.add_file(folder, "inner.txt", "inner");
       const auto other = t.service_.add_folder("r1", "shared");
       t.service_.add_file(other, "other.txt", "other");
     },
     [](Isolation& t) {
       EXPECT_FALSE(fs::exists(t.team("Shared")));
       EXPECT_FALSE(fs::exists(t.team("shared")));
       EXPECT_TRUE(t.service_.node_at("s1", "Team/Shared/inner.txt").has_value());
       EXPECT_TRUE(t.service_.node_at("s1", "Team/shared/other.txt").has_value());
     },
     "paths differ only in letter case"},
    {"SyncedFileReplacedByAFolder",
     [](Isolation& t) {
       fs::remove(t.team("docs/b.txt"));
       write_file(t.team("docs/b.txt/inside.txt"), "inside");
     },
     [](Isolation& t) {
       EXPECT_EQ(read_file(t.team("docs/b.txt/inside.txt")), "inside");
       auto b = t.service_.node_at("s1", "Team/docs/b.txt");
       ASSERT_TRUE(b.has_value());
       EXPECT_EQ(b->content, "bravo");
       EXPECT_FALSE(t.service_.node_at("s1", "Team/docs/b.txt/inside.txt").has_value());
       EXPECT_TRUE(t.service_.requests(ServiceEndpoint::NewVersion).empty());
       EXPECT_TRUE(t.row("Team/docs/b.txt").has_value());
     },
     "can't handle nodes of inequal type"},
    {"EntryWhoseStatusCannotBeRead",
     [](Isolation& t) { fs::create_symlink(t.team("nowhere"), t.team("docs/dangling")); },
     [](Isolation& t) {
       EXPECT_TRUE(fs::is_symlink(t.team("docs/dangling")));
       EXPECT_FALSE(t.service_.node_at("s1", "Team/docs/dangling").has_value());
     },
     "docs/dangling"},
    {"FileTheUserMayNotRead",
     [](Isolation& t) {
       write_file(t.team("docs/secret.txt"), "secret");
       fs::permissions(t.team("docs/secret.txt"), fs::perms::none);
       t.without_permission_override_ = true;
     },
     [](Isolation& t) {
       EXPECT_FALSE(t.service_.node_at("s1", "Team/docs/secret.txt").has_value());
       fs::permissions(t.team("docs/secret.txt"), fs::perms::owner_all);
       EXPECT_EQ(read_file(t.team("docs/secret.txt")), "secret");
     },
     "cannot read the attributes of"},
    {"ServicePathTooLongForTheSystem",
     [](Isolation& t) {
       std::string parent = "r1";
       for (int i = 0; i < 17; ++i) parent = t.service_.add_folder(parent, long_name(static_cast<char>('a' + i)));
       t.service_.add_file(parent, "deep.txt", "deep");
     },
     [](Isolation& t) {
       const auto nodes = t.service_.nodes();
       EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.name == "deep.txt"; }));
       EXPECT_TRUE(fs::exists(t.team(long_name('a'))));  // the part that fits is synced
     },
     "path longer than"},
    {"ServiceNameLongerThanTheSystemAllows",
     [](Isolation& t) {
       const auto folder = t.service_.add_folder("r1", std::string(256, 'n'));
       t.service_.add_file(folder, "in.txt", "in");
     },
     [](Isolation& t) {
       for (const auto& entry : fs::directory_iterator(t.team())) {
         EXPECT_FALSE(entry.path().filename().string().starts_with("nnn")) << entry.path();
       }
       EXPECT_TRUE(t.service_.node_at("s1", "Team/" + std::string(256, 'n') + "/in.txt").has_value());
     },
     "name longer than 255 bytes: \"Team/nnnn"},
    {"SyncedFolderThatCannotBeListed",
     [](Isolation& t) {
       const auto folder = t.service_.add_folder("r1", "locked");
       t.service_.add_file(folder, "in.txt", "in");
       ASSERT_EQ(t.sync().status, 0);
       ASSERT_EQ(read_file(t.team("locked/in.txt")), "in");
       t.service_.clear_requests();
       fs::permissions(t.team("locked"), fs::perms::none);
       t.without_permission_override_ = true;
     },
     [](Isolation& t) {
       EXPECT_TRUE(t.service_.node_at("s1", "Team/locked/in.txt").has_value());
       EXPECT_TRUE(t.row("Team/locked/in.txt").has_value());
       fs::permissions(t.team("locked"), fs::perms::owner_all);
       EXPECT_EQ(read_file(t.team("locked/in.txt")), "in");
     },
     "cannot list folder"},
    {"LocalFolderWhereTheServiceDeletedTheSyncedFile",
     [](Isolation& t) {
       auto peer = testing::peer_client(t.server_, "ann@example.com");
       ASSERT_TRUE(peer.delete_node(t.service_.node_at("s1", "Team/docs/b.txt")->id).has_value());
       t.service_.clear_requests();
       fs::remove(t.team("docs/b.txt"));
       write_file(t.team("docs/b.txt/inside.txt"), "inside");
     },
     [](Isolation& t) {
       EXPECT_EQ(read_file(t.team("docs/b.txt/inside.txt")), "inside");
       EXPECT_FALSE(t.service_.node_at("s1", "Team/docs/b.txt").has_value());
       EXPECT_TRUE(t.row("Team/docs/b.txt").has_value());
     },
     "a folder on this computer where the last sync saw a file", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LeftOutItem, ::testing::ValuesIn(kLeftOutCases),
                         [](const auto& info) { return info.param.label; });

// A name that clashes with a synced file in letter case: both are left out,
// the synced file's row stays, and once the clash is gone the next pass
// syncs the file as usual.
TEST_F(Isolation, RowsBelowALeftOutPathSurviveAndTheNextPassSyncsIt) {
  write_file(team("TOP.txt"), "clash");
  auto left = sync();
  EXPECT_THAT(left.out, HasSubstr("paths differ only in letter case")) << left.out;
  EXPECT_EQ(read_file(team("top.txt")), "top");
  EXPECT_EQ(service_.node(top_).value_or(testing::ServiceNode{}).content, "top");
  EXPECT_FALSE(service_.node_at("s1", "Team/TOP.txt").has_value());
  EXPECT_TRUE(row("Team/top.txt").has_value());
  expect_nothing_removed();

  fs::remove(team("TOP.txt"));
  write_file(team("top.txt"), "top, edited here");
  auto next = sync();
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(service_.node(top_).value_or(testing::ServiceNode{}).content, "top, edited here");
  EXPECT_TRUE(row("Team/top.txt").has_value());
  expect_nothing_removed();
}

// A space whose listing fails is recorded under its folder; the other space
// syncs both ways, and the pass exits with 1.
TEST_F(Isolation, AFailedSpaceDoesNotStopTheOthers) {
  add_new_files_elsewhere();
  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"error_internal"})"), {}, 1);
  auto run = sync();
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("1 of 2 spaces failed")) << run.out;
  // The first space listed fails; which one that is, the log tells.
  const bool first_failed = run.out.find("space Space failed") != std::string::npos;
  EXPECT_THAT(run.out, HasSubstr(first_failed ? "space Space failed" : "space Other failed")) << run.out;
  const auto failed_mine = first_failed ? service_.node_at("s1", "Team/docs/mine.txt")
                                        : service_.node_at("s2", "Crew/mine2.txt");
  const auto synced_mine = first_failed ? service_.node_at("s2", "Crew/mine2.txt")
                                        : service_.node_at("s1", "Team/docs/mine.txt");
  EXPECT_FALSE(failed_mine.has_value());
  EXPECT_TRUE(synced_mine.has_value());
  EXPECT_EQ(fs::exists(team("docs/theirs.txt")), !first_failed);
  EXPECT_EQ(fs::exists(crew("theirs2.txt")), first_failed);
  EXPECT_EQ(read_file(team("top.txt")), "top");
  expect_nothing_removed();

  // Without the fault, the next pass syncs the rest.
  auto next = sync();
  EXPECT_EQ(next.status, 0) << next.out;
  expect_new_files_synced();
  expect_nothing_removed();
}

// A listing that trickles a byte a second (never idle for the 60 s a piece
// may take) fails its space by the progress rule, here shortened to 3 s (its
// minute is held by the client's tests); the pass ends with 1 and deletes
// nothing.
TEST_F(Isolation, ATricklingListingEndsItsSpaceWithinTwoMinutes) {
  add_new_files_elsewhere();
  fs::remove(team("top.txt"));  // would be deleted on the service by a pass that went on
  fs::remove(crew("c.txt"));
  service_.inject(ServiceEndpoint::NodeTrees, testing::trickle_body(1s, 1), {}, 1);
  auto env = this->env();
  env["TARVIK_PROGRESS_WINDOW_MS_FOR_TESTING"] = "3000";
  testing::Running running(testing::keyring_session_argv({"sync"}), env);
  auto run = finish(running, 90s);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("1 of 2 spaces failed")) << run.out;
  const bool first_failed = run.out.find("space Space failed") != std::string::npos;
  const auto kept = first_failed ? service_.node(top_) : service_.node_at("s2", "Crew/c.txt");
  EXPECT_TRUE(kept.has_value());
  EXPECT_EQ(service_.requests(ServiceEndpoint::DeleteNode).size(), 1u);  // c.txt or top.txt, of the space that synced
  EXPECT_FALSE(fs::exists(dir_.at("data/Trash/files")) && !fs::is_empty(dir_.at("data/Trash/files")));
}

// A folder the service refuses to create ends that item and what lies below
// it; the rest of the space and the other space sync.
TEST_F(Isolation, AFailedStepEndsOnlyItsItem) {
  write_file(team("refused/inner.txt"), "inner");
  add_new_files_elsewhere();
  service_.inject(ServiceEndpoint::CreateNode, testing::fail_with(403, R"({"code":"error_forbidden"})"), "refused");
  auto run = sync();
  // One error line, named by the refused step.
  EXPECT_THAT(run.out, HasSubstr("sync.operator.createTarvikDir: ")) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("leaving Team/refused for the next pass"))) << run.out;
  expect_new_files_synced();
  EXPECT_EQ(read_file(team("refused/inner.txt")), "inner");
  EXPECT_FALSE(service_.node_at("s1", "Team/refused").has_value());
  EXPECT_FALSE(service_.node_at("s1", "Team/refused/inner.txt").has_value());
  expect_nothing_removed();
}

// A local action that fails (a folder from the service that the helper may
// not make: its parent is read-only to it) ends that item and what lies
// below it, with an error naming it; the rest of the space and the other
// space sync.
TEST_F(Isolation, ALocalFolderThatCannotBeMadeEndsOnlyItsItem) {
  const auto kept = service_.add_folder("r1", "kept");
  ASSERT_EQ(sync().status, 0);
  ASSERT_TRUE(fs::is_directory(team("kept")));
  const auto sub = service_.add_folder(kept, "sub");
  service_.add_file(sub, "deep.txt", "deep");
  add_new_files_elsewhere();
  service_.clear_requests();
  fs::permissions(team("kept"), fs::perms::owner_read | fs::perms::owner_exec);
  without_permission_override_ = true;
  auto run = sync();
  fs::permissions(team("kept"), fs::perms::owner_all);
  EXPECT_EQ(run.status, 1) << run.out;  // an item failed: the pass says so
  EXPECT_THAT(run.out, HasSubstr("leaving Team/kept/sub for the next pass")) << run.out;
  EXPECT_THAT(run.out, HasSubstr(team("kept/sub").string())) << run.out;
  expect_new_files_synced();
  EXPECT_TRUE(fs::is_empty(team("kept")));
  EXPECT_TRUE(service_.node_at("s1", "Team/kept/sub/deep.txt").has_value());
  expect_nothing_removed();
}

}  // namespace
}  // namespace tarvik
