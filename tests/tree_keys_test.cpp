/*
 * Checks the path predicates on slash-separated keys by running one table of key and folder pairs
 * through them. Each row goes first through the pair forms, then through the set forms with a set
 * holding just that folder, so both must give the same answer. A plain test covers splitting a key
 * and the empty set.
 */
#include "tree_keys.hpp"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace tarvik::tree_keys {
namespace {

struct KeyCase {
  const char* name;
  const char* key;
  const char* folder;
  bool at_or_below;
  bool below;
  bool at_or_below_nocase;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// "." (0x2E) sorts just before "/" (0x2F), so "g/a.txt" falls between "g/a" and "g/a/b"; a bare
// prefix test would wrongly accept it.
const KeyCase kKeys[] = {
    {"Itself", "g/a", "g/a", true, false, true},
    {"Child", "g/a/b", "g/a", true, true, true},
    {"Deeper", "g/a/b/c", "g", true, true, true},
    {"SiblingWithLongerName", "g/ab", "g/a", false, false, false},
    {"SiblingSortingBetween", "g/a.txt", "g/a", false, false, false},
    {"Parent", "g", "g/a", false, false, false},
    {"OtherCaseOnlyNocase", "G/A/b", "g/a", false, false, true},
    {"UnicodeCaseOnlyNocase", "g/\xC3\x84rger/x", "g/\xC3\xA4rger", false, false, true},
};

class TreeKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TreeKeys, AtOrBelowAFolder) {
  const auto& c = GetParam();
  EXPECT_EQ(at_or_below(c.key, c.folder), c.at_or_below);
  EXPECT_EQ(below(c.key, c.folder), c.below);
  EXPECT_EQ(at_or_below_nocase(c.key, c.folder), c.at_or_below_nocase);
  // The set forms agree with the pair forms.
  const std::set<std::string, std::less<>> sorted{c.folder};
  const std::unordered_set<std::string> hashed{c.folder};
  EXPECT_EQ(at_or_below_one_of(c.key, sorted), c.at_or_below);
  EXPECT_EQ(below_one_of(c.key, hashed), c.below);
  // Only the folder is lowercased here; "G/A/b" must still match "g/a".
  const std::unordered_set<std::string> lowered{util::to_lower(c.folder)};
  EXPECT_EQ(at_or_below_one_of_nocase(c.key, lowered), c.at_or_below_nocase);
}

// Row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Table, TreeKeys, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(TreeKeys, ParentAndGroupOfAKey) {
  EXPECT_EQ(parent_of("g/a/b.txt"), "g/a");
  EXPECT_EQ(parent_of("g"), "");
  EXPECT_EQ(group_of("g/a/b.txt"), "g");
  EXPECT_EQ(group_of("g"), "g");
  const std::unordered_set<std::string> none;
  EXPECT_FALSE(at_or_below_one_of("g/a", none));
}

}  // namespace
}  // namespace tarvik::tree_keys
