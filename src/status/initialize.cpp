#include "dal/tarvik.hpp"
#include "status/mod.hpp"
#include "token.hpp"

namespace tarvik::status {

std::expected<ServiceStatus, util::SqlError> ServiceStatus::initialize(const std::string& db_path,
                                                                      platform::KeychainTrait& keychain) {
  auto connection = TK_TRY(dal::TarvikDB::open(db_path));
  const bool paused = TK_TRY(dal::TarvikDB::sync_is_paused(connection));

  ServiceStatus status;
  status.paused = paused;
  // A token that cannot be read shows as logged out, not as a failure.
  auto stored = token::Token::get(keychain, token::get_account());
  if (stored && *stored) {
    status.logged_in = true;
    status.mfa_pending = (*stored)->mfaRequired && !(*stored)->mfaProvided;
  }
  return status;
}

}  // namespace tarvik::status
