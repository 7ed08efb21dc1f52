// The executor's decision walk over a space of 10,000 and of 100,000
// differing pairs, with a service client that answers at once, a Trash that
// accepts everything and the real SQLite node state. The pairs are an even
// mix of new service files (downloads), new local files (uploads), files
// deleted locally (deleted on the service) and files deleted on the service
// (to the Trash), spread over folders of 100 items. The whole run counts:
// walk, end phase and the queue's close. The database lives in /dev/shm when
// there is one.
//
// Figure: time per pair at 100,000 divided by time per pair at 10,000; goal
// at most 1.3 (no step that grows faster than the number of pairs).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "client/mod.hpp"
#include "db.hpp"
#include "engine/operator.hpp"
#include "platform/trash.hpp"
#include "space_node_state.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "tree.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::client::ApiErrors;
using tarvik::client::ApiResult;
using tarvik::types::Node;
using tarvik::types::NodeType;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

const tarvik::util::UtcTime kCreated = tarvik::util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();

ApiErrors unused() { return tarvik::util::GeneralError("not used by the benchmark"); }

// A service that accepts every request at once.
class InstantClient final : public tarvik::client::ApiClientTrait {
 public:
  ApiResult<tarvik::types::Token> login(std::string_view, const tarvik::util::Secret&) const override {
    return std::unexpected(unused());
  }
  ApiResult<std::vector<std::vector<Node>>> bulk_get_node_trees(const std::vector<std::string>&) const override {
    return std::unexpected(unused());
  }
  ApiResult<std::map<std::string, std::string>> bulk_get_space_groups_last_update(
      std::string_view, const std::vector<std::string>&) const override {
    return std::unexpected(unused());
  }
  ApiResult<std::vector<tarvik::types::Group>> groups(std::string_view) const override {
    return std::unexpected(unused());
  }
  ApiResult<std::vector<tarvik::types::Space>> spaces() const override { return std::unexpected(unused()); }
  ApiResult<void> delete_node(std::string_view) const override { return {}; }
  ApiResult<Node> new_folder(std::string_view, std::string_view, std::string_view) const override {
    return std::unexpected(unused());
  }
  ApiResult<std::string> initiate_upload(std::string_view, std::string_view, std::uint64_t) const override {
    return std::unexpected(unused());
  }
  ApiResult<Node> rename_node(std::string_view, std::string_view, std::string_view) const override {
    return std::unexpected(unused());
  }
  ApiResult<tarvik::types::Token> rekey() override { return std::unexpected(unused()); }
  ApiResult<std::string> submit_mfa_code(const tarvik::util::Secret&) const override {
    return std::unexpected(unused());
  }
  ApiResult<tarvik::util::UtcTime> download_node(std::string_view, std::string_view, std::string_view,
                                                 std::uint64_t, const std::optional<std::string>&,
                                                 const tarvik::client::ExpectedDestination&) const override {
    return tarvik::util::UtcTime{};
  }
  ApiResult<std::string> upload_data(std::string_view, std::string_view,
                                     const tarvik::client::FileMetadata&) const override {
    return std::unexpected(unused());
  }
  ApiResult<tarvik::client::UploadedNode> new_file(std::string_view space_id, std::string_view parent_id,
                                                   std::string_view path,
                                                   const tarvik::client::FileMetadata& meta) const override {
    Node n = node(std::string(path.substr(path.rfind('/') + 1)), fmt::format("up-{}", path), meta.size);
    n.space_id = std::string(space_id);
    n.parent_id = std::string(parent_id);
    return tarvik::client::UploadedNode{n, std::nullopt};
  }
  ApiResult<tarvik::client::UploadedNode> new_file_version(std::string_view, std::string_view, std::string_view,
                                                           const tarvik::client::FileMetadata&) const override {
    return std::unexpected(unused());
  }

  static Node node(std::string rpath, std::string id, std::uint64_t size) {
    Node n;
    n.id = std::move(id);
    n.space_id = "space-1";
    n.group_id = "group-1";
    n.name = rpath.substr(rpath.rfind('/') + 1);
    n.created = kCreated;
    n.type = NodeType::NodeTypeFile;
    n.size = size;
    n.rpath = std::move(rpath);
    return n;
  }
};

class AcceptingTrash final : public tarvik::platform::TrashTrait {
 public:
  std::expected<void, tarvik::platform::TrashError> trash(std::string_view) override { return {}; }
};

// One space with `pairs` differing items (a multiple of 4) and the rows
// that make them mean what the mix says.
struct Space {
  tarvik::tree::Tree remote{false};
  tarvik::tree::Tree local{true};
  std::vector<Node> rows;
};

