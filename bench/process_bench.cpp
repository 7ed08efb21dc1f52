// Figures of the built program as a user runs it: `tarvik-helper sync`
// against the program `tarvik-test-service` seeded with one space, one group
// and 100,000 files of about 1 KiB in 1,100 folders, in a private HOME with
// its own D-Bus session and unlocked keyring. Each figure is a ratio against
// a baseline measured in the same run, fastest of several rounds, so that it
// holds on a loaded machine:
//   - the first sync (every file downloaded) in files per second against
//     four threads of plain libcurl GETs writing the same files into the
//     same folders, each file and its folder flushed as the client does;
//     goal at least 0.5;
//   - a `sync` with nothing changed against a plain walk of the synced
//     folder (readdir and lstat of every entry, as `find -printf '%s %T@'`)
//     plus the tree listing alone (one signed POST of the node trees, its
//     answer parsed into a JSON document); goal at most 1.0;
//   - the peak resident memory of that no-change process per file; goal at
//     most 600 B;
//   - the peak resident memory of a `sync` that uploads 20 files changed
//     locally against that of the no-change sync; goal at most 1.1;
//   - a first sync of a larger space (300,000 files by default, served by a
//     second service): its peak resident memory per file, goal at most
//     700 B, and its time per file against the first sync's above, goal at
//     most 1.3 (the cost of a file does not grow with the space); then a
//     `sync` with nothing changed there, its time per file against that of
//     the smaller space, goal at most 1.1;
//   - with rclone installed (skipped with a note otherwise), the common
//     command-line copier on the same trees, each run beside ours: the peak
//     memory of each first sync against that of `rclone copy` of the synced
//     tree into an empty folder (local to local: rclone holds what it
//     lists either way), goal at most 1.0; and `rclone bisync` of the
//     synced tree with its copy, nothing changed, against the no-change
//     `sync`, goal at least 30.
//
// Every run keeps its files until the end, when the whole session folder
// goes (about 4 GB at the default sizes): removing hundreds of thousands of
// files keeps the storage device busy (discards) well into the next run.
// TARVIK_BENCH_FILES sets the number of files (a multiple of 1,000; default
// 100,000), TARVIK_BENCH_ROUNDS the rounds of each measurement (default 3);
// TARVIK_BENCH_LARGE_FILES (default 300,000) and TARVIK_BENCH_LARGE_ROUNDS
// (default 1) the same for the larger first sync.
// TARVIK_BENCH_PROFILER, a command split at spaces (for example
// "valgrind --tool=callgrind --callgrind-out-file=/tmp/nochange.%p"), is put
// before the helper in the no-change runs (in the first syncs instead when
// TARVIK_BENCH_PROFILE is "first"); their figures then mean nothing.
// The program re-runs itself inside `dbus-run-session` with a keyring
// daemon, so it needs dbus-run-session and gnome-keyring-daemon.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "client/impl.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvik::client::ApiClient;

constexpr const char* kSessionVariable = "TARVIK_PROCESS_BENCH_DIR";
constexpr const char* kTokenId = "bench";
constexpr const char* kSecret = "bench-secret";
constexpr const char* kCreated = "2025-03-01T09:00:00Z";
constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerTop = 10;
constexpr int kThreads = 4;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "process_bench: {}\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const int parsed = std::atoi(value);
  if (parsed <= 0) fail(fmt::format("{} must be a positive number", name));
  return parsed;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The space as the service holds it: tops of ten folders of 100 files each.
struct Shape {
  int files = 0;
  int leaves() const { return files / kFilesPerFolder; }
  int tops() const { return (leaves() + kFoldersPerTop - 1) / kFoldersPerTop; }
  static std::string top_name(int t) { return fmt::format("top{:03}", t); }
  static std::string leaf_name(int l) { return fmt::format("dir{:04}", l); }
  static std::string file_name(int f) { return fmt::format("file{:06}.txt", f); }
  // Relative to the group folder.
  static std::string leaf_path(int l) { return top_name(l / kFoldersPerTop) + "/" + leaf_name(l); }
  static std::string content(int f) {
    std::string text = fmt::format("file {} ", f);
    text.resize(1000 + static_cast<std::size_t>(f % 48), static_cast<char>('a' + f % 26));
    return text;
  }
};

