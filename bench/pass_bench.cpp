// Figures of one sync pass past the change gate (a change flag set) with
// nothing to transfer, over one space of 100,000 files in 100 folders: the
// test service on loopback (in a child process, so that its memory is not
// the pass's), real SQLite databases and a real sync root on disk.
//   - time of the pass against a baseline measured in the same run: a plain
//     walk of the same folder (readdir and lstat of every entry) plus one
//     plain request of the same node tree with libcurl, parsed into a JSON
//     document; goal at most 2.0;
//   - peak memory of the pass above the process's size just before it, per
//     file; goal at most 1 KiB.
// The fastest of several repetitions counts.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "client/impl.hpp"
#include "db.hpp"
#include "engine/sync.hpp"
#include "fs_xattr.hpp"
#include "status/mod.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_trash.hpp"
#include "support/test_service.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;

// The child and the parent both build from these constants, one the service's nodes and the other
// the disk and the database, so a change reaches both sides. The closing report line spells out
// 100,000 as text and has to be changed with them.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr std::size_t kFiles = static_cast<std::size_t>(kFolders) * kFilesPerFolder;
// Has to name the same instant as the from_civil call in lay_out_synchronised, which writes it out
// separately; otherwise the service and the local copy would disagree on every node.
constexpr const char* kCreated = "2025-03-01T09:00:00Z";
const std::string kContent(16, 'x');

// These four give the service, the extended attributes and the database rows matching ids and
// names. Folder 7, file 42 has the id "f7-42" and lies at "dir007/file0042.txt".
std::string folder_id(int d) { return fmt::format("d{}", d); }
std::string folder_name(int d) { return fmt::format("dir{:03}", d); }
std::string file_id(int d, int f) { return fmt::format("f{}-{}", d, f); }
std::string file_name(int f) { return fmt::format("file{:04}.txt", f); }

fs::path make_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tarvik-pass-bench-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so the string returned below is already
  // the path of the created folder.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// The child: serves the space until the parent closes `control`.
[[noreturn]] void serve(int port_out, int control) {
  testing::TestService service;
  service.add_token(testing::make_service_token("bench", "bench-secret"));
  service.add_space({"s1", "Space", "S"});
  service.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  for (int d = 0; d < kFolders; ++d) {
    testing::ServiceNode folder;
    folder.id = folder_id(d);
    folder.parent_id = "r1";
    folder.name = folder_name(d);
    folder.created = kCreated;
    folder.type = testing::kFolder;
    service.add_node(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      testing::ServiceNode file;
      file.id = file_id(d, f);
      file.parent_id = folder_id(d);
      file.name = file_name(f);
      file.created = kCreated;
      file.type = testing::kFile;
      file.content = kContent;
      service.add_node(std::move(file));
    }
  }
  const int port = service.port();
  // Sent only once every node is added: the parent blocks on reading the port, so it cannot meet a
  // half-filled space.
  if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
  char c = 0;
  // The read returns 0 once no write end of the pipe is open. That is why the child closes its
  // inherited copy of control[1] before calling serve; with that copy open the loop would never
  // end.
  while (::read(control, &c, 1) > 0) {
  }
  // Leaves without running destructors or exit handlers, and without flushing stdio buffers copied
  // from the parent by the fork.
  std::_Exit(0);
}

void set_node_id(const std::string& path, const std::string& id) {
  if (!fs_xattr::set(path, "node_id", id)) std::abort();
}

// The sync root and the space database as a finished pass leaves them.
void lay_out_synchronised(const std::string& root, const std::string& db_root) {
  const auto created = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
  // Access time first, then modification time, both on the whole second that the database rows
  // carry as their creation time.
  const struct timespec times[2] = {{created.unix_seconds(), 0}, {created.unix_seconds(), 0}};
  const std::string team = root + "/Space/Team";
  fs::create_directories(team);
  set_node_id(team, "r1");
  auto db_path = db::DB(db_root).space("s1").value();
  auto connection = util::sqlite::Connection::open(db_path).value();
  // One transaction spans all 100,101 node rows (1 root, 100 folders, 100,000 files); without it
  // each insert would be a commit of its own.
  if (!connection.execute_batch("BEGIN; INSERT INTO groups VALUES ('g1', 'Team', 'r1', 0, 's1', NULL, 1)")) {
    std::abort();
  }
  auto insert = connection
                    .prepare("INSERT INTO nodes (rpath, id, space_id, group_id, locked, created, type, size) "
                             "VALUES (?1, ?2, 's1', 'g1', 0, ?3, ?4, ?5)")
                    .value();
  auto row = [&](const std::string& rpath, const std::string& id, int type, std::int64_t size) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds.
    insert.reset();
    if (!insert.bind_text(1, rpath) || !insert.bind_text(2, id) || !insert.bind_text(3, created.to_db_text()) ||
        !insert.bind_int(4, type) || !insert.bind_int(5, size) || !insert.execute()) {
      std::abort();
    }
  };
  // Row paths start at the group folder, below the space folder: "Team/dir007/file0042.txt" in the
  // database is root + "/Space/Team/dir007/file0042.txt" on disk. The root row has type 1, folders
  // 3 and files 4.
  row("Team", "r1", 1, 0);
  for (int d = 0; d < kFolders; ++d) {
    const std::string rpath = "Team/" + folder_name(d);
    fs::create_directories(root + "/Space/" + rpath);
    set_node_id(root + "/Space/" + rpath, folder_id(d));
    row(rpath, folder_id(d), 3, 0);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string file_rpath = rpath + "/" + file_name(f);
      const std::string path = root + "/Space/" + file_rpath;
      // The temporary stream is flushed and closed at the end of this statement, so no late write
      // can move the modification time set below.
      std::ofstream(path) << kContent;
      set_node_id(path, file_id(d, f));
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
      row(file_rpath, file_id(d, f), 4, static_cast<std::int64_t>(kContent.size()));
    }
  }
  if (!connection.execute_batch("COMMIT")) std::abort();
}

