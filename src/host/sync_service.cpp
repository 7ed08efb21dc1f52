#include "host/sync_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli_failure.hpp"
#include "comm/impl.hpp"
#include "dal/tarvik.hpp"
#include "comm/mod.hpp"
#include "common.hpp"
#include "engine/sync.hpp"
#include "engine/sync_entry.hpp"
#include "host/fs_watcher.hpp"
#include "host/instance_lock.hpp"
#include "host/leftovers.hpp"
#include "host/sync_loop.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "token.hpp"
#include "test_settings.hpp"

namespace tarvik::sync_service {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync_service";
constexpr int kStartFailed = 1;
constexpr int kFatal = 1;

// SIGINT, SIGTERM and fatal ends reach the ending thread through this pipe:
// the signal handler may only write to it.
int wake_pipe[2] = {-1, -1};
constexpr char kInterrupt = 'i';
constexpr char kLoopEnded = 'l';
constexpr char kStatusManagerEnded = 'm';
constexpr char kServing = 's';

void on_sigint(int) {
  const char c = kInterrupt;
  [[maybe_unused]] auto n = ::write(wake_pipe[1], &c, 1);
}

// The crash reports the ending thread flushes, once start-up has made them.
// A failed start takes them back (under the lock) before it drops them, so
// the ending thread never flushes a client that is gone.
std::mutex reports_mu;
const sentry::Guard* published_reports = nullptr;  // guarded by reports_mu

class PublishedReports {
 public:
  explicit PublishedReports(const sentry::Guard& reports) {
    std::lock_guard lock(reports_mu);
    published_reports = &reports;
  }
  ~PublishedReports() {
    std::lock_guard lock(reports_mu);
    published_reports = nullptr;
  }
  PublishedReports(const PublishedReports&) = delete;
  PublishedReports& operator=(const PublishedReports&) = delete;
};

// The start failed with `error`, which is logged already: the last lines
// on standard error name its innermost cause and, where known, the remedy.
template <typename E>
int start_failed(const E& error) {
  cli_failure::report(std::cerr, error);
  return kStartFailed;
}

// As above, with `hint` where the error has no known remedy of its own.
template <typename E>
int start_failed(const E& error, std::string_view hint) {
  cli_failure::report(std::cerr, cli_failure::with_hint(cli_failure::Failure::of(error), std::string(hint)));
  return kStartFailed;
}

void wake_main(char why) { [[maybe_unused]] auto n = ::write(wake_pipe[1], &why, 1); }

// Prepares every database the folder holds. One whose space the application
// database no longer lists is only skipped when it fails: the consistency
// step removes it.
std::expected<void, util::GeneralError> prepare_databases(db::DB& db, const std::string& app_db_path) {
  auto names = db.list();
  if (!names) {
    TK_LOG_ERROR(kLogTarget, "failed to list databases: {}", names.error().debug());
    return std::unexpected(util::GeneralError::wrap("failed to list databases", names.error()));
  }
  std::vector<std::string> listed;
  if (auto connection = dal::TarvikDB::open(app_db_path)) {
    if (auto spaces = dal::TarvikDB::list_spaces(*connection)) {
      for (auto& s : *spaces) listed.push_back(s.id);
    }
  }
  for (const auto& name : *names) {
    if (name == db::kAppDbName) continue;
    auto prepared = db.space(name);
    if (prepared) continue;
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
      TK_LOG_WARN(kLogTarget, "skipping the database of unlisted space {}: {}", name, prepared.error().debug());
      continue;
    }
    TK_LOG_ERROR(kLogTarget, "failed to open / migrate {}: {}", name, prepared.error().debug());
    return std::unexpected(
        util::GeneralError::wrap(fmt::format("failed to open / migrate {}", name), prepared.error()));
  }
  return {};
}

std::expected<void, util::GeneralError> send_first_signal(const std::string& app_db_path,
                                                          util::Sender<bool>& sync_now) {
  bool limited = false;
  if (auto r = is_sync_limited(app_db_path)) {
    limited = *r;
  } else {
    // An unreadable window never holds a pass back, here as in the loop.
    TK_LOG_ERROR(kLogTarget, "loading auto sync limit settings: {}", r.error().display());
  }
  if (auto sent = sync_now.send(!limited); !sent) {
    TK_LOG_ERROR(kLogTarget, "failed to send initial sync: {}", sent.error().display());
    return std::unexpected(util::GeneralError::wrap("failed to send initial sync", sent.error()));
  }
  return {};
}

