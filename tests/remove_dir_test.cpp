#include "remove_dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "util/sys.hpp"

namespace tarvik::remove_dir {
namespace {

using ::tarvik::testing::error_text;
using ::tarvik::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Real removals, with the waits recorded instead of slept and every rmdir
// call recorded; `failures` scripts error numbers for chosen folders.
class RemoveDirectory : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_filter(logging::Filter::parse("info")); }
  void TearDown() override { logging::set_filter(logging::Filter()); }

  Hooks hooks() {
    return Hooks{
        .rmdir =
            [this](const util::sys::Directory& parent, std::string_view name,
                   const std::string& folder) -> std::expected<void, util::IoError> {
              rmdir_calls_.push_back(folder);
              auto& script = failures_[folder];
              if (!script.empty()) {
                int code = script.front();
                script.erase(script.begin());
                return std::unexpected(util::IoError::from_errno(code, "rmdir", folder));
              }
              return util::sys::unlinkat(parent, name, AT_REMOVEDIR);
            },
        .wait = [this](milliseconds d) { waits_.push_back(d); },
        .emptied = [this](const std::string& folder) {
          if (auto it = on_emptied_.find(folder); it != on_emptied_.end()) it->second();
        },
    };
  }

  // Runs the removal with standard output captured into log_.
  std::expected<void, util::GeneralError> remove(const std::string& path) {
    auto h = hooks();
    ::testing::internal::CaptureStdout();
    auto result = remove_directory(path, h);
    log_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  testing::TempDir dir_;
  std::map<std::string, std::vector<int>> failures_;
  std::map<std::string, std::function<void()>> on_emptied_;
  std::vector<std::string> rmdir_calls_;
  std::vector<milliseconds> waits_;
  std::string log_;
};

TEST_F(RemoveDirectory, RemovesAWholeTreeChildrenBeforeParents) {
  dir_.write_file("top/a.txt", "1");
  dir_.write_file("top/.hidden", "2");
  dir_.write_file("top/sub/b.txt", "3");
  dir_.write_file("top/sub/deeper/c.txt", "4");
  fs::create_directories(dir_.at("top/empty"));
  ASSERT_THAT(remove(dir_.at("top")), IsOk());
  EXPECT_FALSE(fs::exists(dir_.at("top")));
  ASSERT_EQ(rmdir_calls_.size(), 4u);
  EXPECT_EQ(rmdir_calls_.back(), dir_.at("top"));
  auto position = [&](const std::string& p) {
    return std::find(rmdir_calls_.begin(), rmdir_calls_.end(), dir_.at(p)) - rmdir_calls_.begin();
  };
  EXPECT_LT(position("top/sub/deeper"), position("top/sub"));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(log_, "");
}

TEST_F(RemoveDirectory, MissingPathSucceeds) {
  EXPECT_THAT(remove(dir_.at("missing")), IsOk());
  EXPECT_THAT(remove_directory(dir_.at("missing")), IsOk());
}

TEST_F(RemoveDirectory, LinkAtTheTopIsRemovedAndNothingBehindItIsRead) {
  dir_.write_file("outside/keep.txt", "keep");
  fs::create_directory_symlink("outside", dir_.at("link"));
  ASSERT_THAT(remove(dir_.at("link")), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.at("link"))));
  EXPECT_EQ(dir_.read_file("outside/keep.txt"), "keep");
  EXPECT_TRUE(rmdir_calls_.empty());
}

TEST_F(RemoveDirectory, LinksInsideAreRemovedNeverDescended) {
  dir_.write_file("outside/keep.txt", "keep");
  dir_.write_file("outside-file", "also keep");
  dir_.write_file("top/own.txt", "x");
  fs::create_directory_symlink("../outside", dir_.at("top/to-folder"));
  fs::create_symlink("../outside-file", dir_.at("top/to-file"));
  fs::create_symlink("nowhere", dir_.at("top/dangling"));
  ASSERT_THAT(remove(dir_.at("top")), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.at("top"))));
  EXPECT_EQ(dir_.read_file("outside/keep.txt"), "keep");
  EXPECT_EQ(dir_.read_file("outside-file"), "also keep");
  EXPECT_THAT(rmdir_calls_, ElementsAre(dir_.at("top")));
}