std::string hex_of(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

void write_seed(const Shape& shape, const fs::path& path) {
  using Json = nlohmann::json;
  Json nodes = Json::array();
  for (int t = 0; t < shape.tops(); ++t) {
    nodes.push_back({{"id", fmt::format("t{}", t)}, {"parent_id", "r1"}, {"name", Shape::top_name(t)},
                     {"created", kCreated}, {"type", 3}});
  }
  for (int l = 0; l < shape.leaves(); ++l) {
    nodes.push_back({{"id", fmt::format("l{}", l)}, {"parent_id", fmt::format("t{}", l / kFoldersPerTop)},
                     {"name", Shape::leaf_name(l)}, {"created", kCreated}, {"type", 3}});
  }
  for (int f = 0; f < shape.files; ++f) {
    nodes.push_back({{"id", fmt::format("f{}", f)}, {"parent_id", fmt::format("l{}", f / kFilesPerFolder)},
                     {"name", Shape::file_name(f)}, {"created", kCreated}, {"type", 4},
                     {"content", Shape::content(f)}});
  }
  Json seed = {{"tokens", {{{"id", kTokenId}, {"secret_hex", hex_of(kSecret)}, {"email", "bench@example.com"}}}},
               {"spaces", {{{"id", "s1"}, {"name", "Space"}, {"short_name", "S"}}}},
               {"groups", {{{"id", "g1"}, {"name", "Team"}, {"root_node_id", "r1"}, {"space_id", "s1"}}}},
               {"nodes", std::move(nodes)}};
  std::ofstream(path) << seed.dump();
}

// A started child with its output in a file.
struct Child {
  pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output, const std::optional<fs::path>& input = std::nullopt) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = argv;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  Child child;
  const int spawned = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail(fmt::format("cannot start {}", argv[0]));
  return child;
}

struct Ended {
  int status = -1;
  long max_rss_kib = 0;
  double user_s = 0;    // processor time in the program
  double system_s = 0;  // processor time in the kernel for it
};

Ended wait_for(const Child& child) {
  int wstatus = 0;
  struct rusage usage {};
  if (::wait4(child.pid, &wstatus, 0, &usage) != child.pid) fail("wait4 failed");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Ended{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, usage.ru_maxrss, seconds(usage.ru_utime),
               seconds(usage.ru_stime)};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 100000 as "100,000".
std::string with_separators(int n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// --- the baselines -----------------------------------------------------------

// What `find -printf '%s %T@'` does: every entry read and its status taken.
std::size_t plain_walk(const std::string& folder) {
  std::size_t entries = 0;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) fail("opendir failed in the plain walk");
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status {};
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) fail("fstatat failed");
      ++entries;
      if (S_ISDIR(status.st_mode)) pending.push_back(dir_path + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  return entries;
}

// The listing alone: one signed request of the group's node trees, parsed.
std::size_t plain_listing(const ApiClient& api) {
  auto request = api.create_authenticated_request(tarvik::client::http::Method::Post, "/v1/bulk/get-trees");
  if (!request) fail("cannot sign the tree request");
  auto body = tarvik::bench::plain_tree_body(*request);
  if (!body) fail("the plain tree request failed");
  auto document = nlohmann::json::parse(*body, nullptr, false);
  if (document.is_discarded() || !document.is_array() || document.empty()) fail("the tree answer is no list");
  return document[0].size();
}

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  const std::size_t n = size * count;
  for (std::size_t done = 0; done < n;) {
    const auto w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

bool fsync_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool plain_get(CURL* easy, const ApiClient& api, int f, const fs::path& target) {
  auto request = api.create_authenticated_request(tarvik::client::http::Method::Get,
                                                  fmt::format("/v1/objects/node/f{}", f));
  if (!request) return false;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request->headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_file);
  int sink = fd;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  const bool ok = code == CURLE_OK && status == 200 && ::fsync(fd) == 0;
  ::close(fd);
  return ok && fsync_folder(target.parent_path());
}

// Four threads share the files by index, each with its own connection; the
// folders are made as the first file of each needs them.
void plain_gets(const ApiClient& api, const Shape& shape, const fs::path& group_folder) {
  for (int l = 0; l < shape.leaves(); ++l) fs::create_directories(group_folder / Shape::leaf_path(l));
  std::atomic<bool> ok = true;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        CURL* easy = curl_easy_init();
        for (int f = t; f < shape.files; f += kThreads) {
          const fs::path target = group_folder / Shape::leaf_path(f / kFilesPerFolder) / Shape::file_name(f);
          if (!plain_get(easy, api, f, target)) ok = false;
        }
        curl_easy_cleanup(easy);
      });
    }
  }
  if (!ok) fail("a plain GET failed");
}

