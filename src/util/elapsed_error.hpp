// The time limit of a request or of a response body.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A request or a response body did not finish within its time limit.
struct ElapsedError {
  std::string display() const { return "deadline has elapsed"; }
  std::string debug() const { return "Elapsed(())"; }
};

}  // namespace tarvik::util
