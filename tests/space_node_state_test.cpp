#include "space_node_state.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <tuple>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dal/rows.hpp"
#include "db.hpp"
#include "logging.hpp"
#include "support/fake_space_node_state.hpp"
#include "support/temp_dir.hpp"
#include "tree.hpp"
#include "util/sqlite.hpp"

namespace tarvik::space_node_state {
namespace {

using errors::SpaceNodeStateErrors;
using types::Node;
using types::NodeType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using util::sqlite::Connection;

util::UtcTime at(unsigned second, std::uint32_t nanos = 0) {
  return util::UtcTime::from_civil(2025, 3, 1, 9, 15, second, nanos).value();
}

Node node(std::string rpath, std::string id, NodeType type = NodeType::NodeTypeFile, std::uint64_t size = 10) {
  Node n;
  n.id = std::move(id);
  n.space_id = "s1";
  n.group_id = "g1";
  n.name = rpath.substr(rpath.rfind('/') + 1);
  n.created = at(2, 120000000);
  n.type = type;
  n.size = size;
  n.rpath = std::move(rpath);
  return n;
}

Node folder(std::string rpath, std::string id) { return node(std::move(rpath), std::move(id), NodeType::NodeTypeFolderFolder, 0); }

template <typename V, typename T>
bool holds(const std::expected<T, SpaceNodeStateErrors>& r) {
  return !r.has_value() && std::holds_alternative<V>(r.error().variant());
}

class SpaceNodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::DB manager(dir_.str());
    auto path = manager.space("s1");
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    path_ = *path;
    exec("INSERT INTO groups VALUES ('g1', 'G', 'root', 0, 's1', NULL, 1), ('g2', 'H', 'root2', 0, 's1', NULL, 1)");
  }
  void exec(const std::string& sql) {
    auto c = Connection::open(path_);
    ASSERT_TRUE(c.has_value());
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }
  void put(const Node& n) {
    auto r = state().set(n);
    ASSERT_TRUE(r.has_value()) << n.rpath << ": " << r.error().debug();
  }
  // Stores a file row at each path (ids are "id:" + path).
  void put_files(std::initializer_list<std::string_view> rpaths) {
    for (auto p : rpaths) put(node(std::string(p), "id:" + std::string(p)));
  }
  // Writes file rows (ids "id:" + path) in one transaction; faster than set()
  // per row for the larger tables.
  void seed(const std::vector<std::string>& rpaths) {
    auto c = Connection::open(path_);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch("BEGIN").has_value());
    auto st = c->prepare(
        "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES (?1, 'id:' || ?1, 's1', 'g1', 0, '2025-03-01 09:15:02+00:00', 4, 1)");
    ASSERT_TRUE(st.has_value());
    for (const auto& p : rpaths) {
      st->reset();
      ASSERT_TRUE(st->bind_text(1, p).has_value());
      ASSERT_TRUE(st->execute().has_value()) << p;
    }
    ASSERT_TRUE(c->execute_batch("COMMIT").has_value());
  }
  std::vector<std::string> rows() {
    auto c = Connection::open(path_);
    auto st = c->prepare("SELECT rpath FROM nodes ORDER BY rpath");
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->get_text(0).value());
    return out;
  }
  SpaceNodeState state() const { return SpaceNodeState(dir_.at("space"), "s1", path_); }

  testing::TempDir dir_;
  std::string path_;
};

// ---- get / set / get_by_id ----

TEST_F(SpaceNodeStateTest, SetThenGetGivesTheNodeBack) {
  Node stored = node("G/docs/report.pdf", "n1");
  stored.locked = true;
  stored.created = at(2, 1);
  stored.size = 9223372036854775807ULL;
  stored.parent_id = "p";  // not part of a row
  stored.user_id = "u";
  stored.fpath = "/full";
  put(stored);

  Node expected = stored;
  expected.parent_id.reset();
  expected.user_id.reset();
  expected.fpath.reset();
  auto got = state().get("G/docs/report.pdf");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, expected);
  auto by_id = state().get_by_id("n1");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(*by_id, expected);
}

