/*
 * Exercises attribute get, set and remove against real files, folders and links in a temporary
 * directory, so it needs a file system that accepts user attributes. Three results of a read are
 * kept apart: a value, a successful read that finds no attribute, and an error. Most cases write
 * through set and check through get, while raw_attribute goes straight to the system call to check
 * the stored name. The error classifier attr_not_found is also checked on errors built by hand,
 * without touching the disk.
 */
#include "fs_xattr.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::fs_xattr {
namespace {

using ::tarvik::testing::error_text;
using ::tarvik::testing::IsOk;
using ::tarvik::testing::value_or_fail;
using ::testing::Optional;

// Reads an attribute by its full name, as another tool would.
std::optional<std::string> raw_attribute(const std::string& path, const std::string& name) {
  char buffer[256];
  // The l-variant reads a link's own attribute instead of its target's. A value over 256 bytes
  // fails with ERANGE and would come back as nullopt, so keep test values short.
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  // The value has no terminating zero, so the returned length sets the string's size.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// GoogleTest builds a new fixture for each test, so attributes set in one test cannot show up in
// another.
class FsXattr : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_file("file.txt", "x");
    std::filesystem::create_directory(dir_.at("folder"));
  }
  testing::TempDir dir_;
};

TEST_F(FsXattr, SetThenGetOnFilesAndFolders) {
  for (const char* item : {"file.txt", "folder"}) {
    SCOPED_TRACE(item);
    const std::string path = dir_.at(item);
    EXPECT_EQ(value_or_fail(get(path, "node_id")), std::nullopt);
    ASSERT_THAT(set(path, "node_id", "n-1"), IsOk());
    EXPECT_THAT(value_or_fail(get(path, "node_id")), Optional(std::string("n-1")));
    // The second value is longer than the first, so this covers replacing an existing attribute as
    // well as creating one.
    ASSERT_THAT(set(path, "node_id", "n-22"), IsOk());
    EXPECT_THAT(value_or_fail(get(path, "node_id")), Optional(std::string("n-22")));
    // Checking the full name catches a wrong prefix that set and get share, which a round trip
    // through both would hide.
    EXPECT_EQ(raw_attribute(path, "user.network.tarvik.node_id"), "n-22");
  }
}

TEST_F(FsXattr, EmptyValueIsAValueNotAbsence) {
  ASSERT_THAT(set(dir_.at("file.txt"), "node_id", ""), IsOk());
  EXPECT_THAT(value_or_fail(get(dir_.at("file.txt"), "node_id")), Optional(std::string()));
}

// The text names the item, since a user sees it without any other context.
TEST_F(FsXattr, GetOfAMissingItemIsAnErrorThatNamesIt) {
  auto r = get(dir_.at("missing"), "node_id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2) at \"" + dir_.at("missing") + "\"");
  auto s = set(dir_.at("missing"), "node_id", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "No such file or directory (os error 2) at \"" + dir_.at("missing") + "\"");
}

TEST_F(FsXattr, ValueThatIsNotUtf8IsAnError) {
  // The bytes at index 0 and 1 are valid ASCII and 0xff can never occur in UTF-8, hence one bad
  // byte at index 2 in the message below.
  ASSERT_THAT(set(dir_.at("file.txt"), "node_id", "ab\xff"), IsOk());
  auto r = get(dir_.at("file.txt"), "node_id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid utf-8 sequence of 1 bytes from index 2");
}

// A file system without user attributes answers ENOTSUP: that must never
// read as "this item has no node id".
TEST_F(FsXattr, UnsupportedFileSystemIsAnErrorNotAbsence) {
  if (!std::filesystem::exists("/proc/self")) GTEST_SKIP() << "no /proc";
  auto r = get("/proc/self/status", "node_id");
  ASSERT_FALSE(r.has_value()) << "ENOTSUP read as no attribute";
  EXPECT_EQ(r.error().display(), "Operation not supported (os error 95) at \"/proc/self/status\"");
}

TEST_F(FsXattr, RemoveDeletesTheAttributeAndReportsAMissingOne) {
  const std::string path = dir_.at("file.txt");
  ASSERT_THAT(set(path, "node_id", "n-1"), IsOk());
  ASSERT_THAT(remove(path, "node_id"), IsOk());
  EXPECT_EQ(value_or_fail(get(path, "node_id")), std::nullopt);

  auto again = remove(path, "node_id");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ENODATA);
  EXPECT_TRUE(attr_not_found(again.error()));

  // Here the item itself is gone, so the error is ENOENT rather than ENODATA; attr_not_found
  // accepts both.
  auto gone = remove(dir_.at("missing"), "node_id");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(attr_not_found(gone.error()));
}

TEST(AttrNotFound, DecidedByTheErrorNumber) {
  struct Case {
    int code;
    bool expected;
  };
  static constexpr Case kCases[] = {
      {ENODATA, true}, {ENOENT, true}, {ENOTSUP, false}, {EPERM, false},
      {EACCES, false}, {EIO, false},   {E2BIG, false},   {ERANGE, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(attr_not_found(util::IoError::from_errno(c.code, "lremovexattr", "/x")), c.expected);
  }
  // The text suggests a missing attribute, but the error carries no errno, so the answer must be
  // false.
  EXPECT_FALSE(attr_not_found(util::IoError::custom(util::IoKind::Other, "Attribute not found")));
}

// The attribute of a link is the link's own: the target is never read or
// changed through it. Linux keeps "user." attributes off links entirely.
TEST_F(FsXattr, SymbolicLinksAreNeverFollowed) {
  const std::string target = dir_.at("file.txt");
  const std::string link = dir_.at("link");
  // The target is relative and resolves against the link's own directory, so it reaches file.txt
  // in the temporary directory.
  std::filesystem::create_symlink("file.txt", link);
  ASSERT_THAT(set(target, "node_id", "target-id"), IsOk());

  // The target already holds a value, so a get that followed the link would return "target-id"
  // here.
  EXPECT_EQ(value_or_fail(get(link, "node_id")), std::nullopt);
  auto set_on_link = set(link, "node_id", "other");
  EXPECT_FALSE(set_on_link.has_value());
  auto removed = remove(link, "node_id");
  EXPECT_FALSE(removed.has_value());
  // Shows that neither the failed set nor the failed remove reached the target.
  EXPECT_THAT(value_or_fail(get(target, "node_id")), Optional(std::string("target-id")));
}

}  // namespace
}  // namespace tarvik::fs_xattr
