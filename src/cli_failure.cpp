/*
 * Builds the messages a failed command prints and writes them to an error stream. The builder
 * functions turn one kind of failure each into a Failure or a line of text, and report() prints a
 * Failure as an "error:" line, then a "cause:" and a "hint:" line where there is something to
 * show. Text from outside passes through quoting or one_line() on the way, so that each field
 * keeps to its own line. Nothing here holds state between calls.
 */
#include "cli_failure.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvik::cli_failure {

namespace {

// Each '\n' becomes one space and nothing else changes, so the length stays the same and other
// control characters are left to the quoting.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// `text` in double quotes for a line of standard error: quotes, line
// breaks and other control characters escaped, so that no text can end the
// field or forge a line, but a backslash left as it is. The names in sync
// errors come with the bytes that are not UTF-8 already written \xNN: a
// second escape would show them as \\xNN.
std::string quoted_once(std::string_view text) {
  // The text is cut at its backslashes, each piece is quoted on its own and the backslashes go
  // back in unescaped: a\xFFb, already written that way, comes out as "a\xFFb".
  std::string out = "\"";
  for (;;) {
    const auto at = text.find('\\');
    const std::string part = util::quote(text.substr(0, at));
    // Drops the opening and closing quote that util::quote puts around each piece; an empty piece
    // is those two quotes alone and adds nothing.
    out.append(part, 1, part.size() - 2);
    if (at == std::string_view::npos) break;
    out.push_back('\\');
    // After a trailing backslash the rest is empty, so one more round runs, finds no backslash and
    // ends the loop.
    text.remove_prefix(at + 1);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program. A new cause
// needs a case here.
std::string_view remedy(util::KnownCause cause) {
  switch (cause) {
    case util::KnownCause::NoSecretService:
      return "no Secret Service (keyring) answers on the session D-Bus, and the token is kept nowhere else: run "
             "tarvik-helper inside a desktop session, or start a D-Bus session with gnome-keyring-daemon as the "
             "README's \"Against a real service\" shows";
    case util::KnownCause::LockedKeyring:
      return "the keyring is locked: unlock it (log in to the desktop session, or unlock the login keyring with "
             "your keyring tool) and try again";
    case util::KnownCause::ServiceUnreachable:
      return "the storage service could not be reached: check the network connection and SERVER (the service's "
             "base URL)";
    case util::KnownCause::AnotherHelper:
      return "another tarvik-helper (sync-service or sync) of this user is running; it syncs already, or stop it "
             "first";
    case util::KnownCause::NoDefaultCollection:
      return "the keyring has no default collection to keep the token in: create a keyring and make it the "
             "default with your keyring tool (for example Passwords and Keys), or unlock the login keyring with "
             "gnome-keyring-daemon --unlock, which makes it";
    case util::KnownCause::NoHome:
      return "set HOME to your home folder, which must exist: the sync root is $HOME/tarvik and the data folder "
             "$XDG_DATA_HOME/tarvik-app (or $HOME/.local/share/tarvik-app)";
    case util::KnownCause::NoSocketFolder:
      return "create the control socket's folder, or name a socket in a folder that exists with TARVIK_SOCKET "
             "(the desktop application must use the same path)";
    case util::KnownCause::TokenRefused:
      return "the service no longer accepts the stored token (it was revoked, or the account's password changed), "
             "so it was removed: log in again (the desktop application does it), then run sync again";
    case util::KnownCause::AnotherHelperOnSocket:
      return "stop the tarvik-helper sync-service that listens there first, or give this one another control "
             "socket: set TARVIK_SOCKET to another path (for example under $XDG_RUNTIME_DIR)";
  }
  // Reached only by a value without a case; report() would then print a hint line with no advice
  // on it.
  return "";
}

void report(std::ostream& err, const Failure& failure) {
  const std::string text = one_line(failure.text);
  err << "error: " << text << '\n';
  // A chain of enumerations already shows its innermost text at the end of
  // its own; only a cause the text does not show gets a line of its own.
  if (!failure.causes.empty()) {
    // The last entry is the innermost cause. Both texts are flattened before the comparison, so a
    // line break can't make them differ: "a: b" with the cause "b" prints no cause line.
    const std::string innermost = one_line(failure.causes.back());
    if (!text.ends_with(innermost)) err << "cause: " << innermost << '\n';
  }
  if (failure.known) {
    // A known cause wins over the failure's own hint, which is then not printed.
    err << "hint: " << remedy(*failure.known) << '\n';
  } else if (!failure.hint.empty()) {
    err << "hint: " << one_line(failure.hint) << '\n';
  }
  err << std::flush;
}

Failure with_hint(Failure failure, std::string hint) {
  failure.hint = std::move(hint);
  return failure;
}

// The text is replaced to name the folder, while the causes and any known cause found by
// Failure::of stay. If there is a known cause, its remedy is printed instead of the hint set here.
Failure sync_root_failure(std::string_view root, const errors::CommonErrors& error) {
  auto failure = Failure::of(error);
  failure.text = fmt::format("cannot create the sync root folder {}: {}", util::quote(root), error.display());
  failure.hint = std::string(kSyncRootHint);
  return failure;
}

// With no known cause set, report() prints the hint given here.
Failure sync_root_unwritable(std::string_view root, std::string_view reason) {
  return Failure{fmt::format("cannot write in the sync root folder {}: {}", util::quote(root), reason), {},
                 std::nullopt, std::string(kSyncRootHint)};
}

Failure server_failure(std::string_view url, std::string_view problem) {
  return Failure{fmt::format("SERVER is set to {}, which is no usable service base URL: {}", util::quote(url),
                             problem),
                 {},
                 std::nullopt,
                 "set SERVER to the service's base URL, for example https://storage.example.com (http only to a "
                 "loopback host, as the demo's test service), or unset it for the built-in one"};
}

// An absent path or message prints as a bare none, which differs from the quoted "none" of a real
// text with that content.
void report_sync_error(std::ostream& err, const state::SyncingError& recorded) {
  const auto quoted = [](const std::optional<std::string>& text) {
    return text ? quoted_once(*text) : std::string("none");
  };
  err << one_line(fmt::format("sync error: code={} path={} message={}", util::quote(recorded.code),
                              quoted(recorded.rpath), quoted(recorded.message)))
      << '\n';
}

std::string unknown_group_warning(std::string_view id) {
  return one_line(fmt::format("warning: no group has the id {}, so it chose nothing; sync takes group ids, not "
                              "names: `tarvik-test-client groups` lists them (id=...)",
                              util::quote(id)));
}

// The wording follows the count: 1 gives "1 item" and "sync error", 3 gives "3 items" and "sync
// errors". The text says "above", so the lines of report_sync_error() must be written before this
// failure is reported.
Failure items_failed(std::size_t count) {
  return Failure{fmt::format("the pass ended, but {} could not be synced (the sync error{} above)",
                             count == 1 ? std::string("1 item") : fmt::format("{} items", count),
                             count == 1 ? "" : "s"),
                 {},
                 std::nullopt,
                 "each sync error names the item and what went wrong; mend what it names (or wait until the "
                 "service answers again), then run sync again: the next pass tries these items anew"};
}

}  // namespace tarvik::cli_failure
