/*
 * Builds the multi-line debug text of a GeneralError from its message and stored cause texts.
 */
#include "util/general_error.hpp"

#include <fmt/format.h>

namespace tarvik::util {

std::string GeneralError::debug() const {
  // Without causes there is no "Caused by:" heading.
  if (causes_.empty()) return message_;
  std::string out = message_ + "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    " + causes_.front();
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
  return out;
}

}  // namespace tarvik::util
