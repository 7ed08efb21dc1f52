// The record of placed files: what a read gives back, what a prune keeps,
// the bound that makes a read fail instead of passing for empty, and the
// descriptor kept between placements.
#include "engine/placed.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::placed {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::HasValue;
using testing::IsOk;

class PlacedTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.at("placed/space"); }
  PlacedRecord record() const { return PlacedRecord(path()); }
  void add(const std::string& id, const std::string& place) const { ASSERT_THAT(record().add(id, place), IsOk()); }
  std::vector<std::string> lines() const {
    std::ifstream in(path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void append_raw(const std::string& text) const { std::ofstream(path(), std::ios::app) << text; }

  testing::TempDir dir_;
};

TEST_F(PlacedTest, AReadGivesTheLastPlaceOfEachNode) {
  add("A", "/s/g/a.txt");
  add("B", "/s/g/b\nc.txt");  // no name breaks a line
  add("A", "/s/g/a2.txt");
  EXPECT_THAT(record().read(2), HasValue(ElementsAre(Pair("A", "/s/g/a2.txt"), Pair("B", "/s/g/b\nc.txt"))));
}

TEST_F(PlacedTest, NoRecordReadsAsEmpty) { EXPECT_THAT(record().read(0), HasValue(IsEmpty())); }

TEST_F(PlacedTest, LinesNotInTheRecordsFormArePassedOver) {
  add("A", "/s/a");
  append_raw("no-blank-here\n" + std::string(40000, 'x') + " 00\n" + " 61\nB zz\n");
  add("C", "/s/c");
  EXPECT_THAT(record().read(2), HasValue(ElementsAre(Pair("A", "/s/a"), Pair("C", "/s/c"))));
}

// A record longer than the pass can explain fails the read: read as empty,
// it would let the service's place win for every file it proves moved.
TEST_F(PlacedTest, ARecordOverItsBoundFailsTheRead) {
  add("A", "/s/a");
  std::string filler;
  for (std::size_t i = 1; i < max_lines_for(10); ++i) filler += "F" + std::to_string(i) + " 61\n";
  append_raw(filler);
  EXPECT_THAT(record().read(10), HasValue(::testing::Contains(Pair("A", "/s/a"))));
  append_raw("G 61\n");
  auto over = record().read(10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), util::IoKind::FileTooLarge);
  EXPECT_THAT(record().read(11), HasValue(::testing::Contains(Pair("A", "/s/a")))) << "the bound grows with the pass";
}

TEST_F(PlacedTest, APruneKeepsTheLastLineOfEachNodeStillWithoutARow) {
  add("A", "/s/a");
  add("B", "/s/b");
  add("A", "/s/a2");
  add("C", "/s/c");
  record().keep_only([](const std::string& id) { return id != "B"; });
  EXPECT_THAT(lines(), ElementsAre("A 2f732f6132", "C 2f732f63"));
}

TEST_F(PlacedTest, APruneThatKeepsNothingRemovesTheRecord) {
  add("A", "/s/a");
  record().keep_only([](const std::string&) { return false; });
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
}

// The descriptor kept for placements must never write into a file that is
// no longer the record: neither one a prune renamed over nor one removed
// with its space's database.
TEST_F(PlacedTest, APlacementAfterTheRecordWasReplacedOrRemovedLandsInTheRecord) {
  add("A", "/s/a");
  record().keep_only([](const std::string&) { return true; });
  add("B", "/s/b");
  EXPECT_THAT(lines(), ElementsAre("A 2f732f61", "B 2f732f62"));

  std::filesystem::remove(path());
  add("C", "/s/c");
  EXPECT_THAT(lines(), ElementsAre("C 2f732f63"));

  std::filesystem::remove_all(dir_.at("placed"));
  add("D", "/s/d");
  EXPECT_THAT(lines(), ElementsAre("D 2f732f64"));
}

TEST_F(PlacedTest, ARecordWithoutAPathKeepsNothing) {
  const PlacedRecord none("");
  EXPECT_THAT(none.add("A", "/s/a"), IsOk());
  EXPECT_THAT(none.read(0), HasValue(IsEmpty()));
  none.keep_only([](const std::string&) { return true; });
}

}  // namespace
}  // namespace tarvik::placed
