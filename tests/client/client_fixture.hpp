// A service client wired to an in-process test service, with a token the
// service knows, one space with one group, a fake clock and short time
// limits; plus small file helpers for the transfer tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/impl.hpp"
#include "support/fake_clock.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik::client {

using namespace std::chrono_literals;
using tarvik::testing::HasError;
using tarvik::testing::HasValue;
using tarvik::testing::IsOk;
using tarvik::testing::RecordedRequest;
using tarvik::testing::ServiceEndpoint;
using tarvik::testing::ServiceFault;
using tarvik::testing::TestService;
using ::testing::_;
using ::testing::VariantWith;

inline constexpr std::string_view kTokenId = "tok-1";
inline constexpr std::string_view kTokenSecret = "secret-bytes";

inline types::Token make_token(std::string_view id = kTokenId, std::string_view secret = kTokenSecret) {
  types::Token token;
  token.id = std::string(id);
  token.secret = util::Secret::from_text(secret);
  token.generated = util::UtcTime::from_civil(2025, 3, 1, 8, 0, 0).value();
  token.email = "user@example.com";
  return token;
}

// Limits short enough that a stalled test fails fast, long enough for a
// loaded machine; tests that exercise a limit shrink it further.
inline http::Limits test_limits() {
  http::Limits limits;
  limits.connect = 5s;
  limits.headers = 10s;
  limits.tree_headers = 10s;
  limits.body_chunk = 10s;
  limits.download_chunk = 10s;
  return limits;
}

inline util::UtcTime at(int hour, int minute, int second, std::uint32_t nanos = 0) {
  return util::UtcTime::from_civil(2025, 3, 1, static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), nanos)
      .value();
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    service_.add_token(tarvik::testing::make_service_token(std::string(kTokenId), std::string(kTokenSecret),
                                                           "user@example.com"));
    service_.add_space({"s1", "Space One", "S1"});
    service_.add_group(tarvik::testing::make_group("g1", "Team", "root-g1", "s1"));
  }

  ApiClient client(http::Limits limits = test_limits(), std::optional<types::Token> token = make_token()) {
    auto made = ApiClient::create(std::move(token), service_.base_url(), limits, clock_);
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
  }

  // The requests of one endpoint the service has seen.
  std::vector<RecordedRequest> seen(ServiceEndpoint endpoint) const { return service_.requests(endpoint); }

  TestService service_;
  tarvik::testing::FakeClock clock_{at(9, 15, 2, 120'000'000)};
};

// Deterministic bytes of a given length.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

inline void set_times(const std::string& path, const util::UtcTime& accessed, const util::UtcTime& modified) {
  const struct timespec times[2] = {accessed.to_timespec(), modified.to_timespec()};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

inline struct stat stat_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

inline util::UtcTime mtime_of(const std::string& path) {
  auto status = stat_of(path);
  return util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec)).value();
}

inline util::UtcTime atime_of(const std::string& path) {
  auto status = stat_of(path);
  return util::UtcTime::from_unix(status.st_atim.tv_sec, static_cast<std::uint32_t>(status.st_atim.tv_nsec)).value();
}

inline FileMetadata metadata_of(const std::string& path) { return FileMetadata::from_stat(stat_of(path)); }

// Waits until `done()` holds; false after `limit`.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tarvik::client

namespace tarvik::client {

// The debug form of a result's error ("<value>" when it holds a value), so a
// table row can state the variant and every field in one text.
template <typename T>
std::string error_debug(const ApiResult<T>& result) {
  return result ? std::string("<value>") : result.error().debug();
}

}  // namespace tarvik::client