TEST_F(SpaceNodeStateTest, GetIgnoresTheCaseOfAsciiLettersOnly) {
  put_files({"Docs/a.txt", "\xc3\x84rger/b.txt", "G//x"});
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"Docs/a.txt", "Docs/a.txt"},
      {"docs/A.TXT", "Docs/a.txt"},
      {"docs//A.txt", "Docs/a.txt"},
      {"\xc3\x84rger/b.txt", "\xc3\x84rger/b.txt"},
      {"\xc3\xa4rger/b.txt", std::nullopt},  // "ä" is no ASCII letter
      {"G/x", "G/x"},                          // stored in native form
      {"Docs", std::nullopt},
      {"Docs/a.tx_", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("path {:?}", c.path));
    auto got = state().get(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->has_value() ? std::optional((*got)->rpath) : std::nullopt, c.found);
  }
  auto missing = state().get_by_id("no-such-id");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SpaceNodeStateTest, SetKeysRowsByExactPath) {
  put(node("G/a.txt", "n1"));
  Node again = node("G/a.txt", "n1");
  again.size = 99;
  put(again);
  put(node("G/A.txt", "n2"));
  EXPECT_THAT(rows(), ElementsAre("G/A.txt", "G/a.txt"));
  auto got = state().get_by_id("n1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->size, 99u);
}

// Rows the node state refuses: a size above the signed range, no group, a
// group that is not stored.
std::tuple<Node, Node, Node> refused_rows() {
  Node too_big = node("G/big", "n1");
  too_big.size = 9223372036854775808ULL;
  Node no_group = node("G/x", "n2");
  no_group.group_id.reset();
  Node unknown_group = node("G/y", "n3");
  unknown_group.group_id = "g-unknown";
  return {too_big, no_group, unknown_group};
}

TEST_F(SpaceNodeStateTest, SetRefusesRowsItCannotStore) {
  const auto [too_big, no_group, unknown_group] = refused_rows();
  struct Case {
    const char* what;
    Node node;
    std::string display;
  };
  const Case cases[] = {
      {"size above the signed range", too_big, "other error node size exceeds i64::MAX"},
      {"no group", no_group, "other error expect value, but get none"},
      {"group not stored", unknown_group, "excute query error FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = state().set(c.node);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(SpaceNodeStateTest, SetAllGivesEveryRowTheResultSetWouldGiveItAlone) {
  const auto [too_big, no_group, unknown_group] = refused_rows();
  // A refused row among good ones fails alone, whether it is refused before
  // the write or by the database inside the shared transaction.
  const std::vector<Node> nodes = {node("G/a", "a"), too_big,  node("G/b", "b"), no_group,
                                   unknown_group,    node("G/c", "c")};
  const auto results = state().set_all(nodes);
  ASSERT_EQ(results.size(), nodes.size());
  const std::string expected[] = {"", "other error node size exceeds i64::MAX", "",
                                  "other error expect value, but get none",
                                  "excute query error FOREIGN KEY constraint failed", ""};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].rpath);
    EXPECT_EQ(results[i] ? std::string() : results[i].error().display(), expected[i]);
  }
  EXPECT_THAT(rows(), ElementsAre("G/a", "G/b", "G/c"));
  auto got = state().get("G/b");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, "b");
  EXPECT_TRUE(state().set_all({}).empty());
}

TEST_F(SpaceNodeStateTest, RowsThatAreNoNodes) {
  struct Case {
    const char* what;
    std::string insert;  // rpath, id, type, created
    std::string variant;
    std::string display;
  };
  const Case cases[] = {
      {"type above 5", "'G/a', 'n1', 9, '2025-03-01 09:00:00+00:00'", "OtherError", "other error invalid node_type"},
      {"no last component", "'G/..', 'n1', 4, '2025-03-01 09:00:00+00:00'", "OtherError",
       "other error get os_str failed"},
      {"NULL id", "'G/a', NULL, 4, '2025-03-01 09:00:00+00:00'", "RowMappingError", ""},
      {"created no date", "'G/a', 'n1', 4, 'soon'", "RowMappingError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM nodes");
    exec(fmt::format("INSERT INTO nodes (rpath, id, type, created, space_id, group_id, locked, size) "
                     "VALUES ({}, 's1', 'g1', 0, 1)",
                     c.insert));
    auto got = state().get("G/a");
    if (std::string_view(c.what) == "no last component") got = state().get("G/..");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().debug(), ::testing::StartsWith(c.variant));
    if (!c.display.empty()) {
      EXPECT_EQ(got.error().display(), c.display);
    }
  }
}

TEST_F(SpaceNodeStateTest, ConcurrentWritersWaitForEachOther) {
  // Up to four transfers record their results at once; none may fail
  // because another holds the write lock for a moment.
  constexpr int kThreads = 4;
  constexpr int kWrites = 10;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const SpaceNodeState own = state();
        for (int i = 0; i < kWrites; ++i) {
          auto r = own.set(node(fmt::format("G/t{}/f{}", t, i), fmt::format("n{}-{}", t, i)));
          if (!r) failures[t].push_back(r.error().debug());
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, IsEmpty());
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads * kWrites));
}

