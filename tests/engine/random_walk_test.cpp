// Random changes on both sides, then whole passes: the decision walk, the
// executor and the node state run for real over a real sync root, against
// the in-memory test service through the real client; the Trash is a fake.
//
// Each round changes files and folders locally and on the service (creates,
// edits, deletions, renames and moves, with names drawn from small pools so
// that collisions on one path happen), runs a pass and then two quiet ones,
// and checks:
//   - no version a user wrote is lost: every content still current on some
//     side (not overwritten or deleted by a user there) is on one side or in
//     the Trash;
//   - after the two quiet passes both sides hold the same tree, except at
//     the paths of recorded conflicts;
//   - a round that changed one side only records no new conflict;
//   - no pass leaves an empty folder that neither side had when it began
//     (checked after every pass).
//
// The suite runs fixed seeds, each to its first failure, and names every
// seed that failed; run one alone with the environment variable
// TARVIK_WALK_SEED=<seed> or the command-line argument --walk-seed=<seed>
// (with --gtest_filter='RandomWalk.*'), and see its passes with
// TARVIK_WALK_LOG=info.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/impl.hpp"
#include "engine/sync.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "support/pass_rig.hpp"
#include "support/test_service.hpp"
#include "token.hpp"

namespace tarvik::sync {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 6;
const std::vector<std::uint32_t> kSeeds = {1, 2, 3, 4, 5, 6, 7, 8};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The seed asked for on the command line or in the environment, if any.
std::optional<std::uint32_t> seed_asked_for() {
  for (const auto& arg : ::testing::internal::GetArgvs()) {
    if (arg.starts_with("--walk-seed=")) return static_cast<std::uint32_t>(std::stoul(arg.substr(12)));
  }
  if (const char* env = std::getenv("TARVIK_WALK_SEED"); env && *env) {
    return static_cast<std::uint32_t>(std::stoul(env));
  }
  return std::nullopt;
}

// Paths below the space folder, each with its content ("/" for a folder).
using Listing = std::map<std::string, std::string>;

class World : private testing::PassRig {
 public:
  explicit World(std::uint32_t seed) : rng_(seed) {
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    peer_.emplace(client::ApiClient::create(token(), service_.base_url()).value());
  }

  // A pass that leaves no empty folder which neither side had before it.
  void checked_pass() {
    const auto had = folders();
    pass();
    check_no_new_empty_folders(had);
  }

  void pass() {
    cell_.lock().value()->errors.clear();
    auto done = PassRig::pass(first_ ? std::vector<std::string>{"g1"} : std::vector<std::string>{});
    first_ = false;
    if (!done) ADD_FAILURE() << "pass failed: " << done.error().debug() << trail();
  }

  // ---- Random changes ----

  // A few changes on the chosen sides.
  void change(bool local, bool remote) {
    const int count = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < count; ++i) {
      if (local) local_change();
      if (remote) remote_change();
    }
  }

  void local_change() {
    auto files = local_items(false);
    auto folders = local_items(true);
    folders.push_back("Team");
    switch (rng_() % 8) {
      case 0:
      case 1: {  // a new file, or an edit when the name is taken
        const auto path = pick(folders) + "/" + pick(kFileNames);
        if (fs::is_directory(local(path))) return;
        if ((!fs::exists(local(path)) && name_taken(path)) || avoided(path)) return;
        if (fs::exists(local(path))) current_.erase(read(local(path)));
        write_local(path);
        return;
      }
      case 2:
        if (!files.empty()) {
          const auto path = pick(files);
          current_.erase(read(local(path)));
          write_local(path);
        }
        return;
      case 3:
        if (!files.empty()) {
          const auto path = pick(files);
          current_.erase(read(local(path)));
          note("local delete " + path);
          fs::remove(local(path));
        }
        return;
      case 4:
      case 5:
        if (!files.empty()) local_move(pick(files), pick(folders) + "/" + pick(kFileNames));
        return;
      case 6: {
        const auto path = pick(folders) + "/" + pick(kFolderNames);
        if (fs::exists(local(path)) || name_taken(path) || avoided(path) || depth(path) > 4) return;
        note("local folder " + path);
        fs::create_directory(local(path));
        return;
      }
      default:
        folders.pop_back();
        if (folders.empty()) return;
        if (rng_() % 3 == 0) {
          const auto path = pick(folders);
          for (const auto& item : fs::recursive_directory_iterator(local(path))) {
            if (item.is_regular_file()) current_.erase(read(item.path()));
          }
          note("local delete folder " + path);
          fs::remove_all(local(path));
        } else {
          auto targets = local_items(true);
          targets.push_back("Team");
          const auto from = pick(folders);
          const auto to = pick(targets) + "/" + pick(kFolderNames);
          if (to.starts_with(from + "/") || depth(to) > 4) return;
          local_move(from, to);
        }
        return;
    }
  }

