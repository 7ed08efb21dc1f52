// Shared pieces of the benchmarks.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/http.hpp"
#include "types.hpp"
#include "util/sqlite.hpp"

namespace tarvik::bench {

// Prints every run as the console reporter does and keeps the fastest real
// time of each benchmark, so a figure can be computed against its baseline
// measured in the same run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto [it, inserted] = fastest_.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      if (!inserted) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double fastest(const std::string& name) const {
    auto it = fastest_.find(name);
    return it == fastest_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

// The fastest time of each of two tasks, run one after the other in every
// round, so that both see the same load of a shared machine. The order
// turns each round: neither task always runs in the wake of the other.
struct FastestPair {
  double first = std::numeric_limits<double>::infinity();
  double second = std::numeric_limits<double>::infinity();
};

template <typename Task>
double seconds_of(const Task& task) {
  const auto start = std::chrono::steady_clock::now();
  task();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// As below, with `prepare` run untimed before each round (to set up what
// both tasks start from).
template <typename Prepare, typename First, typename Second>
void register_pair(const char* name, int rounds, FastestPair& fastest, Prepare prepare, First first,
                   Second second) {
  benchmark::RegisterBenchmark(name, [&fastest, prepare, first, second](benchmark::State& state) {
    bool first_goes_first = true;
    for (auto _ : state) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
      if (first_goes_first) {
        fastest.first = std::min(fastest.first, seconds_of(first));
        fastest.second = std::min(fastest.second, seconds_of(second));
      } else {
        fastest.second = std::min(fastest.second, seconds_of(second));
        fastest.first = std::min(fastest.first, seconds_of(first));
      }
      first_goes_first = !first_goes_first;
    }
    state.counters["baseline_ms"] = fastest.first * 1e3;
    state.counters["measured_ms"] = fastest.second * 1e3;
  })->Unit(benchmark::kMillisecond)->Iterations(rounds);
}

template <typename First, typename Second>
void register_pair(const char* name, int rounds, FastestPair& fastest, First first, Second second) {
  register_pair(name, rounds, fastest, [] {}, first, second);
}

// Binds one node row to the insert statement both database benchmarks use
// ("INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size)
// VALUES(:rpath,...)") and runs it; false when any step failed.
inline bool insert_node_row(util::sqlite::Statement& insert, const types::Node& n) {
  insert.reset();
  return insert.bind_text(":rpath", n.rpath) && insert.bind_text(":id", n.id) &&
         insert.bind_text(":space_id", n.space_id) && insert.bind_text(":group_id", *n.group_id) &&
         insert.bind_bool(":locked", n.locked) && insert.bind_text(":created", n.created.to_db_text()) &&
         insert.bind_int(":type", static_cast<int>(n.type)) &&
         insert.bind_int(":size", static_cast<std::int64_t>(n.size)) && insert.execute();
}

// The body of the node trees of group "r1", asked for with plain libcurl and
// the signed headers of `request`, so a benchmark has the cost of the wire
// and parser alone to set the client against; nothing when the transfer failed.
inline std::optional<std::string> plain_tree_body(const client::http::Request& request) {
  static constexpr auto append = +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string body;
  const std::string ids = R"(["r1"])";
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ids.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (!ok) return std::nullopt;
  return body;
}

}  // namespace tarvik::bench
