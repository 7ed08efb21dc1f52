// How a failed command tells its user what went wrong and what to do.
//
// A failure of a subcommand ends with these lines on standard error, after
// whatever the subsystems logged:
//   error: <the failure's display text>
//   cause: <the innermost text of its chain of causes>
//   hint: <what to do>
// The "cause:" line is left out when the error line already ends with that
// text (a chain of enumerations shows its inner errors in its own text);
// the "hint:" line is there only when the failure comes from a cause with a
// known remedy (util::KnownCause, recognised from the error values, never
// from their text). Each is one line: line breaks inside a text become
// blanks. The last line of a failure thus always carries the innermost text
// or its remedy, which is what a user pastes into a search or a report.
//
// Thread-safety: plain functions over the stream given; one caller per
// stream at a time.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/common.hpp"
#include "state.hpp"
#include "util/error.hpp"

namespace tarvik::cli_failure {

// What a failure of the command line is made of.
struct Failure {
  std::string text;                // the display text of the failure
  std::vector<std::string> causes;  // display texts of its causes, outermost first
  std::optional<util::KnownCause> known;
  // A remedy of the command line's own (a mistyped subcommand), written
  // when there is no known cause.
  std::string hint = {};

  // The failure of `error`: its display text, causes and known cause.
  template <util::Displayable E>
  static Failure of(const E& error) {
    Failure f{error.display(), {}, std::nullopt};
    if constexpr (requires { error.cause_texts(); }) f.causes = error.cause_texts();
    if constexpr (requires { error.known_cause(); }) f.known = error.known_cause();
    return f;
  }
};

// What to do about `cause`, without the "hint: " prefix.
std::string_view remedy(util::KnownCause cause);

// Writes the lines described above.
void report(std::ostream& err, const Failure& failure);

template <util::Displayable E>
void report(std::ostream& err, const E& error) {
  report(err, Failure::of(error));
}

// `failure` with `hint` as its remedy, unless it has a known cause (whose
// remedy stands).
Failure with_hint(Failure failure, std::string hint);

// What to do when the sync root folder cannot be made or used.
inline constexpr std::string_view kSyncRootHint =
    "the sync root is the folder tarvik in the home folder ($HOME/tarvik): it must be a folder this user can write "
    "in, or be missing from a home folder this user can write in; move away a file that stands there, or make the "
    "folder writable for this user (a folder marked immutable, which lsattr -d shows with an i, needs chattr -i "
    "first)";

// What to do when the data folder or its lock file cannot be made or used.
inline constexpr std::string_view kDataFolderHint =
    "the data folder is $XDG_DATA_HOME/tarvik-app ($HOME/.local/share/tarvik-app when XDG_DATA_HOME is unset): "
    "it must be a folder this user can write in; make it so, or set XDG_DATA_HOME to another folder";

// The sync root folder `root` could not be made: the folder, the reason and
// kSyncRootHint.
Failure sync_root_failure(std::string_view root, const errors::CommonErrors& error);

// The sync root folder `root` is there, but this user cannot write in it
// (`reason`, the system's word): the folder, the reason and kSyncRootHint.
Failure sync_root_unwritable(std::string_view root, std::string_view reason);

// SERVER holds `url`, which is no usable base URL (`problem` says why): the
// value, without a user:password part, and what a base URL looks like.
Failure server_failure(std::string_view url, std::string_view problem);

// One line for a sync error the pass recorded, written before the last
// lines: "sync error: code=<code> path=<path> message=<message>", the path
// and message quoted (control bytes escaped) and "none" when absent.
void report_sync_error(std::ostream& err, const state::SyncingError& recorded);

// The failure of a pass that ran to its end but recorded `count` sync
// errors: some items were not synced.
Failure items_failed(std::size_t count);

// The help of `sync`'s arguments, and the warning line for an argument
// `id` that names no group of the account (it chose nothing): where the
// group ids are listed.
inline constexpr std::string_view kSyncGroupsHelp =
    "ids of groups to choose for syncing (not their names; `tarvik-test-client groups` lists them as id=...); an "
    "id that names no group is ignored, with a warning";
std::string unknown_group_warning(std::string_view id);

// The line `sync` ends with when no token is stored: the user is not logged
// in, and how to log in.
inline constexpr std::string_view kNotLoggedIn =
    "error: not logged in (no access token in the keyring); log in through the control socket of a running "
    "`tarvik-helper sync-service` (the desktop application does it, or `tarvik-test-client login EMAIL "
    "PASSWORD`), then run sync again";

// The line `sync` ends with when the stored token still awaits its second
// factor: nothing is synced until the code is given, and how to give it.
inline constexpr std::string_view kSecondFactorPending =
    "error: the login still needs its second factor (the code the service sent you has not been given); give "
    "the code in the desktop application, which sends it over the control socket of a running `tarvik-helper "
    "sync-service`, then run sync again";

}  // namespace tarvik::cli_failure
