// Figures of reading the service's node trees, each against a baseline
// measured in the same run:
//   - node_trees_from_stream over a reply of 1,000,000 nodes handed over in
//     pieces of 64 KiB, as a rate relative to a plain SAX pass (a handler
//     that keeps nothing) over the same bytes held whole; goal at least 0.5;
//   - the peak of heap bytes in use while reading that reply, relative to
//     the bytes the nodes read hold in the end; goal at most 2.0;
//   - last_updated_from_json of an object of 40,000 groups (every key checked
//     against every other for duplicates), relative to a plain SAX pass over
//     the same bytes; goal at most 10.
// Each figure and its baseline run in turns, and the fastest time of each
// counts, so that a busy machine disturbs the figures as little as possible.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "heap_counter.hpp"
#include "client/wire.hpp"
#include "types.hpp"

namespace {

using tarvik::bench::FastestPair;
using tarvik::bench::register_pair;
using tarvik::types::Node;

constexpr std::size_t kNodes = 1'000'000;
constexpr std::size_t kLists = 4;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kGroups = 40'000;

std::string id_of(char kind, std::size_t n) {
  return fmt::format("{}{:07x}-5e1c-4b7a-9d2f-{:012x}", kind, n % 0xfffffff, n * 2654435761u % 0xffffffffffff);
}

// A reply as the service writes it: kLists lists of folders and files.
std::string make_reply() {
  std::string body;
  body.reserve(kNodes * 400);
  body += '[';
  for (std::size_t list = 0; list < kLists; ++list) {
    body += list == 0 ? "[" : ",[";
    for (std::size_t i = 0; i < kNodes / kLists; ++i) {
      const std::size_t n = list * (kNodes / kLists) + i;
      const bool folder = n % 20 == 0;
      if (i > 0) body += ',';
      fmt::format_to(std::back_inserter(body),
                     R"({{"id":"{}","parent_id":"{}","space_id":"{}","group_id":"{}","user_id":"{}",)"
                     R"("name":"{}-{:06}{}","locked":false,"created":"2025-03-01T09:15:{:02}.120Z","type":{},)"
                     R"("size":{},"rpath":"Team/dir-{:04}/{}-{:06}{}","fpath":null}})",
                     id_of('n', n), id_of('n', n / 20 * 20), id_of('s', list), id_of('g', list), id_of('u', n % 7),
                     folder ? "dir" : "file", n, folder ? "" : ".txt", n % 60, folder ? 3 : 4, n * 37 % 1000003,
                     n / 20, folder ? "dir" : "file", n, folder ? "" : ".txt");
    }
    body += ']';
  }
  body += ']';
  return body;
}

std::string make_last_updated() {
  std::string body = "{";
  for (std::size_t i = 0; i < kGroups; ++i) {
    if (i > 0) body += ',';
    fmt::format_to(std::back_inserter(body), R"("{}":"2025-03-01T09:15:{:02}.120Z")", id_of('g', i), i % 60);
  }
  return body + "}";
}

// A SAX handler that keeps nothing: the cost of reading the bytes alone.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }
};

void plain_sax(const std::string& body) {
  NullSax sax;
  if (!nlohmann::json::sax_parse(body, &sax)) std::exit(1);
}

// Reads the reply as it would arrive, piece by piece, and keeps what it
// costs in heap bytes.
struct StreamedRead {
  std::size_t peak_bytes = 0;
  std::size_t own_bytes = 0;
};

StreamedRead read_streamed(const std::string& body) {
  std::size_t at = 0;
  tarvik::util::json::PieceSource source = [&](std::string& piece) {
    piece.assign(body, at, std::min(kPiece, body.size() - at));
    at += piece.size();
    return !piece.empty();
  };
  const std::size_t before = tarvik::bench::g_in_use.load();
  tarvik::bench::g_peak.store(before);
  auto trees = tarvik::types::node_trees_from_stream(source);
  if (!trees || trees->size() != kLists || trees->back().size() != kNodes / kLists) std::exit(1);
  StreamedRead read{tarvik::bench::g_peak.load() - before, tarvik::bench::g_in_use.load() - before};
  benchmark::DoNotOptimize(trees->data());
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  const std::string reply = make_reply();
  FastestPair parse;
  StreamedRead memory;
  register_pair("node_trees/plain_sax_then_streamed_read", 3, parse, [&] { plain_sax(reply); },
                [&] { memory = read_streamed(reply); });

  const std::string groups = make_last_updated();
  FastestPair last_updated;
  register_pair("last_updated/plain_sax_then_read", 5, last_updated, [&] { plain_sax(groups); },
                [&] {
                  auto read = tarvik::client::wire::last_updated_from_json(groups);
                  if (!read || read->size() != kGroups) std::exit(1);
                });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  fmt::print("node tree read rate vs plain SAX pass ({} nodes, {} MB): {:.2f} (goal >= 0.5)\n", kNodes,
             reply.size() >> 20, parse.first / parse.second);
  fmt::print("node tree read peak heap vs the nodes' own size ({} MB): {:.2f} (goal <= 2.0)\n",
             memory.own_bytes >> 20, static_cast<double>(memory.peak_bytes) / static_cast<double>(memory.own_bytes));
  fmt::print("last-update map of {} groups vs plain SAX pass: {:.2f} (goal <= 10)\n", kGroups,
             last_updated.second / last_updated.first);
  return 0;
}
