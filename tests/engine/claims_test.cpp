// Which local file holds which node: the rules of engine/claims.hpp over a
// local tree, a service tree, stored rows and the pairs of the two trees.
#include "engine/claims.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_space_node_state.hpp"
#include "support/matchers.hpp"
#include "util/general_error.hpp"
#include "util/time.hpp"

namespace tarvik::claims {
namespace {

using types::NodeType;

// Both sides are built from this one time, the local entry as text and the node as a parsed value,
// so a case can differ only in paths and ids.
constexpr const char* kTime = "2025-03-01T09:00:00+00:00";

// A local file "key" or "key=id" (with its node-id attribute).
tree::TreeEntry local_file(const std::string& name, std::optional<std::string> id) {
  // The empty braces zero every field that is not set below, so an entry never carries leftover
  // memory.
  tree::FileMetadata status{};
  status.st_mode = S_IFREG | 0644;
  status.st_size = 1;
  tree::TreeEntry e;
  e.modified = kTime;
  e.name = name;
  e.id = std::move(id);
  e.data_type = status;
  e.size = 1;
  e.node_type = NodeType::NodeTypeFile;
  return e;
}

// The name is the whole path, which holds only because the paths in the table have no folder part.
types::Node file_node(const std::string& rpath, const std::string& id) {
  types::Node node;
  node.id = id;
  node.rpath = rpath;
  node.name = rpath;
  node.space_id = "s";
  node.group_id = "g";
  node.type = NodeType::NodeTypeFile;
  node.size = 1;
  node.created = util::UtcTime::parse_rfc3339(kTime).value();
  return node;
}

// The three inputs are what was stored, what is on disk and what the service lists. A nullopt in
// `local` is a file without an attribute; in `holders` it means that no file may hold the node.
struct Case {
  const char* name;
  std::map<std::string, std::string> rows;                           // path -> node id
  std::map<std::string, std::optional<std::string>> local;           // path -> attribute
  std::map<std::string, std::string> service;                        // path -> node id
  std::map<std::string, std::optional<std::string>> holders;         // node id -> holder
};

// In the first case "f" has lost its attribute and "f~" carries N, yet the stored row gives N to
// "f". In the second nothing stands at "f", so the carrier "g" gets it.
const Case kCases[] = {
    {"a backup made by renaming leaves the node at its name",
     {{"f", "N"}}, {{"f", std::nullopt}, {"f~", "N"}}, {{"f", "N"}}, {{"N", "f"}}},
    {"a file renamed with nothing at its place takes the node along",
     {{"f", "N"}}, {{"g", "N"}}, {{"f", "N"}}, {{"N", "g"}}},
    {"two carriers and nothing at the place: neither holds it",
     {{"f", "N"}}, {{"g", "N"}, {"h", "N"}}, {{"f", "N"}}, {{"N", std::nullopt}}},
    {"a move made alike on both sides beats a new file at the old place",
     {{"f", "N"}}, {{"f", std::nullopt}, {"g", "N"}}, {{"g", "N"}}, {{"N", "g"}}},
    {"a swap keeps each node at its name",
     {{"a", "A"}, {"b", "B"}}, {{"a", "B"}, {"b", "A"}}, {{"a", "A"}, {"b", "B"}}, {{"A", "a"}, {"B", "b"}}},
    {"a file renamed over another: the name keeps its node, the other has no holder",
     {{"a", "A"}, {"b", "B"}}, {{"a", "B"}}, {{"a", "A"}, {"b", "B"}}, {{"A", "a"}, {"B", std::nullopt}}},
    {"a file without a row, carried once, holds its node",
     {}, {{"g", "N"}}, {{"f", "N"}}, {{"N", "g"}}},
};

TEST(Claims, OneHolderPerNodeAndOneNodePerFile) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeSpaceNodeState rows;
    for (const auto& [path, id] : c.rows) ASSERT_TRUE(rows.set(file_node(path, id)).has_value());
    tree::Tree local(true);
    tree::Tree service(false);
    std::vector<tree::ComparePair> pairs;
    for (const auto& [path, id] : c.local) {
      const auto entry = local_file(path, id);
      ASSERT_TRUE(local.add(path, entry).has_value());
      // Each entry becomes a pair with one side empty, even where both trees have the path, so "f"
      // on both sides gives two pairs. The service side stands first, the local one second.
      pairs.push_back({std::nullopt, tree::CompareResult{path, entry, true}});
    }
    for (const auto& [path, id] : c.service) {
      const auto entry = tree::entry_from_node(file_node(path, id));
      ASSERT_TRUE(service.add(path, entry).has_value());
      pairs.push_back({tree::CompareResult{path, entry, false}, std::nullopt});
    }
    const auto claims = Claims::decide(tree::Differences(pairs), local, service, rows);
    ASSERT_TRUE(claims.has_value());
    std::map<std::string, int> held;
    for (const auto& [id, holder] : c.holders) {
      EXPECT_EQ(claims->holder_of(id), holder) << id;
      // The way back from file to node is checked only where a holder is expected; a node without
      // one has no file to ask for.
      if (holder) {
        EXPECT_EQ(claims->node_of(*holder), id);
      }
    }
    // This asks for all local files, also those no expectation names. Two files claiming N would
    // give a count of 2 and fail below.
    for (const auto& [path, attribute] : c.local) {
      if (auto id = claims->node_of(path)) ++held[*id];
    }
    for (const auto& [id, count] : held) EXPECT_EQ(count, 1) << id;
  }
}

TEST(Claims, AnUnreadableRowDecidesNothing) {
  testing::FakeSpaceNodeState rows;
  tree::Tree local(true);
  tree::Tree service(false);
  const auto entry = local_file("g", "N");
  ASSERT_TRUE(local.add("g", entry).has_value());
  // The next use of the rows fails, so `decide` must pass the error on instead of judging "g" by
  // its attribute alone.
  rows.fail_next(errors::SpaceNodeStateErrors::OtherError{util::GeneralError("disk says no")});
  const auto claims =
      Claims::decide(tree::Differences({{std::nullopt, tree::CompareResult{"g", entry, true}}}), local, service, rows);
  EXPECT_THAT(claims, testing::HasError(::testing::VariantWith<errors::OperatorErrors::SpaceNodeStateError>(::testing::_)));
}

}  // namespace
}  // namespace tarvik::claims