// --- the helper ----------------------------------------------------------------

struct Paths {
  fs::path base;  // the private folder of the run
  fs::path helper;
  fs::path service;
  std::string server;
};

// One run of the helper with its own HOME and data folder (the keyring is the
// session's, so the token is shared by every run).
Ended run_helper(const Paths& paths, const fs::path& home, const std::vector<std::string>& args,
                 const std::optional<fs::path>& input = std::nullopt, const std::vector<std::string>& prefix = {}) {
  fs::create_directories(home / "home");
  fs::create_directories(home / "data");
  // Started through a small launcher: a child spawned from this large
  // process would carry this process's peak memory in its own (Linux keeps
  // the peak across exec).
  const fs::path peak = home / "helper.peak";
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), "--peak-of", peak.string()};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.push_back(paths.helper.string());
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path log = home / "helper.log";
  const Child child = spawn(argv,
                            {{"HOME", (home / "home").string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"SERVER", paths.server},
                             {"TARVIK_LOG", "info"},
                             {"NOSENTRY", "1"}},
                            log, input);
  Ended ended = wait_for(child);
  std::istringstream(read_text(peak)) >> ended.max_rss_kib >> ended.user_s >> ended.system_s;
  const std::string output = read_text(log);
  if (ended.status != 0) fail(fmt::format("tarvik-helper {} ended with {}:\n{}", args.at(0), ended.status, output));
  if (args.at(0) == "sync" && (output.find("sync completed") == std::string::npos ||
                               output.find("sync state  errors: 0") == std::string::npos ||
                               output.find("sync state conflicts: 0") == std::string::npos)) {
    fail(fmt::format("the sync did not complete cleanly:\n{}", output));
  }
  return ended;
}

std::size_t files_below(const fs::path& folder) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  return files;
}

std::string start_service(const Paths& paths, const fs::path& seed, Child& service) {
  const fs::path out = paths.base / "service.log";
  service = spawn({paths.service.string(), "--seed", seed.string()}, {}, out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(out);
    const auto at = text.find("listening on ");
    const auto end = text.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) return text.substr(at + 13, end - at - 13);
    int wstatus = 0;
    if (::waitpid(service.pid, &wstatus, WNOHANG) == service.pid) fail("the test service ended: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("the test service did not start");
}

// rclone, the copier a Linux user would pick, run through the same launcher
// as the helper (for its peak) with a private HOME for its cache and
// configuration.
bool have_rclone() { return std::system("command -v rclone >/dev/null 2>&1") == 0; }

Ended run_rclone(const fs::path& home, const std::vector<std::string>& args) {
  fs::create_directories(home);
  const fs::path peak = home / "rclone.peak";
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), "--peak-of", peak.string(), "rclone"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path log = home / "rclone.log";
  const Child child = spawn(argv,
                            {{"HOME", home.string()},
                             {"RCLONE_CONFIG", (home / "rclone.conf").string()},
                             {"XDG_CACHE_HOME", (home / "cache").string()}},
                            log);
  Ended ended = wait_for(child);
  std::istringstream(read_text(peak)) >> ended.max_rss_kib >> ended.user_s >> ended.system_s;
  if (ended.status != 0) fail(fmt::format("rclone {} ended with {}:\n{}", args.at(0), ended.status, read_text(log)));
  return ended;
}

