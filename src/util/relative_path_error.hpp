// A path that is not below the base it was made relative to.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A path was not made relative to a base that is not its prefix.
struct RelativePathError {
  std::string display() const { return "prefix not found"; }
  std::string debug() const { return "StripPrefixError(())"; }
};

}  // namespace tarvik::util
