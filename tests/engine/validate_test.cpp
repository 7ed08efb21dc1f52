/*
 * Runs the orphan clean-up, the following of moved rows and the repair of rows from the service
 * tree against a real SQLite state in a temporary directory. A test stores rows with put, builds a
 * service tree and a local tree from short lists, and hands both with the state to the function it
 * tries. The outcome is judged by reading the nodes table back over a separate connection and by
 * the log text that logged catches from standard output. SetUp has to come first, since it makes
 * the database, the group row and the log filter these checks rest on. Where a write has to fail,
 * RefusingState goes in place of the plain state.
 */
#include "engine/validate.hpp"

#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.hpp"
#include "logging.hpp"
#include "space_node_state.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "tree.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync {
namespace {

using E = errors::SyncErrors;
using errors::SpaceNodeStateErrors;
using space_node_state::SpaceNodeState;
using types::Node;
using types::NodeType;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::VariantWith;
using testing::HasError;
using testing::HasValue;

// The name is the part after the last slash. For a path without one, such as "G", rfind gives npos
// and npos + 1 wraps to 0, so the whole path is the name.
Node node(std::string rpath, std::string id, NodeType type = NodeType::NodeTypeFile) {
  Node n;
  n.id = std::move(id);
  n.space_id = "s1";
  n.group_id = "g1";
  n.name = rpath.substr(rpath.rfind('/') + 1);
  // The same fixed time for each node, so a stored row and a tree entry made by two separate calls
  // differ only in what the test changed.
  n.created = util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2, 0).value();
  n.type = type;
  n.size = type == NodeType::NodeTypeFile ? 10 : 0;
  // Moved last, because the name above is still cut from rpath.
  n.rpath = std::move(rpath);
  return n;
}

// EXPECT does not stop the caller, so a failed load is reported and the test goes on with a fresh
// service-side tree instead of reading a value that is not there.
tree::Tree service_tree(const std::vector<Node>& nodes) {
  auto t = tree::Tree::load_from_tarvik_bulk({nodes});
  EXPECT_TRUE(t.has_value()) << t.error().debug();
  return std::move(t).value_or(tree::Tree(false));
}

// The entries get a name and a time but no id and no node type. A test that needs a local file
// known by its id adds that entry itself. Callers list a folder before what lies in it.
tree::Tree local_tree(std::initializer_list<std::string_view> keys) {
  tree::Tree t(true);
  for (auto key : keys) {
    tree::TreeEntry e;
    e.name = std::string(key.substr(key.rfind('/') + 1));
    e.modified = "2025-03-01T09:15:02+00:00";
    EXPECT_TRUE(t.add(key, e).has_value());
  }
  return t;
}

// The real node state, except that writes to the paths in `refused` fail.
class RefusingState final : public space_node_state::SpaceNodeStateTrait {
 public:
  // Keeps a reference to the wrapped state, which must outlive this object, but its own copy of
  // the refused paths.
  RefusingState(const SpaceNodeState& inner, std::vector<std::string> refused)
      : inner_(inner), refused_(std::move(refused)) {}

  std::expected<std::vector<Node>, SpaceNodeStateErrors> get_group_roots() const override {
    return inner_.get_group_roots();
  }
  std::expected<std::vector<std::string>, SpaceNodeStateErrors> discover_orphans(const tree::Tree& a,
                                                                                 const tree::Tree& b) const override {
    return inner_.discover_orphans(a, b);
  }
  std::expected<std::vector<space_node_state::DiffResult>, SpaceNodeStateErrors> validate_state_with_tree(
      const tree::Tree& tree) const override {
    return inner_.validate_state_with_tree(tree);
  }
  std::expected<std::optional<Node>, SpaceNodeStateErrors> get(std::string_view path) const override {
    return inner_.get(path);
  }
  // The check comes before the call to the real state, so a refused write leaves the stored row as
  // it was.
  std::expected<void, SpaceNodeStateErrors> set(const Node& n) const override {
    if (refused(n.rpath)) return std::unexpected(refusal());
    return inner_.set(n);
  }
  std::expected<void, SpaceNodeStateErrors> remove(std::string_view path) const override {
    if (refused(path)) return std::unexpected(refusal());
    return inner_.remove(path);
  }
  std::expected<std::optional<Node>, SpaceNodeStateErrors> get_by_id(std::string_view id) const override {
    return inner_.get_by_id(id);
  }
  // Passed on whatever the paths are: the refusals cover set and remove.
  std::expected<void, SpaceNodeStateErrors> move_node(std::string_view from, std::string_view to) const override {
    return inner_.move_node(from, to);
  }

