// A date or time text that does not parse.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::util {

// A date or time text that does not parse. The message names the kind of
// failure ("input contains invalid characters", "premature end of input", ...).
struct DateTimeParseError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("ParseError({})", quote(message)); }
};

}  // namespace tarvik::util
