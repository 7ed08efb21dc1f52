/*
 * Turns protobuf wire bytes into a reflected message and later overwrites the text it held.
 * decode_message starts decode_into at depth 0, which reads one key after another through a Reader
 * and gives each value to merge_field when the descriptor knows the number, else to skip_field.
 * merge_field calls decode_into again for a sub-message, so the depth passed down is what bounds
 * the recursion. A failure travels back up the same path, gathering a message and field name at
 * each level, and becomes one line of text at the top.
 */
#include "comm/decode.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "util/error.hpp"
#include "util/secret.hpp"
#include "util/unicode.hpp"

namespace tarvik::comm {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Counts sub-messages and skipped groups together. The outermost message is depth 0, so 99 nested
// sub-messages decode and the 100th fails.
constexpr std::size_t kRecursionLimit = 100;

// The values are the low three bits of a key, so key() can cast to this type once it has ruled out
// 6 and 7.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// A failure, with the known fields it lies in, innermost first.
struct Failure {
  std::string description;
  // Pairs of message name and field name. decode_into appends one as the failure passes each
  // level, and decode_message reads them backwards.
  std::vector<std::pair<std::string, std::string>> fields;
};

template <typename T>
using Result = std::expected<T, Failure>;

Failure fail(std::string description) { return Failure{std::move(description), {}}; }

struct Key {
  std::uint32_t tag;
  WireType type;
};

// A cursor over bytes it does not own: the views it returns point into the same buffer, which must
// outlive them. pos_ never passes the end. A failed read may already have moved it, so decoding
// stops at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  // Seven bits per byte, lowest group first, with the high bit set on all but the last. The bytes
  // AC 02 give 0x2C + (2 << 7) = 300. Input that ends early, an eleventh byte or a tenth byte
  // above 1 all leave the loop for the one error below.
  Result<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_end()) break;
      auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      // The tenth byte may carry only the 64th bit.
      if (i == 9 && byte > 1) break;
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(fail("invalid varint"));
  }

  Result<std::string_view> take(std::uint64_t length) {
    // Compared with what is left rather than as pos_ + length, since a length near 2^64 from the
    // wire would wrap that sum and pass.
    if (length > bytes_.size() - pos_) return std::unexpected(fail("buffer underflow"));
    auto out = bytes_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }

  Result<std::string_view> length_delimited() {
    auto length = TK_TRY(varint());
    return take(length);
  }

  // The field number sits above the three type bits: key 0x0A is field 1 with type 2. The 32-bit
  // bound keeps the number below 2^29, so decode_into can cast it to int.
  Result<Key> key() {
    auto value = TK_TRY(varint());
    if (value > UINT32_MAX) return std::unexpected(fail(fmt::format("invalid key value: {}", value)));
    auto type = value & 7;
    if (type > 5) return std::unexpected(fail(fmt::format("invalid wire type value: {}", type)));
    auto tag = static_cast<std::uint32_t>(value >> 3);
    if (tag == 0) return std::unexpected(fail("invalid tag value: 0"));
    return Key{tag, static_cast<WireType>(type)};
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Skips the value of an unknown field whose key has been read; `depth` is
// the number of messages and groups around the field. Groups are walked
// with a stack of their field numbers, not by recursion, so a hostile
// nesting cannot exhaust our own stack before the limit applies.
Result<void> skip_field(Reader& in, Key key, std::size_t depth) {
  std::vector<std::uint32_t> open_groups;
  for (;;) {
    // Checked before each value, so a run of start-group keys cannot grow the stack without end:
    // from depth 0, a field inside 99 groups is still skipped, and one inside 100 fails.
    if (depth + open_groups.size() >= kRecursionLimit) return std::unexpected(fail("recursion limit reached"));
    switch (key.type) {
      case WireType::Varint: TK_TRY(in.varint()); break;
      case WireType::SixtyFourBit: TK_TRY(in.take(8)); break;
      case WireType::ThirtyTwoBit: TK_TRY(in.take(4)); break;
      case WireType::LengthDelimited: TK_TRY(in.length_delimited()); break;
      case WireType::StartGroup: open_groups.push_back(key.tag); break;
      case WireType::EndGroup: return std::unexpected(fail("unexpected end group tag"));
    }
    // Inside a group, the fields up to its end-group key are skipped too.
    for (;;) {
      // A plain field outside any group is done after one pass. Otherwise this loop closes groups
      // until it meets the key of another field, which goes back to the switch above.
      if (open_groups.empty()) return {};
      key = TK_TRY(in.key());
      if (key.type != WireType::EndGroup) break;
      // An end key must name the group opened last, so overlapping groups fail.
      if (key.tag != open_groups.back()) return std::unexpected(fail("unexpected end group tag"));
      open_groups.pop_back();
    }
  }
}

WireType expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT: return WireType::ThirtyTwoBit;
    // Bool, enum and the variable-length integers, the zigzag ones included, all travel as
    // varints.
    default: return WireType::Varint;
  }
}

