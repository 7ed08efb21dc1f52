// Figures of the record of placed files (engine/placed.hpp):
//   - the system calls of one placement's note, counted by strace over a
//     process that notes 20,000 placements, less those of one that notes
//     none; goal at most 2 (skipped with a note when strace is absent);
//   - the peak of heap bytes in use while a record of 300,000 lines is
//     pruned, once with every line dropped (the end of a first sync: every
//     row stored) and once with every node kept; goal for the first at most
//     1 MiB, whatever the record's length;
//   - a note's time against a plain append of the same line to an open
//     file; goal at most 2.0.

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "heap_counter.hpp"
#include "engine/placed.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::bench::FastestPair;
using tarvik::bench::register_pair;
using tarvik::placed::PlacedRecord;

constexpr int kCountedPlacements = 20000;
constexpr std::size_t kPrunedLines = 300000;
constexpr int kTimedPlacements = 20000;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "placed_bench: {}\n", what);
  std::exit(1);
}

std::string node_id(std::size_t n) { return fmt::format("n{:07x}-5e1c-4b7a-9d2f-{:012x}", n, n * 2654435761u); }
std::string place(const fs::path& dir, std::size_t n) {
  return (dir / fmt::format("Space/Team/top{:03}/dir{:04}/file{:06}.txt", n / 1000, n / 100, n)).string();
}

// The child strace counts: `count` placements noted in a fresh record.
int place_only(const fs::path& dir, int count) {
  const PlacedRecord record((dir / "placed/space").string());
  for (int i = 0; i < count; ++i) {
    if (!record.add(node_id(static_cast<std::size_t>(i)), place(dir, static_cast<std::size_t>(i)))) return 1;
  }
  return 0;
}

// The system calls of a run of this program noting `count` placements.
std::optional<long> calls_of(const fs::path& dir, int count) {
  const fs::path out = dir / fmt::format("strace-{}.txt", count);
  const fs::path run = dir / fmt::format("run-{}", count);
  fs::create_directories(run);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = fmt::format("strace -f -c -o '{}' '{}' --place '{}' {} >/dev/null 2>&1", out.string(),
                                          self, run.string(), count);
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.ends_with(" total")) continue;
    std::istringstream words(line);
    std::string percent, seconds, per_call;
    long calls = 0;
    if (words >> percent >> seconds >> per_call >> calls) return calls;
  }
  return std::nullopt;
}

void write_record(const fs::path& path, std::size_t lines) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  for (std::size_t n = 0; n < lines; ++n) {
    out << node_id(n) << ' ';
    for (unsigned char c : place("/home/user/tarvik", n)) out << fmt::format("{:02x}", c);
    out << '\n';
  }
}

std::size_t prune_peak(const fs::path& path, bool keep) {
  write_record(path, kPrunedLines);
  const std::size_t before = tarvik::bench::g_in_use.load();
  tarvik::bench::g_peak.store(before);
  PlacedRecord(path.string()).keep_only([keep](const std::string&) { return keep; });
  return tarvik::bench::g_peak.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--place") return place_only(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  char templ[] = "/tmp/tarvik-placed-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) fail("mkdtemp failed");
  const fs::path dir = templ;

  const PlacedRecord record((dir / "timed/placed/space").string());
  const fs::path plain_path = dir / "plain";
  const int plain = ::open(plain_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (plain < 0) fail("cannot open the plain file");
  FastestPair timed;
  register_pair("placed/plain_append_then_note", 5, timed,
                [&] {
                  for (int i = 0; i < kTimedPlacements; ++i) {
                    std::string line = node_id(static_cast<std::size_t>(i));
                    line.push_back(' ');
                    for (unsigned char c : place(dir, static_cast<std::size_t>(i))) {
                      line.push_back("0123456789abcdef"[c >> 4]);
                      line.push_back("0123456789abcdef"[c & 0xF]);
                    }
                    line.push_back('\n');
                    if (::write(plain, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
                  }
                },
                [&] {
                  for (int i = 0; i < kTimedPlacements; ++i) {
                    if (!record.add(node_id(static_cast<std::size_t>(i)), place(dir, static_cast<std::size_t>(i)))) {
                      fail("a note failed");
                    }
                  }
                });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(plain);

  const std::size_t dropped = prune_peak(dir / "pruned/placed/space", false);
  const std::size_t kept = prune_peak(dir / "kept/placed/space", true);
  if (std::system("command -v strace >/dev/null 2>&1") == 0) {
    const auto none = calls_of(dir, 0);
    const auto some = calls_of(dir, kCountedPlacements);
    if (!none || !some) fail("strace gave no count");
    fmt::print("placed-record system calls per placement: {:.2f} (goal <= 2)\n",
               static_cast<double>(*some - *none) / kCountedPlacements);
  } else {
    fmt::print("placed-record system calls per placement: not measured (strace is not installed)\n");
  }
  fmt::print("placed-record note vs a plain append of the same line: {:.2f} (goal <= 2.0)\n",
             timed.second / timed.first);
  fmt::print("peak heap of a prune of {} lines, every line dropped: {} KiB (goal <= 1024 KiB)\n", kPrunedLines,
             dropped >> 10);
  fmt::print("peak heap of a prune of {} lines, every node kept: {} KiB\n", kPrunedLines, kept >> 10);
  fs::remove_all(dir);
  return 0;
}
