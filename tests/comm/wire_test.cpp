// Response messages encode to the bytes the desktop application reads.
#include <string>

#include <gtest/gtest.h>

#include "comm/service.hpp"

namespace tarvik::comm {
namespace {

// Takes ints because a value such as 0xFF in a braced list of signed chars would be a narrowing
// error. Zero bytes are kept, since the string grows by push_back.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct EncodingCase {
  const char* name;
  std::string encoded;
  std::string expected;
};

// The setters run even for empty text, because calling them is what marks a field present. For
// details, nullopt leaves the submessage out, while "" creates one whose value is not written,
// giving 0x22 0x00.
api::SyncError sync_error(bool message, bool rpath, std::optional<std::string> details) {
  api::SyncError e;
  if (message) e.set_message("");
  if (rpath) e.set_rpath("");
  if (details) e.mutable_details()->set_value(*details);
  return e;
}

api::Conflict conflict_with_remote(std::uint32_t size) {
  api::Conflict c;
  // mutable_remote_detail() makes the submessage present even when size is 0, so that case still
  // encodes a tag and a zero length.
  c.mutable_remote_detail()->set_size(size);
  return c;
}

TEST(WireEncoding, MessagesEncodeFieldByField) {
  api::LoginResponse mfa;
  mfa.set_mfa_required(true);
  api::Group logo_empty;
  logo_empty.set_logo_object_id("");
  api::ServiceStatus paused;
  paused.set_paused(true);
  api::ServiceStatus errors;
  // 300 needs a two-byte varint: its low seven bits, 0x2C, with the continuation bit give 0xAC,
  // and the remaining 2 follows.
  errors.set_error_count(300);
  api::Node node;
  node.set_group_id("");
  api::Conflict with_node;
  // Called only for its side effect of making the empty node present.
  with_node.mutable_node();

  // Each tag is the field number shifted left by three, plus the wire type: 0x32 is field 6,
  // length-delimited.
  const EncodingCase cases[] = {
      {"login mfa required", mfa.SerializeAsString(), bytes({0x08, 0x01})},
      {"login no mfa", api::LoginResponse{}.SerializeAsString(), ""},
      {"group logo present and empty", logo_empty.SerializeAsString(), bytes({0x32, 0x00})},
      {"group logo absent", api::Group{}.SerializeAsString(), ""},
      {"sync error message and rpath present, empty", sync_error(true, true, std::nullopt).SerializeAsString(),
       bytes({0x12, 0x00, 0x1A, 0x00})},
      {"sync error empty details", sync_error(false, false, "").SerializeAsString(), bytes({0x22, 0x00})},
      {"sync error details abc", sync_error(false, false, "abc").SerializeAsString(),
       bytes({0x22, 0x05, 0x0A, 0x03, 'a', 'b', 'c'})},
      {"conflict without details", api::Conflict{}.SerializeAsString(), ""},
      {"conflict detail of size 0", conflict_with_remote(0).SerializeAsString(), bytes({0x32, 0x00})},
      {"conflict detail of size 2^32-1", conflict_with_remote(4294967295u).SerializeAsString(),
       bytes({0x32, 0x06, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"conflict with empty node", with_node.SerializeAsString(), bytes({0x22, 0x00})},
      {"node group id present and empty", node.SerializeAsString(), bytes({0x12, 0x00})},
      {"status paused only", paused.SerializeAsString(), bytes({0x18, 0x01})},
      {"status error count 300", errors.SerializeAsString(), bytes({0x30, 0xAC, 0x02})},
      {"status all defaults", api::ServiceStatus{}.SerializeAsString(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.expected);
  }
}

TEST(WireEncoding, FieldsGoInAscendingNumberOrder) {
  // Set in the order 8, 5, 1, so output in call order would fail.
  api::ServiceStatus s;
  s.set_pending_operations(1);
  s.set_message("m");
  s.set_logged_in(true);
  EXPECT_EQ(s.SerializeAsString(), bytes({0x08, 0x01, 0x2A, 0x01, 'm', 0x40, 0x01}));
}

}  // namespace
}  // namespace tarvik::comm
