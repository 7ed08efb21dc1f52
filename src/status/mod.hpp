// The service status: one small record that tells the desktop application
// what the helper is doing, and the manager that owns it.
//
// Every component that changes the status holds a ServiceStatusUpdater and
// sends ServiceStatusChanges messages on one bounded channel (capacity 1).
// One manager thread applies them in arrival order (service_status_changed)
// and publishes each resulting record on a watch, which the control
// interface's status streams read. Nothing else reads or writes the record.
//
// The manager ends when every updater is gone, or when a publication finds no
// reader of the watch left (that last change is applied but seen by nobody).
// On ending it closes the channel, so every later send fails at once, and
// drops the watch's writer, so readers see the end.
//
// Thread-safety: updaters are copied freely and used from any thread; a send
// waits while an earlier change still waits in the channel. The record itself
// is only touched by the manager thread. service_status_changed is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/keychain.hpp"
#include "util/channel.hpp"
#include "util/sql_error.hpp"
#include "util/watch.hpp"

namespace tarvik::status {

struct ServiceStatus {
  bool logged_in = false;    // an access token is stored
  bool mfa_pending = false;  // the stored token awaits a second factor
  bool paused = false;       // automatic sync is paused
  bool in_progress = false;  // a sync pass is running
  std::string message;       // the progress text of the pass; empty when none
  std::uint32_t error_count = 0;
  std::uint32_t conflict_count = 0;
  std::uint32_t pending_operations = 0;  // transfers running or waiting

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;

  // The status at start-up, from the application database at `db_path`
  // ("sync.paused") and the stored token (`logged_in` when one is stored,
  // `mfa_pending` when it requires a second factor not yet provided; a token
  // that cannot be read counts as none). Fails only with the database error
  // of opening the database or reading the property.
  [[nodiscard]] static std::expected<ServiceStatus, util::SqlError> initialize(
      const std::string& db_path, platform::KeychainTrait& keychain);
};

// One change of the status. Counts add modulo 2^32.
class ServiceStatusChanges {
 public:
  struct Paused { bool value; };
  // false also clears `message` and `pending_operations`.
  struct InProgress { bool value; };
  struct Message { std::string value; };
  struct ResetErrors {};
  // Adds the count, or one when there is none.
  struct AddErrors { std::optional<std::uint32_t> count; };
  // false also clears `mfa_pending`.
  struct LoggedIn { bool value; };
  struct MfaRequired { bool value; };
  struct AddConflicts { std::uint32_t count; };
  struct SetConflicts { std::uint32_t count; };
  struct PendingOperations { std::uint32_t count; };
  using Variant = std::variant<Paused, InProgress, Message, ResetErrors, AddErrors, LoggedIn, MfaRequired,
                               AddConflicts, SetConflicts, PendingOperations>;

  template <typename V>
    requires std::is_constructible_v<Variant, V>
  ServiceStatusChanges(V v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// `status` with `change` applied.
ServiceStatus service_status_changed(ServiceStatus status, const ServiceStatusChanges& change);

// A send that found the manager gone; it gives the change back. Displays as
// "channel closed", debug "SendError { .. }".
using StatusSendError = util::SendFailure<ServiceStatusChanges>;

// The sending end of the status channel. Every copy keeps the channel open.
class ServiceStatusUpdater {
 public:
  explicit ServiceStatusUpdater(util::Sender<ServiceStatusChanges> sender) : sender_(std::move(sender)) {}

  // Each sends one change; it waits while an earlier change waits in the
  // channel, and fails only when the manager has stopped.
  [[nodiscard]] std::expected<void, StatusSendError> set_paused(bool value);
  [[nodiscard]] std::expected<void, StatusSendError> set_in_progress(bool value);
  [[nodiscard]] std::expected<void, StatusSendError> set_message(std::string value);
  [[nodiscard]] std::expected<void, StatusSendError> increment_errors(std::optional<std::uint32_t> count);
  [[nodiscard]] std::expected<void, StatusSendError> reset_error_count();
  [[nodiscard]] std::expected<void, StatusSendError> set_logged_in(bool value);
  [[nodiscard]] std::expected<void, StatusSendError> set_mfa_required(bool value);
  [[nodiscard]] std::expected<void, StatusSendError> add_conflicts(std::uint32_t count);
  [[nodiscard]] std::expected<void, StatusSendError> set_conflicts(std::uint32_t count);
  [[nodiscard]] std::expected<void, StatusSendError> set_pending_operations(std::uint32_t count);
  // set_pending_operations only when the channel has room now: false, with
  // nothing sent, while an earlier change still waits there.
  [[nodiscard]] std::expected<bool, StatusSendError> try_set_pending_operations(std::uint32_t count);

  // Sends any change.
  [[nodiscard]] std::expected<void, StatusSendError> send(ServiceStatusChanges change);

 private:
  util::Sender<ServiceStatusChanges> sender_;
};

using StatusReceiver = util::WatchReceiver<ServiceStatus>;

// Creates the status channel (capacity 1) and the watch (holding `initial`),
// starts the manager thread (detached) and returns an updater and a reader.
std::pair<ServiceStatusUpdater, StatusReceiver> start_service_status_manager(ServiceStatus initial);

}  // namespace tarvik::status
