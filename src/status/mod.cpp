/*
 * Owns the service status on one background thread and applies changes to it one at a time. An
 * updater method wraps its value in a change and puts it on the channel; the thread takes it off,
 * computes the next record with service_status_changed and publishes that on the watch. Since a
 * single thread holds the record, it needs no lock, and changes take effect in the order they
 * arrive.
 */
#include "status/mod.hpp"

#include <thread>

namespace tarvik::status {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Takes the record by value and returns it, so the caller's own copy changes only by assigning the
// result. The visitor has no catch-all: a new kind of change does not compile until it is handled
// here.
ServiceStatus service_status_changed(ServiceStatus s, const ServiceStatusChanges& change) {
  using C = ServiceStatusChanges;
  // Unsigned arithmetic: the counts wrap around at 2^32 by design.
  std::visit(Overloaded{
                 [&](const C::Paused& c) { s.paused = c.value; },
                 [&](const C::InProgress& c) {
                   s.in_progress = c.value;
                   // Only the end of a pass clears these two. A PendingOperations change arriving
                   // after it sets the count again, so senders must mind the order.
                   if (!c.value) {
                     s.message.clear();
                     s.pending_operations = 0;
                   }
                 },
                 [&](const C::Message& c) { s.message = c.value; },
                 [&](const C::ResetErrors&) { s.error_count = 0; },
                 [&](const C::AddErrors& c) { s.error_count += c.count.value_or(1); },
                 [&](const C::LoggedIn& c) {
                   s.logged_in = c.value;
                   // Logging in leaves mfa_pending alone, so an MfaRequired change may come before
                   // or after LoggedIn{true}; one that should survive a log-out has to come after
                   // it.
                   if (!c.value) s.mfa_pending = false;
                 },
                 [&](const C::MfaRequired& c) { s.mfa_pending = c.value; },
                 [&](const C::AddConflicts& c) { s.conflict_count += c.count; },
                 [&](const C::SetConflicts& c) { s.conflict_count = c.count; },
                 [&](const C::PendingOperations& c) { s.pending_operations = c.count; },
             },
             change.variant());
  return s;
}

// Success means the channel took the change, not that it has been applied: a reader may still see
// the old record for a moment.
std::expected<void, StatusSendError> ServiceStatusUpdater::send(ServiceStatusChanges change) {
  return sender_.send(std::move(change));
}

std::expected<void, StatusSendError> ServiceStatusUpdater::set_paused(bool value) {
  return send(ServiceStatusChanges::Paused{value});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_in_progress(bool value) {
  return send(ServiceStatusChanges::InProgress{value});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_message(std::string value) {
  return send(ServiceStatusChanges::Message{std::move(value)});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::increment_errors(std::optional<std::uint32_t> count) {
  return send(ServiceStatusChanges::AddErrors{count});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::reset_error_count() {
  return send(ServiceStatusChanges::ResetErrors{});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_logged_in(bool value) {
  return send(ServiceStatusChanges::LoggedIn{value});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_mfa_required(bool value) {
  return send(ServiceStatusChanges::MfaRequired{value});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::add_conflicts(std::uint32_t count) {
  return send(ServiceStatusChanges::AddConflicts{count});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_conflicts(std::uint32_t count) {
  return send(ServiceStatusChanges::SetConflicts{count});
}
std::expected<void, StatusSendError> ServiceStatusUpdater::set_pending_operations(std::uint32_t count) {
  return send(ServiceStatusChanges::PendingOperations{count});
}
std::expected<bool, StatusSendError> ServiceStatusUpdater::try_set_pending_operations(std::uint32_t count) {
  auto sent = sender_.try_send(ServiceStatusChanges::PendingOperations{count});
  if (sent) return true;
  // A full channel is a passing state, so it is reported as false and not as an error. Skipping is
  // tolerable for this change because it carries a total, which the next one replaces; a skipped
  // AddErrors would leave the count short.
  if (sent.error().full) return false;
  return std::unexpected(StatusSendError(std::move(sent.error())));
}

std::pair<ServiceStatusUpdater, StatusReceiver> start_service_status_manager(ServiceStatus initial) {
  auto [tx, rx] = util::channel<ServiceStatusChanges>(1);
  // The watch gets its copy before initial is moved into the thread below, so both start from the
  // same record.
  auto [writer, reader] = util::watch<ServiceStatus>(initial);
  std::thread([status = std::move(initial), rx = std::move(rx), writer = std::move(writer)]() mutable {
    // The loop ends by itself once the last updater is gone. Starting from an error_count of 2, an
    // AddErrors without a count publishes 3, and a ResetErrors after it publishes 0.
    while (auto change = rx.recv()) {
      status = service_status_changed(std::move(status), *change);
      // Sends a copy, because status is the base for the next change.
      if (!writer.send(status)) break;  // nobody reads the status any more
    }
    rx.close();  // every later send fails at once; readers see the end
  }).detach();
  // This is the only sender at first; dropping it without having copied it ends the thread.
  return {ServiceStatusUpdater(std::move(tx)), std::move(reader)};
}

}  // namespace tarvik::status