// The peak of `rclone copy` of `from` into the fresh folder `to`.
long rclone_copy_peak(const fs::path& home, const fs::path& from, const fs::path& to) {
  return run_rclone(home, {"copy", from.string(), to.string()}).max_rss_kib;
}

struct Figures {
  double first_sync = std::numeric_limits<double>::infinity();
  double plain_gets = std::numeric_limits<double>::infinity();
  double no_change = std::numeric_limits<double>::infinity();
  double walk = std::numeric_limits<double>::infinity();
  double listing = std::numeric_limits<double>::infinity();
  double walk_and_listing = std::numeric_limits<double>::infinity();
  long peak_kib = 0;
  long first_peak_kib = 0;
  long changes_peak_kib = 0;
  double large_first_sync = std::numeric_limits<double>::infinity();
  long large_first_peak_kib = 0;
  double large_no_change = std::numeric_limits<double>::infinity();
  // rclone beside us; zero or infinity when it is not installed.
  long rclone_copy_peak_kib = 0;
  long rclone_large_copy_peak_kib = 0;
  double rclone_bisync = std::numeric_limits<double>::infinity();
};

// Changes `count` files of the synced group folder, each to a content of
// another size than any round before gave it, so that the next `sync`
// uploads them.
void change_files(const fs::path& group_folder, const Shape& shape, int count, int round) {
  for (int i = 0; i < count; ++i) {
    const int f = static_cast<int>((static_cast<long>(i) * shape.files) / count);
    const fs::path file = group_folder / Shape::leaf_path(f / kFilesPerFolder) / Shape::file_name(f);
    std::ofstream(file, std::ios::trunc) << Shape::content(f) << std::string(static_cast<std::size_t>(round + 1), '+');
  }
}

// The first sync of a space of `files` files from a service of its own;
// the fastest of `rounds` runs and the largest peak.
void measure_large_first_sync(Paths paths, const fs::path& base, int files, int rounds, Figures& figures) {
  const Shape shape{files};
  const fs::path seed = base / "seed-large.json";
  write_seed(shape, seed);
  Child service;
  paths.server = start_service(paths, seed, service);
  fs::remove(seed);
  for (int round = 0; round < rounds; ++round) {
    const fs::path run = base / fmt::format("large-{}", round);
    const auto start = std::chrono::steady_clock::now();
    const Ended ended = run_helper(paths, run, {"sync", "g1"});
    const double took = seconds_since(start);
    if (const auto got = files_below(run / "home/tarvik/Space/Team"); got != static_cast<std::size_t>(files)) {
      fail(fmt::format("the large first sync left {} files, not {}", got, files));
    }
    figures.large_first_sync = std::min(figures.large_first_sync, took);
    figures.large_first_peak_kib = std::max(figures.large_first_peak_kib, ended.max_rss_kib);
    fmt::print("large round {}: first sync of {} files {:.2f} s (user {:.1f} s, system {:.1f} s), peak {} KiB\n",
               round + 1, with_separators(files), took, ended.user_s, ended.system_s, ended.max_rss_kib);
    if (have_rclone()) {
      const long peak = rclone_copy_peak(base / fmt::format("rclone-large-{}", round), run / "home/tarvik/Space/Team",
                                         base / fmt::format("rclone-large-{}/copy", round));
      figures.rclone_large_copy_peak_kib = std::max(figures.rclone_large_copy_peak_kib, peak);
      fmt::print("large round {}: rclone copy peak {} KiB\n", round + 1, peak);
    }
    std::fflush(stdout);
  }
  const fs::path synced = base / "large-0";
  for (int round = 0; round < 2; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Ended ended = run_helper(paths, synced, {"sync"});
    const double took = seconds_since(start);
    figures.large_no_change = std::min(figures.large_no_change, took);
    fmt::print("large no-change round {}: sync {:.3f} s, peak {} KiB\n", round + 1, took, ended.max_rss_kib);
    std::fflush(stdout);
  }
  ::kill(service.pid, SIGTERM);
  ::waitpid(service.pid, nullptr, 0);
}

