/*
 * Runs the client's node download against the in-process service and checks both what it returns
 * and what it leaves on disk. The fixture registers one node holding "hello world", and its helper
 * asks for that node with defaults that succeed, so a test changes only the argument it is about.
 * The bytes pass through a staging folder before they reach the destination, which is why tests
 * look at both places. Tests of refused arguments also check that the service saw no request.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "client/client_fixture.hpp"
#include "fs_xattr.hpp"
#include "tree.hpp"

namespace tarvik::client {
namespace {

using ::testing::IsEmpty;
using tarvik::testing::fail_with;
using tarvik::testing::stall_body;
using tarvik::testing::TempDir;
using tarvik::testing::trickle_body;
using tarvik::testing::truncate_body;

// The half second matters: tests compare it with at(6, 30, 0, 500'000'000), so a download that
// drops the fraction fails.
constexpr std::string_view kCreated = "2025-03-01T06:30:00.5+00:00";

// Opening the folder with an error code gives an empty list for a missing folder instead of
// throwing, so "staging is empty" also holds when the folder was never made.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  return out;
}

// Every name created in `folder` while `run` ran, in order. The events are
// queued by the kernel as the entries are made, so reading them afterwards
// misses none.
template <typename Run>
std::vector<std::string> names_created_in(const std::string& folder, Run&& run) {
  // Non-blocking, so the read loop below ends once the queue is drained instead of waiting for
  // another event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "cannot watch " << folder;
    if (fd >= 0) ::close(fd);
    // Callers read results that `run` sets, so it still runs when the watch fails; the failure is
    // already recorded.
    run();
    return {};
  }
  // The watch has to exist before this call, since inotify reports nothing that happened earlier.
  run();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      // Records vary in length: a header, then `len` bytes of name padded with nulls. For "a.txt"
      // the header is 16 bytes and the padded name 16, so the next record starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return names;
}

class DownloadTest : public ClientTest {
 protected:
  DownloadTest() { node_ = service_.add_file("root-g1", "a.txt", "hello world"); }

  // The defaults fit the node made in the constructor: "hello world" is 11 bytes, and nothing is
  // expected at the destination yet.
  ApiResult<util::UtcTime> download(const ApiClient& api, const std::string& destination,
                           const ExpectedDestination& expected = ExpectedDestination::absent(),
                           std::uint64_t size = 11, std::optional<std::string> created = std::string(kCreated)) {
    return api.download_node(staging_, node_, destination, size, created, expected);
  }

  // Must stay declared before `staging_`, whose initializer calls it.
  TempDir dir_;
  // Neither "queue" nor "tmp" is created here; the download has to make the whole path itself.
  std::string staging_ = dir_.at("queue/tmp");
  std::string node_;
};

TEST_F(DownloadTest, PlacesTheFileWithItsLinkAndTimes) {
  auto destination = dir_.at("a.txt");
  auto result = download(client(), destination);
  ASSERT_THAT(result, IsOk());
  // Times first: reading the file may move its access time.
  EXPECT_EQ(mtime_of(destination), at(6, 30, 0, 500'000'000));
  EXPECT_EQ(atime_of(destination), at(6, 30, 0, 500'000'000));
  EXPECT_EQ(*result, at(6, 30, 0, 500'000'000)) << "the time the placed file has";
  EXPECT_EQ(dir_.read_file("a.txt"), "hello world");
  EXPECT_EQ(fs_xattr::get(destination, "node_id").value(), node_);
  EXPECT_THAT(names_in(staging_), IsEmpty());
  EXPECT_EQ(seen(ServiceEndpoint::Download).at(0).target, fmt::format("/v1/objects/node/{}", node_));
}

// A time this file system cannot keep is clamped; the download gives back
// the time the file has, not the node's.
TEST_F(DownloadTest, GivesBackTheTimeTheFileSystemKept) {
  auto destination = dir_.at("far.txt");
  // The result is compared with the file's own time rather than a fixed one, so the test holds
  // whether or not the file system can store the year 2500.
  auto result = download(client(), destination, ExpectedDestination::absent(), 11, std::string("2500-01-01T00:00:00Z"));
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, mtime_of(destination));
}

TEST_F(DownloadTest, EmptyNodeGivesAnEmptyFileAndNoTimeKeepsTheWritingTime) {
  auto empty = service_.add_file("root-g1", "empty", "");
  auto destination = dir_.at("empty");
  ASSERT_THAT(client().download_node(staging_, empty, destination, 0, std::nullopt, ExpectedDestination::absent()),
              IsOk());
  EXPECT_EQ(dir_.read_file("empty"), "");
  // With no created time the file keeps the machine's current time, which is later than 06:30 on
  // the fixture's day in 2025.
  EXPECT_GT(mtime_of(destination), at(6, 30, 0));
}

TEST_F(DownloadTest, FailuresLeaveTheDestinationAndNoStagingFile) {
  struct Case {
    std::string_view name;
    std::optional<ServiceFault> fault;
    std::uint64_t size;
    std::string expected;
  };
  // `expected` is only a prefix, because the transport error's message text is not fixed. "One
  // byte short" needs no fault: the service sends its 11 bytes while the caller claims 12.
  const Case cases[] = {
      {"refused", fail_with(404, R"({"code":"error_node_not_found"})"), 11,
       R"(DownloadNodeError { status_code: Some("404"), message: Some("API download_node failed") })"},
      {"one byte short", std::nullopt, 12,
       R"(DownloadNodeError { status_code: Some("error_filesize_invalid"), message: Some("File size downloaded does not match file on server") })"},
      {"body cut short", truncate_body(4), 11, "TransportError("},
      {"body stalls", stall_body(3, 3s), 11, "Elapsed(Elapsed(()))"},
  };
  http::Limits limits = test_limits();
  // Well below the 3 s stall, so the chunk limit ends the wait long before the body resumes.
  limits.download_chunk = 500ms;
  auto api = client(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's fault; without this the 404 of the first row could also answer
    // the second, which injects none.
    service_.clear_faults();
    if (c.fault) service_.inject(ServiceEndpoint::Download, *c.fault);
    auto destination = dir_.at("a.txt");
    EXPECT_THAT(error_debug(download(api, destination, ExpectedDestination::absent(), c.size)),
                ::testing::StartsWith(c.expected));
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_THAT(names_in(staging_), IsEmpty());
  }
}

TEST_F(DownloadTest, SlowBodyPastTheSizeLimitTimesOut) {
  http::Limits limits = test_limits();
  // Equal bounds pin the limit for the whole body at 200 ms. Eleven bytes, one every 60 ms, need
  // about 600 ms, yet each gap stays far under the 10 s chunk limit, so only the overall limit can
  // fire.
  limits.size_min = 200ms;
  limits.size_max = 200ms;
  service_.inject(ServiceEndpoint::Download, trickle_body(60ms, 1));
  auto destination = dir_.at("a.txt");
  EXPECT_EQ(error_debug(download(client(limits), destination)),
            fmt::format("OtherError(download of '{}' timed out)", destination));
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(DownloadTest, DestinationIsReplacedOnlyWhenItIsStillAsExpected) {
  const auto seen_time = at(5, 0, 0);
  struct Case {
    std::string_view name;
    std::optional<std::string> present;  // content of the destination before, if any
    ExpectedDestination expected;
    bool replaced;
  };
  // Each refused row breaks one condition: "older text" has 10 bytes instead of 3, and the touched
  // file keeps its size but its time is one second off the expected 05:00:01.
  const Case cases[] = {
      {"absent as expected", std::nullopt, ExpectedDestination::absent(), true},
      {"appeared meanwhile", "local edit", ExpectedDestination::absent(), false},
      {"unchanged file", "old", ExpectedDestination::file(3, seen_time), true},
      {"file grew", "older text", ExpectedDestination::file(3, seen_time), false},
      {"file touched", "old", ExpectedDestination::file(3, at(5, 0, 1)), false},
      {"file gone", std::nullopt, ExpectedDestination::file(3, seen_time), false},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its own file name, so a file placed by one row cannot become the starting
    // state of the next.
    auto destination = dir_.at(std::string(c.name));
    if (c.present) {
      dir_.write_file(std::string(c.name), *c.present);
      // Writing stamps the current time, so the time is set afterwards to match the 05:00:00 the
      // "unchanged file" row expects.
      set_times(destination, seen_time, seen_time);
    }
    auto result = download(api, destination, c.expected);
    if (c.replaced) {
      EXPECT_THAT(result, IsOk());
      EXPECT_EQ(dir_.read_file(std::string(c.name)), "hello world");
    } else {
      EXPECT_EQ(error_debug(result),
                R"(DownloadNodeError { status_code: Some("error_file_download_invalid"), message: Some("the local file changed during the download and was left as it is") })");
      // A refusal neither deletes an existing file nor brings back one that has gone.
      EXPECT_EQ(std::filesystem::exists(destination), c.present.has_value());
      if (c.present) {
        EXPECT_EQ(dir_.read_file(std::string(c.name)), *c.present);
      }
    }
    EXPECT_THAT(names_in(staging_), IsEmpty());
  }
}

TEST_F(DownloadTest, NodeIdThatIsNotOneNameIsRefusedBeforeAnything) {
  auto api = client();
  for (std::string_view id : {"", "..", "../escape", "a/b", "x%2F"}) {
    // Quoted so that the empty id is visible in a failure message.
    SCOPED_TRACE(util::quote(id));
    auto result = api.download_node(staging_, id, dir_.at("a.txt"), 1, std::nullopt, ExpectedDestination::absent());
    EXPECT_THAT(result, HasError(VariantWith<ApiErrors::OtherError>(_)));
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(staging_));
  EXPECT_FALSE(std::filesystem::exists(dir_.at("escape")));
}

TEST_F(DownloadTest, StagingFolderThatCannotBeMadeIsAnIoError) {
  // A regular file cannot have children, so making "blocker/tmp" fails whatever the user's
  // permissions are.
  dir_.write_file("blocker", "a file where the folder should be");
  auto result = client().download_node(dir_.at("blocker/tmp"), node_, dir_.at("a.txt"), 11, std::nullopt,
                                       ExpectedDestination::absent());
  EXPECT_THAT(result, HasError(VariantWith<ApiErrors::IOError>(_)));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DownloadTest, UnreadableCreatedTimeIsRefusedBeforeAnything) {
  auto result = download(client(), dir_.at("a.txt"), ExpectedDestination::absent(), 11, "yesterday");
  EXPECT_THAT(result, HasError(VariantWith<ApiErrors::DateTimeParseError>(_)));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DownloadTest, StagingOnAnotherFileSystemIsCopiedBesideTheDestination) {
  struct stat shm {};
  struct stat here {};
  // A rename cannot cross file systems, so the copying path is reached only when the device
  // numbers differ; otherwise the test would pass without exercising it.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.str().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char templ[] = "/dev/shm/tarvik-download-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  std::string other(templ);
  auto destination = dir_.at("a.txt");
  ApiResult<util::UtcTime> result;
  auto created_beside = names_created_in(dir_.str(), [&] {
    result = client().download_node(other, node_, destination, 11, std::string(kCreated),
                                    ExpectedDestination::absent());
  });
  // Listed before the folder is removed, and removed before the next ASSERT, because a failing
  // ASSERT returns at once and would leave the folder in /dev/shm.
  std::vector<std::string> left_in_other = names_in(other);
  std::filesystem::remove_all(other);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(dir_.read_file("a.txt"), "hello world");
  EXPECT_EQ(fs_xattr::get(destination, "node_id").value(), node_);
  EXPECT_EQ(mtime_of(destination), at(6, 30, 0, 500'000'000));
  EXPECT_EQ(*result, at(6, 30, 0, 500'000'000));
  EXPECT_THAT(left_in_other, IsEmpty());
  EXPECT_THAT(names_in(dir_.str()), ::testing::ElementsAre("a.txt"));
  // The copy carries the node id before it is moved into place: a process
  // killed in between leaves it in the sync root, where the local walk must
  // not take it for a synced file.
  ASSERT_THAT(created_beside, ::testing::Contains("a.txt"));
  ASSERT_THAT(created_beside, ::testing::Contains(::testing::Ne("a.txt"))) << "no copy was made beside it";
  for (const auto& name : created_beside) {
    if (name != "a.txt") {
      EXPECT_TRUE(tree::Tree::is_filtered_name(name)) << name;
    }
  }
}

}  // namespace
}  // namespace tarvik::client
