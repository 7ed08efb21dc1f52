/*
 * Renders text for debug output byte by byte, so that control characters show up as visible
 * escapes.
 */
#include "util/error.hpp"

namespace tarvik::util {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative: it would miss
    // the 0xC2 test and pass as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F (C1 controls, e.g. NEL) are control characters too;
    // in UTF-8 they are 0xC2 followed by 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Other bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 sequences
          // whole.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quote(*value)) : std::string("None");
}

}  // namespace tarvik::util
