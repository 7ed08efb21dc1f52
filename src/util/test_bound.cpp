/*
 * Takes the override only when the whole text is a number in range; otherwise the fallback stands.
 */
#include "util/test_bound.hpp"

#include <charconv>
#include <cstdint>

namespace tarvik::util {

std::chrono::milliseconds shortened_bound(std::optional<std::string_view> text, std::chrono::milliseconds fallback) {
  if (!text) return fallback;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, value);
  // With a fallback of 5000, "200" gives 200 ms; "200ms", "-1", "" and "5000" give 5000.
  if (error != std::errc() || stop != end || value < 0 || value >= fallback.count()) return fallback;
  return std::chrono::milliseconds(value);
}


}  // namespace tarvik::util