  void remote_change() {
    auto files = remote_items(false);
    auto folders = remote_items(true);
    folders.push_back("Team");
    switch (rng_() % 8) {
      case 0:
      case 1: {
        const auto parent = pick(folders);
        const auto name = pick(kFileNames);
        const auto taken = sibling(parent, name);
        if (avoided(parent + "/" + name)) return;
        if (taken) {
          if (service_.node(*taken)->type == testing::kFile) edit_remote(*taken);
          return;
        }
        const auto content = fresh("R");
        note("remote create " + parent + "/" + name + " " + content);
        service_.add_file(id_at(parent), name, content, stamp());
        return;
      }
      case 2:
        if (!files.empty()) edit_remote(id_at(pick(files)));
        return;
      case 3:
        if (!files.empty()) {
          const auto path = pick(files);
          current_.erase(service_.node(id_at(path))->content);
          note("remote delete " + path);
          if (!peer_->delete_node(id_at(path))) ADD_FAILURE() << "service delete " << path;
        }
        return;
      case 4:
      case 5:
        if (!files.empty()) remote_move(pick(files), pick(folders), pick(kFileNames));
        return;
      case 6: {
        const auto parent = pick(folders);
        const auto name = pick(kFolderNames);
        if (sibling(parent, name) || avoided(parent + "/" + name) || depth(parent + "/" + name) > 4) return;
        note("remote folder " + parent + "/" + name);
        service_.add_folder(id_at(parent), name, stamp());
        return;
      }
      default:
        folders.pop_back();
        if (folders.empty()) return;
        if (rng_() % 3 == 0) {
          const auto path = pick(folders);
          for (const auto& [p, content] : service_listing()) {
            if (p.starts_with(path + "/") && content != "/") current_.erase(content);
          }
          note("remote delete folder " + path);
          if (!peer_->delete_node(id_at(path))) ADD_FAILURE() << "service delete " << path;
        } else {
          auto targets = remote_items(true);
          targets.push_back("Team");
          const auto from = pick(folders);
          const auto parent = pick(targets);
          if (parent == from || parent.starts_with(from + "/") || depth(parent) > 3) return;
          remote_move(from, parent, pick(kFolderNames));
        }
        return;
    }
  }

  // ---- What the sides hold ----

