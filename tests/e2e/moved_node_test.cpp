// The real binary against the test service, as a user runs it: an item here
// that carries its node but no row is that node, moved by this computer only
// on evidence (the record of placed files, a folder's row); otherwise it
// follows the service's place, so a colleague's move is never undone; and
// an odd record
// from the service (a node name that is no file name, a space id that looks
// like a path) keeps only itself out, never the rest of its group or space.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "engine/placed.hpp"
#include "support/helper_session.hpp"
#include "support/test_service.hpp"
#include "util/error.hpp"
#include "util/sqlite.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing::read_file;
using testing::write_file;

constexpr auto kWait = 90s;

using testing::Listing;

class MovedNode : public testing::OneGroupAccount {
 public:
  std::pair<int, std::string> helper(const std::vector<std::string>& args) {
    testing::Running run(testing::keyring_session_argv(args), testing::helper_env(dir_, server_));
    auto status = run.wait_exit(kWait);
    return {status.value_or(-1), run.output()};
  }
  // One pass that ends with `expected`: 0, or 1 when an item of it could
  // not be synced.
  std::string pass(int expected = 0) {
    auto [status, out] = helper({"sync", "g1"});
    EXPECT_EQ(status, expected) << out;
    EXPECT_THAT(out, HasSubstr("sync completed")) << out;
    return out;
  }

  fs::path local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  std::string space_db() const { return dir_.at("data/tarvik-app/dbs/s1.sqlite"); }

  std::size_t count(ServiceEndpoint endpoint) const { return service_.requests(endpoint).size(); }
  // What a kill between a file's placement and its row leaves: the file
  // with its node-id attribute, its placement noted, and no row.
  void forget_row(const std::string& id, const std::string& placed_at) {
    auto db = util::sqlite::Connection::open(space_db());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch(fmt::format("DELETE FROM nodes WHERE id = '{}'", id)).has_value());
    ASSERT_TRUE(placed::PlacedRecord(placed::record_path_for(space_db())).add(id, local(placed_at).string()));
  }
  void delete_database() const {
    for (const char* ending : {"", "-wal", "-shm"}) fs::remove(space_db() + ending);
  }
};

// The pass is held while the folder's last file comes down; the user renames
// the folder meanwhile. The next pass takes the rename to the service: one
// folder, under the new name, with every file, on both sides.
TEST_F(MovedNode, AFolderRenamedDuringItsFirstDownloadKeepsItsNewNameOnBothSides) {
  const auto photos = service_.add_folder("r1", "Photos");
  service_.add_file(photos, "a.jpg", "first");
  service_.add_file(photos, "b.jpg", "second");
  const auto held = service_.add_file(photos, "c.jpg", "third");
  service_.inject(ServiceEndpoint::Download, testing::hold_answer(), held, 1);
  store_token();

  testing::Running first(testing::keyring_session_argv({"sync", "g1"}), testing::helper_env(dir_, server_));
  ASSERT_TRUE(service_.wait_held(1, kWait)) << first.output();
  fs::rename(local("Photos"), local("Album"));
  service_.release_held();
  ASSERT_TRUE(first.wait_exit(kWait).has_value()) << first.output();

  service_.clear_requests();
  const auto out = pass();
  const Listing expected = {{"Team", "/"},
                            {"Team/Album", "/"},
                            {"Team/Album/a.jpg", "first"},
                            {"Team/Album/b.jpg", "second"},
                            {"Team/Album/c.jpg", "third"}};
  EXPECT_EQ(local_listing(), expected) << out;
  EXPECT_EQ(service_listing(), expected) << out;
  EXPECT_EQ(service_.node(photos)->name, "Album") << "the folder's own node was renamed, not made anew";
  EXPECT_THAT(trashed(), IsEmpty());
  EXPECT_EQ(count(ServiceEndpoint::CreateNode), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u) << out;

  service_.clear_requests();
  const auto again = pass();
  EXPECT_EQ(changing_requests(), 0u) << again;
  EXPECT_EQ(local_listing(), expected) << again;
}

// A file placed with its attribute whose row a kill lost, then moved or
// renamed by the user: the node follows on the service. Changed as well, it
// is no longer known to be that node, and both versions are kept.
struct UnrowedCase {
  const char* name;
  std::string to;       // where the user puts docs/a.txt
  std::string content;  // what it holds then ("alpha": unchanged)
  Listing expected;     // both sides, below the group folder, after one pass
  bool renamed;         // the node itself moved on the service
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const UnrowedCase& c, std::ostream* os) { *os << c.name; }

class MovedNodeUnrowed : public MovedNode, public ::testing::WithParamInterface<UnrowedCase> {};

