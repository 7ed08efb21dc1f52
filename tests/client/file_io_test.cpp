#include "client/file_io.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "tree.hpp"

namespace tarvik::client::file_io {
namespace {

using ::tarvik::testing::IsOk;
using ::tarvik::testing::TempDir;
namespace fs = std::filesystem;

// Names taken in turn from a list, so a test knows which names are tried.
std::function<std::string()> names_from(std::vector<std::string> names) {
  return [names = std::move(names), next = std::size_t{0}]() mutable { return names.at(next++); };
}

// The staging folder of a download: what stands there already decides.
TEST(CreateDirectories, MakesWhatIsMissingAndRefusesWhatIsNoFolder) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    const char* path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"an existing folder", [](const TempDir& d) { fs::create_directories(d.at("a/b")); }, "a/b", true},
      {"missing folders", [](const TempDir&) {}, "a/b/c", true},
      {"a link to a folder", [](const TempDir& d) {
         fs::create_directories(d.at("real"));
         fs::create_directory_symlink(d.at("real"), d.at("link"));
       }, "link", true},
      {"a file at the path", [](const TempDir& d) { d.write_file("a/b", "x"); }, "a/b", false},
      {"a file at a parent", [](const TempDir& d) { d.write_file("a", "x"); }, "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir);
    auto made = create_directories(dir.at(c.path), 0777);
    EXPECT_EQ(made.has_value(), c.ok);
    EXPECT_EQ(fs::is_directory(dir.at(c.path)), c.ok);
  }
}

// Whatever stands at a staging file's name (left over, or planted to make
// the download write elsewhere) is never opened; the next name is taken.
TEST(CreateUniqueFile, NeverOpensWhatAlreadyStandsAtTheName) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string& at)> plant;
  };
  const Case cases[] = {
      {"file", [](const TempDir& dir, const std::string&) { dir.write_file("stage/n1.first.part", "left"); }},
      {"link to a file outside",
       [](const TempDir& dir, const std::string& at) { fs::create_symlink(dir.at("outside.txt"), at); }},
      {"dangling link", [](const TempDir& dir, const std::string& at) { fs::create_symlink(dir.at("new.txt"), at); }},
      {"folder", [](const TempDir&, const std::string& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("outside.txt", "keep");
    fs::create_directory(dir.at("stage"));
    const std::string taken = dir.at("stage/n1.first.part");
    c.plant(dir, taken);
    std::string path;
    auto fd = create_unique_file(dir.at("stage"), "n1.", ".part", path, names_from({"first", "second"}));
    ASSERT_TRUE(fd.has_value()) << fd.error().debug();
    EXPECT_EQ(path, dir.at("stage/n1.second.part"));
    ASSERT_THAT(util::sys::write_all(*fd, "downloaded"), IsOk());
    EXPECT_EQ(dir.read_file("outside.txt"), "keep");
    EXPECT_FALSE(fs::exists(dir.at("new.txt")));
    EXPECT_EQ(dir.read_file("stage/n1.second.part"), "downloaded");
    if (fs::is_regular_file(fs::symlink_status(taken))) {
      EXPECT_EQ(dir.read_file("stage/n1.first.part"), "left");
    }
  }
}

TEST(CreateUniqueFile, GivesUpAfterAHundredTakenNames) {
  TempDir dir;
  dir.write_file("n1.same.part", "");
  std::string path;
  int calls = 0;
  auto fd = create_unique_file(dir.str(), "n1.", ".part", path, [&] {
    ++calls;
    return std::string("same");
  });
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().kind(), util::IoKind::AlreadyExists);
  EXPECT_EQ(calls, 100);
}

// The state a process killed between giving the copy beside the destination
// its node id and moving it into place leaves behind: the local walk must
// not take that copy for a synced file (it would be uploaded again, or taken
// for the node's file moved here).
TEST(CreateStagingBeside, FileLeftByAKilledProcessIsNotInTheWalk) {
  TempDir dir;
  dir.write_file("Space/Team/a.txt", "synced");
  ASSERT_THAT(fs_xattr::set(dir.at("Space/Team/a.txt"), "node_id", "n-a"), IsOk());
  std::string path;
  auto fd = create_staging_beside(dir.at("Space/Team"), "n-b", path);
  ASSERT_TRUE(fd.has_value()) << fd.error().debug();
  EXPECT_THAT(fs::path(path).filename().string(), ::testing::MatchesRegex(R"(~\$n-b\.[a-z0-9]{8}\.tarvik-download)"));
  ASSERT_THAT(util::sys::write_all(*fd, "downloaded"), IsOk());
  ASSERT_THAT(fd->close(), IsOk());
  ASSERT_THAT(fs_xattr::set(path, "node_id", "n-b"), IsOk());

  auto tree = tree::Tree::load_from_filesystem(dir.at("Space"));
  ASSERT_TRUE(tree.has_value()) << tree.error().debug();
  EXPECT_THAT(tree->keys(), ::testing::UnorderedElementsAre("Team", "Team/a.txt"));
  EXPECT_FALSE(tree->has_id("n-b"));
}

}  // namespace
}  // namespace tarvik::client::file_io