// Watches the status for the life of the process: the manager ending means
// nobody applies status changes any more, which is fatal.
void watch_status_manager(status::StatusReceiver status) {
  std::thread([status]() mutable {
    for (;;) {
      auto changed = status.changed_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
      if (!changed && changed.error() == util::WatchError::Closed) break;
      status.borrow_and_update();
    }
    wake_main(kStatusManagerEnded);
  }).detach();
}

// Reads the pipe for the life of the process and ends it: SIGINT or SIGTERM,
// at any moment of start-up or after it, with status 0 after at most one
// second of sending crash reports; the end of the loop or of the status
// manager with status 1, once the service serves (an end noticed earlier
// waits for that moment: a failed start reports its own failure and ends the
// process itself, with the status manager it leaves behind). The lock is
// never given back: whatever start-up is doing meanwhile, it cannot drop the
// reports under the flush.
[[noreturn]] void end_when_woken() {
  bool serving = false;
  char ended_before_serving = 0;
  for (;;) {
    char why = 0;
    ssize_t n = ::read(wake_pipe[0], &why, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) continue;
    if (why == kServing) {
      serving = true;
      if (ended_before_serving == 0) continue;
      why = ended_before_serving;
    } else if ((why == kLoopEnded || why == kStatusManagerEnded) && !serving) {
      ended_before_serving = why;
      continue;
    }
    std::unique_lock lock(reports_mu);
    if (why == kLoopEnded || why == kStatusManagerEnded) {
      // Logged here, not by the thread that noticed: after a failed start
      // the process may already be exiting, and only this thread knows.
      const util::GeneralError ended(why == kLoopEnded ? "the sync loop ended; stopping the helper"
                                                       : "the status manager stopped; stopping the helper");
      TK_LOG_ERROR(kLogTarget, "{}", ended.display());
      if (published_reports != nullptr) published_reports->flush(std::chrono::seconds(1));
      cli_failure::report(std::cerr, ended);
      ::_exit(kFatal);
    }
    if (why == kInterrupt) {
      const bool flushed = published_reports == nullptr || published_reports->flush(std::chrono::seconds(1));
      TK_LOG_INFO(kLogTarget, "flush sentry events: {}", flushed);
      ::_exit(0);
    }
  }
}

// From the first moment on, SIGINT and SIGTERM end the helper in order: a
// start-up that retries for eighteen seconds is no reason to ignore Ctrl-C,
// and a disposition inherited as ignored (a script's `cmd &`) is replaced.
std::expected<void, util::GeneralError> listen_for_the_end() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(util::GeneralError::wrap("cannot create the wake-up pipe", util::last_io_error("pipe2")));
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return std::unexpected(util::GeneralError::wrap("failed to listen for event", util::last_io_error("sigaction")));
  }
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  std::thread(end_when_woken).detach();
  return {};
}

bool lock_root(InstanceLock& lock, const std::string& sync_root) {
  auto locked = lock.lock_sync_root(sync_root);
  if (locked) return true;
  TK_LOG_ERROR(kLogTarget, "{}", locked.error().display());
  start_failed(locked.error(), cli_failure::kSyncRootHint);
  return false;
}

}  // namespace

sync::EntryContext process_entry_context() {
  auto context = sync::process_context();
  return sync::EntryContext{
      [context](std::vector<std::string> groups, status::ServiceStatusUpdater updater,
                state::SyncStateTrait& sync_state, sync::TokenRead& token_read) {
        return sync::sync(groups, updater, sync_state, context, &token_read);
      },
      context.keychain, context.account, context.sync_cell};
}

