// The decoder of control request messages.
//
// Requests arrive as raw protobuf bytes and are decoded here rather than by
// the protobuf library, because the desktop application expects our exact
// failure texts ("failed to decode Protobuf message: LoginRequest.username:
// invalid string value: data is not UTF-8 encoded") and our exact rules:
//   - keys above 32 bits, wire types 6 and 7 and field number 0 fail;
//   - a known field must arrive in the wire type of its declared type;
//   - strings must be valid UTF-8;
//   - a bool is true for any non-zero varint; 32-bit numbers and enums keep
//     the low 32 bits; unknown enum numbers are kept as numbers;
//   - the last occurrence of a singular field wins; an optional field that
//     occurs is present, also with its default value;
//   - unknown fields of any wire type are skipped, groups included (up to the
//     matching end-group key, at most 100 levels deep), without recursion.
// The decoder is driven by the message's descriptor and fills the generated
// message through reflection, so it serves every request message alike.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvik::comm {

// A request message that could not be decoded. `message` is the whole text
// the client receives with status INTERNAL.
struct DecodeError {
  std::string message;
};

// Decodes `bytes` into `out`, which must hold its defaults (a fresh message).
// On failure `out` may hold part of the fields; the caller drops it.
[[nodiscard]] std::expected<void, DecodeError> decode_message(std::string_view bytes,
                                                             google::protobuf::Message& out);

// Overwrites the bytes of every string and bytes field of `message`, its
// sub-messages included, and clears them: a request may carry a password or
// a second-factor code, which must not stay in freed memory once the request
// is gone. Call it on every decoded request before it is destroyed.
void wipe_strings(google::protobuf::Message& message);

}  // namespace tarvik::comm
