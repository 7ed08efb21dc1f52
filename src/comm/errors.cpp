#include "comm/errors.hpp"

#include <fmt/format.h>

namespace tarvik::comm {

Status sqlite_status(const util::SqlError& error) {
  return {StatusCode::INTERNAL, fmt::format("sqlite error: {:?}", error)};
}

std::optional<Status> from_status_updater(const std::expected<void, status::StatusSendError>& result) {
  if (result) return std::nullopt;
  // The failure is shown as the plain send error: the change it hands back
  // is not part of the text.
  const util::SendError& failure = result.error();
  return Status{StatusCode::INTERNAL, fmt::format("failed to update service status: {:?}", failure)};
}

}  // namespace tarvik::comm