std::size_t plain_walk(const std::string& folder) {
  std::size_t entries = 0;
  // The iterator leaves out the starting folder itself and does not follow links to folders. For
  // the Space folder the count is 100,101: Team, 100 folders and 100,000 files.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0) ++entries;
  }
  return entries;
}

// The node tree of the group, fetched with libcurl and parsed whole.
bool plain_tree(const client::ApiClient& api) {
  auto request = api.create_authenticated_request(client::http::Method::Post, "/v1/bulk/get-trees").value();
  auto body = bench::plain_tree_body(request);
  if (!body) return false;
  // With exceptions turned off, malformed JSON gives a discarded value, which the return line
  // turns into false.
  auto document = nlohmann::json::parse(*body, nullptr, false);
  benchmark::DoNotOptimize(document);
  return !document.is_discarded() && document.is_array();
}

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The added colon makes the whole field name match. atol skips the blanks after it and stops
    // at the unit, so "VmRSS:   1234 kB" gives 1234; a missing field gives -1.
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int port_pipe[2], control[2];
  if (::pipe(port_pipe) != 0 || ::pipe(control) != 0) return 1;
  // Forked before curl is initialised and the files are laid out, so the child inherits none of
  // that state.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[1]);
    serve(port_pipe[1], control[0]);
  }
  ::close(control[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path folder = make_folder();
  const std::string root = (folder / "tarvik").string(), db_root = (folder / "data").string();
  lay_out_synchronised(root, db_root);

  const std::string server = fmt::format("http://127.0.0.1:{}", port);
  // Id and secret have to equal those the child gave to add_token. The keychain entry below is
  // stored under "bench-token", the name that context.account returns.
  types::Token token{"bench", util::Secret::from_text("bench-secret"), util::UtcTime::now(), "bench@example.com"};
  testing::FakeKeychain keychain;
  if (!token::Token::set(keychain, "bench-token", token::Token::from_token(token))) return 1;
  testing::FakeTrash trash(folder / "bin");
  // The context holds plain pointers to flags, cell, keychain and trash, so these locals must
  // outlive every pass. The space runner and the context share one cell, which is where one_pass
  // looks for recorded errors.
  change_state::ChangeStateCell flags;
  state::SyncCell cell(flags);
  sync::PassContext context;
  context.root_dir = root;
  context.db_root_dir = db_root;
  context.server = server;
  context.keychain = &keychain;
  context.account = [] { return std::string("bench-token"); };
  context.trash = &trash;
  context.clock = &util::SystemClock::instance();
  context.make_client = [](const types::Token& t,
                           const std::string& base) -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> {
    auto made = TK_TRY(client::ApiClient::create(t, base));
    return std::make_shared<client::ApiClient>(std::move(made));
  };
  context.run_space = sync::operator_runner(trash, db_root, cell);
  context.change_state = &flags;
  context.sync_cell = &cell;
  auto [updater, receiver] = status::start_service_status_manager(status::ServiceStatus{});
  int failed_passes = 0;
  // Sets the change flag anew for each pass. Errors in the cell are checked as well as the result,
  // since a pass can return success and still have recorded some; a pass that does both wrong
  // counts twice, which is harmless as only zero or not matters.
  auto one_pass = [&] {
    (void)flags.file_system_change();  // past the change gate
    state::SyncState sync_state(updater, cell);
    if (!sync::sync({}, updater, sync_state, context)) ++failed_passes;
    if (!cell.lock().value()->errors.empty()) ++failed_passes;
  };

  // Memory first, before any pass has grown the heap.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle_kib = status_kib("VmRSS");
  one_pass();
  const long peak_kib = status_kib("VmHWM");

  // Made once outside the timed loop, so the baseline pays for signing, fetching and parsing but
  // not for building a client.
  const auto api = client::ApiClient::create(token, server).value();
  // One iteration per repetition makes each of the five figures a single run, from which the
  // fastest is picked. The names are looked up again for the ratio below and must match.
  benchmark::RegisterBenchmark("baseline/walk_and_tree", [&](benchmark::State& state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(plain_walk(root + "/Space"));
      if (!plain_tree(api)) state.SkipWithError("plain tree request failed");
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  benchmark::RegisterBenchmark("pass/no_changes", [&](benchmark::State& state) {
    for (auto _ : state) one_pass();
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

  tarvik::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  ::close(control[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(folder);

  if (failed_passes > 0) fmt::print("{} passes failed or recorded errors: the figures are not valid\n", failed_passes);
  const double ratio = collector.fastest("pass/no_changes") / collector.fastest("baseline/walk_and_tree");
  // KiB to bytes, then shared over the files: growth of 50,000 KiB gives 50,000 * 1024 / 100,000 =
  // 512 B per file.
  const double per_file = static_cast<double>(peak_kib - idle_kib) * 1024.0 / static_cast<double>(kFiles);
  fmt::print("pass over 100,000 unchanged files vs plain walk + tree request: {:.2f} (goal <= 2.0)\n", ratio);
  fmt::print("peak memory of that pass per file: {:.0f} B (goal <= 1024 B)\n", per_file);
  return 0;
}
