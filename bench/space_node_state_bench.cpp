// Figures of the stored node state over a space of 100,000 rows and a
// matching service tree, each relative to one plain "SELECT * FROM nodes"
// that reads every row into memory, measured in the same run:
//   - validate_state_with_tree; goal at most 1.5;
//   - discover_orphans (service tree and file-system tree); goal at most 1.5.
// The fastest of several repetitions counts, so that a busy machine disturbs
// the figures as little as possible.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fmt/format.h>

#include "db.hpp"
#include "space_node_state.hpp"
#include "tree.hpp"
#include "util/sqlite.hpp"

namespace {

using tarvik::space_node_state::SpaceNodeState;
using tarvik::tree::Tree;
using tarvik::types::Node;
using tarvik::types::NodeType;
using tarvik::util::sqlite::Connection;
namespace fs = std::filesystem;

constexpr int kGroups = 10;
constexpr int kFolders = 1000;        // 100 per group
constexpr int kFilesPerFolder = 99;   // with the folders and groups: 100,010 rows

// Declared noreturn, so code after a check such as if (!tree) fail(...) may use the result without
// another branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Calls f(node) for every row of the space: group roots, folders, files.
template <typename F>
void for_each_node(F&& f) {
  // One fixed time serves every call, so the database rows and both trees carry the same created
  // value. Reading the clock here would give each of the three fixtures its own times.
  const auto created = tarvik::util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2, 120000000).value();
  auto make = [&](std::string rpath, std::string name, NodeType type, std::string id, int group) {
    Node n;
    n.id = std::move(id);
    n.space_id = "space-1";
    n.group_id = fmt::format("group-{:02}", group);
    n.name = std::move(name);
    n.created = created;
    n.type = type;
    n.size = type == NodeType::NodeTypeFile ? 4096 : 0;
    n.rpath = std::move(rpath);
    return n;
  };
  // Group roots come first and each folder is handed out before its files, so f has seen a parent
  // path before anything below it.
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = fmt::format("Group {:02}", g);
    f(make(group, group, NodeType::NodeTypeGroupFolder, fmt::format("root-{}", g), g));
  }
  for (int d = 0; d < kFolders; ++d) {
    // Folders go round the groups in turn: folder 123 lands in Group 03, and each group ends up
    // with 100 of the 1000.
    const int g = d % kGroups;
    const std::string folder = fmt::format("Folder {:04}", d);
    const std::string folder_path = fmt::format("Group {:02}/{}", g, folder);
    f(make(folder_path, folder, NodeType::NodeTypeFolderFolder, fmt::format("folder-{}", d), g));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      // The number is unique over the whole space, not just in its folder: folder 2 starts at 2 *
      // 99 = 198, and the last file is 98999.
      const std::string name = fmt::format("Document-{:06}.pdf", d * kFilesPerFolder + i);
      f(make(folder_path + "/" + name, name, NodeType::NodeTypeFile, fmt::format("file-{}-{}", d, i), g));
    }
  }
}

// Fills a fresh space database from for_each_node and returns its path, which main gives both to
// the plain read and to SpaceNodeState.
std::string make_database(const std::string& root) {
  tarvik::db::DB manager(root);
  auto path = manager.space("space-1");
  if (!path) fail(path.error().debug());
  auto c = Connection::open(*path);
  // All inserts share one transaction. Outside of one, SQLite would commit each of the 100,010
  // rows by itself, which makes the set-up far slower.
  if (!c || !c->execute_batch("BEGIN")) fail("open failed");
  // The texts repeat the ids that for_each_node builds, group-03 and root-3 for group 3, so group
  // rows and node rows agree. Change both places together.
  for (int g = 0; g < kGroups; ++g) {
    if (!c->execute_batch(fmt::format("INSERT INTO groups VALUES ('group-{:02}', 'Group {:02}', 'root-{}', 0, "
                                      "'space-1', NULL, 1)",
                                      g, g, g))) {
      fail("group insert failed");
    }
  }
  auto insert = c->prepare(
      "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) "
      "VALUES(:rpath,:id,:space_id,:group_id,:locked,:created,:type,:size)");
  if (!insert) fail(insert.error().debug());
  for_each_node([&](const Node& n) {
    if (!tarvik::bench::insert_node_row(*insert, n)) fail("node insert failed");
  });
  if (!c->execute_batch("COMMIT")) fail("commit failed");
  return *path;
}

