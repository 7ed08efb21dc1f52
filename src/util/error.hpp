// Error plumbing shared by every module.
//
// The system reports failures as values: a fallible function returns
// std::expected<T, E> with E the error type of its component. This header
// holds only what every error type and every fallible module needs:
//   - TK_TRY, the propagation macro;
//   - quote(), the debug form of a text (double quotes, escapes);
//   - Displayable, the shape of an error, and its fmt formatter;
//   - KnownCause, the remedies the command line can name.
// The errors that come from outside our own code, and that the component
// error types wrap, each have a header of their own, included only by their
// users: util/io_error.hpp (a failed system call), util/general_error.hpp (a
// message with an optional chain of causes), and small leaf errors for
// time-outs (elapsed_error), closed channels (send_error), JSON (json_error),
// HTTP transport (transport_error), SQL (sql_error), row mapping
// (row_mapping_error), relative paths, integers, UTF-8 and dates.
//
// Every error type offers display() (the user-facing text) and debug() (the
// detailed form used in logs), and is formattable with fmt: "{}" gives
// display(), "{:?}" gives debug().
//
// All types are plain values; any thread may use them.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Unwraps a std::expected or returns its error from the enclosing function,
// converted through the wrap constructor of the caller's error type.
#define TK_TRY(...)                                                   \
  __extension__({                                                     \
    auto&& tk_r_ = (__VA_ARGS__);                                     \
    if (!tk_r_) return std::unexpected(std::move(tk_r_).error());     \
    std::move(tk_r_).value();                                         \
  })

namespace tarvik::util {

// The debug form of a text: in double quotes, with backslash, double quote
// and control characters (C0, DEL and the C1 range U+0080..U+009F) escaped
// by a backslash (\n, \r, \t, \0, else \u{..}).
std::string quote(std::string_view text);

// Some(<debug of value>) or None.
std::string debug_optional_text(const std::optional<std::string>& value);

// Anything with display() and debug().
template <typename E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

// A cause of failure the command line knows a remedy for (cli_failure.hpp).
// The error that recognises it from its own value sets it (the keychain from
// which call failed, the instance lock from flock's answer, a transport
// failure from its kind), and every wrapping error hands it on, so the
// outermost error of a chain still tells it without its text being read.
enum class KnownCause : std::uint8_t {
  NoSecretService,     // no Secret Service answers on the session bus
  LockedKeyring,       // the keyring is locked and nobody unlocked it
  ServiceUnreachable,  // the storage service could not be reached at all
  AnotherHelper,       // another tarvik-helper of this user holds the lock
  NoDefaultCollection,  // the Secret Service answers but has no default collection
  NoHome,               // no home folder: HOME unset and none in the user database, or HOME missing
  NoSocketFolder,       // the folder the control socket is to be made in does not exist
  TokenRefused,         // the service refused the stored token (401); it has been removed
  AnotherHelperOnSocket,  // another tarvik-helper of this user listens on the control socket path
};

}  // namespace tarvik::util

// "{}" prints display(), "{:?}" prints debug(), for every Displayable type.
template <tarvik::util::Displayable E>
struct fmt::formatter<E> {
  bool debug_ = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_ = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }
  template <typename Ctx>
  auto format(const E& e, Ctx& ctx) const {
    auto text = debug_ ? e.debug() : e.display();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
