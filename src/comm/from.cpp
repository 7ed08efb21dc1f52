/*
 * Builds the messages and statuses that the control service sends out from the program's own
 * records. The record converters copy field by field into a fresh message and share no state, so
 * they can be called in any order; a conflict is assembled from the node and detail converters.
 * Optional source values are tested before they are read, and an absent one leaves its target
 * field unset. Errors of the client API take a separate path: api_error() picks the status by the
 * kind of error held.
 */
#include "comm/from.hpp"

#include <fmt/format.h>

#include "client/http.hpp"

namespace tarvik::comm::from {

api::Space space(const types::Space& space) {
  api::Space out;
  out.set_id(space.id);
  out.set_name(space.name);
  out.set_short_name(space.short_name);
  return out;
}

api::Group group(const types::DBGroup& row) {
  api::Group out;
  out.set_id(row.id);
  out.set_name(row.name);
  out.set_root_node_id(row.root_node_id);
  out.set_read_only(row.read_only);
  out.set_space_id(row.space_id);
  if (row.logo_object_id) out.set_logo_object_id(*row.logo_object_id);
  out.set_sync(row.sync);
  return out;
}

api::SyncError sync_error(const state::SyncingError& error) {
  api::SyncError out;
  out.set_code(error.code);
  if (error.message) out.set_message(*error.message);
  if (error.rpath) out.set_rpath(*error.rpath);
  // mutable_details() makes the sub-message present even for an empty text.
  if (error.details) out.mutable_details()->set_value(*error.details);
  return out;
}

api::Node node(const types::Node& node) {
  api::Node out;
  out.set_rpath(node.rpath);
  if (node.group_id) out.set_group_id(*node.group_id);
  return out;
}

api::ConflictDetail conflict_detail(const types::SyncConflictDetail& detail) {
  api::ConflictDetail out;
  out.set_name(detail.name);
  out.set_size(static_cast<std::uint32_t>(detail.size));  // the field is 32 bits wide
  out.set_modified(detail.modified.to_rfc3339());
  return out;
}

api::Conflict conflict(const types::SyncConflict& conflict) {
  api::Conflict out;
  out.set_rpath(conflict.rpath);
  out.set_space_id(conflict.space_id);
  out.set_space_dir(conflict.space_dir);
  *out.mutable_node() = node(conflict.node);
  // Calling mutable_local_detail() alone would make the sub-message present, so it runs only when
  // that side has a detail; the remote side works the same way.
  if (conflict.local_detail) *out.mutable_local_detail() = conflict_detail(*conflict.local_detail);
  if (conflict.remote_detail) *out.mutable_remote_detail() = conflict_detail(*conflict.remote_detail);
  return out;
}

api::ServiceStatus service_status(const status::ServiceStatus& status) {
  api::ServiceStatus out;
  out.set_logged_in(status.logged_in);
  out.set_mfa_pending(status.mfa_pending);
  out.set_paused(status.paused);
  out.set_in_progress(status.in_progress);
  out.set_message(status.message);
  out.set_error_count(status.error_count);
  out.set_conflict_count(status.conflict_count);
  out.set_pending_operations(status.pending_operations);
  return out;
}

namespace {

// 401 and 403 share one status code, so only the text tells them apart. Without an HTTP status
// there is nothing to format, hence the early return before the dereference.
Status login_error(const client::ApiErrors::LoginError& e) {
  if (!e.status_code) return {StatusCode::INTERNAL, "unknown error"};
  switch (*e.status_code) {
    case 401:
      return {StatusCode::PERMISSION_DENIED, "invalid-credentials"};
    case 403:
      return {StatusCode::PERMISSION_DENIED, "sms-required-cellphone-missing"};
    default:
      return {StatusCode::INTERNAL, fmt::format("{} {}", *e.status_code, client::http::reason_phrase(*e.status_code))};
  }
}

Status submit_error(const client::ApiErrors::SubmitMFACodeError& e) {
  std::string message = e.message.value_or("");
  // A substring match: whatever surrounds the marker is dropped and the client gets the bare text.
  // An absent message counts as empty and so falls through to the formatted status below.
  if (message.find("invalid-code") != std::string::npos) return {StatusCode::UNAUTHENTICATED, "invalid-code"};
  return {StatusCode::UNAUTHENTICATED, fmt::format("{} - {}", errors::debug_field(e.status_code), message)};
}

}  // namespace

Status api_error(const client::ApiErrors& error) {
  const auto& v = error.variant();
  if (const auto* e = std::get_if<client::ApiErrors::LoginError>(&v)) return login_error(*e);
  if (const auto* e = std::get_if<client::ApiErrors::SubmitMFACodeError>(&v)) return submit_error(*e);
  if (const auto* e = std::get_if<client::ApiErrors::TransportError>(&v)) {
    // A failure to connect gets its own code and a fixed text, which keeps it distinct from other
    // transport failures, reported as INTERNAL with their display text.
    if (e->inner.is_connect()) return {StatusCode::FAILED_PRECONDITION, "ENETUNREACH"};
    return {StatusCode::INTERNAL, e->inner.display()};
  }
  // Reached by every alternative not tested above, which is sent in its debug form.
  return {StatusCode::INTERNAL, fmt::format("API error: {:?}", error)};
}

}  // namespace tarvik::comm::from