TEST_P(MovedNodeUnrowed, AFileWithoutItsRowMovedByTheUserIsThatNodeMoved) {
  const auto& c = GetParam();
  const auto docs = service_.add_folder("r1", "docs");
  service_.add_folder("r1", "other");
  const auto a = service_.add_file(docs, "a.txt", "alpha");
  store_token();
  pass();
  forget_row(a, "docs/a.txt");

  fs::rename(local("docs/a.txt"), local(c.to));
  if (c.content != "alpha") {
    write_file(local(c.to), c.content);
    fs::last_write_time(local(c.to), fs::file_time_type::clock::now() + 5s);
  }
  service_.clear_requests();
  const auto out = pass();

  Listing expected = {{"Team", "/"}, {"Team/docs", "/"}, {"Team/other", "/"}};
  for (const auto& [path, content] : c.expected) expected["Team/" + path] = content;
  EXPECT_EQ(local_listing(), expected) << out;
  EXPECT_EQ(service_listing(), expected) << out;
  EXPECT_EQ(service_.rpath(a), c.renamed ? "Team/" + c.to : "Team/docs/a.txt") << out;
  EXPECT_THAT(trashed(), IsEmpty());
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), c.renamed ? 0u : 1u) << out;

  service_.clear_requests();
  const auto again = pass();
  EXPECT_EQ(changing_requests(), 0u) << again;
}

