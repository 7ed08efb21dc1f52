// A text that is not an unsigned integer.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::util {

// A text could not be read as an unsigned integer.
struct ParseIntError {
  std::string message;  // e.g. "invalid digit found in string"
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("ParseIntError {{ message: {} }}", quote(message)); }
};

}  // namespace tarvik::util
