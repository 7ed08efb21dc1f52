// A JSON document that could not be read into a record.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A JSON document that could not be read into a record. The message never
// holds an excerpt of the input (it may carry a secret): only what went wrong
// and where.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string display() const;
  std::string debug() const;
};

}  // namespace tarvik::util