 private:
  // Compares whole paths, so refusing a folder does not refuse what lies below it.
  bool refused(std::string_view path) const {
    return std::find(refused_.begin(), refused_.end(), path) != refused_.end();
  }
  // One error for both kinds of write. Its message comes back in quotes in the log line, which is
  // how the tests recognise it.
  static SpaceNodeStateErrors refusal() { return SpaceNodeStateErrors::MoveNodeError{"disk says no"}; }

  const SpaceNodeState& inner_;
  std::vector<std::string> refused_;
};

// Gives each test a database of its own. The ASSERT macros in the helpers leave only the helper,
// not the test that called it, so the test body still runs on after a failed exec or put.
class ValidateTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the state needs the database path, and the group row needs the
  // tables of that database. The row describes g1 in s1, the group and space that node() writes
  // into its nodes, and "root" is the id the tests give the folder G. The filter lets DEBUG
  // records through, since the scanning and counting messages are logged at that level.
  void SetUp() override {
    auto path = db::DB(dir_.str()).space("s1");
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    path_ = *path;
    state_.emplace("/sync/Team", "s1", path_);
    exec("INSERT INTO groups VALUES ('g1', 'G', 'root', 0, 's1', NULL, 1)");
    logging::set_filter(logging::Filter::parse("tarvik_helper::sync=debug"));
  }
  // The filter belongs to the logging module and not to the fixture, so it is put back lest later
  // tests log at debug level too.
  void TearDown() override { logging::set_filter(logging::Filter()); }

  void exec(const std::string& sql) {
    auto c = util::sqlite::Connection::open(path_);
    ASSERT_TRUE(c.has_value());
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }
  void put(const std::vector<Node>& nodes) {
    for (const auto& n : nodes) ASSERT_THAT(state_->set(n), HasValue(_)) << n.rpath;
  }
  // Each row reads as "path id". The expected lists rely on byte order, in which capitals come
  // before small letters: "G/E/x.txt" stands before "G/b.txt".
  std::vector<std::string> rows() { return column("SELECT rpath || ' ' || id FROM nodes ORDER BY rpath"); }
  // Returns the first column of each row. A statement that cannot be prepared gives an empty list,
  // and a step that fails ends the list just as the end of the rows does.
  std::vector<std::string> column(std::string_view sql) {
    auto c = util::sqlite::Connection::open(path_);
    auto st = c->prepare(sql);
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->get_text(0).value());
    return out;
  }
  // Runs `f` with standard output captured into log_.
  template <typename F>
  auto logged(F&& f) {
    ::testing::internal::CaptureStdout();
    // The result is held back until the captured output has been fetched. log_ is replaced on each
    // call, so a check that some text is absent speaks of the latest run alone.
    auto result = f();
    log_ = without_colours(::testing::internal::GetCapturedStdout());
    return result;
  }
  static std::string without_colours(const std::string& text) {
    // Removes the terminal colour sequences (escape, bracket, digits and semicolons, "m"), which
    // would otherwise split the level from the text and defeat the substring checks.
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  }
  // A record as it shows in log_, from the level on.
  static std::string line(std::string_view level, std::string_view message) {
    // The level is padded to five characters: "DEBUG" is followed by one space, "INFO" by two.
    return fmt::format("{:<5} tarvik_helper::sync] {}", level, message);
  }

  SpaceNodeState& state() { return *state_; }

  // Declared first and so destroyed last: the directory outlives the state that works on a file in
  // it.
  testing::TempDir dir_;
  std::string path_;
  // Optional because the database path it is built from is known only in SetUp.
  std::optional<SpaceNodeState> state_;
  std::string log_;
};

