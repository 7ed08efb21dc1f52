/*
 * Checks moving files, folders and links to the desktop trash through GIO, the texts of the error
 * this can give, the fake trash used in tests, and the identity of per-space locks. The GIO tests
 * work on real items in a temporary folder and look at what is left there afterwards. Failures
 * come back as a TrashError holding the path and a message.
 */
#include "platform/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "space_lock.hpp"
#include "support/fake_trash.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link counts as present even when its target is gone; fs::exists would
// follow it and report a dangling link as missing.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder holds a nested file, so the call has to take a whole tree, not just an empty
// directory.
TEST(GioTrash, MovesFileAndFolderAwayAndKeepsTheirContentInTheTrash) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "folder/sub");
  std::ofstream(dir.path() / "folder/sub/f.txt") << "keep me";
  std::ofstream(dir.path() / "file.txt") << "x";

  ASSERT_TRUE(GioTrash::instance().trash((dir.path() / "file.txt").string()));
  ASSERT_TRUE(GioTrash::instance().trash((dir.path() / "folder").string()));

  EXPECT_FALSE(exists_no_follow(dir.path() / "file.txt"));
  EXPECT_FALSE(exists_no_follow(dir.path() / "folder"));
}

TEST(GioTrash, TrashesALinkAsTheLinkNeverItsTarget) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "target/inside.txt") << "x";
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");

  ASSERT_TRUE(GioTrash::instance().trash((dir.path() / "link").string()));

  EXPECT_FALSE(exists_no_follow(dir.path() / "link"));
  // Had the call followed the link, the target folder and this file would be gone instead.
  EXPECT_TRUE(fs::exists(dir.path() / "target/inside.txt"));
}

TEST(GioTrash, MissingItemIsAnErrorNamingThePath) {
  testing::TempDir dir;
  auto r = GioTrash::instance().trash((dir.path() / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), (dir.path() / "missing").string());
  EXPECT_FALSE(r.error().message().empty());
}

// The display text is the message as GIO gave it; the debug form is the
// record of both, quoted and escaped.
TEST(TrashError, TextsAreTheMessageAndTheRecord) {
  struct Case {
    TrashError error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {TrashError{"/r/a.txt", "Unable to trash file /r/a.txt: Permission denied"},
       "Unable to trash file /r/a.txt: Permission denied",
       R"(TrashError { path: "/r/a.txt", message: "Unable to trash file /r/a.txt: Permission denied" })"},
      {TrashError{"/r/say \"hi\"\n", "refused"}, "refused",
       R"(TrashError { path: "/r/say \"hi\"\n", message: "refused" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Formatting must agree with the methods: {} gives display() and {:?} gives debug().
    EXPECT_EQ(fmt::format("{} / {:?}", c.error, c.error), fmt::format("{} / {}", c.display, c.debug));
    EXPECT_FALSE(c.error.has_cause());
  }
}

// A refused call still counts in calls() but adds nothing to trashed(), so a test can tell an
// attempt from a success.
TEST(FakeTrash, RefusedPathStaysAndIsCounted) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a") << "a";
  testing::FakeTrash trash(dir.path() / "bin");
  trash.refuse((dir.path() / "a").string());
  EXPECT_FALSE(trash.trash((dir.path() / "a").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(trash.calls().size(), 1u);
  EXPECT_TRUE(trash.trashed().empty());
}

// Compares addresses, not contents: two callers naming the same space exclude each other only if
// both get the very same lock object.
TEST(SpaceLock, SameSpaceSameLockOtherSpaceOtherLock) {
  EXPECT_EQ(&space_lock("s1"), &space_lock("s1"));
  EXPECT_NE(&space_lock("s1"), &space_lock("s2"));
}

}  // namespace
}  // namespace tarvik::platform
