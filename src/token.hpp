// The access-token store: the one token of the signed-in user, kept as a
// keychain item, and the `token` subcommand that reads, writes and removes it.
//
// In memory the helper works with types::Token; the keychain holds
// token::Token, the same record with `generated` as RFC 3339 text, written as
// compact JSON with the keys in this order:
//   {"id":"…","secret":[1,2,…],"generated":"…","email":"…",
//    "mfaRequired":false,"mfaProvided":false}
// The read form is laxer (keys in any order, unknown keys skipped, the two
// flags optional, or an array of the six values) but strict about kinds and
// duplicate keys; see Token::from_json.
//
// The keychain item is (service "tarvik-app", account get_account()). Every
// operation takes the keychain it works on, so tests pass a fake.
//
// Secrets: the token's secret lives in util::Secret; the JSON text of a token
// is handled as a util::Secret too, and every temporary copy of it is wiped.
// No error text of this module holds any part of a token's JSON.
//
// Thread-safety: all functions may be called from any thread. Writes (set,
// remove) are serialised by one process-wide lock, so concurrent writers
// never interleave their look-up and replace steps; the last write wins.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/token.hpp"
#include "platform/keychain.hpp"
#include "types.hpp"
#include "util/general_error.hpp"
#include "util/json_error.hpp"
#include "util/secret.hpp"

namespace tarvik::token {

// The keychain service of the token item.
inline constexpr std::string_view kService = "tarvik-app";

// The keychain account: the effective user's login name followed by
// "-token". When the name cannot be had (no user record, empty, not UTF-8),
// writes "Warning: Could not determine username, using 'unknown'" and a line
// break to `err` and uses "unknown". Looked up on every call.
std::string get_account(std::ostream& err);
std::string get_account();  // warnings go to standard error

// The stored form of the access token.
struct Token {
  std::string id;
  util::Secret secret;
  std::string generated;  // RFC 3339 text; checked only by to_token()
  std::string email;
  bool mfaRequired = false;
  bool mfaProvided = false;

  friend bool operator==(const Token&, const Token&) = default;

  // The stored form: compact JSON, keys in the fixed order, `secret` as an
  // array of decimal byte values. The text holds the secret, hence a Secret.
  util::Secret to_json() const;

  // Reads the read form. Errors name what is wrong and where (line, column)
  // and never repeat the input: missing or duplicate fields, wrong kinds,
  // secret elements that are not whole numbers 0..255, a non-record value
  // ("… expected struct Token"), an array of more than six values, anything
  // after the value but blanks.
  [[nodiscard]] static std::expected<Token, util::JsonError> from_json(std::string_view text);

  // Every field taken over; `generated` as RFC 3339 with +00:00 and the
  // shortest exact fraction (0, 3, 6 or 9 digits).
  static Token from_token(const types::Token& token);
  // Every field taken over; `generated` parsed as RFC 3339 with any offset
  // and turned into UTC. Error: TokenErrors::DateTimeParseError.
  [[nodiscard]] std::expected<types::Token, errors::TokenErrors> to_token() const;

  // The stored token of `account`: nullopt when there is no item or its data
  // is empty. A keychain failure or data that is no token is an error
  // (util::GeneralError standing for the keychain or JSON error, so its
  // display text is that error's). Also hands the crash-report user the
  // token found, or clears it when none was found or the keychain failed;
  // unreadable data, or a key the keychain refuses as malformed, leaves it as
  // it was.
  [[nodiscard]] static std::expected<std::optional<Token>, util::GeneralError> get(
      platform::KeychainTrait& keychain, std::string_view account);

  // Stores `token` in the stored form, replacing the data of an existing item.
  [[nodiscard]] static std::expected<void, util::GeneralError> set(platform::KeychainTrait& keychain,
                                                                   std::string_view account,
                                                                   const Token& token);

  // Removes the item; a missing item is an error too.
  [[nodiscard]] static std::expected<void, util::GeneralError> remove(platform::KeychainTrait& keychain,
                                                                      std::string_view account);
};

// Arguments of `token get`, `token set` and `token delete` (no fields).
struct TokenGetCmd {};
struct TokenSetCmd {};
struct TokenDeleteCmd {};
using TokenSubcommand = std::variant<TokenGetCmd, TokenSetCmd, TokenDeleteCmd>;

// Tests only: `observer` sees each buffer that held input of `token set`
// just after it was wiped and before it is released (an empty function
// stops it). Set it while no `token set` runs.
void set_input_wiped_observer_for_testing(std::function<void(std::string_view wiped)> observer);

// Exit statuses of the `token` subcommand.
inline constexpr int kTokenOk = 0;
inline constexpr int kTokenFailed = 1;

// The `token` subcommand.
struct TokenCmd {
  TokenSubcommand subcommand;

  // Runs the subcommand against `keychain` for the account get_account():
  //   get     prints the stored form, or "null", and a line break on `out`;
  //   set     reads all of `in` as a token in the read form and stores it;
  //           prints "success" on `out`;
  //   delete  removes the item; prints "success" on `out`.
  // A failure writes the lines of cli_failure.hpp on `err` (its text, its
  // innermost cause, a "hint:" line when that cause has a known remedy) and
  // gives kTokenFailed; success gives kTokenOk. Nothing is logged.
  int run(platform::KeychainTrait& keychain, std::istream& in, std::ostream& out, std::ostream& err) const;
};

}  // namespace tarvik::token
