/*
 * Checks the functions that turn internal values into protobuf messages, and API errors into a
 * call status. Each test builds an input by hand, converts it and compares either single fields or
 * the serialized bytes. Bytes are compared where presence matters, as an optional field that is
 * set but empty still takes room on the wire while an unset one takes none.
 */
#include "comm/from.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::comm {
namespace {

std::string bytes(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

// Fixes everything but the nanoseconds, so that the expected times differ in their fraction alone.
util::UtcTime at(std::uint32_t nanos) { return util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2, nanos).value(); }

TEST(FromSyncError, OptionalTextsAndDetailsKeepTheirPresence) {
  struct Case {
    std::string name;
    state::SyncingError error;
    std::string wire;
  };
  // The explicit lengths are needed because a literal with zero bytes would otherwise be cut at
  // the first one. In the second case 3 bytes for the code and 2 for each of the two empty texts
  // make 7.
  const Case cases[] = {
      {"code only", {"404", std::nullopt, std::nullopt, std::nullopt}, std::string("\x0a\x03" "404", 5)},
      {"present empty texts", {"E", "", "", std::nullopt}, std::string("\x0a\x01" "E" "\x12\x00\x1a\x00", 7)},
      {"empty details", {"E", std::nullopt, std::nullopt, ""}, std::string("\x0a\x01" "E" "\x22\x00", 5)},
      {"details", {"E", std::nullopt, std::nullopt, "abc"}, std::string("\x0a\x01" "E" "\x22\x05\x0a\x03" "abc", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes(from::sync_error(c.error)), c.wire);
  }
}

TEST(FromConflictDetail, SizeKeepsItsLow32BitsAndTimeItsShortestFraction) {
  struct Case {
    std::uint64_t size;
    std::uint32_t nanos;
    std::uint32_t sent_size;
    std::string modified;
  };
  // 5 << 30 is 2^32 + 2^30, so 1 << 30 is left of it; 4294967296 is exactly 2^32 and leaves 0. The
  // fraction takes three, six or nine digits, as few as hold the value, and is left out for 0
  // nanoseconds.
  const Case cases[] = {
      {0, 0, 0, "2025-03-01T09:15:02+00:00"},
      {5ull << 30, 250000000, 1u << 30, "2025-03-01T09:15:02.250+00:00"},
      {4294967295ull, 1000, 4294967295u, "2025-03-01T09:15:02.000001+00:00"},
      {4294967296ull, 1, 0, "2025-03-01T09:15:02.000000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto d = from::conflict_detail({"a.txt", c.size, at(c.nanos)});
    EXPECT_EQ(d.name(), "a.txt");
    EXPECT_EQ(d.size(), c.sent_size);
    EXPECT_EQ(d.modified(), c.modified);
  }
}

TEST(FromConflict, NodeIsAlwaysSentAndMissingSidesAreNot) {
  types::SyncConflict c;
  c.rpath = "a";
  auto bare = from::conflict(c);
  // Three bytes for the path and two for a node with nothing in it; the unset details add none.
  EXPECT_EQ(bytes(bare), std::string("\x0a\x01" "a" "\x22\x00", 5));

  c.node.rpath = c.rpath;  // a literal here draws a false -Wrestrict from g++ 12 (Release)
  c.node.group_id = "";
  c.remote_detail = types::SyncConflictDetail{"", 0, at(0)};
  auto full = from::conflict(c);
  EXPECT_TRUE(full.node().has_group_id());
  EXPECT_FALSE(full.has_local_detail());
  ASSERT_TRUE(full.has_remote_detail());
  EXPECT_EQ(full.remote_detail().modified(), "2025-03-01T09:15:02+00:00");
}

TEST(FromGroup, LogoKeepsItsPresence) {
  types::DBGroup g{"g", "G", "r", true, "s", std::nullopt, true};
  EXPECT_FALSE(from::group(g).has_logo_object_id());
  g.logo_object_id = "";
  auto sent = bytes(from::group(g));
  EXPECT_NE(sent.find(std::string("\x32\x00", 2)), std::string::npos);
}

TEST(FromServiceStatus, CopiesEveryField) {
  status::ServiceStatus s{true, true, true, true, "Beginning sync", 300, 2, 4};
  auto m = from::service_status(s);
  EXPECT_TRUE(m.logged_in() && m.mfa_pending() && m.paused() && m.in_progress());
  EXPECT_EQ(m.message(), "Beginning sync");
  EXPECT_EQ(m.error_count(), 300u);
  EXPECT_EQ(m.conflict_count(), 2u);
  EXPECT_EQ(m.pending_operations(), 4u);
  // Plain fields at their default are not written, so a default status serializes to no bytes.
  EXPECT_EQ(bytes(from::service_status(status::ServiceStatus{})), "");
}

TEST(FromApiError, OtherFailuresShowTheirDebugForm) {
  struct Case {
    client::ApiErrors error;
    std::string expected;
  };
  const Case cases[] = {
      {util::ElapsedError{}, "API error: Elapsed(Elapsed(()))"},
      {client::ApiErrors::NoneTokenError{}, "API error: NoneTokenError"},
      {client::ApiErrors::SpacesError{404}, "API error: SpacesError { status_code: Some(404) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto s = from::api_error(c.error);
    EXPECT_EQ(s.code, StatusCode::INTERNAL);
    EXPECT_EQ(s.message, c.expected);
  }
}

}  // namespace
}  // namespace tarvik::comm
