// tarvik-test-client: the test's control client from the command line, for
// the demo (scripts/run.sh) and for trying the service by hand.
//
//   tarvik-test-client [--socket PATH] [--within SECONDS] login EMAIL PASSWORD
//   tarvik-test-client [--socket PATH] [--within SECONDS] sync-all-groups
//   tarvik-test-client [--socket PATH] [--within SECONDS] groups
//   tarvik-test-client [--socket PATH] [--within SECONDS] sync-group SPACE_ID GROUP_ID on|off
//   tarvik-test-client [--socket PATH] sync-now
//   tarvik-test-client [--socket PATH] status
//   tarvik-test-client [--socket PATH] errors
//   tarvik-test-client [--socket PATH] conflicts
//   tarvik-test-client [--socket PATH] resolve PATH keep-both|replace-local|replace-service
//   tarvik-test-client [--socket PATH] pause
//   tarvik-test-client [--socket PATH] resume
//
// login says when the account still waits for its second factor, which only
// the desktop application can give. status prints the state (logged in,
// second factor pending, paused, a pass running), the counts, the transfers
// running or waiting, and when the last pass of the service ended; a line
// more for a pending second factor and for a paused sync; errors and
// conflicts print one line for each
// sync error (ListErrors) and conflict (ListConflicts), so what a count
// stands for can be read. resolve settles the conflict at PATH (as
// conflicts prints it) through ResolveConflict: keep-both renames the local
// file and keeps both versions, replace-local lets the service's version
// replace the local file, replace-service lets the local file replace the
// service's version; then it asks for a pass, which does the transfers.
// pause and resume stop and start automatic sync (PauseAutomaticSync).
// --help prints all this and exits 0.
//
// The socket is TARVIK_SOCKET's (or the default) unless --socket names one.
// A call that fails (the service does not listen yet, or is busy with its
// first pass) is made again until --within seconds (default 30) have
// passed; a refused password or request is not asked again. sync-all-groups waits until the service has
// listed the account's groups (after the first pass that follows a login),
// chooses every one of them for synchronisation and asks for a pass.
// groups prints one line per group of every listed space (ListGroups): its
// space and group ids, whether it is chosen, its name; it too waits until
// the service has listed some. groups, sync-all-groups and sync-group fail
// at once, "not logged in", when the service's status says so. sync-group chooses one group (on) or leaves
// it out (off) by those ids (SetGroupSyncState) and asks for a pass.
// Exit status 0 on success, 1 on a failed call, 2 on a usage error.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "comm/mod.hpp"
#include "dal/tarvik.hpp"
#include "support/control_client.hpp"