// A folder of the tree swapped for a link to a look-alike folder outside,
// after the walk listed it and before it goes deeper: the walk goes on in
// the folder it had opened, wherever that now is, and never through the link.
TEST_F(RemoveDirectory, FolderSwappedForALinkDuringTheWalkNeverLeadsOutside) {
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    dir_.write_file(fmt::format("top/a/b/{}", name), "synced");
    dir_.write_file(fmt::format("outside/b/{}", name), "keep");
  }
  on_emptied_[dir_.at("top/a")] = [&] {
    fs::rename(dir_.at("top/a"), dir_.at("moved"));
    fs::create_directory_symlink(dir_.at("outside"), dir_.at("top/a"));
  };
  auto r = remove(dir_.at("top"));
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    EXPECT_EQ(dir_.read_file(fmt::format("outside/b/{}", name)), "keep") << name;
    EXPECT_FALSE(fs::exists(dir_.at(fmt::format("moved/b/{}", name)))) << name;
  }
  // The link now standing where the folder was is not a folder to remove,
  // so the removal fails and leaves it.
  EXPECT_EQ(error_text(r), "rmdir_with_retry maximum number of attempts is 3, but 3");
  EXPECT_TRUE(fs::is_symlink(dir_.at("top/a")));
}

TEST(RemoveDirectoryPaths, PathWithoutALastNameIsRefused) {
  testing::TempDir dir;
  dir.write_file("top/keep.txt", "keep");
  for (const std::string& path : {dir.at("top/.."), dir.at("top/."), std::string("/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_text(remove_directory(path)), "Invalid argument (os error 22)");
  }
  EXPECT_EQ(dir.read_file("top/keep.txt"), "keep");
}

TEST_F(RemoveDirectory, AFileInsteadOfAFolderIsAnError) {
  dir_.write_file("file", "keep");
  auto r = remove(dir_.at("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Not a directory (os error 20)");
  EXPECT_EQ(dir_.read_file("file"), "keep");
}

// A name that is not UTF-8 is left alone like readdir leaves it out, so its
// folder cannot be emptied: a real, lasting rmdir failure, also for root.
TEST_F(RemoveDirectory, FolderThatCannotBeRemovedIsTriedFourTimes) {
  dir_.write_file("top/sub/odd\xff", "left");
  dir_.write_file("top/sub/plain.txt", "gone");
  auto r = remove(dir_.at("top"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "rmdir_with_retry maximum number of attempts is 3, but 3");
  EXPECT_THAT(waits_, ElementsAre(milliseconds(0), milliseconds(100), milliseconds(200)));
  const std::string quoted = util::quote(dir_.at("top/sub"));
  EXPECT_THAT(rmdir_calls_, ElementsAre(dir_.at("top/sub"), dir_.at("top/sub"), dir_.at("top/sub"),
                                        dir_.at("top/sub")));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(log_, HasSubstr(fmt::format(" retrying to remove {}, attempt: {}\n", quoted, attempt)));
  }
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 3) << log_;
  EXPECT_THAT(log_, HasSubstr("INFO"));
  EXPECT_THAT(log_, HasSubstr(" tarvik_helper::remove_dir"));
  // Files went during the walk; the parent stays since its child did.
  EXPECT_FALSE(fs::exists(dir_.at("top/sub/plain.txt")));
  EXPECT_EQ(dir_.read_file("top/sub/odd\xff"), "left");
  EXPECT_TRUE(fs::is_directory(dir_.at("top")));
}

TEST_F(RemoveDirectory, RetriesUntilTheFolderGoes) {
  struct Case {
    const char* name;
    std::vector<int> failures;  // error numbers of the first rmdir tries
    bool succeeds;
    std::size_t calls;
  };
  const Case kCases[] = {
      {"first try", {}, true, 1},
      {"gone meanwhile", {ENOENT}, true, 1},
      {"busy once", {EBUSY}, true, 2},
      {"busy three times", {EBUSY, EBUSY, EACCES}, true, 4},
      {"busy four times", {EBUSY, EBUSY, EBUSY, EBUSY}, false, 4},
      {"busy then gone", {EBUSY, ENOENT}, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_.at("empty"));
    failures_.clear();
    failures_[dir_.at("empty")] = c.failures;
    rmdir_calls_.clear();
    waits_.clear();
    auto r = remove(dir_.at("empty"));
    EXPECT_EQ(r.has_value(), c.succeeds);
    EXPECT_EQ(rmdir_calls_.size(), c.calls);
    EXPECT_EQ(waits_.size(), c.calls - 1);
    fs::remove(dir_.at("empty"));
  }
}

}  // namespace
}  // namespace tarvik::remove_dir
