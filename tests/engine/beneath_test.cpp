// The check that keeps local actions inside the space folder, as the
// executor uses it for many items of one run: folders are resolved once, but
// a folder that led outside is never taken as inside, and after a move
// nothing remembered is trusted.

#include "engine/beneath.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync {
namespace {

namespace fs = std::filesystem;
using testing::HasValue;
using testing::TempDir;

struct Rig {
  TempDir dir;
  std::string space = dir.at("space");
  std::string outside = dir.at("outside");
  Rig() {
    fs::create_directories(space + "/Team/a");
    fs::create_directories(outside + "/a");
  }
  // Puts a link to the outside folder where `folder` was.
  void swap_for_link(const std::string& folder) const {
    fs::remove_all(folder);
    fs::create_directory_symlink(outside + "/a", folder);
  }
  void swap_for_folder(const std::string& folder) const {
    fs::remove(folder);
    fs::create_directories(folder);
  }
};

TEST(BeneathCheck, AnswersAsTheFreeFunctionForEachKindOfPlace) {
  const Rig rig;
  fs::create_directory_symlink(rig.outside + "/a", rig.space + "/Team/out");
  fs::create_directory_symlink(rig.space + "/Team/a", rig.space + "/Team/in");
  const std::string real_root = real_path(rig.space).value();
  BeneathCheck check(real_root);
  for (const std::string rpath : {"Team/a/f.txt", "Team/out/f.txt", "Team/in/f.txt", "Team/missing/deeper/f.txt",
                                  "Team/a/f.txt", "Team/out/f.txt"}) {
    SCOPED_TRACE(rpath);
    const std::string full = rig.space + "/" + rpath;
    EXPECT_EQ(check.lies_beneath(full).value(), lies_beneath(real_root, full).value());
  }
  EXPECT_THAT(check.lies_beneath(rig.space + "/Team/out/f.txt"), HasValue(false));
}

TEST(BeneathCheck, AFolderFoundOutsideIsLookedAtAgainAndForgetTrustsNothing) {
  const Rig rig;
  BeneathCheck check(real_path(rig.space).value());
  const std::string folder = rig.space + "/Team/a";
  rig.swap_for_link(folder);
  EXPECT_THAT(check.lies_beneath(folder + "/f.txt"), HasValue(false));
  rig.swap_for_folder(folder);
  EXPECT_THAT(check.lies_beneath(folder + "/f.txt"), HasValue(true));
  // A move made through the check: what it remembered no longer counts.
  rig.swap_for_link(folder);
  check.forget();
  EXPECT_THAT(check.lies_beneath(folder + "/f.txt"), HasValue(false));
}

// A folder not made yet is answered for by the nearest one that exists, and
// not remembered: it may still be made as a link.
TEST(BeneathCheck, AMissingFolderIsNotRememberedAsInside) {
  const Rig rig;
  BeneathCheck check(real_path(rig.space).value());
  const std::string folder = rig.space + "/Team/new";
  EXPECT_THAT(check.lies_beneath(folder + "/f.txt"), HasValue(true));
  fs::create_directory_symlink(rig.outside + "/a", folder);
  EXPECT_THAT(check.lies_beneath(folder + "/f.txt"), HasValue(false));
}

}  // namespace
}  // namespace tarvik::sync
