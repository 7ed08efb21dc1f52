/*
 * Gives a transport failure its debug text: the kind is turned into its name and put in braces
 * beside the quoted message.
 */
#include "util/transport_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tarvik::util {

namespace {
std::string_view transport_kind_name(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::Connect: return "Connect";
    case TransportError::Kind::Timeout: return "Timeout";
    case TransportError::Kind::Protocol: return "Protocol";
    case TransportError::Kind::Body: return "Body";
    case TransportError::Kind::Builder: return "Builder";
    case TransportError::Kind::Other: return "Other";
  }
  // Reached only for a value that matches no enumerator, such as one made by a cast.
  return "Other";
}
}  // namespace

std::string TransportError::debug() const {
  return fmt::format("TransportError {{ kind: {}, message: {} }}", transport_kind_name(kind), quote(message));
}

}  // namespace tarvik::util
