/*
 * Tests how sync conflicts are resolved, mostly through the resolve_conflict handler and in a few
 * cases by calling conflict_resolver directly, on real files and a real space database. A test
 * first plants a conflict in up to four places that have to agree: the file on disk, its node_id
 * attribute, its stored row, and the shared conflict list guarded by sync_. It then resolves the
 * conflict and checks those places again, often with the change notifications too. For failures
 * halfway through, a ProbeDB is given to the handler through request_db_, while the fixture's own
 * checks keep using the real database path.
 */
#include "conflict_resolver.hpp"

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/handler_fixture.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "space_lock.hpp"
#include "space_node_state.hpp"
#include "support/matchers.hpp"

namespace tarvik::comm::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Only the second varies, so at(20) is 09:15:20 and times made from different arguments never
// compare equal.
util::UtcTime at(unsigned second) { return util::UtcTime::from_civil(2025, 3, 1, 9, 15, second).value(); }

// A database-file manager that hands out the real paths, or `space_path`
// when set, and runs `on_space` first.
class ProbeDB final : public db::DBTrait {
 public:
  explicit ProbeDB(db::DB real) : real_(std::move(real)) {}
  // Runs inside each space() call, on the caller's thread, before the path is handed out; left
  // empty, it is skipped.
  std::function<void()> on_space;
  // Replaces the answer for every space id, not just for one.
  std::optional<std::string> space_path;

  std::expected<std::string, errors::DBErrors> get(std::string_view name) override { return real_.get(name); }
  std::expected<std::string, errors::DBErrors> tarvik_app() override { return real_.tarvik_app(); }
  std::expected<std::string, errors::DBErrors> space(std::string_view id) override {
    if (on_space) on_space();
    if (space_path) return *space_path;
    return real_.space(id);
  }
  std::expected<void, errors::DBErrors> internal_remove(std::string_view name) override {
    return real_.internal_remove(name);
  }
  std::expected<void, errors::DBErrors> remove(std::string_view name) override { return real_.remove(name); }
  std::expected<std::vector<std::string>, errors::DBErrors> list() override { return real_.list(); }

 private:
  db::DB real_;
};

class ConflictTest : public HandlerFixture {
 protected:
  void SetUp() override {
    space_db_ = add_space("s1", "beta");
    // The ids g1 and s1 are the ones node() puts in every node it builds.
    exec(space_db_, "INSERT INTO groups VALUES ('g1', 'G', 'r1', 0, 's1', NULL, 1)");
    space_dir_ = dir_.at("tarvik/beta");
  }

