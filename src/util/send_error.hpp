// A closed channel.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A message could not be handed to a channel: its receiving side is gone.
struct SendError {
  std::string display() const { return "channel closed"; }
  std::string debug() const { return "SendError { .. }"; }
};

}  // namespace tarvik::util
