/*
 * Checks how the client sends a local file to the service, either as a new node or as a new
 * version of an existing one. A typical test writes a file in a temporary directory, reads its
 * metadata and calls the client. It then compares the requests that service_ recorded, the node it
 * stored, and the file's own times and node_id attribute. An upload first declares its size, then
 * sends the chunks, then asks for the node or version, so the requests seen after an injected
 * failure show how far it got. Recorded requests add up until clear_requests() is called.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include "client/client_fixture.hpp"
#include "fs_xattr.hpp"
#include "support/fifo.hpp"
#include "support/unwritable.hpp"

namespace tarvik::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tarvik::testing::delay_headers;
using tarvik::testing::fail_with;
using tarvik::testing::TempDir;

// The chunk size the tests expect, 4 * 1024 * 1024 bytes. File sizes below are chosen around it:
// one byte more must give a second chunk.
constexpr std::size_t kMiB4 = 4'194'304;

// Adds a temporary directory to the shared client fixture, so each test works on files of its own.
class UploadTest : public ClientTest {
 protected:
  // A file with `content` and a modification time in the past.
  std::string file(const std::string& name, const std::string& content) {
    // The content goes in before the times are set, because writing would move the modification
    // time to now. Tests compare against this fixed 07:00:00.250, whose fraction also shows
    // whether milliseconds survive.
    dir_.write_file(name, content);
    auto path = dir_.at(name);
    set_times(path, at(7, 0, 0, 250'000'000), at(7, 0, 0, 250'000'000));
    return path;
  }
  std::vector<std::string> chunk_targets() const {
    std::vector<std::string> out;
    for (const auto& r : seen(ServiceEndpoint::UploadChunk)) out.push_back(r.target);
    return out;
  }

  TempDir dir_;
};

// A file is cut into full chunks with the remainder last, and the targets carry an index suffix
// once there is more than one. For 2 * 4194304 + 5 = 8388613 bytes the chunks hold 4194304,
// 4194304 and 5 bytes and end in _0, _1 and _2. An empty file still declares its upload and gets a
// node, but sends no chunk.
TEST_F(UploadTest, ChunksAreFullAndNamedByTheDeclaredSize) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_sizes;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {
      {0, {}, {}},
      {1, {1}, {""}},
      {kMiB4, {kMiB4}, {""}},
      {kMiB4 + 1, {kMiB4, 1}, {"_0", "_1"}},
      {2 * kMiB4 + 5, {kMiB4, kMiB4, 5}, {"_0", "_1", "_2"}},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The cases share one service, so without this the counts below would include requests of the
    // cases before.
    service_.clear_requests();
    auto content = pattern_bytes(c.size, static_cast<unsigned>(c.size));
    auto path = file(fmt::format("f{}.bin", c.size), content);
    auto node = api.new_file("s1", "root-g1", path, metadata_of(path));
    ASSERT_TRUE(node.has_value()) << error_debug(node);
    // Comparing the whole content also catches chunks that were swapped, lost or sent twice, which
    // the sizes alone would not show.
    EXPECT_EQ(service_.node(node->node.id)->content, content);
    auto initiated = seen(ServiceEndpoint::InitiateUpload);
    ASSERT_EQ(initiated.size(), 1u);
    // The size is declared before any chunk goes out. Doubled braces are fmt's escape for one
    // brace: size 1 gives {"space_id":"s1","name":"f1.bin","size":1}.
    EXPECT_EQ(initiated[0].body, fmt::format(R"({{"space_id":"s1","name":"f{}.bin","size":{}}})", c.size, c.size));
    auto chunks = seen(ServiceEndpoint::UploadChunk);
    // This has to stop the test on a mismatch, since the loop uses the number of chunks seen as
    // index into the expected lists.
    ASSERT_EQ(chunks.size(), c.chunk_sizes.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].body_size, c.chunk_sizes[k]);
      EXPECT_TRUE(chunks[k].target.ends_with(c.suffixes[k])) << chunks[k].target;
      EXPECT_EQ(chunks[k].header("Content-Length"), std::to_string(c.chunk_sizes[k]));
      EXPECT_TRUE(chunks[k].header("X-Content-SHA512").has_value());
      EXPECT_TRUE(chunks[k].signature_valid);
    }
  }
}

// The file was made a moment ago, so a created time of 07:00:00.250 shows that the client sends
// the time set by file() and not the moment the file came into being.
TEST_F(UploadTest, NewFileSendsTheFileTimeAndLinksTheFileToItsNode) {
  auto path = file("report.txt", "quarterly");
  auto node = client().new_file("s1", "root-g1", path, metadata_of(path));
  ASSERT_TRUE(node.has_value()) << error_debug(node);
  EXPECT_EQ(node->node.rpath, "Team/report.txt");
  EXPECT_EQ(node->node.created, at(7, 0, 0, 250'000'000));
  EXPECT_EQ(node->node.local_modified, at(7, 0, 0, 250'000'000));
  auto created = seen(ServiceEndpoint::CreateNode);
  ASSERT_EQ(created.size(), 1u);
  // The expected text ends inside object_id, so the rest of the upload's id is left open.
  EXPECT_THAT(created[0].body, ::testing::StartsWith(
                                   R"({"parent_id":"root-g1","name":"report.txt","created":"2025-03-01T07:00:00.250+00:00","type":4,"object_id":"up)"));
  EXPECT_EQ(fs_xattr::get(path, "node_id").value(), node->node.id);
  // Reading the file for the upload can move its access time, and writing the attribute comes on
  // top. Both times must still read as they did before the upload.
  EXPECT_EQ(mtime_of(path), at(7, 0, 0, 250'000'000));
  EXPECT_EQ(atime_of(path), at(7, 0, 0, 250'000'000));
}

TEST_F(UploadTest, ChunkAnswersOutside2xxStopTheUpload) {
  auto api = client();
  auto small = file("one.bin", "abc");
  // The trailing 1 limits the injected answer to one request; later requests get the service's
  // normal answer again.
  service_.inject(ServiceEndpoint::UploadChunk, fail_with(201), std::nullopt, 1);
  EXPECT_TRUE(api.upload_data("s1", small, metadata_of(small)).has_value()) << "201 counts as sent";
  service_.clear_requests();
  auto path = file("two.bin", pattern_bytes(kMiB4 + 1));
  // The file needs two chunks, and the first is already refused. The error carries the HTTP status
  // 413, not the code "too_big" from the body.
  service_.inject(ServiceEndpoint::UploadChunk, fail_with(413, R"({"code":"too_big"})"));
  EXPECT_EQ(error_debug(api.new_file("s1", "root-g1", path, metadata_of(path))),
            R"(UploadDataError { status_code: Some("413") })");
  // A single request for a file of 4194305 bytes means the second chunk was not tried after the
  // first was refused, nor was the first one repeated.
  EXPECT_EQ(seen(ServiceEndpoint::UploadChunk).size(), 1u);
  EXPECT_TRUE(seen(ServiceEndpoint::CreateNode).empty());
}

// Here a 200 is needed for success, and its body is the upload id just as it came: the quotes
// around "abc" stay part of the id.
TEST_F(UploadTest, InitiateUploadAnswers) {
  auto api = client();
  service_.inject(ServiceEndpoint::InitiateUpload, fail_with(200, R"("abc")"), std::nullopt, 1);
  EXPECT_THAT(api.initiate_upload("s1", "a.txt", 3), HasValue(std::string(R"("abc")")));
  service_.set_max_upload_size(100);
  // One byte over the limit of 100. The service's own code takes the place of the HTTP status, and
  // the limit is handed on as text.
  EXPECT_EQ(error_debug(api.initiate_upload("s1", "a.txt", 101)),
            R"(InitiateUploadError { status_code: Some("error_file_too_large"), max_size: Some("100") })");
  // A 201 that counts as sent for a chunk is an error here, even with a usable id in the body.
  service_.inject(ServiceEndpoint::InitiateUpload, fail_with(201, "up7"), std::nullopt, 1);
  EXPECT_EQ(error_debug(api.initiate_upload("s1", "a.txt", 3)),
            R"(InitiateUploadError { status_code: Some("201"), max_size: None })");
  // The byte 0xff cannot occur in UTF-8, so the reply fails as a whole instead of yielding a
  // damaged id.
  service_.inject(ServiceEndpoint::InitiateUpload, fail_with(200, "up\xff"), std::nullopt, 1);
  EXPECT_THAT(api.initiate_upload("s1", "a.txt", 3), HasError(VariantWith<ApiErrors::FromUtf8Error>(_)));
}

// Each case must fail on local checks alone, before the upload is even declared to the service.
TEST_F(UploadTest, WhatIsNotAPlainRegularFileIsNeverSent) {
  auto path = file("a.txt", "abc");
  auto folder_meta = metadata_of(dir_.str());
  auto link = dir_.at("link.txt");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // The file holds 3 bytes and its time is 07:00:00.250. These two copies claim 2 bytes and 06:00,
  // as if the file had changed after the caller read its metadata.
  auto stale = metadata_of(path);
  stale.size = 2;
  auto older = metadata_of(path);
  older.modified = at(6, 0, 0);
  struct Case {
    std::string_view name;
    // The calls return different result types; turning each into its debug text lets them share
    // one table.
    std::function<std::string()> call;
    std::string expected;
  };
  auto api = client();
  // The link case passes the metadata of the link's target, so size and time would match; it is
  // the open that fails, with 40 (ELOOP on Linux), the answer for a link that must not be
  // followed. The path "/" has no last component to take a name from.
  const Case cases[] = {
      {"folder as new file", [&] { return error_debug(api.new_file("s1", "root-g1", dir_.str(), folder_meta)); },
       R"(NewFileError { status_code: None, message: Some("can only upload files"), error_info: None })"},
      {"folder as new version", [&] { return error_debug(api.new_file_version("n1", "s1", dir_.str(), folder_meta)); },
       R"(NewFileVersionError { status_code: None, message: Some("can only upload files"), error_info: None })"},
      {"link to a file", [&] { return error_debug(api.new_file("s1", "root-g1", link, metadata_of(path))); },
       "IOError(Os { code: 40"},
      {"size changed since read", [&] { return error_debug(api.new_file("s1", "root-g1", path, stale)); },
       "IOError(Custom { kind: InvalidData"},
      {"time changed since read", [&] { return error_debug(api.upload_data("s1", path, older)); },
       "IOError(Custom { kind: InvalidData"},
      {"missing file", [&] { return error_debug(api.upload_data("s1", dir_.at("gone"), metadata_of(path))); },
       "IOError(Os { code: 2"},
      {"no file name", [&] { return error_debug(api.upload_data("s1", "/", metadata_of(path))); },
       "OtherError(blank file name is invalid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(), ::testing::StartsWith(c.expected));
  }
  // Nothing is cleared between the cases, so this one check covers the whole table.
  EXPECT_TRUE(service_.requests().empty());
}

// What stands at the path when the upload opens it decides, not what the
// caller read before: a FIFO put there must not hold the transfer until
// someone writes to it, and a device must not be sent as the file.
TEST_F(UploadTest, OnlyARegularFileIsOpenedForTheUpload) {
  // An empty file's metadata is used because a FIFO and /dev/null also report size 0, so a
  // comparison of sizes cannot be what refuses them.
  auto path = file("empty.txt", "");
  const auto metadata = metadata_of(path);
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"FIFO without a writer", dir_.at("fifo")},
      {"device", "/dev/null"},
  };
  tarvik::testing::make_fifo(dir_.at("fifo"));
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claimed = metadata;
    // With the device's own time claimed as well, size and time both match and only the kind of
    // file is left to refuse it.
    if (c.path == "/dev/null") claimed.modified = mtime_of(c.path);
    // Opening a FIFO for reading normally blocks until a writer appears. The helper gets the
    // FIFO's path and gives back no result when the call was stuck there, so a failure does not
    // hang the test.
    auto result = tarvik::testing::result_without_waiting_on(
        dir_.at("fifo"), [&] { return api.new_file("s1", "root-g1", c.path, claimed); });
    ASSERT_TRUE(result.has_value()) << "blocked in open";
    // InvalidInput, not the InvalidData of a changed file: the FIFO's time differs from the
    // claimed one too, so its kind must be checked before its time.
    EXPECT_EQ(error_debug(*result), R"(IOError(Custom { kind: InvalidInput, error: "not a regular file" }))");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The file has 4194314 bytes, one full chunk and one of 10, so there is still something to read
// after the first answer. Cut to 5 bytes the second chunk has no data left; grown to 4194324 it
// would have 20 bytes instead of the declared 10.
TEST_F(UploadTest, FileChangedDuringTheUploadStopsIt) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"shortened", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 5), 0); }},
      {"grown", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), kMiB4 + 20), 0); }},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    auto path = file(std::string(c.name), pattern_bytes(kMiB4 + 10));
    // The first chunk's answer waits while the file changes.
    service_.inject(ServiceEndpoint::UploadChunk, delay_headers(1500ms), std::nullopt, 1);
    // The task uses path and api by reference. The future comes after them and, being from
    // std::async, waits for the task when destroyed, so a failed assertion cannot leave the task
    // with dangling references.
    auto upload =
        std::async(std::launch::async, [&] { return api.new_file("s1", "root-g1", path, metadata_of(path)); });
    // Once the chunk request is seen, the metadata has been read and the first chunk sent.
    // Changing the file earlier would test the check at opening instead.
    ASSERT_TRUE(wait_until([&] { return !seen(ServiceEndpoint::UploadChunk).empty(); }));
    c.change(path);
    ASSERT_EQ(upload.wait_for(30s), std::future_status::ready);
    EXPECT_THAT(upload.get(), HasError(VariantWith<ApiErrors::IOError>(_)));
    // The change has to be noticed before the second chunk is sent, and no node may be made from
    // the partial content.
    EXPECT_EQ(seen(ServiceEndpoint::UploadChunk).size(), 1u);
    EXPECT_TRUE(seen(ServiceEndpoint::CreateNode).empty());
  }
}

// The node request is held back, so the rewrite falls after the content was sent but before the
// client writes the attribute and settles the file's times.
TEST_F(UploadTest, FileChangedAfterTheUploadKeepsItsNewerTime) {
  auto path = file("notes.txt", "first");
  auto api = client();
  service_.inject(ServiceEndpoint::CreateNode, delay_headers(1500ms));
  auto upload = std::async(std::launch::async, [&] { return api.new_file("s1", "root-g1", path, metadata_of(path)); });
  ASSERT_TRUE(wait_until([&] { return !seen(ServiceEndpoint::CreateNode).empty(); }));
  dir_.write_file("notes.txt", "second, longer");
  set_times(path, at(8, 0, 0), at(8, 0, 0));
  ASSERT_EQ(upload.wait_for(30s), std::future_status::ready);
  auto node = upload.get();
  ASSERT_TRUE(node.has_value()) << error_debug(node);
  EXPECT_EQ(fs_xattr::get(path, "node_id").value(), node->node.id);
  // Putting back the 07:00:00.250 read before the upload would hide the user's rewrite from a
  // comparison of times.
  EXPECT_EQ(mtime_of(path), at(8, 0, 0));
  EXPECT_EQ(dir_.read_file("notes.txt"), "second, longer");
  // The row keeps the uploaded file's time: the rewrite stays a change.
  EXPECT_EQ(node->node.local_modified, at(7, 0, 0, 250'000'000));
}

TEST_F(UploadTest, NewFileFailures) {
  auto path = file("a.txt", "abc");
  auto api = client();
  // Creating a node takes 201 as a failure too. The status is a number in this error, while the
  // upload errors above carry it as text.
  service_.inject(ServiceEndpoint::CreateNode, fail_with(201, "{}"), std::nullopt, 1);
  EXPECT_EQ(error_debug(api.new_file("s1", "root-g1", path, metadata_of(path))),
            fmt::format(R"(NewFileError {{ status_code: Some(201), message: Some("API new_file failed"), error_info: )"
                        R"(Some(NewFileErrInfo {{ code: "201 Created", space_id: "s1", parent_id: "root-g1", file_path: {} }}) }})",
                        util::quote(path)));
  // Without a modification time the client cannot tell whether the file changed, nor which time to
  // send, so it refuses.
  auto timeless = metadata_of(path);
  timeless.modified.reset();
  EXPECT_THAT(api.new_file("s1", "root-g1", path, timeless), HasError(VariantWith<ApiErrors::IOError>(_)));
  // The outer value is the outcome of reading the attribute, the inner one whether it exists.
  // Neither failed call may link the file to a node.
  EXPECT_FALSE(fs_xattr::get(path, "node_id").value().has_value());
}

TEST_F(UploadTest, FileTimesThatCannotBeSetFailWithTheSystemText) {
  // A running program cannot be opened for writing (ETXTBSY), which is how
  // file times are set; its attribute can still be written.
  auto path = dir_.at("tool");
  std::filesystem::copy_file("/bin/sleep", path);
  // This must come before the program starts, since the times can no longer be set while it runs.
  set_times(path, at(7, 0, 0), at(7, 0, 0));
  char* const argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) GTEST_SKIP() << "cannot run " << path;
  // The kill ends the 30 second sleep early, and the wait reaps the child so that no zombie stays
  // behind.
  auto stop = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  // Opens without O_TRUNC, so the probe leaves the program's content alone even where the open
  // succeeds.
  auto busy = [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == ETXTBSY;
  };
  if (!wait_until(busy, 5s)) {
    stop();
    GTEST_SKIP() << "a running program can be opened for writing here";
  }
  auto node = client().new_file("s1", "root-g1", path, metadata_of(path));
  // The program is stopped before the first assertion, because a failed ASSERT returns at once and
  // would leave it running.
  stop();
  // The service took the file: the node comes back with the local failure,
  // so the caller records it instead of uploading the file again.
  ASSERT_TRUE(node.has_value()) << error_debug(node);
  ASSERT_TRUE(service_.node(node->node.id).has_value());
  ASSERT_TRUE(node->local_error.has_value());
  EXPECT_THAT(node->local_error->variant(), VariantWith<ApiErrors::OtherError>(_));
  EXPECT_EQ(node->local_error->display(), "other error Text file busy (os error 26)");
}

// Once the service holds the node, a local step that fails after it (here
// the attribute of a read-only file) must not lose the node: the caller
// records its row instead of uploading the file again as a duplicate.
TEST_F(UploadTest, ReadOnlyFileStillHandsBackTheNodeTheServiceMade) {
  auto version_of = service_.add_file("root-g1", "v.txt", "old");
  auto api = client();
  struct Case {
    std::string name;
    std::function<ApiResult<UploadedNode>(const std::string& path)> call;
    std::string node_id;  // empty: a new node
  };
  const Case cases[] = {
      {"new file", [&](const std::string& path) { return api.new_file("s1", "root-g1", path, metadata_of(path)); },
       ""},
      {"new version",
       [&](const std::string& path) { return api.new_file_version(version_of, "s1", path, metadata_of(path)); },
       version_of},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file(c.name, "uploaded " + c.name);
    // The guard comes after file(), which still has to write the content and set the times.
    tarvik::testing::Unwritable guard(path);
    if (!guard.applied()) GTEST_SKIP() << "cannot make a file unwritable here";
    auto node = c.call(path);
    ASSERT_TRUE(node.has_value()) << error_debug(node);
    // A new version must come back as the node it was made for, not as a freshly created one.
    if (!c.node_id.empty()) {
      EXPECT_EQ(node->node.id, c.node_id);
    }
    auto stored = service_.node(node->node.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->content, "uploaded " + c.name);
    ASSERT_TRUE(node->local_error.has_value());
    EXPECT_THAT(node->local_error->variant(), VariantWith<ApiErrors::OtherError>(_));
    // The text names the file, since a user sees it without other context.
    const std::string at = " at \"" + path + "\"";
    // Linux gives error 1 (EPERM) for an immutable file and 13 (EACCES) where write permission is
    // missing, so either text is accepted.
    EXPECT_THAT(node->local_error->display(), ::testing::AnyOf("other error Operation not permitted (os error 1)" + at,
                                                               "other error Permission denied (os error 13)" + at));
  }
}

// The three blocks upload to the same node from different files, each starting from another state
// of the attribute or ending in another answer.
TEST_F(UploadTest, NewVersionWritesTheLinkOnlyWhenItIsMissingAndBeforeItIsSent) {
  auto id = service_.add_file("root-g1", "a.txt", "old");
  auto api = client();
  {
    SCOPED_TRACE("attribute missing");
    auto path = file("a.txt", "new content");
    auto node = api.new_file_version(id, "s1", path, metadata_of(path));
    ASSERT_TRUE(node.has_value()) << error_debug(node);
    EXPECT_EQ(service_.node(id)->content, "new content");
    // The stored created time follows the file that was uploaded, in the same form as for a new
    // file.
    EXPECT_EQ(service_.node(id)->created, "2025-03-01T07:00:00.250+00:00");
    EXPECT_EQ(fs_xattr::get(path, "node_id").value(), id);
    EXPECT_EQ(atime_of(path), at(7, 0, 0, 250'000'000));
    auto versions = seen(ServiceEndpoint::NewVersion);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].target, fmt::format("/v1/nodes/{}/versions", id));
    EXPECT_EQ(versions[0].header("Content-Type"), "application/json");
  }
  {
    SCOPED_TRACE("attribute already holds the id");
    auto path = file("b.txt", "newer");
    ASSERT_TRUE(fs_xattr::set(path, "node_id", id).has_value());
    // An access time after the modification time and ahead of the clock, so
    // that reading the file for the upload leaves it alone (relatime).
    auto later = util::UtcTime::from_civil(2035, 1, 1, 0, 0, 0).value();
    set_times(path, later, at(7, 0, 0, 250'000'000));
    auto node = api.new_file_version(id, "s1", path, metadata_of(path));
    ASSERT_TRUE(node.has_value()) << error_debug(node);
    // Setting the access time to the modification time would show here as 07:00:00.250 instead of
    // 2035.
    EXPECT_EQ(atime_of(path), later);
  }
  {
    // A save by rename-over whose new version is committed but whose
    // answer is lost: the file already carries the node.
    SCOPED_TRACE("answer lost");
    auto path = file("saved.txt", "saved by rename");
    // The service carries out the request but its answer arrives with no body, so the client must
    // report an error although the version exists.
    service_.inject(ServiceEndpoint::NewVersion, tarvik::testing::truncate_body(0), std::nullopt, 1);
    auto node = api.new_file_version(id, "s1", path, metadata_of(path));
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(service_.node(id)->content, "saved by rename");
    // The id is there although the call failed, so it was written before the request. Otherwise
    // the renamed file would have no link to the node that already holds its content.
    EXPECT_EQ(fs_xattr::get(path, "node_id").value(), id);
  }
  service_.inject(ServiceEndpoint::NewVersion, fail_with(404, ""), std::nullopt, 1);
  auto path = file("c.txt", "x");
  EXPECT_THAT(error_debug(api.new_file_version(id, "s1", path, metadata_of(path))),
              ::testing::StartsWith(R"(NewFileVersionError { status_code: Some(404), message: Some("API new_file_version failed"), )"
                                    R"(error_info: Some(NewFileVersionErrInfo { code: "404 Not Found", space_id: "s1", node_id: )"));
}

}  // namespace
}  // namespace tarvik::client