TEST_F(SpaceNodeStateTest, OneHandleSharedByThreadsKeepsEveryWrite) {
  // The executor hands one handle to its transfer threads while it reads
  // through it itself: the calls take turns on the handle's connection.
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  const SpaceNodeState shared = state();
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string path = fmt::format("G/t{}/f{}", t, i);
          auto written = shared.set(node(path, fmt::format("n{}-{}", t, i)));
          if (!written) failures[t].push_back(written.error().debug());
          auto read = shared.get(path);
          if (!read || !read->has_value()) failures[t].push_back("row not read back: " + path);
          if (i % 5 == 4) {
            auto removed = shared.remove(fmt::format("G/t{}/f{}", t, i - 1));
            if (!removed) failures[t].push_back(removed.error().debug());
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, IsEmpty());
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads * (kWrites - kWrites / 5)));
}

TEST_F(SpaceNodeStateTest, ARowRefusedAmongRowsOfOtherThreadsFailsAlone) {
  // Threads write through one handle at once; a refused row (its group is
  // unknown) must fail alone and cost no other row.
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  const SpaceNodeState shared = state();
  std::vector<std::string> unexpected[kThreads];
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          Node row = node(fmt::format("G/t{}/f{}", t, i), fmt::format("n{}-{}", t, i));
          const bool bad = i % 7 == 3;
          if (bad) row.group_id = "g-unknown";
          auto written = shared.set(row);
          if (written.has_value() == bad) unexpected[t].push_back(row.rpath);
          if (bad && !written) refused += 1;
        }
      });
    }
  }
  for (const auto& u : unexpected) EXPECT_THAT(u, IsEmpty());
  const int bad_per_thread = (kWrites + 3) / 7;
  EXPECT_EQ(refused.load(), kThreads * bad_per_thread);
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads * (kWrites - bad_per_thread)));
}

