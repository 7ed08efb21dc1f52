// Request messages decode by our rules, and fail with the texts the desktop
// application expects.
#include "comm/decode.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "comm/service.hpp"

namespace tarvik::comm {
namespace {

// Takes ints because a value such as 0xC3 does not fit a signed char and would be a narrowing
// error in a braced list of chars.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// `depth` nested groups of field 9, with `inner` inside the innermost.
std::string nested_groups(int depth, const std::string& inner) {
  // A key is field number * 8 + wire type, so 9 * 8 + 3 = 0x4B opens a group and 9 * 8 + 4 = 0x4C
  // closes it, one byte each.
  std::string out;
  for (int i = 0; i < depth; ++i) out.push_back(0x4B);  // field 9, start group
  out += inner;
  for (int i = 0; i < depth; ++i) out.push_back(0x4C);  // field 9, end group
  return out;
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

struct FailureCase {
  const char* name;
  // Held through the base class because the rows decode into different request types.
  std::unique_ptr<google::protobuf::Message> message;
  std::string input;
  std::string expected;  // after kPrefix
};

TEST(DecodeRequest, FailuresCarryTheExpectedText) {
  auto pause = [] { return std::make_unique<api::PauseAutomaticSyncRequest>(); };
  auto login = [] { return std::make_unique<api::LoginRequest>(); };
  // Errors in the value of a known field name Message.field; a bad key or a bad unknown field is
  // reported without it. The key 0x0A is 1 * 8 + 2, field 1 as length-delimited, where pause is a
  // varint. In the key 80 80 80 80 10 the last byte adds 16 << 28 = 4294967296, one more than 32
  // bits hold. Nine varint bytes carry 63 bits, so a tenth may only be 0 or 1. A group never
  // closed ends as an invalid varint, since the next key is read from no bytes.
  FailureCase cases[] = {
      {"known field in the wrong wire type", pause(), bytes({0x0A, 0x00}),
       "PauseAutomaticSyncRequest.pause: invalid wire type: LengthDelimited (expected Varint)"},
      {"string field as a varint", login(), bytes({0x08, 0x01}),
       "LoginRequest.username: invalid wire type: Varint (expected LengthDelimited)"},
      {"string that is not UTF-8", login(), bytes({0x0A, 0x02, 0xC3, 0x28}),
       "LoginRequest.username: invalid string value: data is not UTF-8 encoded"},
      {"UTF-16 surrogate in a string", login(), bytes({0x12, 0x03, 0xED, 0xA0, 0x80}),
       "LoginRequest.password: invalid string value: data is not UTF-8 encoded"},
      {"string longer than the message", login(), bytes({0x0A, 0x05, 'a'}), "LoginRequest.username: buffer underflow"},
      {"truncated value of a known field", pause(), bytes({0x08, 0x80}),
       "PauseAutomaticSyncRequest.pause: invalid varint"},
      {"truncated key", pause(), bytes({0x80}), "invalid varint"},
      {"varint of eleven bytes", pause(), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "PauseAutomaticSyncRequest.pause: invalid varint"},
      {"tenth varint byte above 1", pause(), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "PauseAutomaticSyncRequest.pause: invalid varint"},
      {"key above 32 bits", pause(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"wire type 6", pause(), bytes({0x0E}), "invalid wire type value: 6"},
      {"wire type 7", pause(), bytes({0x0F}), "invalid wire type value: 7"},
      {"field number 0", pause(), bytes({0x00, 0x00}), "invalid tag value: 0"},
      {"unknown length-delimited field past the end", pause(), bytes({0x12, 0x04, 0x00}), "buffer underflow"},
      {"unknown fixed64 past the end", pause(), bytes({0x11, 0x00, 0x00}), "buffer underflow"},
      {"unknown fixed32 past the end", pause(), bytes({0x15, 0x00}), "buffer underflow"},
      {"stray end group", pause(), bytes({0x2C}), "unexpected end group tag"},
      {"end group of another field", pause(), bytes({0x2B, 0x34}), "unexpected end group tag"},
      {"group never closed", pause(), bytes({0x2B, 0x10, 0x01}), "invalid varint"},
      {"field inside 100 groups", pause(), nested_groups(100, bytes({0x10, 0x01})), "recursion limit reached"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_message(c.input, *c.message);
    // An ASSERT, since a successful decode has no error to read below; it also ends the test, so
    // later rows do not run.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, kPrefix + c.expected);
  }
}

TEST(DecodeRequest, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // The last two rows mark the edge of the recursion limit: a field inside 99 groups and 100 empty
  // groups pass, while a field inside 100 groups fails in the test above. In the group row, 0x13
  // and 0x14 open and close field 2, around a varint and an empty group of field 3.
  const std::string unknown[] = {
      bytes({0x10, 0xFF, 0x01}),                                     // varint
      bytes({0x11, 1, 2, 3, 4, 5, 6, 7, 8}),                         // fixed64
      bytes({0x12, 0x02, 0xFF, 0xFE}),                               // bytes, not UTF-8
      bytes({0x15, 1, 2, 3, 4}),                                     // fixed32
      bytes({0x13, 0x18, 0x01, 0x1B, 0x1C, 0x14}),                   // group with a nested group
      nested_groups(99, bytes({0x10, 0x01})),                        // field inside 99 groups
      nested_groups(100, ""),                                        // 100 empty groups
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(::testing::PrintToString(u));
    api::PauseAutomaticSyncRequest request;
    // The known field comes after the unknown one, so pause is only set if the skip used up
    // exactly the unknown bytes; one more or less would misread the key 0x08.
    ASSERT_TRUE(decode_message(u + bytes({0x08, 0x01}), request));
    EXPECT_TRUE(request.pause());
  }
}

TEST(DecodeRequest, ValuesFollowTheDecodingRules) {
  api::PauseAutomaticSyncRequest pause;
  ASSERT_TRUE(decode_message(bytes({0x08, 0x02}), pause));
  EXPECT_TRUE(pause.pause()) << "any non-zero varint is true";

  api::LoginRequest login;
  // Field 1 is sent twice, first as a and then as bc. C3 A9 is a valid two-byte UTF-8 character,
  // unlike the C3 28 refused above.
  ASSERT_TRUE(decode_message(bytes({0x0A, 0x01, 'a', 0x0A, 0x02, 'b', 'c', 0x12, 0x02, 0xC3, 0xA9}), login));
  EXPECT_EQ(login.username(), "bc") << "the last occurrence wins";
  EXPECT_EQ(login.password(), "\xC3\xA9");

  api::ResolveConflictRequest resolve;
  // The decoder lets 7 through, so it is left to the handler to refuse an approach it does not
  // know.
  ASSERT_TRUE(decode_message(bytes({0x10, 0x07}), resolve));
  EXPECT_EQ(static_cast<int>(resolve.approach()), 7) << "unknown enum numbers are kept";
  EXPECT_FALSE(resolve.has_to_replace());

  api::ResolveConflictRequest low_bits;
  // The varint is 1 + (16 << 28) = 4294967297, and its low 32 bits are 1.
  ASSERT_TRUE(decode_message(bytes({0x10, 0x81, 0x80, 0x80, 0x80, 0x10}), low_bits));
  EXPECT_EQ(static_cast<int>(low_bits.approach()), 1) << "an enum keeps the low 32 bits";

  api::ResolveConflictRequest local;
  // LOCAL is 0, so only field presence tells a request that names the local side from one that
  // names none.
  ASSERT_TRUE(decode_message(bytes({0x18, 0x00}), local));
  EXPECT_TRUE(local.has_to_replace()) << "an optional field sent as 0 is present";
  EXPECT_EQ(local.to_replace(), api::LOCAL);
}

TEST(DecodeRequest, EmptyMessageGivesDefaults) {
  std::unique_ptr<google::protobuf::Message> requests[] = {
      std::make_unique<api::LoginRequest>(), std::make_unique<api::SetGroupSyncStateRequest>(),
      std::make_unique<api::ResolveConflictRequest>(), std::make_unique<api::AutoSyncLimitSetting>(),
      std::make_unique<api::SyncNowRequest>()};
  for (auto& r : requests) {
    SCOPED_TRACE(r->GetTypeName());
    ASSERT_TRUE(decode_message("", *r));
    // A size of 0 also shows that no optional field was marked present, as a present one takes
    // bytes even when its value is 0.
    EXPECT_EQ(r->ByteSizeLong(), 0u);
  }
}

}  // namespace
}  // namespace tarvik::comm