// Being in one tree is enough to keep a row: keep.txt is only in the service tree, local.txt only
// in the local one. The folder gone, inner.txt below it and also-gone.txt are in neither, which
// makes the 3 in the log.
TEST_F(ValidateTest, OrphansOfNeitherTreeAreRemovedWithEverythingBelow) {
  put({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/keep.txt", "n1"), node("G/local.txt", "n2"),
       node("G/gone", "n3", NodeType::NodeTypeFolderFolder), node("G/gone/inner.txt", "n4"),
       node("G/also-gone.txt", "n5")});
  const auto service = service_tree({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/keep.txt", "n1")});
  const auto local = local_tree({"G", "G/local.txt"});

  auto r = logged([&] { return check_and_clean_orphans("Team", state(), service, local); });
  ASSERT_THAT(r, HasValue(_));
  EXPECT_THAT(rows(), ElementsAre("G root", "G/keep.txt n1", "G/local.txt n2"));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state orphans: scanning Team\n")));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state orphans: cleaned 3 orphans from Team\n")));

  // The second run shows that the first left nothing behind, and that an empty result has its own
  // message in place of a count of 0.
  auto again = logged([&] { return check_and_clean_orphans("Team", state(), service, local); });
  ASSERT_THAT(again, HasValue(_));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state orphans: none found in Team\n")));
  EXPECT_THAT(log_, Not(HasSubstr("cleaned")));
}

// A folder and a file moved alike on both sides leave rows at paths neither
// tree has: the rows follow their nodes (the folder's with everything below
// it), so a later change on one side finds its row; what has no such place
// still goes.
TEST_F(ValidateTest, OrphansMovedAlikeOnBothSidesFollowTheirNodes) {
  // Node d goes from G/D to G/E and takes x along; node a goes from a.txt to b.txt. n9 is in
  // neither tree under any path, so it is the one row to be removed.
  put({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/D", "d", NodeType::NodeTypeFolderFolder),
       node("G/D/x.txt", "x"), node("G/a.txt", "a"), node("G/gone.txt", "n9")});
  const auto service = service_tree({node("G", "root", NodeType::NodeTypeGroupFolder),
                                     node("G/E", "d", NodeType::NodeTypeFolderFolder), node("G/E/x.txt", "x"),
                                     node("G/b.txt", "a")});
  auto local = local_tree({"G", "G/E"});
  tree::TreeEntry file;
  file.node_type = NodeType::NodeTypeFile;
  file.modified = "2025-03-01T09:15:02+00:00";
  // These entries carry the ids of the stored rows x and a, which ties the files at the new local
  // paths to the nodes that moved.
  for (auto [key, id] : {std::pair{"G/E/x.txt", "x"}, std::pair{"G/b.txt", "a"}}) {
    file.id = id;
    ASSERT_TRUE(local.add(key, file).has_value());
  }

  auto r = logged([&] { return check_and_clean_orphans("Team", state(), service, local); });
  ASSERT_THAT(r, HasValue(_));
  EXPECT_THAT(rows(), ElementsAre("G root", "G/E d", "G/E/x.txt x", "G/b.txt a"));
  EXPECT_THAT(log_, HasSubstr(line("INFO", "state: G/D moved alike on both sides to G/E\n")));
}

