// Figures of the file transfers, each against baselines measured in the same
// run against the same in-memory test service on loopback:
//   - upload of a 256 MiB file (new_file: open, chunked PUTs with digests,
//     node creation) against the slower of two baselines: SHA-512 over the
//     same bytes in 4 MiB chunks, and a plain libcurl loop that PUTs the same
//     chunks, with their digests computed beforehand, to a fresh upload of
//     the service (which checks every digest, as it does for the client);
//     goal: at least 0.8 of the baseline's speed;
//   - download of the same 256 MiB (download_node: staging file, flush, size
//     check, attribute, move) against a plain libcurl GET written into a file
//     and flushed; goal at least 0.8.
// The fastest of several repetitions counts, so that a busy machine disturbs
// the figures as little as possible.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fmt/format.h>

#include "client/impl.hpp"
#include "client/signing.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::client::ApiClient;
using tarvik::client::ExpectedDestination;
using tarvik::client::FileMetadata;
using tarvik::testing::TestService;

constexpr std::size_t kSize = 256u << 20;
// Taken from the client, so that the baselines cut the bytes at the same places as new_file.
constexpr std::size_t kChunk = tarvik::client::kChunkSize;

// Fills the buffer with a repeatable xorshift sequence, eight bytes a step. kSize is a multiple of
// eight, so no tail is left at zero.
std::string make_bytes() {
  std::string bytes(kSize, '\0');
  // The start value must not be zero: shifts and XORs of zero give zero again, and the whole
  // buffer would stay blank.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// An unset or empty TMPDIR falls back to /tmp. The folder holds the source, the hard links, the
// staging area and the downloads, so they share one file system.
fs::path make_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tarvik-transfer-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// Id and secret must match the pair main registers with the test service, since the client signs
// its requests with them.
tarvik::types::Token token() {
  tarvik::types::Token t;
  t.id = "bench";
  t.secret = tarvik::util::Secret::from_text("bench-secret");
  return t;
}

// A bare libcurl request with the signing headers of `client`.
struct PlainCurl {
  CURL* easy = curl_easy_init();
  ~PlainCurl() { curl_easy_cleanup(easy); }
  // Resets the handle and applies the common options, so callers set their own options after this
  // call. They also own the returned list: libcurl keeps only a pointer to it, so it must be freed
  // after curl_easy_perform and not before.
  curl_slist* headers_for(const ApiClient& client, tarvik::client::http::Method method, std::string_view path,
                          const std::vector<std::string>& extra) {
    auto request = client.create_authenticated_request(method, path).value();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    for (const auto& e : extra) list = curl_slist_append(list, e.c_str());
    curl_easy_reset(easy);
    // libcurl copies the URL text, so request may go out of scope when this method returns.
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Larger buffers than libcurl's defaults keep the baseline from being slowed by many small
    // reads and writes. The L matters, because curl_easy_setopt is variadic and expects a long
    // here.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    return list;
  }
};

// Reporting the full count tells libcurl that the data was taken; without a callback the response
// body would go to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
// Loops because write may take only part of the data. Returning 0 for a non-empty block makes
// libcurl stop the transfer with a write error.
size_t to_file(char* data, size_t size, size_t count, void* user) {
  auto fd = *static_cast<int*>(user);
  std::size_t n = size * count;
  std::size_t done = 0;
  while (done < n) {
    auto w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// Needs one digest per chunk, in chunk order. One handle serves all chunks, so libcurl can keep
// its connection open between the PUTs.
bool plain_chunk_upload(const ApiClient& client, const std::string& bytes, const std::vector<std::string>& digests) {
  auto upload_id = client.initiate_upload("s1", "plain.bin", bytes.size());
  if (!upload_id) return false;
  PlainCurl curl;
  // The last chunk may be shorter: 10 MiB in chunks of 4 MiB would give lengths of 4, 4 and 2 MiB
  // for k = 0, 1 and 2.
  for (std::size_t k = 0; k * kChunk < bytes.size(); ++k) {
    std::size_t length = std::min(kChunk, bytes.size() - k * kChunk);
    // A header name with nothing after the colon makes libcurl drop the header it would add
    // itself. Expect could otherwise hold back the body until the server answers, and Content-Type
    // would announce form data.
    auto* list = curl.headers_for(client, tarvik::client::http::Method::Put, fmt::format("/v1/objects/{}_{}", *upload_id, k),
                                  {"X-Content-SHA512: " + digests[k], "Expect:", "Content-Type:"});
    // Setting POSTFIELDS turns the request into a POST; this replaces just the verb.
    curl_easy_setopt(curl.easy, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl does not copy this body, so bytes must outlive the call. The explicit size below is
    // needed because the data may hold zero bytes, at which a length taken by strlen would end.
    curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDS, bytes.data() + k * kChunk);
    curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(curl.easy, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode code = curl_easy_perform(curl.easy);
    long status = 0;
    curl_easy_getinfo(curl.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    if (code != CURLE_OK || status != 200) return false;
  }
  return true;
}

bool plain_download(const ApiClient& client, const std::string& node_id, const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  PlainCurl curl;
  auto* list = curl.headers_for(client, tarvik::client::http::Method::Get, fmt::format("/v1/objects/node/{}", node_id), {});
  curl_easy_setopt(curl.easy, CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(curl.easy, CURLOPT_WRITEDATA, &fd);
  CURLcode code = curl_easy_perform(curl.easy);
  curl_slist_free_all(list);
  // The flush belongs to the measured time, as the client's download flushes too. It is skipped
  // when the transfer failed.
  bool ok = code == CURLE_OK && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Global set-up comes before the service and the client exist, so that no handle is created
  // ahead of it.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  TestService service;
  service.add_token(tarvik::testing::make_service_token("bench", "bench-secret"));
  service.add_space({"s1", "Space", "S"});
  service.add_group(tarvik::testing::make_group("g1", "Team", "root", "s1"));
  auto client = ApiClient::create(token(), service.base_url()).value();

  const fs::path folder = make_folder();
  const std::string bytes = make_bytes();
  const fs::path source = folder / "source.bin";
  write_file(source, bytes);
  // Computed before any timing starts, so the plain PUT loop does not pay for hashing on its own
  // side.
  std::vector<std::string> digests;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    digests.push_back(tarvik::client::signing::sha512_hex(
        std::as_bytes(std::span(bytes.data() + offset, std::min(kChunk, bytes.size() - offset)))));
  }
  const std::string node_id = service.add_file("root", "download.bin", bytes);

  benchmark::RegisterBenchmark("upload/sha512_baseline", [&](benchmark::State& state) {
    for (auto _ : state) {
      for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        benchmark::DoNotOptimize(tarvik::client::signing::sha512_hex(
            std::as_bytes(std::span(bytes.data() + offset, std::min(kChunk, bytes.size() - offset)))));
      }
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  benchmark::RegisterBenchmark("upload/plain_put_baseline", [&](benchmark::State& state) {
    for (auto _ : state) {
      if (!plain_chunk_upload(client, bytes, digests)) state.SkipWithError("plain upload failed");
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  // Lives outside the lambda so that the count goes on across repetitions: upload-0.bin,
  // upload-1.bin, upload-2.bin.
  int uploads = 0;
  benchmark::RegisterBenchmark("upload/new_file", [&](benchmark::State& state) {
    for (auto _ : state) {
      struct stat status {};
      ::stat(source.c_str(), &status);
      // A new name each time, so every run creates a node.
      auto copy = folder / fmt::format("upload-{}.bin", uploads++);
      // A hard link gives the file a new name without copying 256 MiB inside the timed loop.
      // Removing it afterwards leaves the source in place.
      fs::create_hard_link(source, copy);
      auto node = client.new_file("s1", "root", copy.string(), FileMetadata::from_stat(status));
      if (!node) state.SkipWithError(node.error().display().c_str());
      fs::remove(copy);
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

  benchmark::RegisterBenchmark("download/plain_get_baseline", [&](benchmark::State& state) {
    for (auto _ : state) {
      if (!plain_download(client, node_id, folder / "plain.bin")) state.SkipWithError("plain download failed");
      fs::remove(folder / "plain.bin");
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  benchmark::RegisterBenchmark("download/download_node", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto target = folder / "downloaded.bin";
      auto done = client.download_node((folder / "staging").string(), node_id, target.string(), bytes.size(),
                                       std::string("2025-03-01T09:00:00+00:00"), ExpectedDestination::absent());
      if (!done) state.SkipWithError(done.error().display().c_str());
      // The next repetition again promises an absent destination, so the target has to be gone by
      // then.
      fs::remove(target);
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

  tarvik::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  fs::remove_all(folder);

  // The values are times, so the larger one belongs to the slower baseline.
  const double slower_upload_baseline =
      std::max(collector.fastest("upload/sha512_baseline"), collector.fastest("upload/plain_put_baseline"));
  // Baseline time over own time gives a relative speed, where higher is better: baselines of 400
  // and 600 ms and an upload of 700 ms give 600 / 700 = 0.86.
  const double upload_rate = slower_upload_baseline / collector.fastest("upload/new_file");
  const double download_rate =
      collector.fastest("download/plain_get_baseline") / collector.fastest("download/download_node");
  fmt::print("upload of 256 MiB vs slower of SHA-512 and plain PUT: {:.2f} (goal >= 0.8)\n", upload_rate);
  fmt::print("download of 256 MiB vs plain GET into a file: {:.2f} (goal >= 0.8)\n", download_rate);
  return 0;
}
