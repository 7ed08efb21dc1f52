// A strict JSON reader for replies whose every key and kind matters.
//
// parse_strict() reads a JSON text into a small tree that keeps what a
// general-purpose JSON value loses:
//   - every key of an object, in order, duplicates included, so a reader can
//     reject a key given twice;
//   - the kind of every number as written: an unsigned or a negative integer,
//     or a number with a fraction or an exponent;
//   - the byte offset where each value was read, for error positions.
// Nesting deeper than kMaxDepth is rejected ("recursion limit exceeded")
// instead of exhausting the stack.
//
// On top of the tree, read_string(), read_bool(), read_u64() ... check one
// value's kind and range, and read_record() reads a record, given as an object
// or as an array of its field values, through a table of fields.
//
// No error text here ever holds a piece of the input (a reply may carry a
// secret): only what went wrong, and the line and column where it was found.
//
// Pure functions over values; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarvik::util::json {

inline constexpr std::size_t kMaxDepth = 128;

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // an integer without a minus sign
  Negative,  // an integer with a minus sign
  Float,     // a number with a fraction or an exponent, or too large for 64 bits
  String,
  Array,
  Object,
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in the order written
  std::size_t offset = 0;       // bytes read when the value (or its opening bracket) was read
  std::size_t end_offset = 0;   // bytes read when a container's closing bracket was read
};

struct Member {
  std::string key;
  Value value;
};

// A failure found while reading the tree: a message and the byte offset it
// refers to. to_json_error() turns it into line and column.
struct DecodeError {
  std::string message;
  std::size_t offset = 0;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

[[nodiscard]] std::expected<Value, JsonError> parse_strict(std::string_view text);

// The error with the line and column of `error.offset` within `text` (both
// counted from 1; the column is that of the last byte read).
JsonError to_json_error(std::string_view text, const DecodeError& error);

// How a value is named in error texts: "null", "boolean", "integer",
// "floating point", "string", "sequence", "map".
std::string_view kind_name(Kind kind);

// "invalid type: <kind>, expected <expected>".
DecodeError invalid_type(const Value& value, std::string_view expected);

// Scalar readers. Each accepts only its own JSON kind; integers only as JSON
// integers within the range; the optional forms accept null as absent.
[[nodiscard]] Decoded<std::string> read_string(const Value& value);
[[nodiscard]] Decoded<std::optional<std::string>> read_optional_string(const Value& value);
[[nodiscard]] Decoded<bool> read_bool(const Value& value);
[[nodiscard]] Decoded<std::uint64_t> read_u64(const Value& value);
[[nodiscard]] Decoded<std::uint8_t> read_u8(const Value& value);
// Bytes written as hexadecimal text, two digits per byte, high half first,
// either letter case. The errors name no digit: the text may be a secret.
[[nodiscard]] Decoded<Secret> read_hex_secret(const Value& value);

// Appends `text` as a JSON string literal: quotes, backslash and control
// characters escaped, every other byte as it is.
void append_string_literal(std::string& out, std::string_view text);
std::string string_literal(std::string_view text);

// A JSON array whose elements `read_item` reads, in order.
template <typename T, typename ReadItem>
[[nodiscard]] Decoded<std::vector<T>> read_list(const Value& value, ReadItem&& read_item) {
  if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) out.push_back(TK_TRY(read_item(item)));
  return out;
}

// One field of a record: its key, an optional alias, whether it is required,
// and how its value is read into the record.
template <typename Record>
struct Field {
  std::string_view name;
  std::string_view alias;  // empty when the field has none
  bool required = false;
  Decoded<void> (*read)(const Value& value, Record& record) = nullptr;
};

// Which fields read_record() set: bit i for fields[i].
using FieldSet = std::uint32_t;

inline bool is_set(FieldSet set, std::size_t index) { return (set >> index) & 1U; }

// Reads a record given as an object (keys matched exactly, by name or alias;
// unknown keys passed over; a key given twice fails "duplicate field `name`";
// a missing required key fails "missing field `name`") or as an array of field
// values in declared order (a shorter array leaves the trailing fields unset,
// and fails "invalid length N, expected <record_name> with M elements" when a
// required one is among them; a longer one fails the same way). Any other
// kind fails "invalid type: <kind>, expected <record_name>". Fields that are
// not set keep the value `record` had; the caller fills its own defaults from
// the returned set. At most 32 fields.
template <typename Record>
[[nodiscard]] Decoded<FieldSet> read_record(const Value& value, std::string_view record_name,
                                            std::span<const Field<Record>> fields, Record& record);

// Helper for field tables: stores a decoded value into a member.
template <typename T, typename U>
[[nodiscard]] Decoded<void> assign(T& member, Decoded<U> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  member = std::move(decoded).value();
  return {};
}

namespace detail {
DecodeError duplicate_field(std::string_view name, std::size_t offset);
DecodeError missing_field(std::string_view name, std::size_t offset);
DecodeError invalid_length(std::size_t length, std::string_view record_name, std::size_t fields,
                           std::size_t offset);

template <typename Record>
std::optional<std::size_t> field_index(std::span<const Field<Record>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return std::nullopt;
}

template <typename Record>
Decoded<FieldSet> read_object(const Value& value, std::span<const Field<Record>> fields, Record& record) {
  FieldSet set = 0;
  for (const auto& member : value.members) {
    auto index = field_index(fields, member.key);
    if (!index) continue;
    if (is_set(set, *index)) return std::unexpected(duplicate_field(fields[*index].name, member.value.offset));
    TK_TRY(fields[*index].read(member.value, record));
    set |= FieldSet{1} << *index;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !is_set(set, i)) {
      return std::unexpected(missing_field(fields[i].name, value.end_offset));
    }
  }
  return set;
}

template <typename Record>
Decoded<FieldSet> read_array(const Value& value, std::string_view record_name,
                             std::span<const Field<Record>> fields, Record& record) {
  const std::size_t length = value.items.size();
  if (length > fields.size()) {
    return std::unexpected(invalid_length(length, record_name, fields.size(), value.end_offset));
  }
  FieldSet set = 0;
  for (std::size_t i = 0; i < length; ++i) {
    TK_TRY(fields[i].read(value.items[i], record));
    set |= FieldSet{1} << i;
  }
  for (std::size_t i = length; i < fields.size(); ++i) {
    if (fields[i].required) {
      return std::unexpected(invalid_length(length, record_name, fields.size(), value.end_offset));
    }
  }
  return set;
}
}  // namespace detail

template <typename Record>
Decoded<FieldSet> read_record(const Value& value, std::string_view record_name,
                              std::span<const Field<Record>> fields, Record& record) {
  static_assert(sizeof(FieldSet) * 8 >= 12);
  if (fields.size() > sizeof(FieldSet) * 8) {
    return std::unexpected(DecodeError{"too many fields in a record", value.offset});
  }
  switch (value.kind) {
    case Kind::Object: return detail::read_object(value, fields, record);
    case Kind::Array: return detail::read_array(value, record_name, fields, record);
    default: return std::unexpected(invalid_type(value, record_name));
  }
}

}  // namespace tarvik::util::json