TEST_F(SpaceNodeStateTest, AHandleRecoversFromAFailedCall) {
  const SpaceNodeState handle = state();
  put(node("G/a", "n1"));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = handle.set(node("G/b", "n2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "excute query error refused");
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(handle.set(node("G/b", "n2")).has_value());
  auto got = handle.get("g/B");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, "n2");
  EXPECT_THAT(rows(), ElementsAre("G/a", "G/b"));
}

// ---- remove ----

TEST_F(SpaceNodeStateTest, RemoveDeletesThePathAndWhatLiesBelowIt) {
  const std::vector<std::string> all = {
      "",           "100%",       "100%/x",     "1000/z",      "100x/y",      "Docs/a.txt",
      "Docs/a.txt/x", "a\\b",     "a\\b/x",     "a\\\\b/x",    "a_b",         "a_b/c",
      "axb/c",      "it's/q",     "it's",       "ABC/x",       "abc",          "abc/y",
      // Neighbours of the rows below "abc": names sorting just before and
      // just after "abc/", and a letter outside ASCII.
      "abc.d/x",    "abc0/x",     "ABC0",       "abc-",        "\xc3\x84" "bc/x", "\xc3\xa4" "bc"};
  struct Case {
    std::string path;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"docs/A.txt", {"Docs/a.txt/x"}},  // exact row kept: its case differs
      {"Docs/a.txt", {"Docs/a.txt", "Docs/a.txt/x"}},
      {"a_b", {"a_b", "a_b/c"}},
      {"100%", {"100%", "100%/x"}},
      {"a\\b", {"a\\b", "a\\b/x"}},
      {"it's", {"it's", "it's/q"}},
      {"abc", {"ABC/x", "abc", "abc/y"}},
      {"abc/", {"ABC/x", "abc/y"}},
      {"abc0", {"abc0/x"}},
      {"\xc3\xa4" "bc", {"\xc3\xa4" "bc"}},  // "Ä" is no ASCII letter
      {"", {""}},
      {"/", {}},
      {"//", {}},
      {"nothing/here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("path {:?}", c.path));
    exec("DELETE FROM nodes");
    seed(all);
    auto r = state().remove(c.path);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    std::vector<std::string> expected;
    for (const auto& p : all) {
      if (std::find(c.removed.begin(), c.removed.end(), p) == c.removed.end()) expected.push_back(p);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(rows(), ElementsAreArray(expected));
  }
}

// ---- move_node ----

TEST_F(SpaceNodeStateTest, MoveNodeMovesARowAndEverythingBelowIt) {
  struct Case {
    const char* what;
    std::vector<Node> rows;
    std::string from;
    std::string to;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"folder",
       {folder("Old", "f"), node("Old/x", "x"), folder("Old/sub", "s"), node("Old/sub/Old/y", "y"),
        node("OldStuff/z", "z")},
       "Old",
       "New",
       {"New", "New/sub", "New/sub/Old/y", "New/x", "OldStuff/z"}},
      {"group folder",
       {node("G", "g", NodeType::NodeTypeGroupFolder, 0), node("G/a", "a")},
       "G",
       "H",
       {"H", "H/a"}},
      {"file moves alone", {node("f", "f"), node("f/odd", "o")}, "f", "g", {"f/odd", "g"}},
      {"stored letter case is what moves",
       {folder("Docs", "d"), node("Docs/a", "a"), node("DOCS/b", "b")},
       "docs",
       "Papers",
       {"DOCS/b", "Papers", "Papers/a"}},
      {"pattern characters match only themselves",
       {folder("a_b", "f"), node("a_b/x", "x"), node("axb/y", "y"), folder("1%", "p"), node("12/z", "z")},
       "a_b",
       "c",
       {"1%", "12/z", "axb/y", "c", "c/x"}},
      {"into its own subfolder",
       {folder("A", "a"), node("A/c", "c")},
       "A",
       "A/B",
       {"A/B", "A/B/c"}},
      {"rename in letter case", {node("a.txt", "a")}, "a.txt", "A.txt", {"A.txt"}},
      {"neighbours of the folder's rows stay",
       {folder("Old", "f"), node("Old/x", "x"), node("Old.d/y", "y"), node("Old0/z", "z"), node("Old-", "m")},
       "Old",
       "New",
       {"New", "New/x", "Old-", "Old.d/y", "Old0/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM nodes");
    for (const auto& n : c.rows) put(n);
    auto r = state().move_node(c.from, c.to);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_THAT(rows(), ElementsAreArray(c.after));
  }
}

TEST_F(SpaceNodeStateTest, MoveNodeFailuresChangeNothing) {
  struct Case {
    const char* what;
    std::vector<Node> rows;
    std::string from;
    std::string to;
    std::string display;
  };
  const Case cases[] = {
      {"no row", {node("a", "a")}, "b", "c", "move node error message \"node not found at b\""},
      {"space folder", {node("S", "s", NodeType::NodeTypeSpaceFolder)}, "S", "T",
       "move node error message \"only supported on group, folder or file nodes\""},
      {"user folder", {node("U", "u", NodeType::NodeTypeUserFolder)}, "U", "T",
       "move node error message \"only supported on group, folder or file nodes\""},
      {"trash", {node("T", "t", NodeType::NodeTypeTrashbin)}, "T", "X",
       "move node error message \"only supported on group, folder or file nodes\""},
      {"row at the new path", {node("a", "a"), node("b", "b")}, "a", "b",
       "excute query error UNIQUE constraint failed: nodes.rpath"},
      {"row below the new path",
       {folder("Old", "o"), node("Old/x", "x"), node("New/x", "nx")},
       "Old",
       "New",
       "excute query error UNIQUE constraint failed: nodes.rpath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM nodes");
    for (const auto& n : c.rows) put(n);
    const auto before = rows();
    auto r = state().move_node(c.from, c.to);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(rows(), before);
  }
}

// Another caller may remove the row between the look-up and the update; the
// update then moves nothing, and that is a failure, not a move. A trigger
// that deletes the row as the update reaches it stands in for that caller.
TEST_F(SpaceNodeStateTest, MoveNodeOfARowGoneBeforeTheUpdateFails) {
  put(node("a", "a"));
  put(node("keep", "k"));
  const auto before = rows();
  exec("CREATE TRIGGER gone BEFORE UPDATE ON nodes BEGIN DELETE FROM nodes WHERE rpath = OLD.rpath; END");
  auto r = state().move_node("a", "b");
  exec("DROP TRIGGER gone");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "move node error message \"node not found at a\"");
  EXPECT_EQ(rows(), before);
}

// ---- group roots ----

TEST_F(SpaceNodeStateTest, GroupRootsAreTheGroupFolderRows) {
  put(node("G", "g", NodeType::NodeTypeGroupFolder, 0));
  put(folder("G/sub", "s"));
  put(node("H", "h", NodeType::NodeTypeGroupFolder, 0));
  auto roots = state().get_group_roots();
  ASSERT_TRUE(roots.has_value()) << roots.error().debug();
  std::vector<std::string> ids;
  for (const auto& r : *roots) ids.push_back(r.id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("g", "h"));

  exec("UPDATE nodes SET created = 'never' WHERE rpath = 'H'");
  EXPECT_TRUE(holds<SpaceNodeStateErrors::GetGroupRootsError>(state().get_group_roots()));
}

// ---- trees: orphans and validation ----

tree::Tree service_tree(const std::vector<Node>& nodes) {
  auto t = tree::Tree::load_from_tarvik_bulk({nodes});
  EXPECT_TRUE(t.has_value()) << t.error().debug();
  return std::move(t).value_or(tree::Tree(false));
}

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

TEST_F(SpaceNodeStateTest, OrphansAreRowsOfNeitherTree) {
  put_files({"A/b.txt", "x", "y", "G/c"});
  const auto remote = service_tree({node("a/b.txt", "n1"), node("G/c", "n2")});
  const auto local = local_tree({"x"});
  logging::set_filter(logging::Filter::parse("tarvik_helper::space_node_state=debug"));
  ::testing::internal::CaptureStdout();
  auto orphans = state().discover_orphans(remote, local);
  const std::string log = ::testing::internal::GetCapturedStdout();
  logging::set_filter(logging::Filter());
  ASSERT_TRUE(orphans.has_value()) << orphans.error().debug();
  EXPECT_THAT(*orphans, ::testing::UnorderedElementsAre("A/b.txt", "y"));
  EXPECT_THAT(log, ::testing::HasSubstr("orphan found A/b.txt"));
}

TEST_F(SpaceNodeStateTest, ValidateComparesRowsWithTheServiceTreeById) {
  const Node root = node("G", "g", NodeType::NodeTypeGroupFolder, 0);
  const Node same = node("G/same.txt", "n-same");
  Node same_second = node("G/second.txt", "n-second");
  same_second.created = at(2);  // a row written without a fraction of a second
  Node sub_second = node("G/sub-second.txt", "n-sub-second");
  const Node moved = node("G/old.txt", "n-moved");
  const Node gone = node("G/gone.txt", "n-gone");
  Node group_changed = node("G/group.txt", "n-group");
  for (const Node& n : {root, same, same_second, sub_second, moved, gone, group_changed}) put(n);

  Node moved_now = moved;
  moved_now.rpath = "G/new.txt";
  moved_now.name = "new.txt";
  Node second_now = same_second;
  second_now.created = at(2, 999999999);  // within the row's whole second
  Node sub_second_now = sub_second;
  sub_second_now.created = at(2, 999999999);  // 0.88 s after the row's time: another version
  Node group_now = group_changed;
  group_now.group_id = "g2";
  const Node added = node("G/added.txt", "n-added");
  const auto tree = service_tree({root, same, second_now, sub_second_now, moved_now, group_now, added});

  auto results = state().validate_state_with_tree(tree);
  ASSERT_TRUE(results.has_value()) << results.error().debug();
  std::vector<std::string> seen;
  for (const auto& r : *results) {
    if (const auto* d = std::get_if<Diff>(&r)) seen.push_back("Diff " + d->old_node_in_db.rpath + " -> " + d->curr_node.rpath);
    if (const auto* m = std::get_if<Missing>(&r)) seen.push_back("Missing " + m->node.rpath);
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("Diff G/old.txt -> G/new.txt", "Diff G/group.txt -> G/group.txt",
                                                    "Diff G/sub-second.txt -> G/sub-second.txt",
                                                    "Missing G/added.txt"));
  ASSERT_EQ(results->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Missing>(results->back()));
  // The group root keeps its own type in the tree's node and matches its row.
  const auto* diff = std::get_if<Diff>(&results->front());
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->old_node_in_db.type, NodeType::NodeTypeFile);
}

