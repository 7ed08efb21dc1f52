// The entry of tarvik-helper: ignores SIGPIPE, sets up logging, reads the
// command line and runs exactly one subcommand.
//
// Exit statuses: 0 when a subcommand ends normally (and for help and
// version), 2 for every usage error, 1 for a failed `token` operation, for a
// failed `sync` pass or one that recorded any sync error (each is listed on
// standard error before the last lines), for `sync` without a stored token
// or with a token that still awaits its second factor (nothing synced) and
// when `sync-service` cannot start or stops serving (0 after SIGINT or
// SIGTERM), for either of them when the home folder is missing, the sync
// root or data folder cannot be made or SERVER is no usable URL, 255 for
// `is-hidden` without a last component and for `hide-path` /
// `unhide-path`. A failure ends with the lines of cli_failure.hpp. `sync`
// and `token` make themselves non-dumpable with a core limit of 0 first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli_failure.hpp"
#include "client/http.hpp"
#include "common.hpp"
#include "dal/tarvik.hpp"
#include "engine/sync.hpp"
#include "engine/sync_entry.hpp"
#include "hidden.hpp"
#include "host/instance_lock.hpp"
#include "host/leftovers.hpp"
#include "host/sync_service.hpp"
#include "logging.hpp"
#include "platform/keychain.hpp"
#include "status/mod.hpp"
#include "token.hpp"
#include "util/io_error.hpp"
#include "util/unicode.hpp"

namespace {

using namespace tarvik;

constexpr int kUsageStatus = 2;
constexpr int kSyncFailedStatus = 1;

struct SyncArgs {
  std::vector<std::string> sync_groups;
};
struct SyncServiceArgs {};
struct SetHiddenArgs {
  hidden::SetHidden args;
  bool hide = true;
};
using Command = std::variant<hidden::IsHidden, SetHiddenArgs, token::TokenCmd, SyncArgs, SyncServiceArgs>;

// Arguments must be text: a path that is not UTF-8 is a usage error.
const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string {
      return util::is_utf8(value) ? std::string() : std::string("the argument is not valid UTF-8");
    },
    "");

constexpr std::string_view kSubcommands[] = {"is-hidden", "hide-path", "unhide-path", "token", "sync",
                                             "sync-service"};
constexpr std::string_view kTokenSubcommands[] = {"get", "set", "delete"};

template <std::size_t N>
bool names_one_of(std::string_view word, const std::string_view (&names)[N]) {
  for (auto name : names) {
    if (word == name) return true;
  }
  return false;
}

// A mistyped subcommand gets the usual last lines, naming it and the ones
// there are; the parser's own message says only that an argument was not
// expected. nullopt when the command line names no unknown subcommand.
std::optional<cli_failure::Failure> unknown_subcommand(int argc, char** argv) {
  auto word = [&](int i) { return i < argc ? std::string_view(argv[i]) : std::string_view(); };
  auto is_word = [](std::string_view w) { return !w.empty() && !w.starts_with('-'); };
  if (is_word(word(1)) && !names_one_of(word(1), kSubcommands)) {
    return cli_failure::Failure{fmt::format("unknown subcommand {}", util::quote(word(1))),
                                {},
                                std::nullopt,
                                "the subcommands are is-hidden, hide-path, unhide-path, token, sync and "
                                "sync-service; tarvik-helper --help says what each does"};
  }
  if (word(1) == "token" && is_word(word(2)) && !names_one_of(word(2), kTokenSubcommands)) {
    // Not echoed: a token pasted in the wrong place would end up on screen
    // and in whatever keeps the terminal's output.
    return cli_failure::Failure{"unknown token subcommand (not shown, as it may hold a token)",
                                {},
                                std::nullopt,
                                "the token subcommands are get, set and delete; tarvik-helper token --help says "
                                "what each does"};
  }
  return std::nullopt;
}

// A command line the parser refused, in the usual last lines: what was not
// understood, named, and where to read what is. The parser says "a
// subcommand is required" for an unknown option before any subcommand,
// which names nothing.
cli_failure::Failure usage_failure(int argc, char** argv, const CLI::ParseError& error) {
  std::string subcommand;
  for (int i = 1; i < argc && subcommand.empty(); ++i) {
    if (names_one_of(std::string_view(argv[i]), kSubcommands)) subcommand = argv[i];
  }
  std::string text = error.what();
  if (subcommand.empty() && argc > 1 && std::string_view(argv[1]).starts_with('-')) {
    text = fmt::format("unknown option {}", util::quote(argv[1]));
  } else if (subcommand == "token") {
    // The parser's text quotes what it refused, which may be a token.
    text = "token: an argument was not understood (not shown, as it may hold a token)";
  } else if (!subcommand.empty()) {
    text = fmt::format("{}: {}", subcommand, text);
  }
  std::string hint = subcommand.empty()
                         ? "tarvik-helper --help lists the subcommands and options"
                         : fmt::format("tarvik-helper {} --help says what it takes", subcommand);
  return cli_failure::Failure{std::move(text), {}, std::nullopt, std::move(hint)};
}

