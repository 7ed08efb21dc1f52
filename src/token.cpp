/*
 * Moves one token between its JSON text and the keychain, and serves the subcommands that print,
 * store and delete it. TokenCmd::run picks a run_ function, which names the account through
 * get_account, calls Token::get, set or remove, and turns the result into output and an exit
 * status. Token::to_json writes the text that is stored and printed, and from_json reads it back
 * through the table kFields. Process-wide state is the write lock, the test observer and the
 * crash-report user that Token::get updates.
 */
#include "token.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cli_failure.hpp"
#include "sentry.hpp"
#include "util/from_utf8_error.hpp"
#include "util/io_error.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"
#include "util/unicode.hpp"

namespace tarvik::token {

namespace {

// Look-up and replace (or delete) are two keychain calls; one writer at a
// time keeps two of them from interleaving.
std::mutex write_mu;

std::function<void(std::string_view)>& input_wiped_observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

// Wipes a buffer that held input of `token set`.
void wipe_input(char* data, std::size_t size) {
  util::wipe(data, size);
  if (const auto& observer = input_wiped_observer()) observer(std::string_view(data, size));
}

// Wipes a text that held a token's JSON before it is released.
struct WipedText {
  std::string text;
  // Clears size() bytes, not the whole capacity. That covers the input as long as the text only
  // grows, which is how to_json and read_all use it; a shortened text would keep bytes past its
  // end.
  ~WipedText() {
    if (!text.empty()) wipe_input(text.data(), text.size());
  }
};

std::optional<std::string> login_name() {
  // sysconf gives -1 when the system names no size, and 16384 then serves as the start.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found);
    // A record too big for the buffer doubles it and asks again. From 16384 that allows six
    // doublings, up to 1048576 bytes; ERANGE at that size falls through to nullopt.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with a null result when the user has no record, so both have to be
    // tested.
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return std::nullopt;
    // pw_name points into `buffer`, so the name is copied before that goes away.
    std::string name(pw.pw_name);
    if (name.empty() || !util::is_utf8(name)) return std::nullopt;
    return name;
  }
}

using util::json::Decoded;
using util::json::Field;
using util::json::Value;

Decoded<void> read_secret(const Value& value, Token& token) {
  auto bytes = util::json::read_list<std::uint8_t>(value, util::json::read_u8);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  token.secret = util::Secret(std::move(*bytes));
  return {};
}

// The two flags are marked as not required, so input without them leaves the `false` defaults of
// Token in place.
constexpr std::array<Field<Token>, 6> kFields = {{
    {"id", "", true, [](const Value& v, Token& t) { return util::json::assign(t.id, util::json::read_string(v)); }},
    {"secret", "", true, read_secret},
    {"generated", "", true,
     [](const Value& v, Token& t) { return util::json::assign(t.generated, util::json::read_string(v)); }},
    {"email", "", true,
     [](const Value& v, Token& t) { return util::json::assign(t.email, util::json::read_string(v)); }},
    {"mfaRequired", "", false,
     [](const Value& v, Token& t) { return util::json::assign(t.mfaRequired, util::json::read_bool(v)); }},
    {"mfaProvided", "", false,
     [](const Value& v, Token& t) { return util::json::assign(t.mfaProvided, util::json::read_bool(v)); }},
}};

// Clears every number of a parsed tree.
void wipe_numbers(Value& value) {
  // All three number fields are cleared whatever kind the value has, and the recursion reaches the
  // secret's bytes inside their list.
  util::wipe(&value.unsigned_value, sizeof value.unsigned_value);
  util::wipe(&value.negative_value, sizeof value.negative_value);
  util::wipe(&value.float_value, sizeof value.float_value);
  for (auto& item : value.items) wipe_numbers(item);
  for (auto& member : value.members) wipe_numbers(member.value);
}


// The crash-report user of a token: id, e-mail and "lastGeneratedSecretTime"
// (the token's `generated` text). Never the secret.
sentry::User report_user(const Token& token) {
  return sentry::User{token.id, token.email, {{"lastGeneratedSecretTime", token.generated}}};
}

}  // namespace

void set_input_wiped_observer_for_testing(std::function<void(std::string_view wiped)> observer) {
  input_wiped_observer() = std::move(observer);
}