  Listing local_listing() const {
    Listing out;
    const fs::path root = dir_.at("tarvik/Space");
    if (!fs::exists(root)) return out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      out[fs::relative(item.path(), root).string()] = item.is_directory() ? "/" : read(item.path());
    }
    return out;
  }
  Listing service_listing() const {
    Listing out;
    for (const auto& node : service_.nodes()) {
      const auto rpath = service_.rpath(node.id);
      if (node.space_id != "s1" || !rpath) continue;
      out[*rpath] = node.type == testing::kFile ? node.content : "/";
    }
    return out;
  }
  std::set<std::string> trashed_contents() const {
    std::set<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(trash_.bin())) {
      if (item.is_regular_file()) out.insert(read(item.path()));
    }
    return out;
  }
  std::set<std::string> conflicts() {
    std::set<std::string> out;
    for (const auto& c : cell_.lock().value()->conflicts) out.insert(c.rpath);
    return out;
  }

  // ---- Invariants ----

  void check_nothing_lost() {
    std::set<std::string> kept = trashed_contents();
    for (const auto& [path, content] : local_listing()) kept.insert(content);
    for (const auto& [path, content] : service_listing()) kept.insert(content);
    for (const auto& content : current_) {
      EXPECT_TRUE(kept.contains(content)) << "version lost: " << content << trail();
    }
  }
  // Both sides equal but at the conflicts: their paths (letter case aside),
  // and wherever the nodes that stand there lie on either side.
  void check_equal_except_conflicts() {
    std::set<std::string> paths;
    std::set<std::string> ids;
    std::string open = "\nconflicts:";
    for (const auto& c : cell_.lock().value()->conflicts) {
      paths.insert(lower(c.rpath));
      ids.insert(c.node.id);
      open += fmt::format(" {} (node {})", c.rpath, c.node.id);
    }
    auto local = local_listing();
    auto service = service_listing();
    auto local_id = [&](const std::string& path) -> std::string {
      auto id = fs_xattr::get(dir_.at("tarvik/Space/" + path), "node_id");
      return id && *id ? **id : std::string();
    };
    // The nodes that stand at a conflict's path on either side are held by it.
    for (const auto& [path, content] : local) {
      if (paths.contains(lower(path)) && !local_id(path).empty()) ids.insert(local_id(path));
    }
    for (const auto& [path, content] : service) {
      if (paths.contains(lower(path))) ids.insert(id_at(path));
    }
    std::erase_if(local, [&](const auto& item) {
      const auto id = local_id(item.first);
      return paths.contains(lower(item.first)) || (!id.empty() && ids.contains(id));
    });
    std::erase_if(service, [&](const auto& item) {
      return paths.contains(lower(item.first)) || ids.contains(id_at(item.first));
    });
    EXPECT_EQ(local, service) << "sides differ after two quiet passes" << open << trail();
  }

  // The folders either side holds (letter case aside).
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& listing : {local_listing(), service_listing()}) {
      for (const auto& [path, content] : listing) {
        if (content == "/") out.insert(lower(path));
      }
    }
    return out;
  }
  // No pass leaves an empty folder that neither side had when it began.
  void check_no_new_empty_folders(const std::set<std::string>& had) {
    for (const auto& listing : {local_listing(), service_listing()}) {
      for (const auto& [path, content] : listing) {
        if (content != "/" || had.contains(lower(path))) continue;
        const bool empty = std::none_of(listing.begin(), listing.end(),
                                        [&](const auto& item) { return item.first.starts_with(path + "/"); });
        EXPECT_FALSE(empty) << "empty folder left that neither side had: " << path << trail();
      }
    }
  }

  std::string trail() const {
    std::string out = fmt::format("\nseed {}; changes so far:", seed_);
    for (const auto& line : trail_) out += "\n  " + line;
    return out;
  }
  void note(std::string line) { trail_.push_back(std::move(line)); }
  void set_seed(std::uint32_t seed) { seed_ = seed; }
  // Paths near a recorded conflict are left alone in rounds that must not
  // raise new ones: changing them carries the open conflict elsewhere.
  // Also left alone: paths where the sides differ (what an open conflict
  // holds back), which a change on one side would otherwise collide with.
  void avoid(const std::set<std::string>& paths) {
    avoided_.clear();
    for (const auto& path : paths) avoided_.insert(lower(path));
    const auto local = local_listing();
    const auto service = service_listing();
    for (const auto& [path, content] : local) {
      if (auto it = service.find(path); it == service.end() || it->second != content) avoided_.insert(lower(path));
    }
    for (const auto& [path, content] : service) {
      if (!local.contains(path)) avoided_.insert(lower(path));
    }
  }
  void avoid_nothing() { avoided_.clear(); }

 private:
  inline static const std::vector<std::string> kFileNames = {"a.txt", "b.txt", "c.txt", "A.txt"};
  inline static const std::vector<std::string> kFolderNames = {"D", "E", "F"};

  template <typename T>
  const T& pick(const std::vector<T>& list) {
    return list[rng_() % list.size()];
  }
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  static int depth(const std::string& path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }
  std::string fresh(const char* side) { return fmt::format("{}{}", side, ++counter_); }
  // Distinct times a second apart, so that every edit is seen as one.
  std::string stamp() {
    return util::UtcTime::from_civil(2025, 3, 2, 0, 0, 0).value().plus_seconds(++clock_).value().to_rfc3339_z();
  }
  fs::path local(const std::string& path) const { return dir_.at("tarvik/Space/" + path); }
  bool avoided(const std::string& path) const {
    const auto p = lower(path);
    return std::any_of(avoided_.begin(), avoided_.end(), [&](const std::string& c) {
      return c == p || c.starts_with(p + "/") || p.starts_with(c + "/");
    });
  }

  std::vector<std::string> local_items(bool folders) const {
    std::vector<std::string> out;
    const fs::path root = local("Team");
    if (!fs::exists(root)) return out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const auto path = "Team/" + fs::relative(item.path(), root).string();
      if (item.is_directory() == folders && !avoided(path)) out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> remote_items(bool folders) const {
    std::vector<std::string> out;
    for (const auto& [path, content] : service_listing()) {
      if (path.starts_with("Team/") && (content == "/") == folders && !avoided(path)) out.push_back(path);
    }
    return out;
  }
  std::string id_at(const std::string& path) const { return service_.node_at("s1", path).value().id; }
  // The id of the child of `parent` whose name equals `name` ignoring ASCII case.
  std::optional<std::string> sibling(const std::string& parent, const std::string& name) const {
    const auto parent_id = id_at(parent);
    for (const auto& node : service_.nodes()) {
      if (node.parent_id == parent_id && lower(node.name) == lower(name)) return node.id;
    }
    return std::nullopt;
  }

  // Names that differ only in letter case stand for one path on the
  // service; the system refuses a local folder that holds both.
  bool name_taken(const std::string& path) const {
    for (const auto& item : fs::directory_iterator(local(path).parent_path())) {
      if (strcasecmp(item.path().filename().c_str(), local(path).filename().c_str()) == 0) return true;
    }
    return false;
  }

  void write_local(const std::string& path) {
    const auto content = fresh("L");
    note("local write " + path + " " + content);
    std::ofstream(local(path), std::ios::binary | std::ios::trunc) << content;
    const auto when = util::UtcTime::parse_rfc3339(stamp()).value();
    fs::last_write_time(local(path), fs::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::seconds(when.unix_seconds()))));
    current_.insert(content);
  }
  void local_move(const std::string& from, const std::string& to) {
    if (fs::exists(local(to)) || from == to || name_taken(to) || avoided(to)) return;
    note("local move " + from + " -> " + to);
    fs::rename(local(from), local(to));
  }
  void edit_remote(const std::string& id) {
    auto node = service_.node(id).value();
    current_.erase(node.content);
    node.content = fresh("R");
    node.size.reset();
    node.created = stamp();
    note("remote edit " + *service_.rpath(id) + " " + node.content);
    current_.insert(node.content);
    service_.add_node(node);
  }
  void remote_move(const std::string& from, const std::string& parent, const std::string& name) {
    if (sibling(parent, name) || avoided(parent + "/" + name)) return;
    note("remote move " + from + " -> " + parent + "/" + name);
    if (!peer_->rename_node(id_at(from), id_at(parent), name)) ADD_FAILURE() << "service move " << from;
  }

  std::mt19937 rng_;
  std::uint32_t seed_ = 0;
  std::optional<client::ApiClient> peer_;
  bool first_ = true;
  int counter_ = 0;
  int clock_ = 0;
  std::set<std::string> current_;  // contents no user overwrote or deleted
  std::set<std::string> avoided_;
  std::vector<std::string> trail_;
};