struct Parsed {
  std::optional<Command> command;
  std::optional<int> exit_status;  // set when the parser already answered
};

Parsed parse(int argc, char** argv) {
  CLI::App app("This is the tarvik helper utility", "tarvik-helper");
  app.set_version_flag("-V,--version", "tarvik-helper 1.0");
  app.require_subcommand(1);

  std::string hidden_path, hide_path, unhide_path;
  std::vector<std::string> sync_groups;

  auto* is_hidden = app.add_subcommand("is-hidden", "checks if path is hidden");
  is_hidden->add_option("path", hidden_path, "Path to the file or folder to test if it is hidden")
      ->required()
      ->type_name("PATH")
      ->check(kUtf8Text);
  auto* hide = app.add_subcommand("hide-path", "sets the path as hidden (Windows Only)");
  hide->add_option("path", hide_path)->required()->type_name("PATH")->check(kUtf8Text);
  auto* unhide = app.add_subcommand("unhide-path", "sets the path as visible (Windows Only)");
  unhide->add_option("path", unhide_path)->required()->type_name("PATH")->check(kUtf8Text);

  auto* token_cmd = app.add_subcommand("token", "Interact with token stored in keyring");
  token_cmd->require_subcommand(0, 1);
  auto* token_get = token_cmd->add_subcommand("get", "gets the token from the keyring");
  auto* token_set = token_cmd->add_subcommand(
      "set", "set the token to the keyring; reads the token, as JSON, from standard input");
  auto* token_delete = token_cmd->add_subcommand("delete", "removes the token from the keyring");

  auto* sync = app.add_subcommand("sync", "starts sync process");
  sync->add_option("sync_groups", sync_groups, std::string(cli_failure::kSyncGroupsHelp))
      ->type_name("SYNC_GROUPS")
      ->check(kUtf8Text);
  auto* sync_service =
      app.add_subcommand("sync-service", "starts sync service which trigger the sync logic periodically");

  if (argc <= 1) {
    // An empty command line shows the help as a usage error.
    std::cerr << app.help();
    return {std::nullopt, kUsageStatus};
  }
  if (auto unknown = unknown_subcommand(argc, argv)) {
    cli_failure::report(std::cerr, *unknown);
    return {std::nullopt, kUsageStatus};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e, std::cout, std::cerr);
      return {std::nullopt, 0};
    }
    cli_failure::report(std::cerr, usage_failure(argc, argv, e));
    return {std::nullopt, kUsageStatus};
  }

  if (is_hidden->parsed()) return {hidden::IsHidden{hidden_path}, std::nullopt};
  if (hide->parsed()) return {SetHiddenArgs{{hide_path}, true}, std::nullopt};
  if (unhide->parsed()) return {SetHiddenArgs{{unhide_path}, false}, std::nullopt};
  if (token_cmd->parsed()) {
    if (token_get->parsed()) return {token::TokenCmd{token::TokenGetCmd{}}, std::nullopt};
    if (token_set->parsed()) return {token::TokenCmd{token::TokenSetCmd{}}, std::nullopt};
    if (token_delete->parsed()) return {token::TokenCmd{token::TokenDeleteCmd{}}, std::nullopt};
    std::cerr << token_cmd->help();
    return {std::nullopt, kUsageStatus};
  }
  if (sync->parsed()) return {SyncArgs{sync_groups}, std::nullopt};
  if (sync_service->parsed()) return {SyncServiceArgs{}, std::nullopt};
  std::cerr << "a subcommand is required but one was not provided\n";
  return {std::nullopt, kUsageStatus};
}

// An id that names no group chooses nothing, and the pass says nothing of
// it: a user who gave a group's name would think it synced. One warning per
// such argument, judged by the groups the databases hold after the pass
// (none said when they cannot be read).
void warn_unknown_groups(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto state = dal::DBState::create(common::DB_ROOT_DIR());
  if (!state) return;
  auto groups = state->get_groups();
  if (!groups) return;
  for (const auto& id : ids) {
    const bool known = std::any_of(groups->begin(), groups->end(), [&](const types::DBGroup& g) { return g.id == id; });
    if (!known) std::cerr << cli_failure::unknown_group_warning(id) << '\n';
  }
}