const UnrowedCase kUnrowedCases[] = {
    {"RenamedInItsFolder", "docs/b.txt", "alpha", {{"docs/b.txt", "alpha"}}, true},
    {"MovedToAnotherFolder", "other/a.txt", "alpha", {{"other/a.txt", "alpha"}}, true},
    {"RenamedAndChanged", "docs/b.txt", "omega", {{"docs/a.txt", "alpha"}, {"docs/b.txt", "omega"}}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, MovedNodeUnrowed, ::testing::ValuesIn(kUnrowedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows lost (the database deleted, or a kill after files were placed and
// before their rows were stored), then a colleague renames and moves files
// and a folder on the service: nothing here shows that this computer moved
// them, so every move is kept on the service and the local side follows.
struct LostRowsCase {
  const char* name;
  bool whole_database;  // else: the kill, with the placements noted
};

void PrintTo(const LostRowsCase& c, std::ostream* os) { *os << c.name; }

class MovedNodeLostRows : public MovedNode, public ::testing::WithParamInterface<LostRowsCase> {};

TEST_P(MovedNodeLostRows, AColleaguesMovesAreKeptAndFollowedHere) {
  const auto docs = service_.add_folder("r1", "docs");
  const auto other = service_.add_folder("r1", "other");
  const auto a = service_.add_file(docs, "a.txt", "alpha");
  const auto b = service_.add_file(docs, "b.txt", "beta");
  const auto album = service_.add_folder("r1", "album");
  const auto c = service_.add_file(album, "c.jpg", "photo");
  store_token();
  pass();
  if (GetParam().whole_database) {
    delete_database();
  } else {
    for (const auto& [id, path] : {std::pair{a, "docs/a.txt"}, {b, "docs/b.txt"}, {c, "album/c.jpg"}}) {
      forget_row(id, path);
    }
  }

  auto colleague = peer();
  ASSERT_TRUE(colleague.rename_node(a, docs, "renamed.txt").has_value());
  ASSERT_TRUE(colleague.rename_node(b, other, "b.txt").has_value());
  ASSERT_TRUE(colleague.rename_node(album, "r1", "photos").has_value());
  const Listing expected = {{"Team", "/"},
                            {"Team/docs", "/"},
                            {"Team/docs/renamed.txt", "alpha"},
                            {"Team/other", "/"},
                            {"Team/other/b.txt", "beta"},
                            {"Team/photos", "/"},
                            {"Team/photos/c.jpg", "photo"}};
  ASSERT_EQ(service_listing(), expected);
  service_.clear_requests();

  const auto out = pass();
  EXPECT_EQ(service_listing(), expected) << out;
  EXPECT_EQ(local_listing(), expected) << out;
  EXPECT_EQ(count(ServiceEndpoint::RenameNode), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u) << "the local files moved, nothing came down again";
  EXPECT_THAT(trashed(), IsEmpty());
  EXPECT_EQ(service_.rpath(a), "Team/docs/renamed.txt");

  service_.clear_requests();
  const auto again = pass();
  EXPECT_EQ(changing_requests(), 0u) << again;
  EXPECT_EQ(local_listing(), expected) << again;
}

const LostRowsCase kLostRowsCases[] = {{"DatabaseDeleted", true}, {"KillBeforeRowsStored", false}};

INSTANTIATE_TEST_SUITE_P(Cases, MovedNodeLostRows, ::testing::ValuesIn(kLostRowsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows lost, and then the colleague renames a file that this computer has
// changed meanwhile: the service's place is followed and both versions are
// kept, as a conflict.
TEST_F(MovedNode, AColleaguesRenameOfAFileChangedHereWithoutRowsKeepsBoth) {
  const auto docs = service_.add_folder("r1", "docs");
  const auto a = service_.add_file(docs, "a.txt", "alpha");
  store_token();
  pass();
  delete_database();
  write_file(local("docs/a.txt"), "mine, changed");
  fs::last_write_time(local("docs/a.txt"), fs::file_time_type::clock::now() + 5s);
  ASSERT_TRUE(peer().rename_node(a, docs, "b.txt").has_value());
  service_.clear_requests();

  const auto out = pass();
  EXPECT_EQ(service_.rpath(a), "Team/docs/b.txt") << out;
  EXPECT_EQ(service_.node(a)->content, "alpha");
  EXPECT_EQ(read_file(local("docs/b.txt")), "mine, changed") << out;
  EXPECT_FALSE(fs::exists(local("docs/a.txt"))) << out;
  EXPECT_EQ(count(ServiceEndpoint::RenameNode), 0u) << out;
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u) << out;
  EXPECT_THAT(out, HasSubstr("conflicts: 1")) << out;
}

// A node whose name is no file name, beside good ones: it (with what lies
// below it) is left out with one sync error naming its service path, and
// the rest of the group syncs both ways.
struct OddCase {
  const char* label;
  std::string name;
  std::string named_path;  // the service path the error names (quoted there)
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.label; }

class MovedNodeOdd : public MovedNode, public ::testing::WithParamInterface<OddCase> {};

TEST_P(MovedNodeOdd, AnOddNodeStaysOutAloneAndTheRestOfItsGroupSyncs) {
  const auto& c = GetParam();
  service_.add_file("r1", "good.txt", "good");
  const auto odd = service_.add_folder("r1", c.name);
  service_.add_file(odd, "inner.txt", "inner");
  store_token();
  const auto first = pass(1);
  EXPECT_EQ(read_file(local("good.txt")), "good") << first;
  EXPECT_THAT(first, HasSubstr("sync state  errors: 1"));
  EXPECT_THAT(first, HasSubstr(util::quote(c.named_path)));

  write_file(local("mine.txt"), "mine");
  const auto out = pass(1);
  EXPECT_EQ(service_.node_at("s1", "Team/mine.txt").value_or(testing::ServiceNode{}).content, "mine") << out;
  EXPECT_THAT(out, HasSubstr("sync state  errors: 1"));
  EXPECT_EQ(local_listing(), (Listing{{"Team", "/"}, {"Team/good.txt", "good"}, {"Team/mine.txt", "mine"}}))
      << out;
  EXPECT_TRUE(service_.node(odd).has_value());
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u) << out;
  EXPECT_THAT(trashed(), IsEmpty());
}

const OddCase kOddCases[] = {
    {"Dot", ".", "Team/."},
    {"DotDot", "..", "Team/.."},
    {"Slash", "a/b", "Team/a/b"},
    {"Nul", std::string("x\0y", 3), std::string("Team/x\0y", 8)},
};

INSTANTIATE_TEST_SUITE_P(Cases, MovedNodeOdd, ::testing::ValuesIn(kOddCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A synced file that the service renames to a name that is no file name:
// the local file is no deletion on the service, so it stays, with the node.
TEST_F(MovedNode, AFileRenamedOnTheServiceToAnOddNameStaysHere) {
  const auto keep = service_.add_file("r1", "keep.txt", "keep");
  store_token();
  pass();
  auto node = service_.node(keep).value();
  node.name = "a/b";
  service_.add_node(node);
  service_.clear_requests();

  const auto out = pass(1);
  EXPECT_EQ(read_file(local("keep.txt")), "keep") << out;
  EXPECT_THAT(trashed(), IsEmpty());
  EXPECT_TRUE(service_.node(keep).has_value());
  EXPECT_EQ(changing_requests(), 0u) << out;
  EXPECT_THAT(out, HasSubstr("sync state  errors: 1"));
}

// A space whose id looks like a path fails alone: the other space syncs.
TEST_F(MovedNode, ASpaceWithAnUnusableIdFailsAloneAndTheOtherSpaceSyncs) {
  service_.add_space({"../evil", "Evil", "E"});
  service_.add_group(testing::make_group("g9", "Far", "r9", "../evil"));
  service_.add_file("r9", "far.txt", "far");
  service_.add_file("r1", "good.txt", "good");
  store_token();

  const auto out = pass(1);
  EXPECT_EQ(read_file(local("good.txt")), "good") << out;
  EXPECT_THAT(out, HasSubstr("sync state  errors: 1"));
  EXPECT_THAT(out, HasSubstr(R"(its id "../evil" cannot be used)"));
  EXPECT_FALSE(fs::exists(dir_.at("home/tarvik/Evil"))) << out;
  EXPECT_FALSE(fs::exists(dir_.at("data/tarvik-app/evil.sqlite")));
  EXPECT_EQ(service_listing("../evil"), (Listing{{"Far", "/"}, {"Far/far.txt", "far"}}));
  EXPECT_THAT(trashed(), IsEmpty());
}

}  // namespace
}  // namespace tarvik