std::string without_credentials(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto host_start = scheme + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  auto authority = url.substr(host_start, host_end == std::string_view::npos ? url.size() - host_start
                                                                              : host_end - host_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

ServiceOptions default_service_options() {
  ServiceOptions o;
  o.db_root = common::DB_ROOT_DIR();
  o.sync_root = common::ROOT_DIR();
  o.server = common::HTTP_SERVER();
  o.keychain = &platform::SecretServiceKeychain::instance();
  o.account = token::get_account();
  o.make_handler = [](HandlerParts parts) -> std::expected<std::shared_ptr<comm::ServiceComm>, util::GeneralError> {
    auto impl = TK_TRY(comm::ServiceCommImpl::create_for_service(std::move(parts.db), std::move(parts.updater),
                                                                 std::move(parts.status), std::move(parts.sync_now)));
    return std::shared_ptr<comm::ServiceComm>(std::move(impl));
  };
  o.new_app = [] {
    return std::make_unique<sync::SyncTarvikApp>(std::vector<std::string>{}, process_entry_context());
  };
  // End-to-end tests of a failing start shorten the 18 seconds of retries.
  o.sleep = sleep_scaled(test_settings::retry_unit(std::chrono::seconds(1)));
  o.loop_period = test_settings::loop_period(o.loop_period);
  return o;
}

std::expected<void, util::GeneralError> keep_memory_private(PrivacyNote note) {
  const struct rlimit no_core = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    auto error = util::last_io_error("setrlimit");
    return std::unexpected(util::GeneralError::wrap("cannot set the core-size limit to 0", error));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    auto error = util::last_io_error("prctl");
    return std::unexpected(util::GeneralError::wrap("cannot make the process non-dumpable", error));
  }
  // Read back rather than assumed, so the debug log shows what holds.
  struct rlimit core {};
  ::getrlimit(RLIMIT_CORE, &core);
  if (!logging::enabled(kLogTarget, logging::Level::Debug)) return {};
  const std::string text = fmt::format("memory kept private: dumpable {}, core limit {}/{}",
                                       ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), core.rlim_cur, core.rlim_max);
  if (note == PrivacyNote::StandardError) {
    std::cerr << logging::format_line(util::UtcTime::now(), logging::Level::Debug, kLogTarget, text) << std::flush;
  } else {
    logging::write(kLogTarget, logging::Level::Debug, text);
  }
  return {};
}

namespace {

// A socket address holds a path of fewer than this many bytes.
constexpr std::size_t kSocketPathRoom = sizeof(sockaddr_un{}.sun_path);

// A path too long for a socket address; said before anything is prepared,
// with the path, its length and the limit.
std::optional<cli_failure::Failure> socket_path_too_long(const std::string& socket_path) {
  if (socket_path.size() < kSocketPathRoom) return std::nullopt;
  return cli_failure::Failure{
      fmt::format("the control socket path {} is {} bytes long; a socket path must be shorter than {} bytes",
                  util::quote(socket_path), socket_path.size(), kSocketPathRoom),
      {},
      std::nullopt,
      "set TARVIK_SOCKET to a shorter path, for example $XDG_RUNTIME_DIR/tarvik-sync-service (the desktop "
      "application must use the same path)"};
}

// A socket cannot be made in a folder that does not exist; said before
// anything is prepared, with the folder named.
std::expected<void, util::GeneralError> check_socket_folder(const std::string& socket_path) {
  const auto folder = std::filesystem::path(socket_path).parent_path();
  if (folder.empty()) return {};
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return std::unexpected(util::GeneralError(fmt::format("no folder {} for the control socket {}",
                                                        util::quote(folder.string()), util::quote(socket_path)))
                             .with_known_cause(util::KnownCause::NoSocketFolder));
}

}  // namespace

