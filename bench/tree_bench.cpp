// Figures of the trees, each against a baseline measured in the same run:
//   - local tree load over 100,000 files in 1,000 folders (each file with a
//     node-id attribute), as a rate relative to a plain walk of the same
//     folders (readdir, fstatat, lgetxattr, no tree); goal at least 0.7;
//   - Tree::compare of two equal trees of about 1,000,000 entries, relative to
//     lower-casing and sorting the same keys; goal at most 2.0;
//   - heap bytes per entry of a service tree of about 1,000,000 entries;
//     goal at most 400.
// Each figure and its baseline run in turns, and the fastest time of each
// counts, so that a busy machine disturbs the figures as little as possible.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "tree.hpp"
#include "util/unicode.hpp"

namespace {

using tarvik::bench::FastestPair;
using tarvik::bench::register_pair;

using tarvik::tree::Tree;
using tarvik::types::Node;
using tarvik::types::NodeType;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// ---- the folder tree for the local walk --------------------------------------

std::string make_space_folder() {
  std::string pattern = (fs::temp_directory_path() / "tarvik-tree-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  // 10 group folders of 100 folders, each holding 100 files.
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = fs::path(pattern) / fmt::format("Group {:02}", f % 10) / fmt::format("Folder {:04}", f);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string path = (folder / fmt::format("Document-{:06}.pdf", f * kFilesPerFolder + i)).string();
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "data", 4) != 4) std::exit(1);
      ::close(fd);
      const std::string id = fmt::format("8c1e4f3a-0000-4000-8000-{:012}", f * kFilesPerFolder + i);
      if (::lsetxattr(path.c_str(), "user.network.tarvik.node_id", id.data(), id.size(), 0) != 0) {
        std::perror("lsetxattr");
        std::exit(1);
      }
    }
  }
  return pattern;
}

// The plain walk: what any walk must do at the least, without a tree.
std::size_t plain_walk(const std::string& folder) {
  std::size_t files = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> folders;
  char value[256];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(::dirfd(dir), entry->d_name, &status, 0) != 0) continue;
    const std::string path = folder + "/" + entry->d_name;
    if (S_ISDIR(status.st_mode)) {
      folders.push_back(path);
    } else {
      benchmark::DoNotOptimize(::lgetxattr(path.c_str(), "user.network.tarvik.node_id", value, sizeof value));
      ++files;
    }
  }
  ::closedir(dir);
  for (const auto& f : folders) files += plain_walk(f);
  return files;
}

// ---- the trees for the comparison and the memory figure -----------------------

std::string group_name(int g) { return fmt::format("Group {:02}", g); }

// Calls visit(rpath, name, type, index) for about a million entries:
// 10 groups, 100 folders each, 10 sub-folders each, 99 files each.
template <typename Visit>
void for_each_entry(Visit visit) {
  int index = 0;
  for (int g = 0; g < 10; ++g) {
    const std::string group = group_name(g);
    visit(group, group, NodeType::NodeTypeGroupFolder, index++);
    for (int f = 0; f < 100; ++f) {
      const std::string folder_name = fmt::format("Folder {:03}", f);
      const std::string folder = group + "/" + folder_name;
      visit(folder, folder_name, NodeType::NodeTypeFolderFolder, index++);
      for (int s = 0; s < 10; ++s) {
        const std::string sub_name = fmt::format("Sub {:02}", s);
        const std::string sub = folder + "/" + sub_name;
        visit(sub, sub_name, NodeType::NodeTypeFolderFolder, index++);
        for (int i = 0; i < 99; ++i) {
          // One name in a hundred needs more than ASCII lower-casing.
          const std::string name =
              i == 0 ? fmt::format("Übersicht-{:07}.PDF", index) : fmt::format("Document-{:07}.pdf", index);
          visit(sub + "/" + name, name, NodeType::NodeTypeFile, index++);
        }
      }
    }
  }
}