// The failures recorded so far in the running test.
int failures() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int count = 0;
  for (int i = 0; i < result->total_part_count(); ++i) count += result->GetTestPartResult(i).failed() ? 1 : 0;
  return count;
}

void walk(std::uint32_t seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const int failed_before = failures();
  World world(seed);
  world.set_seed(seed);
  world.change(false, true);
  world.pass();
  std::mt19937 sides(seed * 7919u + 1u);
  for (int round = 0; round < kRounds && failures() == failed_before; ++round) {
    const auto before = world.conflicts();
    const auto kind = sides() % 3;  // 0: both sides, 1: local only, 2: service only
    world.note(fmt::format("-- round {} ({})", round, kind == 0 ? "both" : kind == 1 ? "local" : "service"));
    if (kind == 0) {
      world.avoid_nothing();
    } else {
      world.avoid(before);
    }
    world.change(kind != 2, kind != 1);
    world.checked_pass();
    world.check_nothing_lost();
    if (kind != 0) {
      for (const auto& path : world.conflicts()) {
        EXPECT_TRUE(before.contains(path)) << "conflict where only one side changed: " << path << world.trail();
      }
    }
    world.checked_pass();
    world.checked_pass();
    world.check_equal_except_conflicts();
    world.check_nothing_lost();
  }
}

class RandomWalk : public ::testing::Test {
 protected:
  // TARVIK_WALK_LOG (a log filter, for example "info") shows the passes.
  void SetUp() override {
    const char* filter = std::getenv("TARVIK_WALK_LOG");
    logging::set_filter(logging::Filter::parse(filter && *filter ? filter : "error"));
  }
  void TearDown() override { logging::set_filter(logging::Filter()); }
};

TEST_F(RandomWalk, BothSidesConvergeAndNothingIsLost) {
  if (auto seed = seed_asked_for()) {
    walk(*seed);
    return;
  }
  // Every seed runs, so that one run names all that fail.
  std::vector<std::uint32_t> failed;
  for (auto seed : kSeeds) {
    const int before = failures();
    walk(seed);
    if (failures() > before) failed.push_back(seed);
  }
  EXPECT_THAT(failed, ::testing::IsEmpty()) << "failing seeds";
}

}  // namespace
}  // namespace tarvik::sync
