// "Unchanged since the last pass" as the decision walk asks it of a side: the
// row's size and time against the side's. The service side must show the
// row's service time exactly. A row that keeps the local time judges the
// local side by it, to the nanosecond. Otherwise the local time is compared
// with the row's service time: where both carry a fraction of a second they
// must be equal at the finer precision both carry; a time in whole seconds (a
// file system that keeps whole seconds, a row written without a fraction)
// matches anything within its second.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "engine/operator.hpp"
#include "support/matchers.hpp"

namespace tarvik::operator_ {
namespace {

// 2026-01-10T08:00:00Z.
constexpr std::int64_t kSecond = 1768032000;

// A local file's entry as the walk makes it of the file's status.
tree::TreeEntry local_file(std::int64_t seconds, long nanos, std::uint64_t size = 7) {
  tree::TreeEntry entry;
  entry.node_type = types::NodeType::NodeTypeFile;
  entry.size = size;
  entry.modified = common::modefied_to_rfc3339(timespec{seconds, nanos}).value();
  return entry;
}

types::Node row(std::int64_t seconds, std::uint32_t nanos, std::uint64_t size = 7) {
  types::Node node;
  node.id = "n1";
  node.type = types::NodeType::NodeTypeFile;
  node.size = size;
  node.created = util::UtcTime::from_unix(seconds, nanos).value();
  return node;
}

TEST(Unchanged, SizeAndTimeAtTheFinestPrecisionBothSidesCarry) {
  struct Case {
    const char* name;
    tree::TreeEntry side;
    std::optional<types::Node> stored;
    bool local_unchanged;
    bool service_unchanged = false;
  };
  const Case cases[] = {
      {"no row", local_file(kSecond, 250'000'000), std::nullopt, false},
      {"the same nanoseconds", local_file(kSecond, 123'456'789), row(kSecond, 123'456'789), true, true},
      {"another size", local_file(kSecond, 123'456'789, 8), row(kSecond, 123'456'789), false},
      {"rewritten 0.3 s later", local_file(kSecond, 423'456'789), row(kSecond, 123'456'789), false},
      {"rewritten across the second's end", local_file(kSecond + 1, 100'000'000), row(kSecond, 900'000'000), false},
      {"a service version 0.4 s later", local_file(kSecond, 650'000'000), row(kSecond, 250'000'000), false},
      // The row's precision is read from its trailing zeros: ".251" is a
      // time in milliseconds, ".250" one in hundredths.
      {"nanoseconds cut to the row's milliseconds", local_file(kSecond, 251'999'999), row(kSecond, 251'000'000),
       true},
      {"a millisecond past the row's", local_file(kSecond, 252'000'001), row(kSecond, 251'000'000), false},
      {"nanoseconds cut to the row's hundredths", local_file(kSecond, 259'999'999), row(kSecond, 250'000'000), true},
      // A file system that keeps whole seconds: the file's time has no
      // fraction, the row keeps the service's.
      {"whole-second file within the row's second", local_file(kSecond, 0), row(kSecond, 650'000'000), true},
      {"whole-second file more than a second on", local_file(kSecond + 1, 0), row(kSecond - 1, 650'000'000),
       false},
      {"whole-second file just under a second on", local_file(kSecond + 1, 0), row(kSecond, 1), true},
      // A row written without a fraction of a second.
      {"whole-second row, file within its second", local_file(kSecond, 999'999'999), row(kSecond, 0), true},
      {"whole-second row, file a second on", local_file(kSecond + 1, 0), row(kSecond, 0), false},
  };
  for (const auto side : {common::TimeSide::Local, common::TimeSide::Service}) {
    for (const auto& c : cases) {
      const bool local = side == common::TimeSide::Local;
      SCOPED_TRACE(fmt::format("{} ({})", c.name, local ? "local" : "service"));
      auto same = matching(c.side, c.stored, side);
      ASSERT_TRUE(same.has_value()) << same.error().debug();
      EXPECT_EQ(*same, local ? c.local_unchanged : c.service_unchanged);
    }
  }
}

// A row that keeps the local time judges the local side by it alone, to the
// nanosecond, and the service side by the service's time alone.
TEST(Unchanged, ARowWithTheLocalTimeJudgesEachSideByItsOwnTime) {
  struct Case {
    const char* name;
    common::TimeSide side;
    tree::TreeEntry entry;
    bool unchanged;
  };
  // Uploaded at .000345678; the service kept whole seconds.
  types::Node stored = row(kSecond, 0);
  stored.local_modified = util::UtcTime::from_unix(kSecond, 345'678).value();
  const Case cases[] = {
      {"local as stored", common::TimeSide::Local, local_file(kSecond, 345'678), true},
      {"local rewritten 600 ms later", common::TimeSide::Local, local_file(kSecond, 600'345'678), false},
      {"local rewritten 50 ms later", common::TimeSide::Local, local_file(kSecond, 50'345'678), false},
      {"service as it answered", common::TimeSide::Service, local_file(kSecond, 0), true},
      {"service a second on", common::TimeSide::Service, local_file(kSecond + 1, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto same = matching(c.entry, stored, c.side);
    ASSERT_TRUE(same.has_value()) << same.error().debug();
    EXPECT_EQ(*same, c.unchanged);
  }
}

// A local time kept in the row is exact whatever its digits: a whole
// second there is no sign of a file system that keeps whole seconds.
TEST(Unchanged, ALocalTimeOfAWholeSecondIsComparedExactly) {
  types::Node stored = row(kSecond, 0);
  stored.local_modified = util::UtcTime::from_unix(kSecond, 0).value();
  const std::pair<tree::TreeEntry, bool> cases[] = {{local_file(kSecond, 0), true},
                                                    {local_file(kSecond, 400'000'000), false},
                                                    {local_file(kSecond, 1), false}};
  for (const auto& [entry, unchanged] : cases) {
    SCOPED_TRACE(entry.modified);
    auto same = matching(entry, stored, common::TimeSide::Local);
    ASSERT_TRUE(same.has_value()) << same.error().debug();
    EXPECT_EQ(*same, unchanged);
  }
}

TEST(Unchanged, ATimeThatDoesNotParseIsAnError) {
  tree::TreeEntry side = local_file(kSecond, 0);
  side.modified = "yesterday";
  EXPECT_FALSE(matching(side, row(kSecond, 0), common::TimeSide::Local).has_value());
}

}  // namespace
}  // namespace tarvik::operator_
