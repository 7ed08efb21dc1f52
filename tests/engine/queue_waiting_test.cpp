// The packed waiting list gives back every transfer exactly as it was handed
// over: a field lost or mixed up there would send a file to the wrong place
// or the wrong node.

#include "engine/queue_waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/fake_space_node_state.hpp"

namespace tarvik::queue {
namespace {

using testing::FakeSpaceNodeState;

types::Node node(std::string id, std::string rpath) {
  types::Node n;
  n.id = std::move(id);
  n.parent_id = "parent-1";
  n.space_id = "space-1";
  n.group_id = "group-1";
  n.user_id = "user-1";
  n.name = rpath.substr(rpath.rfind('/') + 1);
  n.created = util::UtcTime::from_unix(1'700'000'000, 123'456'789).value();
  n.type = types::NodeType::NodeTypeFile;
  n.size = 1234;
  n.rpath = std::move(rpath);
  return n;
}

// Every field of an item, for a comparison of the whole value: the binding
// names each one, so a field added to QueueItem stops this test from
// compiling until it is compared here too.
auto all_fields(const QueueItem& item) {
  const auto& [finfo, node_state, local_path, node, parent, size, kind, expected, placed_record] = item;
  return std::tie(finfo, node_state, local_path, node, parent, size, kind, expected, placed_record);
}

void expect_same(const QueueItem& got, const QueueItem& want) {
  EXPECT_TRUE(all_fields(got) == all_fields(want)) << "the item differs in a field";
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.local_path, want.local_path);
  EXPECT_EQ(got.node, want.node);
  EXPECT_EQ(got.parent, want.parent);
  EXPECT_EQ(got.finfo, want.finfo);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.expected, want.expected);
  EXPECT_EQ(got.node_state, want.node_state);
  EXPECT_EQ(got.placed_record, want.placed_record);
}

TEST(QueueWaitingItems, GivesBackEveryItemFieldByFieldLastInFirstOut) {
  auto state_a = std::make_shared<FakeSpaceNodeState>();
  auto state_b = std::make_shared<FakeSpaceNodeState>();
  const auto when = util::UtcTime::from_unix(1'600'000'000, 5).value();
  const client::FileMetadata regular{true, 77, when};
  const client::FileMetadata timeless{false, 0, std::nullopt};

  types::Node bare = node("n-bare", "top.txt");  // no folder, no optional ids
  bare.parent_id.reset();
  bare.group_id.reset();
  bare.user_id.reset();
  bare.locked = true;
  types::Node renamed = node("n-renamed", "Team/a/shown.txt");
  renamed.name = "Other Name.txt";  // not the last component of its path
  renamed.fpath = "/Team/a/shown.txt";
  renamed.local_modified = util::UtcTime::from_unix(1'700'000'100, 7).value();
  types::Node empty_texts = node("", "");
  empty_texts.name = "";
  empty_texts.space_id = "";
  types::Node long_name = node("n-long", "Team/" + std::string(300, 'x'));
  QueueItem every_field;  // every field set, as no constructor does
  every_field.finfo = regular;
  every_field.node_state = state_b;
  every_field.local_path = "/root/Space/Team/b/all.txt";
  every_field.node = renamed;
  every_field.parent = node("folder-2", "Team/b");
  every_field.size = 4321;
  every_field.kind = QueueItemKind::NewFileVersion;
  every_field.expected = client::ExpectedDestination::file(9, when);
  every_field.placed_record = "/data/placed/space-b";
  types::Node version_row = node("n2", "Team/a/c.txt");  // a row that keeps the local time
  version_row.local_modified = util::UtcTime::from_unix(1'700'000'000, 589'123'457).value();

  std::vector<QueueItem> items = {
      QueueItem::download(node("n1", "Team/a/b.txt"), state_a, "/root/Space/Team/a/b.txt",
                          client::ExpectedDestination::absent()),
      QueueItem::download(renamed, state_b, "/root/Space/Team/a/shown.txt",
                          client::ExpectedDestination::file(9, when)),
      QueueItem::download(bare, state_a, "relative-path", client::ExpectedDestination::absent()),
      QueueItem::download(empty_texts, nullptr, "", client::ExpectedDestination::absent()),
      QueueItem::download(long_name, state_a, "/root/Space/" + long_name.rpath, client::ExpectedDestination::absent()),
      QueueItem::new_file(node("folder-1", "Team/a"), "/root/Space/Team/a/new.txt", regular, state_a),
      QueueItem::new_file_version(version_row, timeless, state_b, "/root/Space/Team/a/c.txt"),
      every_field,
      QueueItem{},  // nothing set at all
  };
  WaitingItems waiting;
  for (const auto& item : items) waiting.push(item);
  ASSERT_EQ(waiting.size(), items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    SCOPED_TRACE(it->local_path);
    expect_same(waiting.pop(), *it);
  }
  EXPECT_TRUE(waiting.empty());
}

// Pushes and pops mixed, as transfers finish while others arrive: each pop
// gives the item pushed last among those still waiting.
TEST(QueueWaitingItems, MixedPushesAndPopsKeepTheStackOrder) {
  auto state = std::make_shared<FakeSpaceNodeState>();
  WaitingItems waiting;
  std::vector<QueueItem> model;
  auto make = [&](int i) {
    const std::string rpath = fmt::format("Team/dir{}/file{}.txt", i % 7, i);
    return QueueItem::download(node(fmt::format("id-{}", i), rpath), state, "/root/Space/" + rpath,
                               client::ExpectedDestination::absent());
  };
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 2) {
      ASSERT_FALSE(waiting.empty());
      expect_same(waiting.pop(), model.back());
      model.pop_back();
      continue;
    }
    model.push_back(make(i));
    waiting.push(model.back());
  }
  while (!model.empty()) {
    expect_same(waiting.pop(), model.back());
    model.pop_back();
  }
  EXPECT_TRUE(waiting.empty());
}

}  // namespace
}  // namespace tarvik::queue