template <typename T>
T little_endian(std::string_view bytes) {
  // Fixed-width values are little-endian on the wire, so a plain copy is right only on such a
  // host. The copy also avoids an unaligned read; callers pass exactly sizeof(T) bytes.
  static_assert(std::endian::native == std::endian::little);
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Declared ahead because merge_field and decode_into call each other.
Result<void> decode_into(std::string_view bytes, Message& out, std::size_t depth);

void wipe(const std::string& text) {
  // The field's own storage: GetStringReference hands it out read-only, but
  // the message it belongs to is ours to change.
  util::wipe(const_cast<char*>(text.data()), text.size());
}

// Overwrites the contents in place and leaves the field's length and presence alone; the caller
// then replaces or clears it.
void wipe_string(Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  std::string scratch;
  if (field.is_repeated()) {
    for (int i = 0; i < r.FieldSize(message, &field); ++i) {
      wipe(r.GetRepeatedStringReference(message, &field, i, &scratch));
    }
  } else {
    wipe(r.GetStringReference(message, &field, &scratch));
  }
}

// Reads the value of a known field and stores it (the last occurrence of a
// singular field wins; a sub-message occurring twice is merged).
Result<void> merge_field(Reader& in, Message& out, const FieldDescriptor& field, WireType type,
                         std::size_t depth) {
  // Settled before any of the value is read, since the wire type alone says how many bytes belong
  // to it.
  WireType wanted = expected_wire_type(field);
  if (type != wanted) {
    return std::unexpected(fail(
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(type), wire_type_name(wanted))));
  }
  const Reflection& r = *out.GetReflection();
  // A repeated field gains one element each time its key occurs; a singular one is set again.
  const bool many = field.is_repeated();
  switch (field.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      auto value = TK_TRY(in.length_delimited());
      if (field.type() == FieldDescriptor::TYPE_STRING && !util::is_utf8(value)) {
        return std::unexpected(fail("invalid string value: data is not UTF-8 encoded"));
      }
      // Done before SetString, after which the old bytes could no longer be reached to overwrite
      // them.
      if (!many && r.HasField(out, &field)) wipe_string(out, field);  // the last occurrence wins
      many ? r.AddString(&out, &field, std::string(value)) : r.SetString(&out, &field, std::string(value));
      return {};
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      auto value = TK_TRY(in.length_delimited());
      // Tested before the sub-message is created or entered, so this check is what ends the
      // recursion between the two functions.
      if (depth + 1 >= kRecursionLimit) return std::unexpected(fail("recursion limit reached"));
      Message* inner = many ? r.AddMessage(&out, &field) : r.MutableMessage(&out, &field);
      return decode_into(value, *inner, depth + 1);
    }
    case FieldDescriptor::TYPE_GROUP:
      return std::unexpected(fail("groups are not supported"));
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: {
      auto raw = little_endian<std::uint64_t>(TK_TRY(in.take(8)));
      if (field.type() == FieldDescriptor::TYPE_DOUBLE) {
        double d;
        // Copies the bit pattern; a cast would convert the integer's value instead.
        std::memcpy(&d, &raw, sizeof d);
        many ? r.AddDouble(&out, &field, d) : r.SetDouble(&out, &field, d);
      } else if (field.type() == FieldDescriptor::TYPE_FIXED64) {
        many ? r.AddUInt64(&out, &field, raw) : r.SetUInt64(&out, &field, raw);
      } else {
        auto v = static_cast<std::int64_t>(raw);
        many ? r.AddInt64(&out, &field, v) : r.SetInt64(&out, &field, v);
      }
      return {};
    }
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT: {
      auto raw = little_endian<std::uint32_t>(TK_TRY(in.take(4)));
      if (field.type() == FieldDescriptor::TYPE_FLOAT) {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        many ? r.AddFloat(&out, &field, f) : r.SetFloat(&out, &field, f);
      } else if (field.type() == FieldDescriptor::TYPE_FIXED32) {
        many ? r.AddUInt32(&out, &field, raw) : r.SetUInt32(&out, &field, raw);
      } else {
        auto v = static_cast<std::int32_t>(raw);
        many ? r.AddInt32(&out, &field, v) : r.SetInt32(&out, &field, v);
      }
      return {};
    }
    default: break;
  }
  auto v = TK_TRY(in.varint());
  // A negative int32 is sent sign-extended to 64 bits, so -1 arrives as 2^64 - 1 and its low half,
  // 0xFFFFFFFF, casts back to -1.
  auto low = static_cast<std::uint32_t>(v);
  switch (field.type()) {
    // Tests the whole varint and not its low half: 2^32 is true although its low 32 bits are zero.
    case FieldDescriptor::TYPE_BOOL: many ? r.AddBool(&out, &field, v != 0) : r.SetBool(&out, &field, v != 0); break;
    case FieldDescriptor::TYPE_UINT32: many ? r.AddUInt32(&out, &field, low) : r.SetUInt32(&out, &field, low); break;
    case FieldDescriptor::TYPE_INT32: {
      auto i = static_cast<std::int32_t>(low);
      many ? r.AddInt32(&out, &field, i) : r.SetInt32(&out, &field, i);
      break;
    }
    case FieldDescriptor::TYPE_ENUM: {
      // Numbers the enumeration does not name are kept: the handler decides.
      auto i = static_cast<std::int32_t>(low);
      many ? r.AddEnumValue(&out, &field, i) : r.SetEnumValue(&out, &field, i);
      break;
    }
    case FieldDescriptor::TYPE_UINT64: many ? r.AddUInt64(&out, &field, v) : r.SetUInt64(&out, &field, v); break;
    case FieldDescriptor::TYPE_INT64: {
      auto i = static_cast<std::int64_t>(v);
      many ? r.AddInt64(&out, &field, i) : r.SetInt64(&out, &field, i);
      break;
    }
    case FieldDescriptor::TYPE_SINT32: {
      // Undoes zigzag, where even numbers stand for n / 2 and odd ones for negatives. The
      // right-hand term is all ones for an odd input and 0 for an even one: 3 gives 1 ^ 0xFFFFFFFF
      // = -2, and 4 gives 2.
      auto i = static_cast<std::int32_t>((low >> 1) ^ (~(low & 1) + 1));
      many ? r.AddInt32(&out, &field, i) : r.SetInt32(&out, &field, i);
      break;
    }
    case FieldDescriptor::TYPE_SINT64: {
      auto i = static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
      many ? r.AddInt64(&out, &field, i) : r.SetInt64(&out, &field, i);
      break;
    }
    default: return std::unexpected(fail("unsupported field type"));
  }
  return {};
}