std::string get_account(std::ostream& err) {
  auto name = login_name();
  if (!name) {
    err << "Warning: Could not determine username, using 'unknown'\n" << std::flush;
    name = "unknown";
  }
  return fmt::format("{}-token", *name);
}

std::string get_account() { return get_account(std::cerr); }

util::Secret Token::to_json() const {
  // Built by hand into one buffer whose size is known in advance, so no
  // reallocation leaves a copy of the secret behind.
  std::size_t size = 128 + id.size() * 6 + generated.size() * 6 + email.size() * 6 + secret.size() * 4;
  WipedText out;
  out.text.reserve(size);
  out.text += "{\"id\":";
  util::json::append_string_literal(out.text, id);
  out.text += ",\"secret\":[";
  bool first = true;
  // Secret bytes 1, 20 and 255 come out as 1,20,255; an empty secret leaves [].
  for (auto byte : secret.expose()) {
    if (!first) out.text.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out.text), "{}", byte);
  }
  out.text += "],\"generated\":";
  util::json::append_string_literal(out.text, generated);
  out.text += ",\"email\":";
  util::json::append_string_literal(out.text, email);
  out.text += mfaRequired ? ",\"mfaRequired\":true" : ",\"mfaRequired\":false";
  out.text += mfaProvided ? ",\"mfaProvided\":true}" : ",\"mfaProvided\":false}";
  return util::Secret::from_text(out.text);
}