int measure(const fs::path& base) {
  const Shape shape{setting("TARVIK_BENCH_FILES", 100000)};
  const int rounds = setting("TARVIK_BENCH_ROUNDS", 3);
  if (shape.files % 1000 != 0) fail("TARVIK_BENCH_FILES must be a multiple of 1,000");
  Paths paths{base, TARVIK_HELPER_PATH, TARVIK_SERVICE_PATH, {}};

  const fs::path seed = base / "seed.json";
  write_seed(shape, seed);
  Child service;
  paths.server = start_service(paths, seed, service);
  fs::remove(seed);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tarvik::types::Token token{kTokenId, tarvik::util::Secret::from_text(kSecret), tarvik::util::UtcTime::now(),
                             "bench@example.com"};
  const auto api = ApiClient::create(token, paths.server);
  if (!api) fail("cannot make the client");

  {
    const fs::path token_file = base / "token.json";
    std::string bytes;
    for (unsigned char c : std::string_view(kSecret)) {
      if (!bytes.empty()) bytes.push_back(',');
      bytes += std::to_string(c);
    }
    std::ofstream(token_file) << fmt::format(R"({{"id":"{}","secret":[{}],"generated":"{}","email":"bench@example.com"}})",
                                             kTokenId, bytes, tarvik::util::UtcTime::now().to_rfc3339());
    run_helper(paths, base / "token-run", {"token", "set"}, token_file);
  }

  std::vector<std::string> profiler;
  if (const char* command = std::getenv("TARVIK_BENCH_PROFILER"); command != nullptr) {
    std::istringstream words(command);
    for (std::string word; words >> word;) profiler.push_back(word);
  }
  const char* profile = std::getenv("TARVIK_BENCH_PROFILE");
  const bool profile_first = profile != nullptr && std::string_view(profile) == "first";

  Figures figures;
  fs::path synced;
  for (int round = 0; round < rounds; ++round) {
    const fs::path plain = base / fmt::format("plain-{}", round);
    auto start = std::chrono::steady_clock::now();
    plain_gets(*api, shape, plain / "Space/Team");
    const double gets = seconds_since(start);
    figures.plain_gets = std::min(figures.plain_gets, gets);

    const fs::path run = base / fmt::format("first-{}", round);
    start = std::chrono::steady_clock::now();
    const Ended first_ended =
        run_helper(paths, run, {"sync", "g1"}, std::nullopt, profile_first ? profiler : std::vector<std::string>{});
    const double first = seconds_since(start);
    figures.first_sync = std::min(figures.first_sync, first);
    figures.first_peak_kib = std::max(figures.first_peak_kib, first_ended.max_rss_kib);
    const fs::path group_folder = run / "home/tarvik/Space/Team";
    if (const auto got = files_below(group_folder); got != static_cast<std::size_t>(shape.files)) {
      fail(fmt::format("the first sync left {} files, not {}", got, shape.files));
    }
    synced = run;
    fmt::print("round {}: four parallel plain GETs {:.2f} s, first sync {:.2f} s (user {:.1f} s, system {:.1f} s), "
               "peak {} KiB\n",
               round + 1, gets, first, first_ended.user_s, first_ended.system_s, first_ended.max_rss_kib);
    if (have_rclone()) {
      const fs::path rclone_home = base / fmt::format("rclone-{}", round);
      const long peak = rclone_copy_peak(rclone_home, group_folder, rclone_home / "copy");
      figures.rclone_copy_peak_kib = std::max(figures.rclone_copy_peak_kib, peak);
      fmt::print("round {}: rclone copy peak {} KiB\n", round + 1, peak);
    }
    std::fflush(stdout);
  }

  const std::string sync_root = (synced / "home/tarvik/Space").string();
  // bisync's first run of a pair (--resync) lists both sides into its
  // cache; the runs measured after it find nothing to do.
  const fs::path bisync_home = base / "rclone-bisync";
  const std::vector<std::string> bisync{"bisync", (synced / "home/tarvik/Space/Team").string(),
                                        (bisync_home / "copy").string()};
  if (have_rclone()) {
    fs::create_directories(bisync_home / "copy");
    auto resync = bisync;
    resync.push_back("--resync");
    run_rclone(bisync_home, resync);
  }
  const std::size_t expected_entries = static_cast<std::size_t>(shape.files + shape.leaves() + shape.tops()) + 1;
  for (int round = 0; round < std::max(rounds, 5); ++round) {
    auto start = std::chrono::steady_clock::now();
    if (plain_walk(sync_root) != expected_entries) fail("the plain walk found another number of entries");
    const double walk = seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (plain_listing(*api) != expected_entries) fail("the plain listing holds another number of nodes");
    const double listing = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const Ended ended =
        run_helper(paths, synced, {"sync"}, std::nullopt, profile_first ? std::vector<std::string>{} : profiler);
    const double no_change = seconds_since(start);
    fmt::print("no-change round {}: walk {:.3f} s, tree listing {:.3f} s, sync {:.3f} s, peak {} KiB\n", round + 1,
               walk, listing, no_change, ended.max_rss_kib);
    if (have_rclone() && round < 3) {
      start = std::chrono::steady_clock::now();
      run_rclone(bisync_home, bisync);
      const double took = seconds_since(start);
      figures.rclone_bisync = std::min(figures.rclone_bisync, took);
      fmt::print("no-change round {}: rclone bisync {:.3f} s\n", round + 1, took);
    }
    std::fflush(stdout);
    figures.no_change = std::min(figures.no_change, no_change);
    figures.walk = std::min(figures.walk, walk);
    figures.listing = std::min(figures.listing, listing);
    figures.walk_and_listing = std::min(figures.walk_and_listing, walk + listing);
    figures.peak_kib = std::max(figures.peak_kib, ended.max_rss_kib);
  }
  const std::string log = read_text(synced / "helper.log");
  if (log.find("resolving") != std::string::npos) fail("the no-change sync found differences:\n" + log);

  constexpr int kChanges = 20;
  for (int round = 0; round < std::max(rounds, 3); ++round) {
    change_files(synced / "home/tarvik/Space/Team", shape, kChanges, round);
    const Ended ended = run_helper(paths, synced, {"sync"});
    figures.changes_peak_kib = std::max(figures.changes_peak_kib, ended.max_rss_kib);
    if (read_text(synced / "helper.log").find("resolving") == std::string::npos) {
      fail("the sync after the changes found no differences");
    }
  }
  ::kill(service.pid, SIGTERM);
  ::waitpid(service.pid, nullptr, 0);
  const int large_files = setting("TARVIK_BENCH_LARGE_FILES", 300000);
  if (large_files % 1000 != 0) fail("TARVIK_BENCH_LARGE_FILES must be a multiple of 1,000");
  measure_large_first_sync(paths, base, large_files, setting("TARVIK_BENCH_LARGE_ROUNDS", 1), figures);
  curl_global_cleanup();

  const std::string files_text = with_separators(shape.files);
  fmt::print("first sync {:.2f} s, four parallel plain GETs {:.2f} s\n", figures.first_sync, figures.plain_gets);
  fmt::print("no-change sync {:.3f} s, walk {:.3f} s, tree listing {:.3f} s\n", figures.no_change, figures.walk,
             figures.listing);
  fmt::print("no-change sync of {} files vs walk + tree listing: {:.2f} (goal <= 1.0)\n", files_text,
             figures.no_change / figures.walk_and_listing);
  fmt::print("first sync of {} files vs four parallel plain GETs: {:.2f} (goal >= 0.5)\n", files_text,
             figures.plain_gets / figures.first_sync);
  fmt::print("peak memory of the no-change sync per file: {:.0f} B (goal <= 600 B)\n",
             static_cast<double>(figures.peak_kib) * 1024.0 / shape.files);
  fmt::print("peak memory of the first sync per file, {} files: {:.0f} B\n", files_text,
             static_cast<double>(figures.first_peak_kib) * 1024.0 / shape.files);
  fmt::print("peak memory of a pass with {} changes vs the no-change pass, {} files: {:.2f} (goal <= 1.1)\n",
             kChanges, files_text, static_cast<double>(figures.changes_peak_kib) / static_cast<double>(figures.peak_kib));
  const std::string large_text = with_separators(large_files);
  fmt::print("first sync of {} files {:.2f} s\n", large_text, figures.large_first_sync);
  fmt::print("peak memory of the first sync per file, {} files: {:.0f} B (goal <= 700 B)\n", large_text,
             static_cast<double>(figures.large_first_peak_kib) * 1024.0 / large_files);
  fmt::print("first sync cost per file, {} vs {} files: {:.2f} (goal <= 1.3)\n", large_text, files_text,
             (figures.large_first_sync / large_files) / (figures.first_sync / shape.files));
  fmt::print("no-change sync cost per file, {} vs {} files: {:.2f} (goal <= 1.1)\n", large_text, files_text,
             (figures.large_no_change / large_files) / (figures.no_change / shape.files));
  if (!have_rclone()) {
    fmt::print("rclone figures: not measured (rclone is not installed)\n");
    return 0;
  }
  fmt::print("rclone copy peak per file: {:.0f} B ({} files), {:.0f} B ({} files)\n",
             static_cast<double>(figures.rclone_copy_peak_kib) * 1024.0 / shape.files, files_text,
             static_cast<double>(figures.rclone_large_copy_peak_kib) * 1024.0 / large_files, large_text);
  fmt::print("peak memory of the first sync vs rclone copy, {} files: {:.2f} (goal <= 1.0)\n", files_text,
             static_cast<double>(figures.first_peak_kib) / static_cast<double>(figures.rclone_copy_peak_kib));
  fmt::print("peak memory of the first sync vs rclone copy, {} files: {:.2f} (goal <= 1.0)\n", large_text,
             static_cast<double>(figures.large_first_peak_kib) / static_cast<double>(figures.rclone_large_copy_peak_kib));
  fmt::print("rclone bisync {:.3f} s, nothing changed\n", figures.rclone_bisync);
  fmt::print("speed-up of the no-change sync of {} files over rclone bisync: {:.1f} (goal >= 30)\n", files_text,
             figures.rclone_bisync / figures.no_change);
  return 0;
}