Node make_node(const std::string& rpath, const std::string& name, NodeType type, int index) {
  Node n;
  n.id = fmt::format("3f2b8c1e-4a5d-4e6f-9a7b-{:012}", index);
  n.parent_id = fmt::format("3f2b8c1e-4a5d-4e6f-9a7b-{:012}", index / 100);
  n.space_id = "0b9d4c2a-1e3f-4a5b-8c7d-6e5f4a3b2c1d";
  n.group_id = fmt::format("7a6b5c4d-3e2f-4a1b-9c8d-{:012}", index % 10);
  n.user_id = "5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b";
  n.name = name;
  n.created = tarvik::util::UtcTime::from_unix(1'700'000'000 + index % 86'400, 123'000'000).value_or(tarvik::util::UtcTime());
  n.type = type;
  n.size = type == NodeType::NodeTypeFile ? 1000 + static_cast<std::uint64_t>(index) : 0;
  n.rpath = rpath;
  return n;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

Tree build_service_tree() {
  Tree tree(false);
  for_each_entry([&](const std::string& rpath, const std::string& name, NodeType type, int index) {
    if (!tree.add(rpath, tarvik::tree::entry_from_node(make_node(rpath, name, type, index)))) std::exit(1);
  });
  return tree;
}

// The file-system tree that equals the service tree: same keys, names, sizes
// and times, files carrying their status.
Tree build_local_tree() {
  Tree tree(true);
  for_each_entry([&](const std::string& rpath, const std::string& name, NodeType type, int index) {
    const Node n = make_node(rpath, name, type, index);
    tarvik::tree::TreeEntry e;
    e.modified = n.created.to_rfc3339();
    e.name = name;
    if (type == NodeType::NodeTypeFile) {
      struct stat status {};
      status.st_size = static_cast<off_t>(n.size);
      e.id = n.id;
      e.data_type = status;
      e.size = n.size;
      e.node_type = NodeType::NodeTypeFile;
    }
    if (!tree.add(rpath, e)) std::exit(1);
  });
  return tree;
}

// ---- interleaved timing ----------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  const std::string space = make_space_folder();
  FastestPair walk;
  register_pair("local/plain_walk_then_load_from_filesystem", 15, walk,
                [&] { benchmark::DoNotOptimize(plain_walk(space)); },
                [&] {
                  auto tree = Tree::load_from_filesystem(space);
                  if (!tree || tree->size() != kFolders * (kFilesPerFolder + 1) + 10) std::exit(1);
                });

  const std::size_t before = heap_in_use();
  const Tree remote = build_service_tree();
  const std::size_t service_bytes = heap_in_use() - before;
  const Tree local = build_local_tree();
  std::vector<std::string> all_keys = remote.keys();
  for (auto& key : local.keys()) all_keys.push_back(std::move(key));

  FastestPair compare;
  register_pair("compare/lower_and_sort_then_compare", 5, compare,
                [&] {
                  std::vector<std::string> lowered;
                  lowered.reserve(all_keys.size());
                  for (const auto& key : all_keys) lowered.push_back(tarvik::util::to_lower(key));
                  std::sort(lowered.begin(), lowered.end());
                  benchmark::DoNotOptimize(lowered.data());
                },
                [&] {
                  auto pairs = remote.differences(local, "/space");
                  if (!pairs || !pairs->empty()) std::exit(1);
                });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(space);

  const double bytes_per_entry = static_cast<double>(service_bytes) / static_cast<double>(remote.size());
  fmt::print("local tree load rate vs plain walk: {:.2f} (goal >= 0.7)\n", walk.first / walk.second);
  fmt::print("compare of equal trees vs lower-case and sort: {:.2f} (goal <= 2.0)\n", compare.second / compare.first);
  fmt::print("service tree bytes per entry ({} entries): {:.0f} (goal <= 400)\n", remote.size(), bytes_per_entry);
  return 0;
}