// One pass in the foreground, with a status manager of its own that lives
// until the pass has ended. No crash reporting, socket, loop or watcher.
int run_sync(const SyncArgs& args) {
  // One helper per user: never beside a running service or another pass.
  auto lock = sync_service::InstanceLock::acquire(common::DB_ROOT_DIR());
  if (!lock) {
    cli_failure::report(std::cerr, cli_failure::with_hint(cli_failure::Failure::of(lock.error()),
                                                          std::string(cli_failure::kDataFolderHint)));
    return kSyncFailedStatus;
  }
  // The sync root is shared by helpers with other data folders: held before
  // the pass reads anything in it. A root that cannot be made or locked is
  // said here, with the folder and what to do.
  if (auto made = common::create_directory(common::ROOT_DIR()); !made) {
    cli_failure::report(std::cerr, cli_failure::sync_root_failure(common::ROOT_DIR(), made.error()));
    return kSyncFailedStatus;
  }
  if (auto locked = lock->lock_sync_root(common::ROOT_DIR()); !locked) {
    cli_failure::report(std::cerr,
                        cli_failure::with_hint(cli_failure::Failure::of(locked.error()),
                                               std::string(cli_failure::kSyncRootHint)));
    return kSyncFailedStatus;
  }
  sync_service::remove_left_staging(common::DB_ROOT_DIR());
  auto [updater, receiver] = status::start_service_status_manager(status::ServiceStatus{});
  sync::SyncTarvikApp app(args.sync_groups, sync_service::process_entry_context());
  auto outcome = app.run(updater);
  // A pass that found no token, or a token still awaiting its second
  // factor, synced nothing: that is no success.
  if (outcome.no_token) {
    std::cerr << cli_failure::kNotLoggedIn << std::endl;
    return kSyncFailedStatus;
  }
  if (outcome.second_factor_pending) {
    std::cerr << cli_failure::kSecondFactorPending << std::endl;
    return kSyncFailedStatus;
  }
  warn_unknown_groups(args.sync_groups);
  // What the pass could not do is listed before the last lines, one line
  // per sync error, whether the pass failed or only some of its items did.
  for (const auto& recorded : outcome.recorded) cli_failure::report_sync_error(std::cerr, recorded);
  if (outcome.succeeded && outcome.recorded.empty()) return 0;
  if (outcome.succeeded) {
    cli_failure::report(std::cerr, cli_failure::items_failed(outcome.recorded.size()));
    return kSyncFailedStatus;
  }
  cli_failure::report(std::cerr, outcome.failure_detail.value_or(util::GeneralError(outcome.error)));
  return kSyncFailedStatus;
}

// An existing sync root this user cannot write in (its permissions, or the
// immutable flag, which stops root as well) would fail every pass at its
// first folder, in words that name no folder; nullopt when it can be
// written, or is not there yet (making it is checked where it is made).
std::optional<cli_failure::Failure> unwritable_sync_root() {
  const auto& root = common::ROOT_DIR();
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (::access(root.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return cli_failure::sync_root_unwritable(root, util::IoError::from_errno(errno, "access", root).display());
}

// Both ways of syncing make the sync root and the data folder from the home
// folder, which must be there: a mistyped HOME is not created. And both talk
// to the service at SERVER: a value that can never work is said at once,
// with the value, not at every pass.
bool ready_to_sync() {
  auto home = common::check_home();
  if (!home) {
    cli_failure::report(std::cerr, home.error());
    return false;
  }
  if (auto unwritable = unwritable_sync_root()) {
    cli_failure::report(std::cerr, *unwritable);
    return false;
  }
  const auto& server = common::HTTP_SERVER();
  if (auto usable = client::http::check_base_url(server); !usable) {
    cli_failure::report(std::cerr,
                        cli_failure::server_failure(sync_service::without_credentials(server), usable.error().display()));
    return false;
  }
  return true;
}

// The subcommands that read the token (or a login's secrets) keep it out of
// core files and away from other processes of the user, as sync-service
// does: false, with the last lines written, when that cannot be done.
bool memory_kept_private(sync_service::PrivacyNote note) {
  auto kept = sync_service::keep_memory_private(note);
  if (!kept) cli_failure::report(std::cerr, kept.error());
  return kept.has_value();
}

int run(const Command& command) {
  return std::visit(
      [](const auto& c) -> int {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, token::TokenCmd> || std::is_same_v<C, SyncArgs>) {
          // Standard output of `token` is its result alone.
          constexpr auto note = std::is_same_v<C, token::TokenCmd> ? sync_service::PrivacyNote::StandardError
                                                                   : sync_service::PrivacyNote::Log;
          if (!memory_kept_private(note)) return kSyncFailedStatus;
        }
        if constexpr (std::is_same_v<C, hidden::IsHidden>) {
          return c.run(std::cout, std::cerr);
        } else if constexpr (std::is_same_v<C, SetHiddenArgs>) {
          return c.args.run(c.hide, std::cerr);
        } else if constexpr (std::is_same_v<C, token::TokenCmd>) {
          // Someone who typed `token set` at a prompt would otherwise see it
          // wait for nothing.
          if (std::holds_alternative<token::TokenSetCmd>(c.subcommand) && ::isatty(STDIN_FILENO) == 1) {
            std::cerr << "reading the token (its JSON text) from standard input; end it with Ctrl-D" << std::endl;
          }
          return c.run(platform::SecretServiceKeychain::instance(), std::cin, std::cout, std::cerr);
        } else if constexpr (std::is_same_v<C, SyncArgs>) {
          return ready_to_sync() ? run_sync(c) : kSyncFailedStatus;
        } else {
          return ready_to_sync() ? sync_service::run(sync_service::default_service_options()) : kSyncFailedStatus;
        }
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with EPIPE, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  logging::init_from_env();
  auto parsed = parse(argc, argv);
  if (parsed.exit_status) return *parsed.exit_status;
  return run(*parsed.command);
}