// Runs this program again inside a private D-Bus session with an unlocked
// keyring, HOME and data folder in a fresh folder that is removed after.
int in_session(char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-process-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed");
  const fs::path base = templ;
  for (const char* d : {"home", "data", "runtime"}) fs::create_directories(base / d);
  fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const std::string script = std::string(TARVIK_SOURCE_DIR) + "/scripts/keyring-session.sh";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{"dbus-run-session", "--", "bash", script, "bench-password", self};
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env_text;
  const std::map<std::string, std::string> env{{"HOME", (base / "home").string()},
                                               {"XDG_DATA_HOME", (base / "data").string()},
                                               {"XDG_RUNTIME_DIR", (base / "runtime").string()},
                                               {kSessionVariable, base.string()}};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(name) && name != "DBUS_SESSION_BUS_ADDRESS" && name != "GNOME_KEYRING_CONTROL") {
      env_text.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argp.data(), envp.data()) != 0) {
    fail("cannot start dbus-run-session");
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The session's keyring daemon may still be ending and removing its own
  // folder below `base`: a removal that meets it is tried again.
  std::error_code removed;
  for (int i = 0; i < 20 && (fs::remove_all(base, removed), removed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

// The launcher: runs argv[0] and its arguments, then writes the peak
// resident memory of that child in KiB to `peak_file`; ends as it ended.
int peak_of(const char* peak_file, char** argv) {
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) fail("cannot start the helper");
  const Ended ended = wait_for(Child{pid});
  std::ofstream(peak_file) << ended.max_rss_kib << ' ' << ended.user_s << ' ' << ended.system_s;
  return ended.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--peak-of") return peak_of(argv[2], argv + 3);
  if (const char* base = std::getenv(kSessionVariable); base != nullptr) return measure(base);
  return in_session(argv);
}
