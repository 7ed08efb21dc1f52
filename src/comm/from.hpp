// Conversions of the helper's records into the control messages, and of a
// service-client error into the status a login request is answered with.
//
// Records to messages: every field the message has is copied; an absent
// optional text stays absent (no field on the wire) and a present empty one
// stays present. Sizes of a conflict side are sent as their low 32 bits (the
// message field is 32 bits wide) and times as RFC 3339 text with "+00:00"
// and the shortest exact fraction (none for a whole second).
//
// Pure functions; any thread may call them.
#pragma once

#include "client/errors.hpp"
#include "comm/service.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "types.hpp"

namespace tarvik::comm::from {

api::Space space(const types::Space& space);
api::Group group(const types::DBGroup& row);
api::SyncError sync_error(const state::SyncingError& error);
api::Node node(const types::Node& node);
api::ConflictDetail conflict_detail(const types::SyncConflictDetail& detail);
api::Conflict conflict(const types::SyncConflict& conflict);
api::ServiceStatus service_status(const status::ServiceStatus& status);

// The status of a failed login or second-factor submission:
//   LoginError          401 -> PERMISSION_DENIED "invalid-credentials";
//                       403 -> PERMISSION_DENIED "sms-required-cellphone-missing";
//                       none -> INTERNAL "unknown error";
//                       other -> INTERNAL "<status> <reason phrase>";
//   SubmitMFACodeError  a message containing "invalid-code" ->
//                       UNAUTHENTICATED "invalid-code"; else UNAUTHENTICATED
//                       "{status:?} - {message}" ("Some(500) - ...");
//   TransportError      no connection -> FAILED_PRECONDITION "ENETUNREACH";
//                       else INTERNAL with the transport failure's text;
//   anything else       INTERNAL "API error: {:?}".
Status api_error(const client::ApiErrors& error);

}  // namespace tarvik::comm::from
