// Figures of the transfer queue, each against a baseline measured in the same
// run against the same in-memory test service on loopback:
//   - a first sync of 20,000 files of 1 KiB: every file downloaded through
//     the queue (real client, staging folder, size check, attribute, move,
//     row written to the space's SQLite node state) against four threads of
//     plain libcurl GETs writing the same files into the same folder, each
//     file and then its folder flushed, as a careful downloader does (the
//     queue flushes every file before its move, and each folder once for
//     a batch of rows, before storing them); goal at least 0.8 of the
//     baseline's files per second;
//   - 64 files of 4 MiB, the same two ways; goal at least 0.8.
// Each round runs the baseline and the queue (in turns, each first every
// other round) from the same start (empty folders, no rows), and the
// fastest of five rounds counts for each, so that a busy machine disturbs
// the figures as little as possible. Every round writes into folders of its
// own, all removed at the end: removing thousands of files between rounds
// leaves the storage device busy (discards) well into the next round.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "client/impl.hpp"
#include "db.hpp"
#include "engine/queue.hpp"
#include "space_node_state.hpp"
#include "status/mod.hpp"
#include "support/test_service.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::client::ApiClient;
using tarvik::bench::FastestPair;
using tarvik::bench::register_pair;
using tarvik::testing::TestService;

constexpr int kSmallFiles = 20000;
constexpr std::size_t kSmallSize = 1024;
constexpr int kLargeFiles = 64;
constexpr std::size_t kLargeSize = 4u << 20;
constexpr int kThreads = 4;
constexpr int kRounds = 5;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "queue_bench: {}\n", what);
  std::exit(1);
}

fs::path make_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tarvik-queue-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed");
  return templ;
}

std::string bytes_of(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

tarvik::types::Node node_of(const TestService& service, const std::string& id) {
  auto n = service.node(id).value();
  tarvik::types::Node node;
  node.id = n.id;
  node.space_id = n.space_id;
  node.group_id = n.group_id;
  node.name = n.name;
  node.created = tarvik::util::UtcTime::parse_rfc3339(n.created).value();
  node.type = tarvik::types::NodeType::NodeTypeFile;
  node.size = n.content.size();
  node.rpath = service.rpath(id).value();
  return node;
}

size_t to_file(char* data, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  std::size_t n = size * count;
  for (std::size_t done = 0; done < n;) {
    auto w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

bool fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One plain GET written into `target`, then the file and its folder flushed.
bool plain_download(CURL* easy, const ApiClient& client, const std::string& node_id, const fs::path& target) {
  auto request = client.create_authenticated_request(tarvik::client::http::Method::Get,
                                                     fmt::format("/v1/objects/node/{}", node_id));
  if (!request) return false;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request->headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  bool ok = code == CURLE_OK && status == 200 && ::fsync(fd) == 0;
  ::close(fd);
  return ok && fsync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
}

// Four threads share the files by index, each with its own connection.
bool plain_downloads(const ApiClient& client, const std::vector<tarvik::types::Node>& nodes,
                     const fs::path& sync_root) {
  std::atomic<bool> ok = true;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CURL* easy = curl_easy_init();
      for (std::size_t i = static_cast<std::size_t>(t); i < nodes.size(); i += kThreads) {
        if (!plain_download(easy, client, nodes[i].id, sync_root / nodes[i].rpath)) ok = false;
      }
      curl_easy_cleanup(easy);
    });
  }
  threads.clear();
  return ok;
}

struct Setup {
  TestService service;
  std::shared_ptr<ApiClient> client;
  fs::path folder = make_folder();
  std::string data_dir = (folder / "data").string();
  std::string db_path;
  std::shared_ptr<tarvik::space_node_state::SpaceNodeState> node_state;
  std::vector<tarvik::types::Node> small;
  std::vector<tarvik::types::Node> large;
  int round = 0;