TEST_F(SpaceNodeStateTest, ValidateTakesStoredPathsInTheirNativeForm) {
  // Rows written by older code may hold paths that are not in native form.
  exec("INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('G//a.txt', 'n-a', 's1', 'g1', 0, '2025-03-01 09:15:02.120+00:00', 4, 10),"
       " ('G/sub/', 'n-sub', 's1', 'g1', 0, '2025-03-01 09:15:02.120+00:00', 3, 0),"
       " ('G/other/', 'n-other', 's1', 'g1', 0, '2025-03-01 09:15:02.120+00:00', 3, 0)");
  Node sub = folder("G/sub", "n-sub");
  sub.created = at(2, 120000000);
  auto results = state().validate_state_with_tree(service_tree({node("G/a.txt", "n-a"), sub}));
  ASSERT_TRUE(results.has_value()) << results.error().debug();
  ASSERT_EQ(results->size(), 1u);
  const auto* diff = std::get_if<Diff>(&results->front());
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->old_node_in_db.rpath, "G/sub/");
  EXPECT_EQ(diff->old_node_in_db.name, "sub");
  EXPECT_EQ(diff->curr_node.rpath, "G/sub");
}

TEST_F(SpaceNodeStateTest, ValidateFailures) {
  put(node("G/a", "n1"));
  // (a) A file-system tree is refused before the database is opened.
  SpaceNodeState nowhere(dir_.str(), "s1", dir_.at("missing/dir/x.sqlite"));
  auto local = nowhere.validate_state_with_tree(local_tree({"G/a"}));
  ASSERT_TRUE(holds<SpaceNodeStateErrors::OtherError>(local));
  EXPECT_EQ(local.error().display(), "other error validate_state must be the tarvik tree");

  // (b) Two keys for the row's id.
  tree::Tree twice(false);
  ASSERT_TRUE(twice.add("G/a", tree::entry_from_node(node("G/a", "n1"))).has_value());
  ASSERT_TRUE(twice.add("G/b", tree::entry_from_node(node("G/b", "n1"))).has_value());
  auto ambiguous = state().validate_state_with_tree(twice);
  ASSERT_TRUE(holds<SpaceNodeStateErrors::OtherError>(ambiguous));
  EXPECT_EQ(ambiguous.error().display(), "other error more than one rpath for an id (G/a)");

  // (c) A service entry that holds no node.
  tree::Tree hollow(false);
  tree::TreeEntry entry;
  entry.id = "n1";
  entry.name = "a";
  entry.modified = "2025-03-01T09:15:02+00:00";
  ASSERT_TRUE(hollow.add("G/a", entry).has_value());
  auto empty = state().validate_state_with_tree(hollow);
  ASSERT_TRUE(holds<SpaceNodeStateErrors::OtherError>(empty));
  EXPECT_EQ(empty.error().display(), "other error expected a node, but got none");

  // (d) An unreadable row.
  exec("UPDATE nodes SET size = -1");
  EXPECT_TRUE(holds<SpaceNodeStateErrors::RowMappingError>(state().validate_state_with_tree(service_tree({}))));
}

