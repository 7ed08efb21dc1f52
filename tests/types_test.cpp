/*
 * Checks that node types map to and from their numbers, that groups and their database rows
 * compare by a chosen list of properties, that a group survives conversion to a row and back, and
 * that a copied conflict shares nothing with its source. Most of the group tests start from
 * sample_group() and alter one field, so a wrong result points at that field.
 */
#include "types.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace tarvik::types {
namespace {

using ::tarvik::testing::HasValue;

TEST(NodeTypeFromNumber, AcceptsTheSixKindsOnly) {
  struct Case {
    std::uint8_t number;
    NodeType type;
    std::string_view name;
  };
  // The number, the enumerator and the formatted name are checked together, so renumbering or
  // renaming a kind shows up here.
  static constexpr Case kCases[] = {
      {0, NodeType::NodeTypeSpaceFolder, "NodeTypeSpaceFolder"},
      {1, NodeType::NodeTypeGroupFolder, "NodeTypeGroupFolder"},
      {2, NodeType::NodeTypeUserFolder, "NodeTypeUserFolder"},
      {3, NodeType::NodeTypeFolderFolder, "NodeTypeFolderFolder"},
      {4, NodeType::NodeTypeFile, "NodeTypeFile"},
      {5, NodeType::NodeTypeTrashbin, "NodeTypeTrashbin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(node_type_from_number(c.number), HasValue(c.type));
    EXPECT_EQ(node_type_number(c.type), c.number);
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
  }
  // 6 is the first number past the last kind; 128 and 255 would turn negative if the byte were
  // read as signed.
  for (std::uint8_t number : {6, 7, 128, 255}) {
    SCOPED_TRACE(number);
    auto r = node_type_from_number(number);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid node_type");
  }
}

// Has no logo, so tests can set an absent logo against a present one.
Group sample_group() { return Group{"g1", "Docs", "r1", false, "s1", std::nullopt}; }

// Two groups are equal when the listed properties match, so an empty list makes even entirely
// different groups equal. The root node row shows that matching ids and names must not end the
// comparison early: "r1" against "r2" still decides it.
TEST(GroupEquals, ComparesOnlyTheListedPropertiesExactly) {
  using P = GroupPropType;
  struct Case {
    std::string_view name;
    Group other;
    std::vector<P> props;
    bool expected;
  };
  // Changes a fresh sample, so table rows cannot affect one another.
  auto with = [](auto change) {
    Group g = sample_group();
    change(g);
    return g;
  };
  const Case kCases[] = {
      {"empty list, everything differs", Group{"x", "y", "z", true, "w", "v"}, {}, true},
      {"same group on every property", sample_group(),
       {P::Id, P::Name, P::RootNodeId, P::ReadOnly, P::SpaceId, P::LogoObjectId}, true},
      {"name differs only in letter case", with([](Group& g) { g.name = "docs"; }), {P::Name}, false},
      {"name differs, not listed", with([](Group& g) { g.name = "docs"; }), {P::Id, P::RootNodeId}, true},
      {"absent logo against the empty text", with([](Group& g) { g.logo_object_id = ""; }),
       {P::LogoObjectId}, false},
      {"read-only flag differs", with([](Group& g) { g.read_only = true; }), {P::ReadOnly}, false},
      {"mirror list ignores the space id", with([](Group& g) { g.space_id = "other"; }),
       {P::Name, P::RootNodeId, P::ReadOnly, P::LogoObjectId}, true},
      {"root node id differs after equal ones", with([](Group& g) { g.root_node_id = "r2"; }),
       {P::Id, P::Name, P::RootNodeId}, false},
      {"selector listed twice", sample_group(), {P::Id, P::Id}, true},
      {"id with a trailing blank", with([](Group& g) { g.id = "g1 "; }), {P::Id}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals(sample_group(), c.other, c.props), c.expected);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(equals(c.other, sample_group(), c.props), c.expected);
  }
}

TEST(GroupEquals, PresentLogosCompareByBytes) {
  Group a = sample_group();
  Group b = sample_group();
  // Both logos are set because the sample has none; "logo" and "Logo" then differ in one byte.
  a.logo_object_id = "logo";
  b.logo_object_id = "logo";
  EXPECT_TRUE(equals(a, b, {GroupPropType::LogoObjectId}));
  b.logo_object_id = "Logo";
  EXPECT_FALSE(equals(a, b, {GroupPropType::LogoObjectId}));
}

TEST(DBGroupEquals, SyncCountsOnlyWhenListed) {
  using P = DBGroupPropType;
  const DBGroup a = to_db_group(sample_group(), false);
  const DBGroup b = to_db_group(sample_group(), true);
  // Leaves Sync out, so rows that differ in that flag alone count as unchanged.
  const std::vector<P> change_detection = {P::Id, P::Name, P::SpaceId, P::ReadOnly, P::RootNodeId, P::LogoObjectId};
  EXPECT_TRUE(equals(a, b, change_detection));
  EXPECT_TRUE(equals(a, b, {}));
  EXPECT_FALSE(equals(a, b, {P::Sync}));
  EXPECT_FALSE(equals(a, b, {P::Id, P::Sync}));

  DBGroup renamed = a;
  renamed.name = "DOCS";
  EXPECT_FALSE(equals(a, renamed, change_detection));
  // The name differs but is not listed, while id and sync flag agree.
  EXPECT_TRUE(equals(a, renamed, {P::Id, P::Sync}));
}

TEST(GroupRow, ConvertsBothWaysKeepingEveryField) {
  // Sets the read-only flag and the logo, which the sample leaves false and absent, so losing
  // either would be noticed.
  Group group{"g1", "Docs", "r1", true, "s1", "logo"};
  DBGroup row = to_db_group(group, true);
  EXPECT_EQ(row, (DBGroup{"g1", "Docs", "r1", true, "s1", "logo", true}));
  // The sync flag exists in the row alone, so the way back drops it.
  EXPECT_EQ(to_group(row), group);
}

TEST(SyncConflict, CopyIsDeepAndIndependent) {
  SyncConflict original;
  original.rpath = "G/a.txt";
  original.node.id = "n1";
  original.node.parent_id = "p1";
  original.local_detail = SyncConflictDetail{"a.txt", 3, util::UtcTime()};
  SyncConflict copy = original;
  EXPECT_EQ(copy, original);
  // Both edits change the copy in place, inside its optionals; shared storage would let them show
  // through in the original.
  copy.node.parent_id->append("x");
  copy.local_detail->name = "b.txt";
  EXPECT_EQ(original.node.parent_id, std::optional<std::string>("p1"));
  EXPECT_EQ(original.local_detail->name, "a.txt");
}

}  // namespace
}  // namespace tarvik::types
