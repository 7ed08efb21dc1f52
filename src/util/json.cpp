#include "util/json.hpp"

#include <sys/mman.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarvik::util::json {
namespace {

// The text as the lexer reads it, byte by byte, and how far it has read: each
// SAX event is given the offset of the value it reports from here (the SAX
// interface itself carries no positions).
//
// The lexer reads through an Iterator, so each byte costs a compare and an
// increment of a pointer into the piece being read; only the end of a piece
// leaves that path.
//
// A text held whole is read in place. A streamed text is read piece by piece
// from its source; the pieces since the last element boundary
// (open_window()) are kept so that an error found within the element can be
// placed by line and column. Past the window's limit the lexer sees the end
// of the text, and over_limit() tells the end apart from a real one.
class TextBuffer {
 public:
  // The bytes from where the lexer stands; every copy shares that position.
  // A default-made one is the end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(TextBuffer& text) : text_(&text) {}
    const char& operator*() const { return *text_->next_; }
    Iterator& operator++() {
      ++text_->next_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_end() == b.at_end(); }

   private:
    [[gnu::always_inline]] bool at_end() const { return text_ == nullptr || !text_->has_byte(); }
    TextBuffer* text_ = nullptr;
  };

  // `window` 0: no limit.
  TextBuffer(std::string_view text, std::size_t window) : whole_(text), window_(window), current_(text) {
    open_window();
  }
  TextBuffer(const PieceSource& source, std::size_t window) : source_(&source), window_(window) { open_window(); }

  // Bytes read so far.
  std::size_t offset() const { return base_ + static_cast<std::size_t>(next_ - begin_); }

  // The last byte read; only called once a byte has been read.
  char last_byte() const { return next_ > begin_ ? next_[-1] : byte_before_; }

  // Starts a new window of at most `window_` bytes from here, and lets go of
  // the pieces that lie wholly before it.
  void open_window() {
    const std::size_t at = offset();
    limit_ = window_ == 0 ? std::numeric_limits<std::size_t>::max() : at + window_;
    while (kept_.size() > 1 && kept_base_ + kept_.front().size() < at) {
      count_lines(kept_.front(), kept_base_);
      kept_base_ += kept_.front().size();
      spare_ = std::move(kept_.front());
      kept_.pop_front();
    }
    reveal();
  }

  bool over_limit() const { return over_limit_; }
  std::size_t window() const { return window_; }

  // `error` with the line and column of its offset (both counted from 1; the
  // column is that of the last byte read).
  JsonError to_json_error(const DecodeError& error) const {
    if (source_ == nullptr) return json::to_json_error(whole_, error);
    const std::size_t end = base_ + current_.size();
    const std::size_t offset = std::min(error.offset, end);
    if (offset == 0) return JsonError{error.message, 1, 0};
    const std::size_t last = std::max(offset - 1, kept_base_);
    std::size_t line = lines_;
    std::size_t line_start = line_start_;
    std::size_t at = kept_base_;
    for (const auto& piece : kept_) {
      for (std::size_t i = 0; i < piece.size() && at < last; ++i, ++at) {
        if (piece[i] == '\n') {
          ++line;
          line_start = at + 1;
        }
      }
    }
    return JsonError{error.message, line, last - line_start + 1};
  }

 private:
  [[gnu::always_inline]] bool has_byte() { return next_ < end_ || refill(); }

  // Makes more bytes readable; false at the end of the text or the window.
  // Kept out of line, so that the test of every byte stays small.
  [[gnu::noinline]] bool refill() {
    for (;;) {
      if (next_ < end_) return true;
      if (end_ < current_.data() + current_.size()) {
        // Cut short by the window's limit: go on only if it has moved.
        if (offset() >= limit_) {
          over_limit_ = true;
          return false;
        }
        reveal();
      } else if (source_ == nullptr || ended_ || !next_piece()) {
        return false;
      }
    }
  }

  // Makes the bytes of the current piece readable up to the window's limit.
  void reveal() {
    const std::size_t at = offset();
    const std::size_t room = limit_ > base_ ? limit_ - base_ : 0;
    const std::size_t readable = std::min(current_.size(), std::max(room, at - base_));
    begin_ = current_.data();
    next_ = begin_ + (at - base_);
    end_ = begin_ + readable;
  }

  bool next_piece() {
    std::string piece = std::move(spare_);
    do {
      if (!(*source_)(piece)) {
        ended_ = true;
        return false;
      }
    } while (piece.empty());
    if (!current_.empty()) byte_before_ = current_.back();
    base_ += current_.size();
    if (kept_.empty()) kept_base_ = base_;
    kept_.push_back(std::move(piece));
    current_ = kept_.back();
    begin_ = next_ = end_ = current_.data();
    reveal();
    return true;
  }