TEST(DiffResultJson, NamesTheAlternativeAsTheOnlyKey) {
  Node n = node("G/a", "n1");
  Node m = node("G/b", "n1");
  auto json = diff_results_to_json({Missing{n}, Diff{n, m}});
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].size(), 1u);
  EXPECT_EQ(json[0]["Missing"], types::node_to_json(n));
  EXPECT_EQ(json[1]["Diff"].dump(), nlohmann::ordered_json({{"old_node_in_db", types::node_to_json(n)},
                                                             {"curr_node", types::node_to_json(m)}})
                                        .dump());
  EXPECT_EQ(json[1].begin().key(), "Diff");
  EXPECT_EQ(json[1]["Diff"].begin().key(), "old_node_in_db");
}

TEST(LikePrefixPattern, EscapesEveryWildcardAndTheEscapeCharacter) {
  EXPECT_EQ(like_prefix_pattern("a_b/"), "a\\_b/%");
  EXPECT_EQ(like_prefix_pattern("100%/"), "100\\%/%");
  EXPECT_EQ(like_prefix_pattern("x\\y/"), "x\\\\y/%");
  EXPECT_EQ(like_prefix_pattern(""), "%");
}


// ---- the same contract for the SQLite file and the in-memory fake ----

namespace contract {

class RealState {
 public:
  RealState() {
    db::DB manager(dir_.str());
    auto path = manager.space("s1");
    EXPECT_TRUE(path.has_value());
    auto c = Connection::open(path.value_or(""));
    EXPECT_TRUE(c && c->execute_batch("INSERT INTO groups VALUES ('g1', 'G', 'r', 0, 's1', NULL, 1),"
                                      " ('g2', 'H', 'r2', 0, 's1', NULL, 1)"));
    state_.emplace(dir_.at("space"), "s1", path.value_or(""));
  }
  const SpaceNodeStateTrait& get() const { return *state_; }
  // Every row as a node, ordered by path.
  std::vector<Node> rows() const {
    auto c = Connection::open(state_->db_path());
    auto st = c->prepare("SELECT * FROM nodes ORDER BY rpath");
    std::vector<Node> out;
    if (!st) return out;
    dal::DBNodeReader reader(*st);
    while (st->step().value_or(false)) {
      auto row = reader.read(*st);
      EXPECT_TRUE(row.has_value());
      auto n = node_from_row(row.value_or(types::DBNode{}));
      EXPECT_TRUE(n.has_value());
      out.push_back(n.value_or(Node{}));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::optional<SpaceNodeState> state_;
};

class FakeState {
 public:
  const SpaceNodeStateTrait& get() const { return fake_; }

 private:
  testing::FakeSpaceNodeState fake_;
};

}  // namespace contract

template <typename Impl>
class NodeStateContract : public ::testing::Test {
 protected:
  const SpaceNodeStateTrait& state() const { return impl_.get(); }
  void put(const Node& n) {
    auto r = state().set(n);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }
  // Every stored path, sorted.
  std::vector<std::string> paths() const {
    auto all = state().discover_orphans(tree::Tree(false), tree::Tree(true));
    EXPECT_TRUE(all.has_value());
    auto out = all.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }
  Impl impl_;
};

struct ImplName {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, contract::RealState> ? "Sqlite" : "Fake";
  }
};
using Impls = ::testing::Types<contract::RealState, contract::FakeState>;
TYPED_TEST_SUITE(NodeStateContract, Impls, ImplName);

TYPED_TEST(NodeStateContract, LookupsIgnoreAsciiCaseAndPreferTheEarliestRow) {
  this->put(node("Docs/a.txt", "n1"));
  this->put(node("docs/A.txt", "n2"));
  auto got = this->state().get("DOCS/A.TXT");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->rpath, "Docs/a.txt");
  // Writing a row again stores it anew, after the others.
  this->put(node("Docs/a.txt", "n1"));
  got = this->state().get("docs/a.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->rpath, "docs/A.txt");
}

TYPED_TEST(NodeStateContract, StoringANodeAtAnotherPathDropsItsOldRow) {
  this->put(node("Docs/a.txt", "n1"));
  this->put(node("Docs/other.txt", "n2"));
  this->put(node("Docs/b.txt", "n1"));
  auto by_id = this->state().get_by_id("n1");
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->rpath, "Docs/b.txt");
  EXPECT_THAT(this->paths(), ElementsAre("Docs/b.txt", "Docs/other.txt"));
}