std::expected<Token, util::JsonError> Token::from_json(std::string_view text) {
  auto tree = util::json::parse_strict(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  Token token;
  auto read = util::json::read_record<Token>(*tree, "struct Token", kFields, token);
  wipe_numbers(*tree);  // the tree holds the secret's byte values
  // Tested after the wipe, so that a read that failed past the secret has its numbers cleared as
  // well.
  if (!read) return std::unexpected(util::json::to_json_error(text, read.error()));
  return token;
}

Token Token::from_token(const types::Token& token) {
  return Token{token.id, token.secret, token.generated.to_rfc3339(), token.email, token.mfaRequired,
               token.mfaProvided};
}

std::expected<types::Token, errors::TokenErrors> Token::to_token() const {
  auto generated_at = TK_TRY(util::UtcTime::parse_rfc3339(generated));
  return types::Token{id, secret, generated_at, email, mfaRequired, mfaProvided};
}

std::expected<std::optional<Token>, util::GeneralError> Token::get(platform::KeychainTrait& keychain,
                                                                   std::string_view account) {
  // Takes no lock: write_mu orders only set and remove against each other.
  auto data = keychain.get(kService, account);
  if (!data) {
    // An entry that cannot even be named (empty or malformed key) was never
    // read: the crash-report user stays as it was.
    if (!std::holds_alternative<platform::KeychainErrors::Invalid>(data.error().variant())) {
      sentry::set_sentry_user(std::nullopt);
    }
    return std::unexpected(util::GeneralError::from(data.error()));
  }
  // Empty data counts as no item, so `token get` prints null for both.
  if (!*data || (*data)->empty()) {
    sentry::set_sentry_user(std::nullopt);
    return std::nullopt;
  }
  auto token = from_json((*data)->expose_text());
  if (!token) return std::unexpected(util::GeneralError::from(token.error()));
  sentry::set_sentry_user(report_user(*token));
  return std::move(*token);
}

std::expected<void, util::GeneralError> Token::set(platform::KeychainTrait& keychain, std::string_view account,
                                                   const Token& token) {
  // The JSON is built before locking, so the lock covers little more than the keychain call.
  auto data = token.to_json();
  std::lock_guard lock(write_mu);
  auto stored = keychain.set(kService, account, data);
  if (!stored) return std::unexpected(util::GeneralError::from(stored.error()));
  return {};
}

std::expected<void, util::GeneralError> Token::remove(platform::KeychainTrait& keychain, std::string_view account) {
  std::lock_guard lock(write_mu);
  auto removed = keychain.remove(kService, account);
  if (!removed) return std::unexpected(util::GeneralError::from(removed.error()));
  return {};
}

namespace {

// Returns the failure status itself, so that a caller can report and leave in one statement.
template <typename E>
int fail(std::ostream& err, const E& error) {
  cli_failure::report(err, error);
  return kTokenFailed;
}

// Standard input held no token: the parser's words alone do not say what
// was expected.
template <typename E>
int not_a_token(std::ostream& err, const E& error) {
  auto failure = cli_failure::Failure::of(error);
  failure.text = fmt::format("standard input holds no token: {}", failure.text);
  failure.hint =
      "token set reads one token as JSON from standard input, as token get prints it: "
      R"({"id":"...","secret":[1,2,3],"generated":"2025-03-01T09:15:02+00:00","email":"you@example.com"})"
      " (mfaRequired and mfaProvided may follow)";
  cli_failure::report(err, failure);
  return kTokenFailed;
}

int run_get(platform::KeychainTrait& keychain, std::ostream& out, std::ostream& err) {
  auto token = Token::get(keychain, get_account(err));
  if (!token) return fail(err, token.error());
  if (!*token) {
    out << "null\n" << std::flush;
  } else {
    // The named Secret keeps the text alive until the stream has taken it.
    auto json = (*token)->to_json();
    out << json.expose_text() << '\n' << std::flush;
  }
  return kTokenOk;
}

// Reads all of `in` into `into`. The buffer grows by hand so that every
// buffer it leaves behind is wiped, not just freed.
void read_all(std::istream& in, WipedText& into) {
  std::array<char, 4096> chunk{};
  into.text.reserve(chunk.size());
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. With 5000 bytes of input the first read gives 4096 and the second 904; the check of `in`
  // after the append then ends the loop.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    auto n = static_cast<std::size_t>(in.gcount());
    // Growing before the append keeps std::string from reallocating by itself and freeing an
    // unwiped buffer. With a capacity of 4096, those 5000 bytes lead to a new buffer of 10000.
    if (into.text.size() + n > into.text.capacity()) {
      WipedText bigger;
      bigger.text.reserve(2 * (into.text.size() + n));
      bigger.text = into.text;
      std::swap(bigger.text, into.text);  // the old buffer is wiped with `bigger`
    }
    into.text.append(chunk.data(), n);
    if (!in) break;
  }
  wipe_input(chunk.data(), chunk.size());
}

int run_set(platform::KeychainTrait& keychain, std::istream& in, std::ostream& out, std::ostream& err) {
  WipedText input;
  read_all(in, input);
  // End of input is normal here; bad() tells a real read error apart from it.
  if (in.bad()) {
    return fail(err, util::IoError::custom(util::IoKind::Other, "failed to read standard input"));
  }
  // Checked before parsing, so that the error can say how far the input was valid UTF-8.
  if (!util::is_utf8(input.text)) {
    auto valid = util::utf8_valid_up_to(input.text);
    return not_a_token(err, util::FromUtf8Error{valid});
  }
  auto token = Token::from_json(input.text);
  if (!token) return not_a_token(err, token.error());
  // Reached only with a token that parsed, so bad input leaves the stored item alone. What gets
  // stored is the text of to_json, not the input, so unknown keys and extra spacing are dropped.
  auto stored = Token::set(keychain, get_account(err), *token);
  if (!stored) return fail(err, stored.error());
  out << "success\n" << std::flush;
  return kTokenOk;
}

int run_delete(platform::KeychainTrait& keychain, std::ostream& out, std::ostream& err) {
  auto removed = Token::remove(keychain, get_account(err));
  if (!removed) return fail(err, removed.error());
  out << "success\n" << std::flush;
  return kTokenOk;
}

}  // namespace

int TokenCmd::run(platform::KeychainTrait& keychain, std::istream& in, std::ostream& out, std::ostream& err) const {
  return std::visit(
      [&](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, TokenGetCmd>) {
          return run_get(keychain, out, err);
        } else if constexpr (std::is_same_v<C, TokenSetCmd>) {
          return run_set(keychain, in, out, err);
        } else {
          // Takes whatever is neither get nor set, so a new alternative of TokenSubcommand needs
          // its own branch or it would run as a delete.
          return run_delete(keychain, out, err);
        }
      },
      subcommand);
}

}  // namespace tarvik::token