  // The name is what follows the last slash, so G/report.pdf gives report.pdf; without a slash,
  // rfind returns npos, npos + 1 wraps to 0 and the whole path is the name.
  types::Node node(const std::string& rpath, const std::string& id) {
    types::Node n;
    n.id = id;
    n.space_id = "s1";
    n.group_id = "g1";
    n.name = rpath.substr(rpath.rfind('/') + 1);
    n.created = at(1);
    n.type = types::NodeType::NodeTypeFile;
    n.size = 7;
    n.rpath = rpath;
    return n;
  }
  space_node_state::SpaceNodeState node_state() { return {space_dir_, "s1", space_db_}; }
  // The rpath is compared byte for byte, so a row returned for another spelling counts as none. A
  // test that moves a row from G/report.pdf to G/Report.pdf needs the two told apart. A failed
  // lookup also gives nullopt, but marks the test as failed.
  std::optional<types::Node> row(const std::string& rpath) {
    auto r = node_state().get(rpath);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r || (*r)->rpath != rpath) return std::nullopt;
    return **r;
  }
  std::string local(const std::string& rpath) { return space_dir_ + "/" + rpath; }
  // A file without the attribute gives nullopt and passes; an attribute that cannot be read gives
  // nullopt too, but fails the test.
  std::optional<std::string> node_id_of(const std::string& rpath) {
    auto id = fs_xattr::get(local(rpath), "node_id");
    EXPECT_TRUE(id.has_value());
    return id.value_or(std::nullopt);
  }

  // A conflicted file on disk (with its attribute when `id` is not empty), its
  // stored row, and the conflict in the list.
  types::SyncConflict add_conflict(const std::string& rpath, const std::string& id, bool with_attribute = true) {
    dir_.write_file("tarvik/beta/" + rpath, "local version");
    // The flag alone decides whether the attribute is written; the row and the listed conflict get
    // the id either way.
    if (with_attribute) {
      EXPECT_TRUE(fs_xattr::set(local(rpath), "node_id", id).has_value());
    }
    EXPECT_TRUE(node_state().set(node(rpath, id)).has_value());
    types::SyncConflict c;
    c.rpath = rpath;
    c.space_id = "s1";
    c.space_dir = space_dir_;
    c.node = node(rpath, id);
    std::string name = rpath.substr(rpath.rfind('/') + 1);
    // Row, local side and remote side all differ (7 and at(1), 10 and at(20), 30 and at(40)), so a
    // test can tell which one a row was written from. The file really holds 13 bytes, so a 10 in
    // the row can only come from this detail, not from the disk.
    c.local_detail = types::SyncConflictDetail{name, 10, at(20)};
    c.remote_detail = types::SyncConflictDetail{name, 30, at(40)};
    list(c);
    return c;
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. The lock is let go
  // when the function ends, before a test calls the handler.
  void list(const types::SyncConflict& c) {
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->conflicts.push_back(c);
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto guard = sync_.lock();
    EXPECT_TRUE(guard.has_value());
    for (const auto& c : (*guard)->conflicts) out.push_back(c.rpath);
    return out;
  }
  // Takes plain ints so that tests can send numbers outside the enums, which an open protobuf enum
  // keeps. Without to_replace the field stays unset, which the handler can tell from a field set
  // to 0.
  Unary<api::ResolveConflictResponse> resolve(const std::string& rpath, int approach,
                                              std::optional<int> to_replace = std::nullopt) {
    api::ResolveConflictRequest r;
    r.set_rpath(rpath);
    r.set_approach(static_cast<api::ResolveApproach>(approach));
    if (to_replace) r.set_to_replace(static_cast<api::ConflictSide>(*to_replace));
    return impl_->resolve_conflict(r);
  }
  // A set, because directory iteration has no fixed order; comparing whole sets also catches stray
  // files left behind.
  std::set<std::string> files_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(space_dir_ + "/" + folder)) out.insert(e.path().filename());
    return out;
  }

  std::string space_db_;
  std::string space_dir_;
};

TEST_F(ConflictTest, KeepBothMovesTheLocalFileToTheNextFreeNameAndDetachesIt) {
  // A second conflict as bystander: it must keep its row and its place in the list, which is why
  // one entry is left and the notification says SetConflicts(1).
  add_conflict("G/other.txt", "n0");
  add_conflict("G/report.pdf", "n1");
  dir_.write_file("tarvik/beta/G/report_1.pdf", "unrelated");

  ASSERT_EQ(result_text(resolve("G/report.pdf", api::KEEP_BOTH)), "OK");
  EXPECT_EQ(files_in("G"), (std::set<std::string>{"other.txt", "report_1.pdf", "report_2.pdf"}));
  EXPECT_EQ(dir_.read_file("tarvik/beta/G/report_2.pdf"), "local version");
  EXPECT_EQ(dir_.read_file("tarvik/beta/G/report_1.pdf"), "unrelated");
  // With the attribute gone from the copy and the row gone from the old path, nothing ties the
  // local content to n1 any longer.
  EXPECT_EQ(node_id_of("G/report_2.pdf"), std::nullopt);
  EXPECT_EQ(row("G/report.pdf"), std::nullopt);
  EXPECT_TRUE(row("G/other.txt").has_value());
  EXPECT_THAT(listed(), ElementsAre("G/other.txt"));
  EXPECT_THAT(changes(), ElementsAre("SetConflicts(1)"));
}