int run(ServiceOptions options) {
  if (auto listening = listen_for_the_end(); !listening) {
    TK_LOG_ERROR(kLogTarget, "{}", listening.error().display());
    return start_failed(listening.error());
  }
  // Before the first secret can arrive: a login's password, the token's
  // secret read from the keychain.
  if (auto kept = keep_memory_private(); !kept) {
    TK_LOG_ERROR(kLogTarget, "{}", kept.error().display());
    return start_failed(kept.error());
  }
  auto lock = InstanceLock::acquire(options.db_root);
  if (!lock) {
    TK_LOG_ERROR(kLogTarget, "{}", lock.error().display());
    return start_failed(lock.error(), cli_failure::kDataFolderHint);
  }
  // A sync root that exists already is locked at once: a second helper with
  // another data folder then stops before it prepares anything.
  if (::access(options.sync_root.c_str(), F_OK) == 0 && !lock_root(*lock, options.sync_root)) return kStartFailed;
  if (auto too_long = socket_path_too_long(options.socket_path)) {
    TK_LOG_ERROR(kLogTarget, "{}", too_long->text);
    cli_failure::report(std::cerr, *too_long);
    return kStartFailed;
  }
  if (auto folder = check_socket_folder(options.socket_path); !folder) {
    TK_LOG_ERROR(kLogTarget, "{}", folder.error().display());
    return start_failed(folder.error());
  }
  remove_left_staging(options.db_root);

  auto crash_reports = options.start_crash_reports();
  const PublishedReports flushed_at_the_end(crash_reports);
  TK_LOG_INFO(kLogTarget, "connect to HTTP_SERVER: {}", without_credentials(options.server));

  db::DB db(options.db_root, false);
  auto app_db_path = db.tarvik_app();
  if (!app_db_path) {
    TK_LOG_ERROR(kLogTarget, "failed to tarvik database: {}", app_db_path.error().debug());
    return start_failed(app_db_path.error(), cli_failure::kDataFolderHint);
  }
  // No hint here: the folder was writable a moment ago (the application
  // database is open); what fails now is one database's own content.
  if (auto prepared = prepare_databases(db, *app_db_path); !prepared) return start_failed(prepared.error());

  auto initial = status::ServiceStatus::initialize(*app_db_path, *options.keychain);
  if (!initial) {
    TK_LOG_ERROR(kLogTarget, "failed to load initial status from the database: {}", initial.error().debug());
    return start_failed(initial.error());
  }
  auto [updater, status] = options.start_status_manager(*initial);
  watch_status_manager(status);

  std::function<std::expected<void, errors::CommonErrors>(status::ServiceStatusUpdater)> make_root =
      [&](status::ServiceStatusUpdater) { return common::create_directory(options.sync_root); };
  if (auto made = retry_async(make_root, updater, options.sleep); !made) {
    sentry::capture_error(made.error());
    TK_LOG_ERROR(kLogTarget, "creating root dir error: {}", made.error().debug());
    cli_failure::report(std::cerr, cli_failure::sync_root_failure(options.sync_root, made.error()));
    return kStartFailed;
  }
  if (!lock->holds_sync_root() && !lock_root(*lock, options.sync_root)) return kStartFailed;

  auto [sync_now_tx, sync_now_rx] = util::channel<bool>(1);
  auto server = comm::start_comm_interface(
      [&] { return options.make_handler(HandlerParts{db::DB(options.db_root, false), updater, status, sync_now_tx}); },
      comm::ServeOptions{.socket_path = options.socket_path});
  if (!server) {
    sentry::capture_error(server.error());
    TK_LOG_ERROR(kLogTarget, "initialize of comm interface error: {}", server.error().display());
    return start_failed(server.error());
  }

  // The watcher starts before the first pass, so no change made while that
  // pass runs is missed.
  fs_watcher::Options watching{options.debounce, std::chrono::milliseconds(500)};
  watching.max_watches_for_testing = test_settings::watch_limit();
  auto watcher = options.start_watcher(options.sync_root, change_state::CHANGE_STATE(), watching);
  if (!watcher) {
    TK_LOG_ERROR(kLogTarget, "fs-watch error: {}", watcher.error().display());
    return start_failed(watcher.error());
  }

  std::function<std::expected<void, errors::SyncServiceErrors>(status::ServiceStatusUpdater)> consistency =
      [&](status::ServiceStatusUpdater u) {
        return initialize(std::move(u), *options.keychain, options.account, options.db_root, options.sync_root);
      };
  if (auto checked = retry_async(consistency, updater, options.sleep); !checked) {
    sentry::capture_error(checked.error());
    TK_LOG_ERROR(kLogTarget, "initialize error: {}", checked.error().debug());
    return start_failed(checked.error());
  }

  // The watcher lives as long as the process: this function never returns
  // once the loop runs.
  fs_watcher::Watcher* watching_now = watcher->get();
  auto loop = std::make_unique<SyncLoop>(
      *app_db_path, updater, std::move(sync_now_rx), options.new_app, change_state::CHANGE_STATE(),
      LoopOptions{.period = options.loop_period, .before_pass = [watching_now] {
                    if (watching_now != nullptr) watching_now->retry_unwatched();
                  }});
  auto loop_thread = options.start_loop(std::move(loop), [](LoopEnd) { wake_main(kLoopEnded); });
  if (loop_thread.joinable()) loop_thread.detach();
  wake_main(kServing);
  TK_LOG_INFO(kLogTarget, "sync service start");

  // The loop thread runs from here on: leave at once rather than tear down
  // what it uses under it.
  if (auto sent = send_first_signal(*app_db_path, sync_now_tx); !sent) {
    cli_failure::report(std::cerr, sent.error());
    ::_exit(kStartFailed);
  }

  // The ending thread ends the process from here on.
  for (;;) ::pause();
}

}  // namespace tarvik::sync_service
