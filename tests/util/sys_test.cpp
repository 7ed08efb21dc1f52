/*
 * Runs the thin layer over system calls against real files, folders, links, FIFOs and extended
 * attributes in a temporary folder. Calls return either a value or an error that carries the
 * number, the operation and the path, and the tests check these parts as well as the effect on
 * disk. Much of the attention goes to what must be refused before or during an open: zero bytes in
 * paths, links where none may be followed, and items that are not regular files. Test helpers
 * unwrap results and watch for calls that block.
 */
#include "util/sys.hpp"

#include <fcntl.h>

#include <cerrno>

#include <array>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fifo.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::util::sys {
namespace {

using ::tarvik::testing::error_text;
using ::tarvik::testing::IsOk;
using ::tarvik::testing::value_or_fail;
using ::testing::UnorderedElementsAre;

TEST(Sys, WriteAllThenReadBack) {
  testing::TempDir dir;
  const std::string path = dir.at("data.bin");
  // The payload is far larger than the read buffer: 200,000 bytes fill 48 reads of 4096 and leave
  // 3392 for one more. The pattern runs through all byte values, zeros included, so treating the
  // data as text would show.
  std::string payload(200'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  {
    auto file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    ASSERT_THAT(write_all(*file, payload), IsOk());
    // Closing explicitly makes a failure visible to the test and finishes with the writer before
    // the file is opened again.
    ASSERT_THAT(file->close(), IsOk());
  }
  auto file = open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  std::string back;
  std::array<char, 4096> buffer{};
  // A read may return fewer bytes than the buffer holds, so just the reported count is appended. A
  // count of 0 means end of file and is the normal way out.
  for (;;) {
    auto n = read(*file, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().debug();
    if (*n == 0) break;
    back.append(buffer.data(), *n);
  }
  EXPECT_EQ(back, payload);
}

TEST(Sys, ErrorsCarryTheOperationAndThePath) {
  testing::TempDir dir;
  auto r = open(dir.at("missing"), O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  // Operation and path are kept as separate fields; the displayed text leaves them out, so a
  // caller who wants them in a message must add them.
  EXPECT_EQ(r.error().operation(), "open");
  EXPECT_EQ(r.error().path(), dir.at("missing"));
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

// Passed to the kernel as it stands, "a\0b" would name the file "a".
TEST(Sys, PathWithANulByteIsRefusedBeforeAnyCall) {
  testing::TempDir dir;
  dir.write_file("a", "keep");
  // The explicit length 2 keeps the zero byte and the 'b' after it. The flags and calls below
  // would empty, remove or tag the file "a" if the path were cut there, so its unchanged contents
  // prove the refusal came first.
  const std::string path = dir.at("a") + std::string("\0b", 2);
  auto opened = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), IoKind::InvalidInput);
  EXPECT_FALSE(unlink(path).has_value());
  EXPECT_FALSE(lsetxattr(path, "user.x", "v").has_value());
  EXPECT_EQ(dir.read_file("a"), "keep");
}

// Paths go to the kernel through a small buffer when short and a separate
// copy when long; both must name the same item, and a NUL is refused either way.
TEST(Sys, ShortAndLongPathsNameTheSameItem) {
  testing::TempDir dir;
  // Three names of 200 characters make a path of over 600 while each stays within the usual limit
  // of 255 for one name, so the length of the whole path is what is tested.
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
  for (const std::string& relative : {std::string("short"), deep + "/file"}) {
    SCOPED_TRACE(fmt::format("path length {}", dir.at(relative).size()));
    dir.write_file(relative, "contents");
    const std::string path = dir.at(relative);
    EXPECT_EQ(value_or_fail(lstat(path)).st_size, 8);
    ASSERT_THAT(lsetxattr(path, "user.test", "v"), IsOk());
    EXPECT_EQ(value_or_fail(lgetxattr(path, "user.test")), "v");
    // Cut at the zero byte, this path would name the existing file and stat would succeed, so the
    // error can come from the check alone.
    const std::string with_nul = path + std::string("\0", 1);
    auto refused = stat(with_nul);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoKind::InvalidInput);
    ASSERT_THAT(unlink(path), IsOk());
    EXPECT_EQ(stat(path).error().kind(), IoKind::NotFound);
  }
}

TEST(Sys, DirectoryListsNamesWithoutDotEntries) {
  testing::TempDir dir;
  // The file inside "two" makes that folder exist but must not be listed itself, since names
  // covers one level.
  dir.write_file("one", "");
  dir.write_file("two/three", "");
  auto listed = Directory::open(dir.str());
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_THAT(value_or_fail(listed->names()), UnorderedElementsAre("one", "two"));
  // A second read starts again from the beginning.
  EXPECT_THAT(value_or_fail(listed->names()), UnorderedElementsAre("one", "two"));
}

TEST(Sys, DirectoryWithNoFollowRefusesALink) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.at("real"));
  std::filesystem::create_directory_symlink("real", dir.at("link"));
  auto followed = Directory::open(dir.at("link"));
  EXPECT_TRUE(followed.has_value());
  // The same link opens without the flag. Refused, it reports NotADirectory, because the link
  // itself is what gets examined and it is not a folder.
  auto refused = Directory::open(dir.at("link"), O_NOFOLLOW);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoKind::NotADirectory);
}

