/*
 * Renders a JSON error with its position, as a plain sentence or with the message quoted for
 * debugging.
 */
#include "util/json_error.hpp"

#include <fmt/format.h>

namespace tarvik::util {

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", quote(message), line, column);
}

}  // namespace tarvik::util
