// Database failures and failed status sends as the statuses a control
// request is answered with.
//
// Both carry the failure's debug form to the client. Neither can hold a
// secret: SQLite errors name statements and files, never bound values, and a
// failed status send shows only "SendError { .. }", never the change itself.
//
// Plain functions; any thread may call them.
#pragma once

#include <expected>
#include <optional>

#include "comm/service.hpp"
#include "status/mod.hpp"
#include "util/sql_error.hpp"

namespace tarvik::comm {

// INTERNAL "sqlite error: {:?}".
Status sqlite_status(const util::SqlError& error);

// The result of a database call as a handler's result: a success passes
// through; an error becomes sqlite_status.
template <typename T>
[[nodiscard]] std::expected<T, Status> from_sqlite(std::expected<T, util::SqlError> result) {
  if (!result) return std::unexpected(sqlite_status(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// None for a successful send; INTERNAL "failed to update service status:
// SendError { .. }" for a failed one.
[[nodiscard]] std::optional<Status> from_status_updater(const std::expected<void, status::StatusSendError>& result);

}  // namespace tarvik::comm