// Opened through its parent's descriptor, a folder is the one that stands
// in that parent now, wherever the parent's path leads meanwhile.
TEST(Sys, DirectoryOpenedAtItsParentNeverFollowsALink) {
  testing::TempDir dir;
  dir.write_file("parent/child/inside", "");
  std::filesystem::create_directory_symlink("child", dir.at("parent/link"));
  auto parent = Directory::open(dir.at("parent"), O_NOFOLLOW);
  ASSERT_TRUE(parent.has_value()) << parent.error().debug();
  // After the rename the old parent path no longer exists, so opening the child can succeed only
  // through the descriptor that is already held.
  std::filesystem::rename(dir.at("parent"), dir.at("moved"));
  auto child = Directory::open_at(*parent, "child", O_NOFOLLOW);
  ASSERT_TRUE(child.has_value()) << child.error().debug();
  EXPECT_THAT(value_or_fail(child->names()), UnorderedElementsAre("inside"));
  // The link sits in the same parent and leads to the same folder as the child opened above, so
  // being a link is the one reason for its refusal.
  auto refused = Directory::open_at(*parent, "link", O_NOFOLLOW);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoKind::NotADirectory);
  EXPECT_EQ(Directory::open_at(*parent, "missing").error().kind(), IoKind::NotFound);
}

// A FIFO opened plainly holds the thread until its other end is opened.
TEST(Sys, OpenRegularNeverWaitsAndRefusesAllButRegularFiles) {
  testing::TempDir dir;
  dir.write_file("file", "data");
  std::filesystem::create_directory(dir.at("folder"));
  testing::make_fifo(dir.at("fifo"));
  struct Case {
    std::string name;
    std::string path;
    int flags;
    bool regular;
  };
  const Case cases[] = {
      {"file for reading", dir.at("file"), O_RDONLY, true},
      {"file for writing", dir.at("file"), O_WRONLY, true},
      {"FIFO for reading", dir.at("fifo"), O_RDONLY, false},
      {"FIFO for writing", dir.at("fifo"), O_WRONLY, false},
      {"folder", dir.at("folder"), O_RDONLY, false},
      {"device", "/dev/null", O_WRONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There are two layers in this result: the outer one is empty if the open got stuck on the
    // FIFO, and the inner one holds what the open returned. The outer has to be checked first.
    auto opened = testing::result_without_waiting_on(dir.at("fifo"),
                                                     [&] { return open_regular(c.path, c.flags | O_CLOEXEC); });
    ASSERT_TRUE(opened.has_value()) << "blocked in open";
    if (!c.regular) {
      // FIFO, folder and device share one message, whichever way they were opened.
      EXPECT_EQ(error_text(*opened), "not a regular file");
      continue;
    }
    ASSERT_TRUE(opened->has_value()) << (*opened).error().debug();
    EXPECT_TRUE(S_ISREG((*opened)->status.st_mode));
    EXPECT_EQ((*opened)->status.st_size, 4);
    // Callers get a descriptor that blocks as usual. If the non-blocking flag were still set, it
    // would change how later code has to handle reads and writes.
    EXPECT_EQ(::fcntl((*opened)->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  }
  EXPECT_EQ(open_regular(dir.at("missing"), O_RDONLY).error().kind(), IoKind::NotFound);
}

// Short values are read in one call into a small buffer and longer ones
// after asking their size; lengths around the buffer's size take either way.
TEST(Sys, AttributeValuesOfEveryLengthReadBackWhole) {
  testing::TempDir dir;
  dir.write_file("file", "x");
  const std::string path = dir.at("file");
  // The lengths 255, 256 and 257 straddle the point where reading switches methods. Length 0
  // checks that an empty value is returned as a value and not mistaken for a missing attribute.
  for (std::size_t length : {0u, 1u, 36u, 255u, 256u, 257u, 1000u, 3000u}) {
    SCOPED_TRACE(fmt::format("length {}", length));
    std::string value(length, '\0');
    // The letters repeat every 26 bytes, so a value that is cut short or shifted differs from the
    // one written.
    for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
    ASSERT_THAT(lsetxattr(path, "user.test", value), IsOk());
    EXPECT_EQ(value_or_fail(lgetxattr(path, "user.test")), value);
  }
}

TEST(Sys, MissingAttributeAndMissingItemAreErrorsWithTheirNumbers) {
  testing::TempDir dir;
  dir.write_file("file", "x");
  struct Case {
    std::string label;
    std::string path;
    int code;
  };
  // The two failures must stay distinct: ENODATA means the item exists without the attribute,
  // ENOENT that there is no item. The error number tells them apart.
  const Case cases[] = {
      {"attribute missing", dir.at("file"), ENODATA},
      {"item missing", dir.at("missing"), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = lgetxattr(c.path, "user.none");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().operation(), "lgetxattr");
    EXPECT_EQ(r.error().path(), c.path);
  }
}

}  // namespace
}  // namespace tarvik::util::sys