TYPED_TEST(NodeStateContract, RemoveAndMoveFollowTheSameRules) {
  for (auto p : {"a_b", "a_b/x", "axb/y", "Old", "Old/x", "OLD/y", "100%", "100%/z"}) {
    this->put(std::string_view(p).find('/') == std::string_view::npos ? folder(p, std::string("id:") + p)
                                                                       : node(p, std::string("id:") + p));
  }
  ASSERT_TRUE(this->state().remove("a_b").has_value());
  ASSERT_TRUE(this->state().remove("").has_value());
  ASSERT_TRUE(this->state().move_node("old", "New").has_value());
  EXPECT_THAT(this->paths(), ElementsAre("100%", "100%/z", "New", "New/x", "OLD/y", "axb/y"));

  auto collision = this->state().move_node("100%", "New");
  ASSERT_TRUE(holds<SpaceNodeStateErrors::QueryError>(collision));
  auto missing = this->state().move_node("nothing", "x");
  ASSERT_TRUE(holds<SpaceNodeStateErrors::MoveNodeError>(missing));
  EXPECT_EQ(missing.error().display(), "move node error message \"node not found at nothing\"");
  EXPECT_THAT(this->paths(), ElementsAre("100%", "100%/z", "New", "New/x", "OLD/y", "axb/y"));
}

TYPED_TEST(NodeStateContract, ValidationAndGroupRoots) {
  const Node root = node("G", "g", NodeType::NodeTypeGroupFolder, 0);
  Node file = node("G/a", "n1");
  this->put(root);
  this->put(file);
  this->put(node("G/gone", "n-gone"));
  Node renamed = file;
  renamed.rpath = "G/b";
  renamed.name = "b";
  const Node added = node("G/new", "n-new");
  auto results = this->state().validate_state_with_tree(service_tree({root, renamed, added}));
  ASSERT_TRUE(results.has_value()) << results.error().debug();
  EXPECT_THAT(*results, ElementsAre(DiffResult(Diff{file, renamed}), DiffResult(Missing{added})));

  auto roots = this->state().get_group_roots();
  ASSERT_TRUE(roots.has_value());
  EXPECT_THAT(*roots, ElementsAre(root));
  EXPECT_TRUE(holds<SpaceNodeStateErrors::OtherError>(this->state().validate_state_with_tree(tree::Tree(true))));
}

