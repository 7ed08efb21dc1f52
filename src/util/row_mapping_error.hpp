// A database row that could not be turned into a record.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::util {

// A database row that could not be turned into a record.
struct RowMappingError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("RowMappingError({})", quote(message)); }
};

}  // namespace tarvik::util
