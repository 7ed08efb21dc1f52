// The start-up steps of the service that run before the sync loop: the
// retry rule for steps that may fail for a while, and the consistency step
// that checks the stored login and brings the database folder in line with
// the spaces the application database lists.
//
// Thread-safety: both run on the start-up thread; they share nothing.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/sync_service.hpp"
#include "logging.hpp"
#include "platform/keychain.hpp"
#include "status/mod.hpp"

namespace tarvik::sync_service {

// Waits between the tries of a retried step; tests pass one that only
// records.
using Sleep = std::function<void(std::chrono::seconds)>;
void sleep_for_real(std::chrono::seconds duration);
// Sleeps `unit` for every second asked: the running service's waits, one
// second each unless an end-to-end test shortens them (see
// default_service_options()).
Sleep sleep_scaled(std::chrono::milliseconds unit);

// Runs `step` (each try with its own copy of `updater`) up to four times,
// logging "attempt {} retry" at warn level and waiting 1, 6 and 11 seconds
// between the tries. Returns at the first success, or the fourth error. It
// logs nothing about the errors themselves.
template <typename E>
[[nodiscard]] std::expected<void, E> retry_async(
    const std::function<std::expected<void, E>(status::ServiceStatusUpdater)>& step,
    const status::ServiceStatusUpdater& updater, const Sleep& sleep = sleep_for_real) {
  for (unsigned attempt = 0;; ++attempt) {
    auto result = step(updater);
    if (result) return {};
    if (attempt > 2) return result;
    TK_LOG_WARN("tarvik_helper::sync_service", "attempt {} retry", attempt + 1);
    sleep(std::chrono::seconds(attempt * 5 + 1));
  }
}

// The consistency step. Without a stored token it only announces
// LoggedIn(false); with a second factor pending it logs "user missing MFA";
// otherwise, when the application database lists a space, it removes the
// database of every space no longer listed (but keeps, with a warning, one
// whose group folders below `sync_root` hold files that are not on the
// service as its rows say: those rows are all that tells the user's work
// from the service's) and prepares every listed
// space's database and reads its groups, so that an unreadable database
// stops the start before the first pass. The databases live under
// `db_root`; the token is read from `keychain` under `account`.
// Errors: TokenError, ServiceStatusError, DBError, QueryError, OtherError.
[[nodiscard]] std::expected<void, errors::SyncServiceErrors> initialize(status::ServiceStatusUpdater updater,
                                                                       platform::KeychainTrait& keychain,
                                                                       std::string_view account,
                                                                       std::string_view db_root,
                                                                       std::string_view sync_root);

}  // namespace tarvik::sync_service
