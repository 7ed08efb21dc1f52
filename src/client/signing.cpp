/*
 * Builds the text a request signature covers and computes digests as hexadecimal text. Both digest
 * functions let OpenSSL fill a buffer of EVP_MAX_MD_SIZE bytes and report the length used, then
 * pass just that many bytes to to_hex.
 */
#include "client/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include <fmt/format.h>

namespace tarvik::client::signing {

std::string signed_text(std::string_view token_id, std::string_view timestamp, std::string_view path) {
  // The line feeds keep the parts apart: joined directly, "ab" with "c" and "a" with "bc" would
  // sign alike.
  return fmt::format("{}\n{}\n{}", token_id, timestamp, path);
}

std::string timestamp_text(const util::UtcTime& time) { return time.to_rfc3339(); }

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half goes first, so 0x3a gives "3a" and 0x05 keeps its zero as "05".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hmac_sha256_hex(std::span<const std::byte> key, std::string_view text) {
  // HMAC() reads a null key as "no key given"; an empty secret must still be
  // an empty key, so point at a real (empty) buffer.
  static const unsigned char kEmpty[1] = {0};
  const void* key_data = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &length);
  return to_hex(std::span(mac.data(), length));
}

std::string sha512_hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return to_hex(std::span(digest.data(), length));
}

}  // namespace tarvik::client::signing