// While a conflict or error is recorded, rows of items moved alike still
// follow them, and nothing else is removed.
TEST_F(ValidateTest, FollowingAloneMovesRowsMovedAlikeAndRemovesNothing) {
  // The same folder move, but through the step that only follows. n9 has no place in either tree
  // and yet must still be there afterwards.
  put({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/D", "d", NodeType::NodeTypeFolderFolder),
       node("G/D/x.txt", "x"), node("G/gone.txt", "n9")});
  const auto service = service_tree({node("G", "root", NodeType::NodeTypeGroupFolder),
                                     node("G/E", "d", NodeType::NodeTypeFolderFolder), node("G/E/x.txt", "x")});
  // The local tree has G/E without an id and does not list x.txt at all; the folder's row and the
  // row below it are moved nonetheless.
  const auto local = local_tree({"G", "G/E"});

  auto r = logged([&] { return follow_moved_alike("Team", state(), service, local); });
  ASSERT_THAT(r, HasValue(_));
  EXPECT_THAT(rows(), ElementsAre("G root", "G/E d", "G/E/x.txt x", "G/gone.txt n9"));
  EXPECT_THAT(log_, HasSubstr(line("INFO", "state: G/D moved alike on both sides to G/E\n")));
}

// The folder of a group left out of the pass is in neither tree; its rows
// (and only those: not a sibling that merely shares the prefix) stay.
TEST_F(ValidateTest, RowsOfGroupsLeftOutAreNoOrphans) {
  // "Held two" begins with "Held" but goes on with a space where a path below the folder would
  // have a slash, so n2 counts as an orphan while n1 is kept.
  put({node("G", "root", NodeType::NodeTypeGroupFolder), node("Held", "held", NodeType::NodeTypeGroupFolder),
       node("Held/a.txt", "n1"), node("Held two/b.txt", "n2")});
  const auto service = service_tree({node("G", "root", NodeType::NodeTypeGroupFolder)});
  const std::vector<std::string> held = {"Held"};
  ASSERT_THAT(check_and_clean_orphans("Team", state(), service, local_tree({"G"}), held), HasValue(_));
  EXPECT_THAT(rows(), ElementsAre("G root", "Held held", "Held/a.txt n1"));
}

// A refused removal does not fail the call: the error is logged, the loop ends there and no count
// is reported.
TEST_F(ValidateTest, AnOrphanThatCannotBeRemovedStopsTheCleanUpQuietly) {
  put({node("G/a.txt", "n1"), node("G/b.txt", "n2")});
  const auto empty_service = service_tree({});
  const auto empty_local = local_tree({});
  // The order of removal is taken from the state itself. The refused path must be the first one;
  // were it the second, one row would be gone before the stop and the size check below would not
  // hold.
  auto orphans = state().discover_orphans(empty_service, empty_local).value();
  ASSERT_EQ(orphans.size(), 2u);
  RefusingState refusing(state(), {orphans[0]});

  auto r = logged([&] { return check_and_clean_orphans("Team", refusing, empty_service, empty_local); });
  ASSERT_THAT(r, HasValue(_));
  EXPECT_EQ(rows().size(), 2u) << "the orphans after the failed one stay for a later pass";
  EXPECT_THAT(log_, HasSubstr(line("ERROR", "error: move node error message \"disk says no\"\n")));
  EXPECT_THAT(log_, Not(HasSubstr("cleaned")));
}

// Rows that cannot be read make the call itself fail, unlike a write that is refused, which is
// only logged.
TEST_F(ValidateTest, UnreadableRowsFailBothOperations) {
  put({node("G/a.txt", "n1")});
  exec("DROP TABLE nodes");
  const auto service = service_tree({node("G/a.txt", "n1")});
  EXPECT_THAT(check_and_clean_orphans("Team", state(), service, local_tree({})),
              HasError(VariantWith<E::SpaceNodeStateError>(_)));
  EXPECT_THAT(check_and_update_state("Team", state(), service), HasError(VariantWith<E::SpaceNodeStateError>(_)));
}