  void count_lines(std::string_view piece, std::size_t piece_base) {
    const char* at = piece.data();
    const char* end = at + piece.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      at = static_cast<const char*>(found) + 1;
      ++lines_;
      line_start_ = piece_base + static_cast<std::size_t>(at - piece.data());
    }
  }

  std::string_view whole_;
  const PieceSource* source_ = nullptr;
  std::size_t window_ = 0;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  bool over_limit_ = false;
  bool ended_ = false;

  std::string_view current_;  // the piece being read
  std::size_t base_ = 0;      // offset of its first byte
  const char* begin_ = nullptr;  // current_'s first byte
  const char* next_ = nullptr;   // the next byte the lexer reads
  const char* end_ = nullptr;    // the end of what it may read
  char byte_before_ = 0;      // the last byte of the piece before it
  std::deque<std::string> kept_;  // the pieces of the window, the current one last
  std::size_t kept_base_ = 0;     // offset of the first kept byte
  std::size_t lines_ = 1;         // the line of the first kept byte
  std::size_t line_start_ = 0;    // offset where that line starts
  std::string spare_;             // a piece let go of, to reuse its buffer
};

// Runs nlohmann's SAX parser over `text` from where it stands.
template <typename Sax>
bool sax_parse(TextBuffer& text, Sax& sax) {
  return nlohmann::json::sax_parse(TextBuffer::Iterator(text), TextBuffer::Iterator(), &sax);
}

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

  // `depth`: containers already open around the tree being built.
  explicit TreeBuilder(const TextBuffer& text, std::size_t depth = 0) : text_(&text), depth_(depth) {}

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
  // True once the tree's outermost container is closed.
  bool complete() const { return stack_.empty(); }

  static Value of(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }

  // The offset of a number just read: the lexer finds its end by reading the
  // byte after it, so its position is its own last byte.
  static std::size_t number_offset(const TextBuffer& text) {
    const std::size_t read = text.offset();
    if (read == 0) return read;
    const char last = text.last_byte();
    const bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                           last == '+' || last == '-';
    return in_number ? read : read - 1;
  }

 private:
  std::size_t offset() const { return text_->offset(); }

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

  bool add_number(Value value) {
    place(std::move(value))->offset = number_offset(*text_);
    return true;
  }

  bool open(Kind kind) {
    if (depth_ + stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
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

  const TextBuffer* text_;
  std::size_t depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::optional<DecodeError> error_;
};

// Reads [[record, ...], ...] event by event into a RecordListsSink (see
// read_record_lists()). Outside the records it only tracks where it is.
// Within a record given as an object each scalar field is handed over as it
// is read; a field that is a container is built as a small tree first, and
// one the record does not know is passed over. A record in any other form is
// built whole. Every element boundary opens a new window of the text.
class ListsReader {
 public:
  using json = nlohmann::json;

  ListsReader(TextBuffer& text, RecordListsSink& sink, const StreamLimits& limits)
      : text_(text), sink_(sink), limits_(limits) {}

  bool null() {
    if (builder_) return forward(builder_->null());
    Value value = TreeBuilder::of(Kind::Null);
    value.offset = text_.offset();
    return scalar(value);
  }
  bool boolean(bool v) {
    if (builder_) return forward(builder_->boolean(v));
    Value value = TreeBuilder::of(Kind::Boolean);
    value.boolean = v;
    value.offset = text_.offset();
    return scalar(value);
  }
  bool number_integer(json::number_integer_t v) {
    if (builder_) return forward(builder_->number_integer(v));
    Value value = TreeBuilder::of(Kind::Negative);
    value.negative_value = v;
    value.offset = TreeBuilder::number_offset(text_);
    return scalar(value);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (builder_) return forward(builder_->number_unsigned(v));
    Value value = TreeBuilder::of(Kind::Unsigned);
    value.unsigned_value = v;
    value.offset = TreeBuilder::number_offset(text_);
    return scalar(value);
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    if (builder_) return forward(builder_->number_float(v, s));
    Value value = TreeBuilder::of(Kind::Float);
    value.float_value = v;
    value.offset = TreeBuilder::number_offset(text_);
    return scalar(value);
  }
  bool string(json::string_t& v) {
    if (!fits(v)) return false;
    if (builder_) return forward(builder_->string(v));
    if (skip_ > 0 || (depth_ == 3 && !field_)) return true;
    // One value reused for every string: its buffer and the lexer's are
    // swapped, so that neither allocates from string to string.
    text_value_.kind = Kind::String;
    text_value_.text.swap(v);
    text_value_.offset = text_.offset();
    return scalar(text_value_);
  }
  bool binary(json::binary_t&) { return fail(DecodeError{"unexpected binary value", text_.offset()}); }

  bool key(json::string_t& k) {
    if (!fits(k)) return false;
    if (builder_) return forward(builder_->key(k));
    if (skip_ == 0) field_ = sink_.field_index(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
    if (text_.over_limit()) {
      return fail(DecodeError{fmt::format("element larger than {} bytes", text_.window()), position});
    }
    return fail(DecodeError{safe_parse_message(error), position});
  }

  const std::optional<DecodeError>& error() const { return error_; }

 private:
  // depth_: 0 before the outer list, 1 in it, 2 in an inner list, 3 in a
  // record given as an object.
  static constexpr std::size_t kInList = 2;
  static constexpr std::size_t kInRecord = 3;

  bool fail(DecodeError error) {
    error_ = std::move(error);
    return false;
  }
  bool decoded(Decoded<void> result) { return result ? true : fail(std::move(result).error()); }

  bool fits(const json::string_t& text) {
    if (text.size() <= limits_.max_string_bytes) return true;
    return fail(DecodeError{fmt::format("string longer than {} bytes", limits_.max_string_bytes), text_.offset()});
  }

  bool element_done() {
    text_.open_window();
    return true;
  }

  bool scalar(const Value& value) {
    if (skip_ > 0) return true;
    switch (depth_) {
      case kInList: return decoded(sink_.read_record(value)) && element_done();
      case kInRecord: return field_ ? decoded(sink_.read_field(*field_, value)) : true;
      default: return fail(invalid_type(value, "a sequence"));
    }
  }

  bool open(Kind kind) {
    if (builder_) return forward(kind == Kind::Object ? builder_->start_object(0) : builder_->start_array(0));
    if (depth_ + skip_ >= kMaxDepth) return fail(DecodeError{"recursion limit exceeded", text_.offset()});
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == kInRecord && !field_) {
      skip_ = 1;
      return true;
    }
    if (depth_ == kInRecord || (depth_ == kInList && kind == Kind::Array)) return build(kind);
    if (depth_ == kInList) {
      sink_.begin_record();
      depth_ = kInRecord;
      return true;
    }
    if (kind != Kind::Array) {
      Value value = TreeBuilder::of(kind);
      value.offset = text_.offset();
      return fail(invalid_type(value, "a sequence"));
    }
    if (depth_ == 1) sink_.begin_list();
    ++depth_;
    return element_done();
  }

  bool close() {
    if (builder_) return forward(builder_->end_object());
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (depth_) {
      case kInRecord:
        depth_ = kInList;
        return decoded(sink_.end_record(text_.offset())) && element_done();
      case kInList: sink_.end_list(); break;
      default: break;
    }
    --depth_;
    return element_done();
  }

  bool build(Kind kind) {
    builder_.emplace(text_, depth_);
    return forward(kind == Kind::Object ? builder_->start_object(0) : builder_->start_array(0));
  }

  // After an event given to the builder: hands over what it built once the
  // container it began with is closed.
  bool forward(bool built) {
    if (!built) return fail(builder_->error().value_or(DecodeError{"invalid JSON", text_.offset()}));
    if (!builder_->complete()) return true;
    Value value = std::move(builder_->root());
    builder_.reset();
    if (depth_ == kInList) return decoded(sink_.read_record(value)) && element_done();
    return decoded(sink_.read_field(*field_, value));
  }

  TextBuffer& text_;
  RecordListsSink& sink_;
  const StreamLimits& limits_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;               // containers open within a value passed over
  std::optional<std::size_t> field_;   // the field of the last key in a record
  std::optional<TreeBuilder> builder_;  // set while a container is built
  Value text_value_;
  std::optional<DecodeError> error_;
};

std::expected<void, JsonError> read_lists(TextBuffer& text, RecordListsSink& sink, const StreamLimits& limits) {
  ListsReader reader(text, sink, limits);
  bool ok = false;
  try {
    ok = sax_parse(text, reader);
  } catch (const std::exception&) {
    return std::unexpected(text.to_json_error(DecodeError{"out of memory", text.offset()}));
  }
  if (!ok) return std::unexpected(text.to_json_error(reader.error().value_or(DecodeError{"invalid JSON", text.offset()})));
  return {};
}

}  // namespace

std::expected<void, JsonError> read_record_lists(const PieceSource& source, RecordListsSink& sink,
                                                 const StreamLimits& limits) {
  TextBuffer text(source, limits.max_element_bytes);
  return read_lists(text, sink, limits);
}

std::expected<void, JsonError> read_record_lists(std::string_view whole, RecordListsSink& sink,
                                                 const StreamLimits& limits) {
  TextBuffer text(whole, limits.max_element_bytes);
  return read_lists(text, sink, limits);
}

std::expected<Value, JsonError> parse_strict(std::string_view text) {
  TextBuffer buffer(text, 0);
  TreeBuilder builder(buffer);
  bool ok = false;
  try {
    ok = sax_parse(buffer, builder);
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
void prefer_huge_pages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
  // Only advice: where the kernel declines, ordinary pages serve.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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

void wipe_texts(Value& value) {
  wipe(value.text);
  for (auto& item : value.items) wipe_texts(item);
  for (auto& member : value.members) {
    wipe(member.key);
    wipe_texts(member.value);
  }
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
