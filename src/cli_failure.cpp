#include "cli_failure.hpp"

#include <algorithm>

namespace tarvik::cli_failure {

namespace {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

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
  return "";
}

void report(std::ostream& err, const Failure& failure) {
  const std::string text = one_line(failure.text);
  err << "error: " << text << '\n';
  // A chain of enumerations already shows its innermost text at the end of
  // its own; only a cause the text does not show gets a line of its own.
  if (!failure.causes.empty()) {
    const std::string innermost = one_line(failure.causes.back());
    if (!text.ends_with(innermost)) err << "cause: " << innermost << '\n';
  }
  if (failure.known) {
    err << "hint: " << remedy(*failure.known) << '\n';
  } else if (!failure.hint.empty()) {
    err << "hint: " << one_line(failure.hint) << '\n';
  }
  err << std::flush;
}

}  // namespace tarvik::cli_failure