// Puts every node into a single list for the bulk loader; the finished tree is then moved out of
// the result instead of being copied.
Tree make_service_tree() {
  std::vector<std::vector<Node>> lists(1);
  for_each_node([&](const Node& n) { lists[0].push_back(n); });
  auto tree = Tree::load_from_tarvik_bulk(lists);
  if (!tree) fail(tree.error().debug());
  return std::move(tree).value();
}

// Builds the file-system side from the same nodes as the service side. Only files get an id, a
// size and a type; folders carry just name and time.
Tree make_local_tree() {
  Tree tree(true);
  for_each_node([&](const Node& n) {
    tarvik::tree::TreeEntry e;
    e.modified = n.created.to_rfc3339();
    e.name = n.name;
    if (n.type == NodeType::NodeTypeFile) {
      e.id = n.id;
      e.size = n.size;
      e.node_type = NodeType::NodeTypeFile;
    }
    if (!tree.add(n.rpath, e)) fail("local add failed");
  });
  return tree;
}

// What a plain read of the table costs: every column of every row copied
// into memory.
struct PlainRow {
  std::string rpath, id, space_id, group_id, created;
  std::int64_t locked = 0, type = 0, size = 0;
};

std::vector<PlainRow> plain_read(const std::string& path) {
  auto c = Connection::open(path);
  if (!c) fail("open failed");
  // The star returns columns in table order, so the indexes 0 to 7 below depend on that order. A
  // column added in front of or between them would shift the fields.
  auto st = c->prepare("SELECT * FROM nodes");
  if (!st) fail("prepare failed");
  std::vector<PlainRow> rows;
  // A failed step ends the loop just as the end of the rows does. The benchmark notices a read cut
  // short by comparing the row count with expected_rows.
  while (st->step().value_or(false)) {
    PlainRow r;
    r.rpath = st->get_text(0).value_or("");
    r.id = st->get_text(1).value_or("");
    r.space_id = st->get_text(2).value_or("");
    r.group_id = st->get_text(3).value_or("");
    r.locked = st->get_int(4).value_or(0);
    r.created = st->get_text(5).value_or("");
    r.type = st->get_int(6).value_or(0);
    r.size = st->get_int(7).value_or(0);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  std::string root = (fs::temp_directory_path() / "tarvik-state-bench-XXXXXX").string();
  // mkdtemp writes the generated name over the six X characters in place, which is why root is a
  // mutable string.
  if (!::mkdtemp(root.data())) fail("mkdtemp failed");
  const std::string path = make_database(root);
  const Tree remote = make_service_tree();
  const Tree local = make_local_tree();
  const SpaceNodeState state(root + "/space", "space-1", path);
  const std::size_t expected_rows = remote.size();

  // The lambdas capture main's locals by reference and run only in RunSpecifiedBenchmarks, so
  // everything they use must stay alive until then. Opening the connection is part of the time
  // measured here.
  benchmark::RegisterBenchmark("plain_select_all", [&](benchmark::State& s) {
    for (auto _ : s) {
      auto rows = plain_read(path);
      if (rows.size() != expected_rows) s.SkipWithError("row count differs");
      benchmark::DoNotOptimize(rows.data());
    }
  })->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
  benchmark::RegisterBenchmark("validate_state_with_tree", [&](benchmark::State& s) {
    for (auto _ : s) {
      // The stored rows and the tree come from the same nodes, so an empty result is the only
      // right answer; anything else marks the run as failed.
      auto diffs = state.validate_state_with_tree(remote);
      if (!diffs || !diffs->empty()) s.SkipWithError("validation failed or found differences");
    }
  })->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
  benchmark::RegisterBenchmark("discover_orphans", [&](benchmark::State& s) {
    for (auto _ : s) {
      auto orphans = state.discover_orphans(remote, local);
      if (!orphans || !orphans->empty()) s.SkipWithError("orphan search failed or found orphans");
    }
  })->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

  tarvik::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // The database lies under root and every benchmark reads it, so the folder goes only after the
  // last run.
  fs::remove_all(root);

  // The names must repeat the registered ones exactly. A plain read of 100 ms and a validation of
  // 130 ms print 1.30, and lower is better.
  const double baseline = collector.fastest("plain_select_all");
  fmt::print("validate_state_with_tree vs plain read of {} rows: {:.2f} (goal <= 1.5)\n", expected_rows,
             collector.fastest("validate_state_with_tree") / baseline);
  fmt::print("discover_orphans vs plain read of {} rows: {:.2f} (goal <= 1.5)\n", expected_rows,
             collector.fastest("discover_orphans") / baseline);
  return 0;
}
