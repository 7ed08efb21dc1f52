// The `sync-service` mode: the long-running helper the desktop application
// starts.
//
// run() first listens for SIGINT and SIGTERM (replacing a disposition
// inherited as ignored), then brings the service up in a fixed order: crash
// reporting, the databases (the application database and every space
// database), the service status and its manager, the sync root, the
// sync-now channel, the control interface, the watcher, the consistency
// step, the sync loop and the first sync-now signal. SIGINT or SIGTERM at
// any moment, start-up and its retry waits included, ends the process at
// once with status 0, after at most one second of flushing the crash
// reports made so far (a thread of its own reads the signal handler's pipe).
//
// A start-up step that fails is logged and run() returns 1 (so a supervisor
// can start the helper again). Once serving, the end of the sync loop or of
// the status manager is fatal: an error line, then the process ends with
// status 1. Every one of these ends, and every way the process ends early
// without SIGINT or SIGTERM, writes the lines of cli_failure.hpp on standard
// error last.
//
// Only one helper runs per user: run() first takes the instance lock in the
// application data folder (made 0700, as its "dbs" folder; the database
// files are 0600) and returns 1 when another helper holds it.
//
// Thread-safety: run() is called once, on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "comm/mod.hpp"
#include "comm/service.hpp"
#include "db.hpp"
#include "engine/sync_entry.hpp"
#include "host/fs_watcher.hpp"
#include "host/startup.hpp"
#include "host/sync_loop.hpp"
#include "platform/keychain.hpp"
#include "sentry.hpp"
#include "status/mod.hpp"
#include "util/channel.hpp"
#include "util/general_error.hpp"

namespace tarvik::sync_service {

// What the control interface's handler object is made of.
struct HandlerParts {
  db::DB db;
  status::ServiceStatusUpdater updater;
  status::StatusReceiver status;
  util::Sender<bool> sync_now;
};
using MakeHandler =
    std::function<std::expected<std::shared_ptr<comm::ServiceComm>, util::GeneralError>(HandlerParts parts)>;

// Starts the status manager with the initial status.
using StartStatusManager =
    std::function<std::pair<status::ServiceStatusUpdater, status::StatusReceiver>(status::ServiceStatus)>;
// Starts the sync loop on a thread of its own; `on_end` runs when it ends.
using StartLoop = std::function<std::jthread(std::unique_ptr<SyncLoop>, std::function<void(LoopEnd)>)>;
// Starts watching the sync root, marking changes on the flags.
using StartWatcher = std::function<std::expected<std::unique_ptr<fs_watcher::Watcher>, util::GeneralError>(
    std::string, change_state::ChangeStateCell&, fs_watcher::Options)>;

// What the service is made of. default_service_options() gives the real
// parts; tests replace the outside edges (keychain, control handler, passes,
// crash reporting, waits) and may start the status manager, the loop or the
// watcher their own way to see how the service takes their end and in which
// order it starts them.
struct ServiceOptions {
  std::string db_root;     // DB_ROOT_DIR
  std::string sync_root;   // ROOT_DIR
  std::string server;      // HTTP_SERVER, for the log line only
  std::string socket_path = comm::control_socket_path();
  platform::KeychainTrait* keychain = nullptr;
  std::string account;     // the keychain account of the token
  MakeHandler make_handler;
  AppFactory new_app;      // a fresh pass for each pass of the loop
  std::function<sentry::Guard()> start_crash_reports = [] { return sentry::init(); };
  StartStatusManager start_status_manager = status::start_service_status_manager;
  StartLoop start_loop = sync_service_thread;
  StartWatcher start_watcher = [](std::string root, change_state::ChangeStateCell& flags, fs_watcher::Options o) {
    return fs_watcher::watch(std::move(root), flags, o);
  };
  Sleep sleep = sleep_for_real;
  std::chrono::milliseconds loop_period{60'000};
  std::chrono::milliseconds debounce{1'000};
};

// The options of the real service: process-wide folders and server, the
// Secret Service keychain, the handler object of the control interface.
ServiceOptions default_service_options();

// Runs the service; returns only when start-up failed (its exit status).
// Its first steps are listening for the end and keep_memory_private().
[[nodiscard]] int run(ServiceOptions options);

// Keeps the secrets the service holds (the password of a login, the token's
// secret) out of crash dumps and away from other processes of the user: the
// process is made non-dumpable (no core file, no ptrace or /proc/PID/mem by
// processes without CAP_SYS_PTRACE) and its core-size limit, soft and hard,
// is set to 0. Lasts for the life of the process. GeneralError when either
// cannot be set.
//
// What then holds is said at debug level, "memory kept private: ...": in
// the log, or for a command whose standard output is its result (`token`)
// on standard error, in the log's line format, so that output stays
// exactly the result whatever TARVIK_LOG says.
enum class PrivacyNote { Log, StandardError };
[[nodiscard]] std::expected<void, util::GeneralError> keep_memory_private(PrivacyNote note = PrivacyNote::Log);

// The entry of one pass with the process-wide collaborators (keychain,
// sync-error lists, databases, sync root, service).
sync::EntryContext process_entry_context();

// `url` without a user:password part, for logging.
std::string without_credentials(std::string_view url);

}  // namespace tarvik::sync_service
