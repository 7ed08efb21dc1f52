#include "util/json.hpp"

#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarvik::util::json {
namespace {

// An input iterator over the text that notes how far the parser has read, so
// each SAX event can be given the offset of the value it reports. (The SAX
// interface itself carries no positions.)
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** reach) : at_(at), reach_(reach) {}

  reference operator*() const {
    if (at_ >= *reach_) *reach_ = at_ + 1;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++at_;
    return copy;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  const char** reach_ = nullptr;
};

// nlohmann's messages end lexer errors with "; last read: '<input>'", which
// may be a piece of a secret. Keep only the description of what went wrong.
std::string safe_parse_message(const nlohmann::json::exception& error) {
  if (error.id != 101) return error.id == 406 ? "number overflow" : "invalid JSON";
  std::string_view what = error.what();
  // "[json.exception.parse_error.101] parse error at line L, column C: <message>"
  if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (auto excerpt = what.find("; last read:"); excerpt != std::string_view::npos) {
    what = what.substr(0, excerpt);
  }
  return std::string(what);
}

// Builds the Value tree from SAX events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(const char* begin, const char* const* reach) : begin_(begin), reach_(reach) {}

  bool null() { return add(of(Kind::Null)); }
  bool boolean(bool v) {
    Value value = of(Kind::Boolean);
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(json::number_integer_t v) {
    Value value = of(Kind::Negative);
    value.negative_value = v;
    return add_number(std::move(value));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Value value = of(Kind::Unsigned);
    value.unsigned_value = v;
    return add_number(std::move(value));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Value value = of(Kind::Float);
    value.float_value = v;
    return add_number(std::move(value));
  }
  bool string(json::string_t& v) {
    Value value = of(Kind::String);
    value.text = std::move(v);
    return add(std::move(value));
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
    error_ = DecodeError{safe_parse_message(error), position};
    return false;
  }

  std::optional<DecodeError>& error() { return error_; }
  Value& root() { return root_; }

 private:
  static Value of(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }

  std::size_t offset() const { return static_cast<std::size_t>(*reach_ - begin_); }

  bool fail(std::string message) {
    error_ = DecodeError{std::move(message), offset()};
    return false;
  }

  // Places a value at the current position and returns where it now lives.
  Value* place(Value value) {
    value.offset = offset();
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(value));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(value)});
    pending_key_.clear();
    return &parent.members.back().value;
  }

  bool add(Value value) {
    place(std::move(value));
    return true;
  }

  // The lexer finds the end of a number by reading the byte after it; the
  // number's position is its own last byte.
  bool add_number(Value value) {
    place(std::move(value))->offset = number_offset();
    return true;
  }

  std::size_t number_offset() const {
    const std::size_t read = offset();
    if (read == 0) return read;
    const char last = begin_[read - 1];
    const bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                           last == '+' || last == '-';
    return in_number ? read : read - 1;
  }

  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    // Only the innermost open container grows, so pointers to the open ones
    // stay valid.
    stack_.push_back(place(of(kind)));
    return true;
  }

  bool close() {
    stack_.back()->end_offset = offset();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char* const* reach_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::optional<DecodeError> error_;
};

}  // namespace

std::expected<Value, JsonError> parse_strict(std::string_view text) {
  const char* reach = text.data();
  TreeBuilder builder(text.data(), &reach);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &reach),
                                   TrackingIterator(text.data() + text.size(), &reach), &builder);
  } catch (const std::exception&) {
    // Only allocation failures get here; nlohmann reports parse errors
    // through the handler.
    return std::unexpected(to_json_error(text, DecodeError{"out of memory", text.size()}));
  }
  if (!ok) {
    auto error = builder.error().value_or(DecodeError{"invalid JSON", text.size()});
    return std::unexpected(to_json_error(text, error));
  }
  return std::move(builder.root());
}

JsonError to_json_error(std::string_view text, const DecodeError& error) {
  // The position of the last byte read: a newline that ended a bad token
  // belongs to the line it ends.
  const std::size_t offset = std::min(error.offset, text.size());
  if (offset == 0) return JsonError{error.message, 1, 0};
  const std::size_t last = offset - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{error.message, line, last - line_start + 1};
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Unsigned:
    case Kind::Negative: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

DecodeError invalid_type(const Value& value, std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", kind_name(value.kind), expected), value.offset};
}

namespace {
DecodeError out_of_range(const Value& value, std::string_view expected) {
  return DecodeError{fmt::format("invalid value: integer out of range, expected {}", expected), value.offset};
}

Decoded<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  switch (value.kind) {
    case Kind::Unsigned:
      if (value.unsigned_value > max) return std::unexpected(out_of_range(value, expected));
      return value.unsigned_value;
    case Kind::Negative:
      // "-0" is zero; every other negative number is out of range.
      if (value.negative_value != 0) return std::unexpected(out_of_range(value, expected));
      return 0;
    default: return std::unexpected(invalid_type(value, expected));
  }
}
}  // namespace

Decoded<std::string> read_string(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

Decoded<std::optional<std::string>> read_optional_string(const Value& value) {
  if (value.kind == Kind::Null) return std::optional<std::string>();
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return std::optional<std::string>(value.text);
}

Decoded<bool> read_bool(const Value& value) {
  if (value.kind != Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

Decoded<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<std::uint8_t> read_u8(const Value& value) {
  auto r = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!r) return std::unexpected(std::move(r).error());
  return static_cast<std::uint8_t>(*r);
}

namespace detail {
DecodeError duplicate_field(std::string_view name, std::size_t offset) {
  return DecodeError{fmt::format("duplicate field `{}`", name), offset};
}

DecodeError missing_field(std::string_view name, std::size_t offset) {
  return DecodeError{fmt::format("missing field `{}`", name), offset};
}

DecodeError invalid_length(std::size_t length, std::string_view record_name, std::size_t fields,
                           std::size_t offset) {
  return DecodeError{
      fmt::format("invalid length {}, expected {} with {} elements", length, record_name, fields), offset};
}
}  // namespace detail

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Decoded<Secret> read_hex_secret(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a hex encoded string"));
  const std::string& text = value.text;
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{"odd number of hex digits", value.offset});
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      Secret discard(std::move(bytes));  // wipes what was decoded so far
      return std::unexpected(DecodeError{"invalid character in hex string", value.offset});
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Secret(std::move(bytes));
}

void append_string_literal(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_literal(out, text);
  return out;
}

}  // namespace tarvik::util::json