TEST_F(ConflictTest, KeepBothNamesTheCopyAfterStemAndExtension) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string copy;
  };
  // The number goes between stem and extension. A repeated extension is kept once, so a.txt.txt
  // gives a_1.txt; a leading dot starts no extension, so .profile gives .profile_1. Digits already
  // in the name are not counted up: notes2 tries notes2_1, finds it taken and ends at notes2_2.
  const Case cases[] = {
      {"report.pdf", {}, "report_1.pdf"},
      {"notes", {}, "notes_1"},
      {"notes2", {"notes2_1"}, "notes2_2"},
      {"a.txt.txt", {}, "a_1.txt"},
      {".profile", {}, ".profile_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conflict = add_conflict("G/" + c.name, "id-" + c.name);
    for (const auto& p : c.present) dir_.write_file("tarvik/beta/G/" + p, "x");
    ProbeDB db(db_);
    // Called without the handler, so the list is not pruned and grows with each row. All rows
    // share folder G, so a new row needs names that clash with no earlier one.
    ASSERT_THAT(conflict_resolver::keep_both(conflict, db), ::tarvik::testing::IsOk());
    EXPECT_TRUE(std::filesystem::exists(local("G/" + c.copy)));
    EXPECT_FALSE(std::filesystem::exists(local("G/" + c.name)));
  }
}

TEST_F(ConflictTest, KeepBothOfAFileWithoutNodeIdWarnsAndSucceeds) {
  add_conflict("G/plain.txt", "n1", /*with_attribute=*/false);
  logging::set_filter(logging::Filter::parse("tarvik_helper::conflict_resolver=warn"));
  ::testing::internal::CaptureStdout();
  auto r = resolve("G/plain.txt", api::KEEP_BOTH);
  std::string logged = ::testing::internal::GetCapturedStdout();
  // Capturing has ended and the filter is reset before the first check, so a failure report
  // reaches the real stdout.
  logging::set_filter(logging::Filter());
  EXPECT_EQ(result_text(r), "OK");
  EXPECT_THAT(logged, HasSubstr("WARN"));
  EXPECT_THAT(logged, HasSubstr("tarvik_helper::conflict_resolver"));
  // The warning carries the attribute error: there was no node_id to take off the file, yet the
  // move still goes ahead.
  EXPECT_THAT(logged, HasSubstr("fs_xattr: "));
  EXPECT_TRUE(std::filesystem::exists(local("G/plain_1.txt")));
}

TEST_F(ConflictTest, KeepBothWithoutLocalSideChangesNothing) {
  auto c = add_conflict("G/report.pdf", "n1");
  {
    // The inner block lets go of the list before the handler looks the conflict up in it.
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->conflicts.back().local_detail.reset();
  }
  EXPECT_EQ(result_text(resolve("G/report.pdf", api::KEEP_BOTH)), "13: failed to resolve conflict: MissingLocalError");
  EXPECT_EQ(files_in("G"), (std::set<std::string>{"report.pdf"}));
  EXPECT_EQ(node_id_of("G/report.pdf"), "n1");
  EXPECT_THAT(listed(), ElementsAre("G/report.pdf"));
  EXPECT_THAT(changes(), IsEmpty());
}

// The copy must never keep the original's node id: a failed move gives the
// attribute back to the file where it still is.
TEST_F(ConflictTest, AFailedMoveLeavesTheFileAsItWas) {
  // With _1 added, the copy's name has 251 + 2 + 4 = 257 bytes, over the usual Linux limit of 255,
  // so it is the rename that fails.
  std::string name = std::string(251, 'x') + ".txt";  // 255 bytes; the copy's name would be too long
  add_conflict("G/" + name, "n1");
  auto r = resolve("G/" + name, api::KEEP_BOTH);
  EXPECT_THAT(result_text(r), StartsWith("13: failed to resolve conflict: IOError("));
  EXPECT_EQ(files_in("G"), (std::set<std::string>{name}));
  EXPECT_EQ(node_id_of("G/" + name), "n1");
  EXPECT_TRUE(row("G/" + name).has_value());
  EXPECT_THAT(listed(), ElementsAre("G/" + name));
}