Space make_space(int pairs) {
  Space s;
  auto folder = [](std::string rpath, std::string id, NodeType type) {
    Node n = InstantClient::node(std::move(rpath), std::move(id), 0);
    n.type = type;
    return n;
  };
  auto add_both = [&](const Node& n) {
    if (!s.remote.add(n.rpath, tarvik::tree::entry_from_node(n))) fail("remote add");
    tarvik::tree::TreeEntry e;
    e.modified = n.created.to_rfc3339();
    e.name = n.name;
    if (!s.local.add(n.rpath, e)) fail("local add");
    s.rows.push_back(n);
  };
  auto local_file = [&](const Node& n) {
    tarvik::tree::TreeEntry e;
    e.modified = n.created.to_rfc3339();
    e.name = n.name;
    e.id = n.id;
    e.size = n.size;
    e.node_type = NodeType::NodeTypeFile;
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    status.st_size = static_cast<off_t>(n.size);
    status.st_mtim = n.created.to_timespec();
    e.data_type = status;
    if (!s.local.add(n.rpath, e)) fail("local file add");
  };
  add_both(folder("g", "group-root", NodeType::NodeTypeGroupFolder));
  for (int i = 0; i < pairs; ++i) {
    const int f = i / 100;
    const std::string dir = fmt::format("g/folder-{:05}", f);
    if (i % 100 == 0) add_both(folder(dir, fmt::format("folder-{}", f), NodeType::NodeTypeFolderFolder));
    Node n = InstantClient::node(fmt::format("{}/file-{:07}.bin", dir, i), fmt::format("file-{}", i), 1024);
    switch (i % 4) {
      case 0:  // new on the service
        if (!s.remote.add(n.rpath, tarvik::tree::entry_from_node(n))) fail("remote file add");
        break;
      case 1:  // new here
        n.id = fmt::format("local-{}", i);
        local_file(n);
        n.id.clear();
        break;
      case 2:  // deleted here, unchanged on the service
        if (!s.remote.add(n.rpath, tarvik::tree::entry_from_node(n))) fail("remote file add");
        s.rows.push_back(n);
        break;
      default:  // deleted on the service, unchanged here
        local_file(n);
        s.rows.push_back(n);
        break;
    }
  }
  return s;
}

std::string make_database(const std::string& root, const std::vector<Node>& rows) {
  tarvik::db::DB manager(root);
  auto path = manager.space("space-1");
  if (!path) fail(path.error().debug());
  auto c = tarvik::util::sqlite::Connection::open(*path);
  if (!c || !c->execute_batch("BEGIN") ||
      !c->execute_batch("INSERT INTO groups VALUES ('group-1', 'g', 'group-root', 0, 'space-1', NULL, 1)")) {
    fail("database set-up failed");
  }
  auto insert = c->prepare(
      "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) "
      "VALUES(:rpath,:id,:space_id,:group_id,:locked,:created,:type,:size)");
  if (!insert) fail(insert.error().debug());
  for (const auto& n : rows) {
    if (!tarvik::bench::insert_node_row(*insert, n)) fail("node insert failed");
  }
  if (!c->execute_batch("COMMIT")) fail("commit failed");
  return *path;
}

void run_walk(benchmark::State& state, int pairs, const std::string& root) {
  const Space space = make_space(pairs);
  // The space folder exists, as in a pass: the end of the walk checks that
  // what it removes lies beneath it.
  fs::create_directories(root + "/space");
  // Copied out once, so that every round's executor reads the same pairs.
  auto found = space.remote.differences(space.local, root + "/space");
  if (!found || found->size() != static_cast<std::size_t>(pairs)) fail("unexpected pairs");
  std::vector<tarvik::tree::ComparePair> copies;
  copies.reserve(found->size());
  for (std::size_t i = 0; i < found->size(); ++i) copies.push_back(found->at(i));
  const tarvik::tree::Differences compared(std::move(copies));
  auto client = std::make_shared<InstantClient>();
  AcceptingTrash trash;
  auto [updater, status] = tarvik::status::start_service_status_manager(tarvik::status::ServiceStatus{});
  tarvik::change_state::ChangeStateCell flags;
  tarvik::state::SyncCell cell(flags);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db_root = fmt::format("{}/db-{}", root, pairs);
    fs::remove_all(db_root);
    const std::string db = make_database(db_root, space.rows);
    auto node_state = std::make_shared<tarvik::space_node_state::SpaceNodeState>(root + "/space", "space-1", db);
    tarvik::state::SyncState sync_state(updater, cell);
    // The executor works on the trees it is given: each round on fresh ones.
    tarvik::tree::Tree remote = space.remote;
    tarvik::tree::Tree local = space.local;
    tarvik::operator_::Operator op(compared, "space-1", root + "/space", node_state, client, sync_state, remote,
                                   local,
                                   tarvik::operator_::OperatorSupport{
                                       .trash = trash, .staging_parent = root + "/data", .transfer_errors = cell});
    state.ResumeTiming();
    auto ran = op.run(updater);
    if (!ran) state.SkipWithError(ran.error().debug().c_str());
  }
  state.counters["pairs"] = pairs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A memory-backed folder where there is one: the figure is about how the
  // work grows with the number of pairs, not about the disk's flush latency,
  // which every stored-row write pays and which would drown it.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string root = (base / "tarvik-operator-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) fail("mkdtemp failed");

  benchmark::RegisterBenchmark("walk_10000", [&](benchmark::State& s) { run_walk(s, 10000, root); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3);
  // Two runs of the large walk as well: one alone, on a shared machine,
  // can take a passing stall for growth.
  benchmark::RegisterBenchmark("walk_100000", [&](benchmark::State& s) { run_walk(s, 100000, root); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(2);

  tarvik::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  fs::remove_all(root);

  const double small = collector.fastest("walk_10000") / 10000;
  const double large = collector.fastest("walk_100000") / 100000;
  fmt::print("decision walk time per pair, 100,000 vs 10,000 pairs: {:.2f} (goal <= 1.3)\n", large / small);
  return 0;
}