  Setup() {
    service.add_token(tarvik::testing::make_service_token("bench", "bench-secret"));
    service.add_space({"s1", "Space", "S"});
    service.add_group(tarvik::testing::make_group("g1", "Team", "root", "s1"));
    const std::string small_folder = service.add_folder("root", "small");
    const std::string large_folder = service.add_folder("root", "large");
    const std::string small_bytes = bytes_of(kSmallSize, 1);
    for (int i = 0; i < kSmallFiles; ++i) {
      small.push_back(node_of(service, service.add_file(small_folder, fmt::format("f{:05}.bin", i), small_bytes)));
    }
    for (int i = 0; i < kLargeFiles; ++i) {
      large.push_back(
          node_of(service, service.add_file(large_folder, fmt::format("f{:02}.bin", i), bytes_of(kLargeSize, i))));
    }
    tarvik::types::Token token;
    token.id = "bench";
    token.secret = tarvik::util::Secret::from_text("bench-secret");
    client = std::make_shared<ApiClient>(ApiClient::create(token, service.base_url()).value());

    tarvik::db::DB manager(data_dir);
    auto made = manager.space("s1");
    if (!made) fail(made.error().debug());
    auto connection = tarvik::util::sqlite::Connection::open(*made);
    if (!connection || !connection->execute_batch("INSERT INTO groups VALUES ('g1','Team','root',0,'s1',NULL,1)")) {
      fail("group insert failed");
    }
    db_path = *made;
    node_state = std::make_shared<tarvik::space_node_state::SpaceNodeState>("", "s1", db_path);
  }

  // What every round starts from: two new sync roots with the folders the
  // files go into, no rows stored, and everything written before on disk,
  // so that it weighs on neither task.
  void prepare_round() {
    ++round;
    for (const fs::path& root : {sync_root("plain"), sync_root("queue")}) {
      fs::create_directories(root / "Team/small");
      fs::create_directories(root / "Team/large");
    }
    auto connection = tarvik::util::sqlite::Connection::open(db_path);
    if (!connection || !connection->execute_batch("DELETE FROM nodes")) fail("clearing the rows failed");
    ::sync();
  }

  fs::path sync_root(std::string_view task) const { return folder / fmt::format("{}-{}", task, round); }

  bool through_queue(const std::vector<tarvik::types::Node>& nodes, const fs::path& sync_root,
                     tarvik::status::ServiceStatusUpdater& updater, tarvik::state::SyncCell& errors) const {
    auto queue = tarvik::queue::QueueManager::create(client, updater, data_dir, errors);
    if (!queue) return false;
    for (const auto& node : nodes) {
      auto item = tarvik::queue::QueueItem::download(node, node_state, (sync_root / node.rpath).string(),
                                                     tarvik::client::ExpectedDestination::absent());
      if (!queue->add_item(std::move(item))) return false;
    }
    return queue->close().has_value() && errors.lock().value()->errors.empty();
  }
};

// The baseline and the queue download the same files in every round, one
// after the other, so that both see the same load of a shared machine.
void register_figure(Setup& setup, const char* name, const std::vector<tarvik::types::Node>& nodes,
                     tarvik::status::ServiceStatusUpdater& updater, tarvik::state::SyncCell& errors,
                     FastestPair& fastest) {
  register_pair(
      name, kRounds, fastest, [&setup] { setup.prepare_round(); },
      [&setup, &nodes] {
        if (!plain_downloads(*setup.client, nodes, setup.sync_root("plain"))) fail("plain downloads failed");
      },
      [&setup, &nodes, &updater, &errors] {
        if (!setup.through_queue(nodes, setup.sync_root("queue"), updater, errors)) fail("queue downloads failed");
      });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Setup setup;
    auto [updater, status] = tarvik::status::start_service_status_manager({});
    tarvik::change_state::ChangeStateCell flags;
    tarvik::state::SyncCell errors(flags);
    FastestPair small;
    FastestPair large;
    register_figure(setup, "small/plain_get_baseline_then_queue", setup.small, updater, errors, small);
    register_figure(setup, "large/plain_get_baseline_then_queue", setup.large, updater, errors, large);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(setup.folder);

    fmt::print("first sync of 20,000 files of 1 KiB through the queue vs four parallel plain GETs: {:.2f} "
               "(goal >= 0.8)\n",
               small.first / small.second);
    fmt::print("64 files of 4 MiB through the queue vs four parallel plain GETs: {:.2f} (goal >= 0.8)\n",
               large.first / large.second);
  }
  curl_global_cleanup();
  return 0;
}
