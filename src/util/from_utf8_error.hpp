// Bytes that are not valid UTF-8.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::util {

// Bytes that are not valid UTF-8.
struct FromUtf8Error {
  std::size_t valid_up_to = 0;
  std::string display() const {
    return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", valid_up_to);
  }
  std::string debug() const {
    return fmt::format("FromUtf8Error {{ valid_up_to: {} }}", valid_up_to);
  }
};

}  // namespace tarvik::util
