// Secret: bytes that must never reach a log, a crash report or an error text
// (the token secret, a password, a second-factor code).
//
// A Secret owns its bytes and wipes them when it lets them go: on destruction,
// on assignment and when it is moved from. Copies are independent and wipe
// their own bytes too. Every printable form (fmt "{}" and "{:?}", operator<<,
// debug()) shows the fixed placeholder "Secret(***)"; only expose() and
// expose_text() read the bytes, so a reader of the code can find every place
// that handles them.
//
// The buffer never grows after construction, so no stale copy is left behind
// by a reallocation. Bytes that a caller held before handing them over (an
// HTTP body, a JSON text) are the caller's to wipe, with wipe() below: the
// one way this program overwrites memory that held a secret.
//
// A plain value: one thread at a time per object, any number of objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarvik::util {

class Secret {
 public:
  static constexpr std::string_view kPlaceholder = "Secret(***)";

  Secret() = default;
  // Takes over the buffer as it is.
  explicit Secret(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  static Secret from_bytes(std::span<const std::uint8_t> bytes);
  static Secret from_text(std::string_view text);

  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  // The bytes themselves; valid while this Secret lives and is not assigned.
  std::span<const std::uint8_t> expose() const { return bytes_; }
  // The same bytes seen as text (a password, a code).
  std::string_view expose_text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  std::string debug() const { return std::string(kPlaceholder); }

  // Compares in time that does not depend on where the bytes first differ.
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

std::ostream& operator<<(std::ostream& out, const Secret& secret);

// Overwrites `size` bytes at `data` with zeros, a write the compiler may not
// leave out as dead: for memory that held secret bytes, before it is freed
// or reused. Nothing happens for a size of 0.
void wipe(void* data, std::size_t size) noexcept;
// Wipes the bytes of `text`, then empties it (its buffer is kept).
inline void wipe(std::string& text) noexcept {
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace tarvik::util

// Prints the placeholder for "{}" and "{:?}" alike.
template <>
struct fmt::formatter<tarvik::util::Secret> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a secret");
    return it;
  }
  template <typename Ctx>
  auto format(const tarvik::util::Secret&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tarvik::util::Secret::kPlaceholder);
  }
};