TEST_F(ConflictTest, AFailedRowRemovalMovesTheFileBackWithItsNodeId) {
  add_conflict("G/report.pdf", "n1");
  // The row can only be removed through this manager, so the failure comes when the file has
  // already been renamed, and the rename has to be undone.
  request_db_ = [this] {
    auto db = std::make_unique<ProbeDB>(db_);
    db->space_path = dir_.str();  // a folder: the node state cannot open it
    return db;
  };
  auto r = resolve("G/report.pdf", api::KEEP_BOTH);
  EXPECT_THAT(result_text(r), StartsWith("13: failed to resolve conflict: SpaceNodeStateError("));
  // No report_1.pdf may remain: the file is back under its first name, and the next check wants
  // its attribute back as well.
  EXPECT_EQ(files_in("G"), (std::set<std::string>{"report.pdf"}));
  EXPECT_EQ(node_id_of("G/report.pdf"), "n1");
  EXPECT_THAT(listed(), ElementsAre("G/report.pdf"));
}

// The copy's rename would happen where a link out of the space folder
// points: it is not done, the file keeps its name and node id, and the
// conflict stays listed.
TEST_F(ConflictTest, KeepBothThroughALinkOutOfTheSpaceFolderChangesNothing) {
  std::filesystem::create_directories(dir_.at("outside"));
  // G has to exist before a link can be made in it. add_conflict then writes through the link, so
  // the file really lies in the outside folder.
  std::filesystem::create_directories(local("G"));
  std::filesystem::create_directory_symlink(dir_.at("outside"), local("G/link"));
  add_conflict("G/link/report.pdf", "n1");

  auto r = resolve("G/link/report.pdf", api::KEEP_BOTH);
  EXPECT_THAT(result_text(r), StartsWith("13: failed to resolve conflict: IOError("));
  EXPECT_THAT(result_text(r), HasSubstr("lies outside the space folder through a symbolic link"));
  EXPECT_EQ(files_in("G/link"), (std::set<std::string>{"report.pdf"}));
  EXPECT_EQ(node_id_of("G/link/report.pdf"), "n1");
  EXPECT_TRUE(row("G/link/report.pdf").has_value());
  EXPECT_THAT(listed(), ElementsAre("G/link/report.pdf"));
}

TEST_F(ConflictTest, TheMoveNeverReplacesANameTheListingMissed) {
  dir_.write_file("tarvik/beta/G/report.pdf", "mine");
  dir_.write_file("tarvik/beta/G/report_1.pdf", "appeared after the listing");
  // The empty last argument stands for a listing that saw no names, so report_1.pdf looks free
  // until the move itself. The move must then go on to report_2.pdf; a plain rename would
  // overwrite the file that is there.
  auto moved = conflict_resolver::move_to_free_name(local("G/report.pdf"), "report.pdf", space_dir_ + "/G", {});
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  EXPECT_EQ(*moved, local("G/report_2.pdf"));
  EXPECT_EQ(dir_.read_file("tarvik/beta/G/report_1.pdf"), "appeared after the listing");
  EXPECT_EQ(dir_.read_file("tarvik/beta/G/report_2.pdf"), "mine");
}

TEST_F(ConflictTest, ReplaceRewritesTheRowWithTheLosingSide) {
  struct Case {
    int side;
    std::uint64_t size;
    util::UtcTime created;
  };
  // The row takes the size and time of the side named in to_replace, while the file and its node
  // id stay as they were. Each round plants the conflict anew, because the round before emptied
  // the list.
  for (const Case& c : {Case{api::LOCAL, 10, at(20)}, Case{api::REMOTE, 30, at(40)}}) {
    SCOPED_TRACE(c.side);
    auto conflict = add_conflict("G/report.pdf", "n1");
    ASSERT_EQ(result_text(resolve("G/report.pdf", api::REPLACE, c.side)), "OK");
    auto expected = conflict.node;
    expected.size = c.size;
    expected.created = c.created;
    EXPECT_EQ(row("G/report.pdf"), expected);
    EXPECT_EQ(dir_.read_file("tarvik/beta/G/report.pdf"), "local version");
    EXPECT_EQ(node_id_of("G/report.pdf"), "n1");
    EXPECT_THAT(listed(), IsEmpty());
    // Both rounds expect exactly one entry, so changes() has to return only what came since its
    // last call.
    EXPECT_THAT(changes(), ElementsAre("SetConflicts(0)"));
  }
}

