// A failure of the HTTP client.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A failure of the HTTP client: connection, TLS, protocol or body.
struct TransportError {
  enum class Kind : std::uint8_t { Connect, Timeout, Protocol, Body, Builder, Other };
  Kind kind = Kind::Other;
  std::string message;
  // True when the service could not be reached at all (name resolution,
  // connection or TLS set-up): callers report it as "ENETUNREACH".
  bool is_connect() const { return kind == Kind::Connect; }
  std::optional<KnownCause> known_cause() const {
    return is_connect() ? std::optional(KnownCause::ServiceUnreachable) : std::nullopt;
  }
  std::string display() const { return message; }
  std::string debug() const;
};

}  // namespace tarvik::util
