// Request signing and content digests of the service client.
//
// Every request but the login carries three headers that prove it comes from
// the holder of the token: the token id, the time of signing and an
// HMAC-SHA256 over "<token id>\n<timestamp>\n<path>" keyed with the token's
// secret. Upload chunks carry a SHA-512 digest of their bytes. Both digests
// are written as lower-case hexadecimal digits.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace tarvik::client::signing {

// "<token id>\n<timestamp>\n<path>", no line feed at the end. The path is
// the request path alone (no base URL, no query).
std::string signed_text(std::string_view token_id, std::string_view timestamp, std::string_view path);

// The signing timestamp: RFC 3339 with the offset written +00:00 and a
// fraction of 0, 3, 6 or 9 digits.
std::string timestamp_text(const util::UtcTime& time);

// HMAC-SHA256 of `text` keyed with `key` (an empty key is valid), as 64
// lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::span<const std::byte> key, std::string_view text);

// SHA-512 of `bytes` as 128 lower-case hexadecimal digits.
std::string sha512_hex(std::span<const std::byte> bytes);

// Lower-case hexadecimal digits of `bytes`.
std::string to_hex(std::span<const unsigned char> bytes);

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace tarvik::client::signing