TEST_F(ConflictTest, ReplaceOfASideNotRecordedForgetsTheRow) {
  add_conflict("G/report.pdf", "n1");
  {
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->conflicts.back().remote_detail.reset();
  }
  ASSERT_EQ(result_text(resolve("G/report.pdf", api::REPLACE, api::REMOTE)), "OK");
  // The chosen side has no detail, so there is no size or time to write; the row is dropped
  // instead and the file stays.
  EXPECT_EQ(row("G/report.pdf"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(local("G/report.pdf")));
}

TEST_F(ConflictTest, ReplaceMovesTheRowToTheNodesPathFirst) {
  auto conflict = add_conflict("G/report.pdf", "n1");
  {
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->conflicts.back().node.rpath = "G/Report.pdf";
  }
  // The request finds the conflict by its own rpath, still G/report.pdf, but the row ends up under
  // node.rpath, which differs only in letter case.
  ASSERT_EQ(result_text(resolve("G/report.pdf", api::REPLACE, api::LOCAL)), "OK");
  EXPECT_EQ(row("G/report.pdf"), std::nullopt);
  auto moved = row("G/Report.pdf");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size, 10u);
  EXPECT_EQ(moved->created, at(20));
}

TEST_F(ConflictTest, RequestsAreCheckedBeforeAnythingChanges) {
  add_conflict("G/report.pdf", "n1");
  struct Case {
    std::string name;
    std::string rpath;
    int approach;
    std::optional<int> to_replace;
    std::string expected;
  };
  // The rows fix the order of the checks. A missing side is refused with 3 even for an unknown
  // path; then the conflict is looked up, so a bad approach on an unknown path gives 5; only then
  // do bad enum numbers give 13. The path must match in letter case too.
  const Case cases[] = {
      {"replace without side, unknown path", "G/none.pdf", api::REPLACE, std::nullopt,
       "3: to_replace must be defined if approach is replace"},
      {"replace without side", "G/report.pdf", api::REPLACE, std::nullopt,
       "3: to_replace must be defined if approach is replace"},
      {"bad approach, unknown path", "G/none.pdf", 7, std::nullopt, "5: conflict G/none.pdf does not exist"},
      {"bad approach", "G/report.pdf", 7, std::nullopt, "13: approach is not a valid enum"},
      {"bad side", "G/report.pdf", api::REPLACE, 2, "13: to_replace is not a valid enum"},
      {"other letter case", "G/Report.pdf", api::KEEP_BOTH, std::nullopt, "5: conflict G/Report.pdf does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result_text(resolve(c.rpath, c.approach, c.to_replace)), c.expected);
  }
  EXPECT_EQ(files_in("G"), (std::set<std::string>{"report.pdf"}));
  EXPECT_TRUE(row("G/report.pdf").has_value());
  EXPECT_THAT(listed(), ElementsAre("G/report.pdf"));
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(ConflictTest, KeepBothIgnoresTheSide) {
  add_conflict("G/report.pdf", "n1");
  // 9 is sent as the side and must not matter here, whereas with REPLACE a bad side is an error.
  ASSERT_EQ(result_text(resolve("G/report.pdf", api::KEEP_BOTH, 9)), "OK");
  EXPECT_TRUE(std::filesystem::exists(local("G/report_1.pdf")));
}

// A pass holds the same lock while it works on the space, so the two never
// interleave.
TEST_F(ConflictTest, ResolutionHoldsTheSpaceLock) {
  add_conflict("G/report.pdf", "n1");
  // Stays empty if the hook never runs, so a test that probed nothing cannot pass.
  std::optional<bool> free_during_resolution;
  request_db_ = [&] {
    auto db = std::make_unique<ProbeDB>(db_);
    db->on_space = [&] {
      // The probe needs a thread of its own: the hook may run on the thread that holds the lock,
      // and a standard mutex must not be tried again by its owner.
      std::thread other([&] {
        std::unique_lock probe(space_lock("s1"), std::try_to_lock);
        free_during_resolution = probe.owns_lock();
      });
      // Joining here keeps the resolution waiting inside space() during the probe, and makes the
      // result safe to read afterwards.
      other.join();
    };
    return db;
  };
  ASSERT_EQ(result_text(resolve("G/report.pdf", api::KEEP_BOTH)), "OK");
  ASSERT_TRUE(free_during_resolution.has_value());
  EXPECT_FALSE(*free_during_resolution);
}

}  // namespace
}  // namespace tarvik::comm::testing