namespace {

using namespace tarvik;
using testing::ControlClient;
namespace api = ::syncservice;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(200);

// This client cannot send a second-factor code; the desktop application does.
constexpr std::string_view kSecondFactorHint =
    "nothing is synced until the code the service sent is given in the desktop application";

// Failures that asking again cannot mend: a refused password, a request
// the service rejects, a socket of another user.
bool is_final(comm::StatusCode code) {
  return code == comm::StatusCode::UNAUTHENTICATED || code == comm::StatusCode::INVALID_ARGUMENT ||
         code == comm::StatusCode::PERMISSION_DENIED || code == comm::StatusCode::FAILED_PRECONDITION;
}

// A call again until it succeeds, fails for good, or the deadline passes:
// the service may still be starting, or busy with its first pass.
template <typename Call>
auto retry_until(Clock::time_point deadline, const Call& call, bool (*final)(comm::StatusCode) = &is_final) {
  for (;;) {
    auto result = call();
    if (result || final(result.error().code) || Clock::now() >= deadline) return result;
    std::this_thread::sleep_for(kPoll);
  }
}

// Every message of a server stream; an error when it ends with one.
template <typename Message, typename Request>
comm::Unary<std::vector<Message>> read_all(ControlClient& client, std::string_view name, const Request& request) {
  auto stream = client.open_stream(name, request);
  std::vector<Message> out;
  while (auto m = stream.template read<Message>()) out.push_back(*m);
  auto status = stream.finish();
  if (status.code != comm::StatusCode::OK) return std::unexpected(status);
  return out;
}

// Waits for the socket file: a channel that finds none backs off for
// seconds before it tries again.
bool wait_for_socket(const std::string& path, Clock::time_point deadline) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

int failed(std::string_view what, const comm::Status& status) {
  std::cerr << what << " failed: " << status.message << " (code " << static_cast<int>(status.code) << ")\n";
  return 1;
}

int login(ControlClient& client, Clock::time_point deadline, const std::string& email, const std::string& password) {
  api::LoginRequest request;
  request.set_username(email);
  request.set_password(password);
  // A password is sent again only to a service that did not get it.
  auto reply = retry_until(
      deadline, [&] { return client.unary<api::LoginResponse>("Login", request); },
      [](comm::StatusCode code) { return code != comm::StatusCode::UNAVAILABLE; });
  if (!reply) return failed("login", reply.error());
  if (reply->mfa_required()) {
    std::cout << "login of " << email << " accepted, but it waits for its second factor: " << kSecondFactorHint
              << "\n";
    return 0;
  }
  std::cout << "logged in as " << email << "\n";
  return 0;
}

// The groups of every listed space; empty until a pass has mirrored them.
comm::Unary<std::vector<api::Group>> all_groups(ControlClient& client) {
  auto spaces = read_all<api::Space>(client, "ListSpaces", api::ListSpacesRequest{});
  if (!spaces) return std::unexpected(spaces.error());
  std::vector<api::Group> groups;
  for (const auto& space : *spaces) {
    api::ListGroupsRequest request;
    request.set_space_id(space.id());
    auto listed = read_all<api::Group>(client, "ListGroups", request);
    if (!listed) return std::unexpected(listed.error());
    groups.insert(groups.end(), listed->begin(), listed->end());
  }
  return groups;
}

// The service's status as it stands; its first message.
comm::Unary<api::ServiceStatus> current_status(ControlClient& client) {
  auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  auto first = stream.read<api::ServiceStatus>();
  if (!first) return std::unexpected(stream.finish());
  return *first;
}

// Logged out, no pass will ever list a group: said at once instead of
// waiting out --within. 1 with the lines on standard error then.
std::expected<void, int> logged_in(ControlClient& client, Clock::time_point deadline) {
  auto now = retry_until(deadline, [&] { return current_status(client); });
  if (!now) return std::unexpected(failed("reading the status", now.error()));
  if (!now->logged_in()) {
    std::cerr << "error: not logged in: the service has no access token, so it lists no group\n"
              << "hint: log in first (tarvik-test-client login EMAIL PASSWORD, or the desktop application)\n";
    return std::unexpected(1);
  }
  return {};
}

// The groups of every listed space, once the service lists any: 1 with a
// line on standard error when it listed none before the deadline, or at
// once when no one is logged in (also when the token goes while waiting).
std::expected<std::vector<api::Group>, int> listed_groups(ControlClient& client, Clock::time_point deadline) {
  for (;;) {
    if (auto in = logged_in(client, deadline); !in) return std::unexpected(in.error());
    auto listed = retry_until(deadline, [&] { return all_groups(client); });
    if (!listed) return std::unexpected(failed("listing the groups", listed.error()));
    if (!listed->empty()) return std::move(*listed);
    if (Clock::now() >= deadline) {
      std::cerr << "the service listed no group in time (the first pass after a login lists them)\n";
      return std::unexpected(1);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// Chooses the group `group_id` of `space_id` (or leaves it out): the group
// as the service stored it.
comm::Unary<api::Group> set_group(ControlClient& client, Clock::time_point deadline, const std::string& space_id,
                                  const std::string& group_id, bool sync) {
  api::SetGroupSyncStateRequest request;
  request.set_space_id(space_id);
  request.set_group_id(group_id);
  request.set_sync(sync);
  return retry_until(deadline, [&] { return client.unary<api::Group>("SetGroupSyncState", request); });
}

int sync_now(ControlClient& client, Clock::time_point deadline) {
  auto now = retry_until(deadline,
                         [&] { return client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}); });
  return now ? 0 : failed("sync now", now.error());
}

int sync_all_groups(ControlClient& client, Clock::time_point deadline) {
  auto groups = listed_groups(client, deadline);
  if (!groups) return groups.error();
  for (const auto& group : *groups) {
    auto set = set_group(client, deadline, group.space_id(), group.id(), true);
    if (!set) return failed("choosing group " + group.name(), set.error());
    std::cout << "syncing group " << group.name() << "\n";
  }
  return sync_now(client, deadline);
}

// One line per group: what sync-group needs to name it, and its state.
int groups(ControlClient& client, Clock::time_point deadline) {
  auto groups = listed_groups(client, deadline);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    std::cout << "group space=" << g.space_id() << " id=" << g.id() << " sync=" << (g.sync() ? "on" : "off")
              << " name=\"" << g.name() << "\"\n";
  }
  return 0;
}

// A mistyped id is told at once: the service would answer it with the
// same status as a passing failure, which is asked again until the deadline.
int sync_group(ControlClient& client, Clock::time_point deadline, const std::string& space_id,
               const std::string& group_id, bool sync) {
  auto groups = listed_groups(client, deadline);
  if (!groups) return groups.error();
  const bool known = std::any_of(groups->begin(), groups->end(), [&](const api::Group& g) {
    return g.space_id() == space_id && g.id() == group_id;
  });
  if (!known) {
    std::cerr << "no group " << group_id << " in space " << space_id << " (the groups command lists them)\n";
    return 1;
  }
  auto set = set_group(client, deadline, space_id, group_id, sync);
  if (!set) return failed("setting group " + group_id, set.error());
  std::cout << (sync ? "syncing group " : "not syncing group ") << set->name() << "\n";
  return sync_now(client, deadline);
}

// When the service's last pass ended, as its sync loop noted it.
comm::Unary<std::string> last_pass(ControlClient& client) {
  api::GetPropertyRequest request;
  request.set_name(std::string(dal::kLastPass));
  auto noted = client.unary<api::Property>("GetProperty", request);
  if (noted) return "the last pass ended at " + noted->value();
  if (noted.error().code == comm::StatusCode::NOT_FOUND) return std::string("no pass has ended yet");
  return std::unexpected(noted.error());
}

int status(ControlClient& client) {
  auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  auto first = stream.read<api::ServiceStatus>();
  if (!first) return failed("status", stream.finish());
  auto ended = last_pass(client);
  if (!ended) return failed("reading the end of the last pass", ended.error());
  std::cout << "logged_in=" << first->logged_in() << " mfa_pending=" << first->mfa_pending()
            << " paused=" << first->paused() << " in_progress=" << first->in_progress()
            << " errors=" << first->error_count() << " conflicts=" << first->conflict_count()
            << " pending_operations=" << first->pending_operations() << " message=\"" << first->message() << "\"\n"
            << *ended << "\n";
  if (first->mfa_pending()) std::cout << "the login waits for its second factor: " << kSecondFactorHint << "\n";
  if (first->paused()) {
    std::cout << "sync is paused: no pass runs, sync-now included, until it is resumed (tarvik-test-client resume, "
                 "or the desktop application)\n";
  }
  return 0;
}

int pause_sync(ControlClient& client, Clock::time_point deadline, bool pause) {
  api::PauseAutomaticSyncRequest request;
  request.set_pause(pause);
  auto set = retry_until(deadline, [&] { return client.unary<api::Property>("PauseAutomaticSync", request); });
  if (!set) return failed(pause ? "pausing" : "resuming", set.error());
  std::cout << (pause ? "automatic sync paused: no pass runs, sync-now included, until resume\n"
                      : "automatic sync resumed\n");
  return 0;
}

// The two ways ResolveConflict offers, as the user names them.
struct Resolution {
  api::ResolveApproach approach;
  std::optional<api::ConflictSide> to_replace;
  std::string_view done;  // what the user finds after it, and after the pass it asks for
};

Resolution resolution_of(std::string_view way) {
  if (way == "replace-local") {
    return {api::REPLACE, api::LOCAL, "the next pass puts the service's version in place of the local file"};
  }
  if (way == "replace-service") {
    return {api::REPLACE, api::REMOTE, "the next pass puts the local file in place of the service's version"};
  }
  return {api::KEEP_BOTH, std::nullopt,
          "the local file now has a name of its own; the next pass uploads it as a new file and fetches the "
          "service's version under the old name"};
}

// A path that names no conflict is told at once: asking again cannot mend it.
int resolve(ControlClient& client, Clock::time_point deadline, const std::string& rpath, std::string_view way) {
  const auto chosen = resolution_of(way);
  api::ResolveConflictRequest request;
  request.set_rpath(rpath);
  request.set_approach(chosen.approach);
  if (chosen.to_replace) request.set_to_replace(*chosen.to_replace);
  auto done = retry_until(
      deadline, [&] { return client.unary<api::ResolveConflictResponse>("ResolveConflict", request); },
      [](comm::StatusCode code) { return is_final(code) || code == comm::StatusCode::NOT_FOUND; });
  if (!done && done.error().code == comm::StatusCode::NOT_FOUND) {
    std::cerr << "error: no conflict at \"" << rpath << "\"\n"
              << "hint: tarvik-test-client conflicts lists them; give the path as it shows it (path=\"...\")\n";
    return 1;
  }
  if (!done) return failed("resolving the conflict", done.error());
  std::cout << "resolved \"" << rpath << "\": " << chosen.done << "\n";
  return sync_now(client, deadline);
}

// One line per sync error: its code, path and message as the service keeps
// them.
int errors(ControlClient& client) {
  auto listed = read_all<api::SyncError>(client, "ListErrors", api::ListErrorsRequest{});
  if (!listed) return failed("listing the errors", listed.error());
  for (const auto& e : *listed) {
    std::cout << "error code=" << e.code() << " path=\"" << (e.has_rpath() ? e.rpath() : std::string()) << "\" message=\""
              << (e.has_message() ? e.message() : std::string()) << "\"\n";
  }
  if (listed->empty()) std::cout << "no sync errors\n";
  return 0;
}

// One line per conflict: the path and both sides' sizes and times.
int conflicts(ControlClient& client) {
  auto listed = read_all<api::Conflict>(client, "ListConflicts", api::ListConflictsRequest{});
  if (!listed) return failed("listing the conflicts", listed.error());
  for (const auto& c : *listed) {
    std::cout << "conflict path=\"" << c.rpath() << "\" space=" << c.space_id() << " local=" << c.local_detail().size()
              << "B@" << c.local_detail().modified() << " remote=" << c.remote_detail().size() << "B@"
              << c.remote_detail().modified() << "\n";
  }
  if (listed->empty()) std::cout << "no conflicts\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Command-line client of the tarvik-helper control socket (for tests and the demo)"};
  std::string socket = comm::control_socket_path();
  int within = 30;
  app.add_option("--socket", socket, "path of the control socket");
  app.add_option("--within", within, "seconds to wait for the service")->check(CLI::Range(0, 3600));
  app.require_subcommand(1);
  std::string email, password;
  auto* login_cmd = app.add_subcommand("login", "log in with an e-mail and a password");
  login_cmd->add_option("email", email)->required();
  login_cmd->add_option("password", password)->required();
  auto* sync_all_cmd = app.add_subcommand("sync-all-groups", "choose every group and ask for a pass");
  auto* groups_cmd = app.add_subcommand("groups", "list the groups: space id, group id, chosen or not, name");
  std::string space_id, group_id, on_off;
  auto* sync_group_cmd = app.add_subcommand("sync-group", "choose one group (on) or leave it out (off), then ask "
                                                          "for a pass");
  sync_group_cmd->add_option("space_id", space_id, "the group's space id (see groups)")->required();
  sync_group_cmd->add_option("group_id", group_id, "the group's id (see groups)")->required();
  sync_group_cmd->add_option("state", on_off, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  auto* sync_now_cmd = app.add_subcommand("sync-now", "ask for a pass");
  auto* status_cmd = app.add_subcommand("status", "print the service status");
  auto* errors_cmd = app.add_subcommand("errors", "print the sync errors (code, path, message)");
  auto* conflicts_cmd = app.add_subcommand("conflicts", "print the conflicts (path, both sides)");
  std::string conflict_path, way;
  auto* resolve_cmd = app.add_subcommand("resolve", "settle a conflict, then ask for a pass: keep-both (the local "
                                                    "file is renamed, both are kept), replace-local (the service's "
                                                    "version wins) or replace-service (the local file wins)");
  resolve_cmd->add_option("path", conflict_path, "the conflict's path, as conflicts prints it")->required();
  resolve_cmd->add_option("way", way, "keep-both, replace-local or replace-service")
      ->required()
      ->check(CLI::IsMember({"keep-both", "replace-local", "replace-service"}));
  auto* pause_cmd = app.add_subcommand("pause", "pause automatic sync (no pass runs, sync-now included)");
  auto* resume_cmd = app.add_subcommand("resume", "resume automatic sync");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // The parser says "a subcommand is required" for a word it did not
    // know, which names nothing.
    std::string what = e.what();
    const auto is_command = [](const std::string& word) {
      for (const char* name :
           {"login", "sync-all-groups", "groups", "sync-group", "sync-now", "status", "errors", "conflicts",
            "resolve", "pause", "resume"}) {
        if (word == name) return true;
      }
      return false;
    };
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--socket" || word == "--within") {
        ++i;
      } else if (!word.starts_with("--socket=") && !word.starts_with("--within=") && !is_command(word)) {
        what = (word.starts_with('-') ? "unknown option \"" : "unknown command \"") + word + "\"";
        break;
      } else if (is_command(word)) {
        break;
      }
    }
    std::cerr << "error: " << what << "\nhint: tarvik-test-client --help lists the commands and options\n";
    return 2;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(within);
  if (!wait_for_socket(socket, deadline)) {
    std::cerr << "no control socket at " << socket << "\n"
              << "hint: is tarvik-helper sync-service running? Name its socket with --socket PATH or TARVIK_SOCKET "
                 "(the demo prints its own)\n";
    return 1;
  }
  ControlClient client(socket);
  if (login_cmd->parsed()) return login(client, deadline, email, password);
  if (sync_all_cmd->parsed()) return sync_all_groups(client, deadline);
  if (groups_cmd->parsed()) return groups(client, deadline);
  if (sync_group_cmd->parsed()) return sync_group(client, deadline, space_id, group_id, on_off == "on");
  if (sync_now_cmd->parsed()) return sync_now(client, deadline);
  if (status_cmd->parsed()) return status(client);
  if (errors_cmd->parsed()) return errors(client);
  if (conflicts_cmd->parsed()) return conflicts(client);
  if (resolve_cmd->parsed()) return resolve(client, deadline, conflict_path, way);
  if (pause_cmd->parsed()) return pause_sync(client, deadline, true);
  if (resume_cmd->parsed()) return pause_sync(client, deadline, false);
  return 2;
}
