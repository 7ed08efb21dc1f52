/*
 * Copies, replaces, compares and overwrites secret bytes. Both assignments run the member wipe(),
 * which overwrites through the free wipe() and then empties the vector; self-assignment is
 * skipped, since wiping first would destroy the very value being assigned.
 */
#include "util/secret.hpp"

#include <ostream>

#include <openssl/crypto.h>

namespace tarvik::util {

Secret Secret::from_bytes(std::span<const std::uint8_t> bytes) {
  return Secret(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Secret Secret::from_text(std::string_view text) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return Secret(std::vector<std::uint8_t>(first, first + text.size()));
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    // Wiped first: the assignment may free or reuse the old buffer.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  // The overwrite comes before clear(), which sets the size to 0.
  util::wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool operator==(const Secret& a, const Secret& b) {
  // CRYPTO_memcmp takes one size for both buffers, so unequal lengths are settled first.
  if (a.bytes_.size() != b.bytes_.size()) return false;
  if (a.bytes_.empty()) return true;
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << Secret::kPlaceholder; }

}  // namespace tarvik::util
