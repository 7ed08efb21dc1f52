#include "util/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace tarvik::util {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_ascii_lower(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

Utf8Sequence utf8_sequence(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, 0};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  } else {
    return {0, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool follows = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!follows) return {0, i};
  }
  return {length, 0};
}

std::size_t utf8_valid_up_to(std::string_view text) {
  std::size_t valid = 0;
  while (valid < text.size()) {
    const std::size_t length = utf8_sequence(text.substr(valid)).length;
    if (length == 0) break;
    valid += length;
  }
  return valid;
}

bool is_utf8(std::string_view text) { return utf8_valid_up_to(text) == text.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = utf8_sequence(bytes);
    if (sequence.length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(sequence.ill_formed);
    } else {
      out += bytes.substr(0, sequence.length);
      bytes.remove_prefix(sequence.length);
    }
  }
  return out;
}

void append_lower(std::string_view text, std::string& out) {
  // Nearly every path is ASCII; its full lower-case mapping is the ASCII one.
  if (is_ascii(text)) {
    append_ascii_lower(text, out);
    return;
  }
  // ICU measures text in int32_t; a text longer than that is no path or name
  // this system handles, so it gets the ASCII mapping rather than a failure.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    append_ascii_lower(text, out);
    return;
  }
  const std::size_t start = out.size();
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) {
    // Only allocation failures get here; keep a usable key rather than none.
    out.resize(start);
    append_ascii_lower(text, out);
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(text, out);
  return out;
}

}  // namespace tarvik::util
