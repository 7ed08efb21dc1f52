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