// Reads fields until the bytes run out, in whatever order they come. Empty input succeeds and
// leaves the message as it was.
Result<void> decode_into(std::string_view bytes, Message& out, std::size_t depth) {
  const Descriptor& descriptor = *out.GetDescriptor();
  Reader in(bytes);
  while (!in.at_end()) {
    Key key = TK_TRY(in.key());
    const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(key.tag));
    if (field == nullptr) {
      TK_TRY(skip_field(in, key, depth));
      continue;
    }
    auto merged = merge_field(in, out, *field, key.type, depth);
    if (!merged) {
      // Only failures inside a known field are named at this level; a bad key or a failed skip
      // gets its names from the enclosing levels alone.
      merged.error().fields.emplace_back(descriptor.name(), field->name());
      return merged;
    }
  }
  return {};
}

}  // namespace

std::expected<void, DecodeError> decode_message(std::string_view bytes, Message& out) {
  auto decoded = decode_into(bytes, out, 0);
  if (decoded) return {};
  const Failure& failure = decoded.error();
  std::string text = "failed to decode Protobuf message: ";
  // Reversed so that the text runs from the outermost message inwards, as in "Outer.inner:
  // Inner.name: " before the description.
  for (auto it = failure.fields.rbegin(); it != failure.fields.rend(); ++it) {
    text += fmt::format("{}.{}: ", it->first, it->second);
  }
  text += failure.description;
  return std::unexpected(DecodeError{std::move(text)});
}

void wipe_strings(Message& message) {
  const Descriptor& descriptor = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (field.type() == FieldDescriptor::TYPE_STRING || field.type() == FieldDescriptor::TYPE_BYTES) {
      wipe_string(message, field);
    } else if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (field.is_repeated()) {
        for (int k = 0; k < r.FieldSize(message, &field); ++k) {
          wipe_strings(*r.MutableRepeatedMessage(&message, &field, k));
        }
      } else if (r.HasField(message, &field)) {
        // Entered only when present: MutableMessage would create a missing sub-message, and for a
        // type that contains itself that would never end.
        wipe_strings(*r.MutableMessage(&message, &field));
      }
    }
  }
  // Comes last, because clearing drops the lengths that tell the wipe how many bytes to overwrite.
  message.Clear();
}

}  // namespace tarvik::comm
