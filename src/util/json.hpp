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
// read_record_lists() reads a large reply of the form [[record, ...], ...]
// as it arrives, piece by piece, straight into records: it never holds the
// whole text nor a tree of it, only the element being read (a record and the
// blanks before it) and the piece it lies in. Each string and each element
// has a size limit instead of the whole text. The records are read by the
// same field tables and readers, with the same strictness, as read_record().
//
// No error text here ever holds a piece of the input (a reply may carry a
// secret): only what went wrong, and the line and column where it was found.
//
// Pure functions over values; any thread may use them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"
#include "util/json_error.hpp"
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

// Overwrites every text of a tree (keys and strings) and empties it, for a
// reply that held a secret.
void wipe_texts(Value& value);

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
// Asks the kernel to back a large block with huge pages where it can: filling
// hundreds of megabytes of records page by page costs more than reading them.
void prefer_huge_pages(void* block, std::size_t bytes);

DecodeError duplicate_field(std::string_view name, std::size_t offset);
DecodeError missing_field(std::string_view name, std::size_t offset);
DecodeError invalid_length(std::size_t length, std::string_view record_name, std::size_t fields,
                           std::size_t offset);

template <typename Record>
Decoded<void> read_member(std::span<const Field<Record>> fields, std::size_t index, const Value& value,
                          Record& record, FieldSet& set) {
  if (is_set(set, index)) return std::unexpected(duplicate_field(fields[index].name, value.offset));
  TK_TRY(fields[index].read(value, record));
  set |= FieldSet{1} << index;
  return {};
}

template <typename Record>
Decoded<void> check_required(std::span<const Field<Record>> fields, FieldSet set, std::size_t end_offset) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !is_set(set, i)) return std::unexpected(missing_field(fields[i].name, end_offset));
  }
  return {};
}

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
    TK_TRY(read_member(fields, *index, member.value, record, set));
  }
  TK_TRY(check_required(fields, set, value.end_offset));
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

// ---------------------------------------------------------------------------
// Streamed lists of records

// Where a streamed text comes from: each call replaces `piece` with the next
// bytes of the text, and returns false once there are none left, at the end
// of the text or because the source failed (its owner knows which).
using PieceSource = std::function<bool(std::string& piece)>;

struct StreamLimits {
  // The longest string, key or value.
  std::size_t max_string_bytes = 64u << 10;
  // The most bytes of one element of an inner list, with the blanks and the
  // comma before it; also the most bytes between any two brackets of the
  // outer lists.
  std::size_t max_element_bytes = 1u << 20;
};

// What read_record_lists() hands its records to, in the order read.
class RecordListsSink {
 public:
  virtual ~RecordListsSink() = default;
  virtual void begin_list() = 0;
  virtual void end_list() = 0;
  // The index of the record's field named `key`, if it has one.
  virtual std::optional<std::size_t> field_index(std::string_view key) const = 0;
  // A record given as an object: begin_record(), read_field() for each of
  // its fields in the order written, end_record() at its closing brace.
  virtual void begin_record() = 0;
  [[nodiscard]] virtual Decoded<void> read_field(std::size_t index, const Value& value) = 0;
  [[nodiscard]] virtual Decoded<void> end_record(std::size_t end_offset) = 0;
  // A record given in any other form (an array of its fields, or a wrong
  // kind), read whole.
  [[nodiscard]] virtual Decoded<void> read_record(const Value& value) = 0;
};

// Reads [[record, ...], ...] from `source` into `sink`. Any other shape, a
// failing record, a string or element over `limits`, nesting deeper than
// kMaxDepth or a syntax error fails the whole text with the first fault in
// reading order, and nothing more is read from the source.
[[nodiscard]] std::expected<void, JsonError> read_record_lists(const PieceSource& source, RecordListsSink& sink,
                                                               const StreamLimits& limits);
// The same over a text held whole.
[[nodiscard]] std::expected<void, JsonError> read_record_lists(std::string_view text, RecordListsSink& sink,
                                                               const StreamLimits& limits);

namespace detail {
// An allocator whose vectors default-initialise the elements they make
// (emplace_back() of nothing): a record is read over every field it keeps,
// so zeroing it first is wasted.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

// Collects the records of read_record_lists() into lists, reading each
// through a table of fields as read_record() does; `finish` then fills the
// defaults of the fields not set. Each list ends up in one vector of exactly
// its size, built without the doubling growth that would hold up to three
// times the records at once.
template <typename Record>
class RecordLists final : public RecordListsSink {
 public:
  using Finish = std::function<void(Record&, FieldSet)>;

  RecordLists(std::string_view record_name, std::span<const Field<Record>> fields, Finish finish)
      : record_name_(record_name), fields_(fields), finish_(std::move(finish)) {}

  void begin_list() override { lists_.emplace_back(); }
  void end_list() override {
    std::size_t total = 0;
    for (const auto& chunk : chunks_) total += chunk.size();
    auto& list = lists_.back();
    list.reserve(total);
    detail::prefer_huge_pages(list.data(), total * sizeof(Record));
    for (auto& chunk : chunks_) {
      std::move(chunk.begin(), chunk.end(), std::back_inserter(list));
      std::vector<Record, detail::DefaultInitAllocator<Record>>().swap(chunk);
    }
    chunks_.clear();
    count_ = 0;
  }
  std::optional<std::size_t> field_index(std::string_view key) const override {
    return detail::field_index(fields_, key);
  }
  void begin_record() override {
    record_ = &next_slot();
    set_ = 0;
  }
  Decoded<void> read_field(std::size_t index, const Value& value) override {
    return detail::read_member(fields_, index, value, *record_, set_);
  }
  Decoded<void> end_record(std::size_t end_offset) override {
    TK_TRY(detail::check_required(fields_, set_, end_offset));
    finish_(*record_, set_);
    return {};
  }
  Decoded<void> read_record(const Value& value) override {
    Record& record = next_slot();
    const FieldSet set = TK_TRY(json::read_record<Record>(value, record_name_, fields_, record));
    finish_(record, set);
    return {};
  }

  std::vector<std::vector<Record>> take() && { return std::move(lists_); }

 private:
  static constexpr std::size_t kFirstChunk = 64;
  static constexpr std::size_t kChunk = 16384;

  // A record is read in place, where it is kept; a failed one fails the
  // whole text, so it never needs taking back.
  Record& next_slot() {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::clamp(count_, kFirstChunk, kChunk));
      detail::prefer_huge_pages(chunks_.back().data(), chunks_.back().capacity() * sizeof(Record));
    }
    ++count_;
    return chunks_.back().emplace_back();
  }

  std::string_view record_name_;
  std::span<const Field<Record>> fields_;
  Finish finish_;
  std::vector<std::vector<Record>> lists_;
  std::vector<std::vector<Record, detail::DefaultInitAllocator<Record>>> chunks_;  // the records of the list being read
  std::size_t count_ = 0;                    // how many
  Record* record_ = nullptr;  // the record being read
  FieldSet set_ = 0;
};

}  // namespace tarvik::util::json
