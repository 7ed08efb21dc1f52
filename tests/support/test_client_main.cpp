// tarvik-test-client: the test's control client from the command line, for
// the demo (scripts/run.sh) and for trying the service by hand.
//
//   tarvik-test-client [--socket PATH] [--within SECONDS] login EMAIL PASSWORD
//   tarvik-test-client [--socket PATH] [--within SECONDS] sync-all-groups
//   tarvik-test-client [--socket PATH] sync-now
//   tarvik-test-client [--socket PATH] status
//   tarvik-test-client [--socket PATH] errors
//   tarvik-test-client [--socket PATH] conflicts
//
// status prints the counts; errors and conflicts print one line for each
// sync error (ListErrors) and conflict (ListConflicts), so what a count
// stands for can be read. --help prints all this and exits 0.
//
// The socket is TARVIK_SOCKET's (or the default) unless --socket names one.
// A call that fails (the service does not listen yet, or is busy with its
// first pass) is made again until --within seconds (default 30) have
// passed; a refused password or request is not asked again. sync-all-groups waits until the service has
// listed the account's groups (after the first pass that follows a login),
// chooses every one of them for synchronisation and asks for a pass.
// Exit status 0 on success, 1 on a failed call, 2 on a usage error.
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "comm/mod.hpp"
#include "support/control_client.hpp"

namespace {

using namespace tarvik;
using testing::ControlClient;
namespace api = ::syncservice;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(200);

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

int sync_all_groups(ControlClient& client, Clock::time_point deadline) {
  std::vector<api::Group> groups;
  for (;;) {
    auto listed = retry_until(deadline, [&] { return all_groups(client); });
    if (!listed) return failed("listing the groups", listed.error());
    groups = std::move(*listed);
    if (!groups.empty()) break;
    if (Clock::now() >= deadline) {
      std::cerr << "the service listed no group in time\n";
      return 1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  for (const auto& group : groups) {
    api::SetGroupSyncStateRequest request;
    request.set_space_id(group.space_id());
    request.set_group_id(group.id());
    request.set_sync(true);
    auto set = retry_until(deadline, [&] { return client.unary<api::Group>("SetGroupSyncState", request); });
    if (!set) return failed("choosing group " + group.name(), set.error());
    std::cout << "syncing group " << group.name() << "\n";
  }
  auto now = retry_until(deadline,
                         [&] { return client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}); });
  if (!now) return failed("sync now", now.error());
  return 0;
}

int status(ControlClient& client) {
  auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  auto first = stream.read<api::ServiceStatus>();
  if (!first) return failed("status", stream.finish());
  std::cout << "logged_in=" << first->logged_in() << " in_progress=" << first->in_progress()
            << " errors=" << first->error_count() << " conflicts=" << first->conflict_count() << " message=\""
            << first->message() << "\"\n";
  return 0;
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
  auto* sync_now_cmd = app.add_subcommand("sync-now", "ask for a pass");
  auto* status_cmd = app.add_subcommand("status", "print the service status");
  auto* errors_cmd = app.add_subcommand("errors", "print the sync errors (code, path, message)");
  auto* conflicts_cmd = app.add_subcommand("conflicts", "print the conflicts (path, both sides)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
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
  if (sync_now_cmd->parsed()) {
    auto now = retry_until(
        deadline, [&] { return client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}); });
    return now ? 0 : failed("sync now", now.error());
  }
  if (status_cmd->parsed()) return status(client);
  if (errors_cmd->parsed()) return errors(client);
  if (conflicts_cmd->parsed()) return conflicts(client);
  return 2;
}