// Of four service nodes two already match their rows. n-moved is stored under another path (a
// "Diff") and n-added has no row (a "Missing"), which gives the 2 written.
TEST_F(ValidateTest, RowsAreRepairedFromTheServiceTree) {
  Node moved = node("G/old.txt", "n-moved");
  put({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/same.txt", "n-same"), moved});
  Node moved_now = node("G/new.txt", "n-moved");
  const Node added = node("G/added.txt", "n-added");
  const auto service = service_tree({node("G", "root", NodeType::NodeTypeGroupFolder), node("G/same.txt", "n-same"),
                                     moved_now, added});

  auto written = logged([&] { return check_and_update_state("Team", state(), service); });
  EXPECT_THAT(written, HasValue(2u));
  // The node's row at its old place goes with the repair: one row per node.
  EXPECT_THAT(rows(), ElementsAre("G root", "G/added.txt n-added", "G/new.txt n-moved", "G/same.txt n-same"));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state: validating Team\n")));
  // The expected text stops after the first field of the old node, so the test fixes the layout
  // and the order of the JSON without listing each field.
  EXPECT_THAT(log_, HasSubstr(line("INFO", "state: found state differences in Team: [\n"
                                   "      {\n"
                                   "        \"Diff\": {\n"
                                   "          \"old_node_in_db\": {\n"
                                   "            \"id\": \"n-moved\",\n")));
  EXPECT_THAT(log_, HasSubstr("\n          \"curr_node\": {\n"));
  EXPECT_THAT(log_, HasSubstr("\n        \"Missing\": {\n          \"id\": \"n-added\",\n"));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state: updated 2 state records for Team\n")));

  // Now the tree holds only G while the table has three more rows. The repair looks for tree nodes
  // that lack a matching row; rows beyond the tree are no differences to it.
  auto none = logged([&] {
    return check_and_update_state("Team", state(), service_tree({node("G", "root", NodeType::NodeTypeGroupFolder)}));
  });
  EXPECT_THAT(none, HasValue(0u));
  EXPECT_THAT(log_, HasSubstr(line("DEBUG", "state: no differences found in Team\n")));
}

// Three rows are missing and the second is refused. The first stays written, the third is not
// tried, and the returned count is 0 and not 1.
TEST_F(ValidateTest, ARepairThatCannotBeWrittenStopsAndCountsNothing) {
  const auto service = service_tree({node("G/a.txt", "n1"), node("G/b.txt", "n2"), node("G/c.txt", "n3")});
  RefusingState refusing(state(), {"G/b.txt"});
  auto written = logged([&] { return check_and_update_state("Team", refusing, service); });
  EXPECT_THAT(written, HasValue(0u));
  EXPECT_THAT(rows(), ElementsAre("G/a.txt n1")) << "the results after the failed one are not written";
  EXPECT_THAT(log_, HasSubstr(line("ERROR", "error: move node error message \"disk says no\"\n")));
  EXPECT_THAT(log_, Not(HasSubstr("state: updated")));
}

// The byte FF is never valid in UTF-8, so the differences cannot be turned into JSON for the log.
// Only the log line suffers: the row is still rewritten, and the last check finds the proper space
// id in it.
TEST_F(ValidateTest, DifferencesThatCannotBeWrittenAsJsonAreStillRepaired) {
  // A row written by older code, its space id not UTF-8 ("s\xff").
  exec("INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('G/a.txt', 'n1', CAST(X'73FF' AS TEXT), 'g1', 0,"
       " '2025-03-01 09:15:02+00:00', 4, 10)");
  const auto service = service_tree({node("G/a.txt", "n1")});
  auto written = logged([&] { return check_and_update_state("Team", state(), service); });
  EXPECT_THAT(written, HasValue(1u));
  EXPECT_THAT(log_, HasSubstr(line("INFO", "state: unable to serialize nodes: ")));
  EXPECT_THAT(column("SELECT space_id FROM nodes"), ElementsAre("s1"));
}

}  // namespace
}  // namespace tarvik::sync