// The local time goes in and out to the nanosecond, moves with its row, and
// every file row (with a local time or without) is what the comparison
// judges against.
TYPED_TEST(NodeStateContract, TheLocalTimeIsKeptMovedAndListedForTheComparison) {
  Node kept = node("G/a.txt", "n1");
  kept.created = at(46);
  kept.local_modified = at(46, 589'123'457);
  this->put(kept);
  this->put(node("G/old.txt", "n2"));  // a row stored without one
  Node with_folder = folder("G/sub", "n3");
  with_folder.local_modified = at(1);
  this->put(with_folder);

  auto got = this->state().get("G/a.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, kept);
  auto old = this->state().get("G/old.txt");
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_FALSE((*old)->local_modified.has_value());

  ASSERT_TRUE(this->state().move_node("G/a.txt", "G/b.txt").has_value());
  auto seen = this->state().seen_files();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 2u) << "the two file rows";
  const auto row = seen->find("G/b.txt", "n1");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->same_node);
  EXPECT_EQ(row->times->service, at(46));
  EXPECT_EQ(row->times->local, at(46, 589'123'457));
  EXPECT_FALSE(seen->find("G/b.txt", "n2")->same_node);
  EXPECT_FALSE(seen->find("G/a.txt", "n1").has_value());
  // A row from before the local time was kept: its service time still counts.
  const auto old_row = seen->find("G/old.txt", "n2");
  ASSERT_TRUE(old_row.has_value());
  EXPECT_TRUE(old_row->same_node);
  EXPECT_FALSE(old_row->times->local.has_value());
}

// Random writes applied to the SQLite file and to the fake must leave the
// same rows and give the same answers. Replays with --gtest_random_seed.
TEST(NodeStateModel, RandomWritesAgreeWithTheFake) {
  contract::RealState real_impl;
  testing::FakeSpaceNodeState fake;
  const SpaceNodeStateTrait& real = real_impl.get();
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(fmt::format("--gtest_random_seed={}", seed));
  std::mt19937 random(static_cast<unsigned>(seed));
  const std::vector<std::string> parts = {"a", "A", "b", "a_b", "x%", "a\\b"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto random_path = [&] {
    std::string path = parts[pick(parts.size())];
    for (std::size_t depth = pick(3); depth > 0; --depth) path += "/" + parts[pick(parts.size())];
    return path;
  };
  const NodeType types[] = {NodeType::NodeTypeGroupFolder, NodeType::NodeTypeFolderFolder, NodeType::NodeTypeFile,
                            NodeType::NodeTypeUserFolder};
  auto outcome = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().display(); };
  for (int step = 0; step < 120; ++step) {
    std::string what;
    std::string real_result;
    std::string fake_result;
    switch (pick(4)) {
      case 0:
      case 1: {
        Node n = node(random_path(), fmt::format("id{}", pick(8)), types[pick(4)], pick(100));
        what = fmt::format("set {:?} {}", n.rpath, n.id);
        real_result = outcome(real.set(n));
        fake_result = outcome(fake.set(n));
        break;
      }
      case 2: {
        const std::string path = pick(10) == 0 ? std::string() : random_path();
        what = fmt::format("remove {:?}", path);
        real_result = outcome(real.remove(path));
        fake_result = outcome(fake.remove(path));
        break;
      }
      default: {
        const std::string from = random_path();
        const std::string to = random_path();
        what = fmt::format("move {:?} {:?}", from, to);
        real_result = outcome(real.move_node(from, to));
        fake_result = outcome(fake.move_node(from, to));
      }
    }
    SCOPED_TRACE(fmt::format("step {}: {}", step, what));
    ASSERT_EQ(real_result, fake_result);
    ASSERT_EQ(real_impl.rows(), fake.rows());
    const std::string probe = random_path();
    auto r = real.get(probe);
    auto f = fake.get(probe);
    ASSERT_TRUE(r.has_value() && f.has_value());
    ASSERT_EQ(*r, *f) << probe;
  }
}

}  // namespace
}  // namespace tarvik::space_node_state
