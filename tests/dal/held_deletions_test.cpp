// The held-deletions note belongs to its space's database: the database
// folder never lists it as a database of its own, and removing the space
// removes it (and a note left by an older build).
#include "dal/held_deletions.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::dal {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

TEST(HeldDeletions, TheNoteIsNoDatabaseAndGoesWithItsSpace) {
  testing::TempDir root;
  db::DB manager(root.path().string());
  const auto space_db = manager.space("s1");
  ASSERT_TRUE(space_db.has_value());
  write_held_deletions(*space_db, {"A", "B"});
  EXPECT_EQ(read_held_deletions(*space_db), (std::set<std::string>{"A", "B"}));
  // What an older build left beside the database.
  std::ofstream(*space_db + ".held-deletions") << "OLD\n";
  // The record of placed files, kept outside the database folder.
  const auto placed = db::placed_record_path(*space_db);
  fs::create_directories(fs::path(placed).parent_path());
  std::ofstream(placed) << "n1 00\n";

  auto listed = manager.list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, UnorderedElementsAre("s1")) << "only the space's database is listed";

  ASSERT_TRUE(manager.remove("s1").has_value());
  EXPECT_FALSE(fs::exists(held_deletions_path(*space_db)));
  EXPECT_FALSE(fs::exists(*space_db + ".held-deletions"));
  EXPECT_FALSE(fs::exists(placed)) << "the record of placed files goes with its space";
  listed = manager.list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(HeldDeletions, AnEmptyHoldRemovesTheNoteAndTheOldOne) {
  testing::TempDir root;
  db::DB manager(root.path().string());
  const auto space_db = manager.space("s1");
  ASSERT_TRUE(space_db.has_value());
  std::ofstream(*space_db + ".held-deletions") << "OLD\n";
  write_held_deletions(*space_db, {"A"});
  EXPECT_FALSE(fs::exists(*space_db + ".held-deletions"));
  write_held_deletions(*space_db, {});
  EXPECT_FALSE(fs::exists(held_deletions_path(*space_db)));
  EXPECT_TRUE(read_held_deletions(*space_db).empty());
}

}  // namespace
}  // namespace tarvik::dal
