// The error of the start-up consistency step of the service host.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "errors/change_state.hpp"
#include "errors/db.hpp"
#include "errors/sync_state.hpp"
#include "errors/token.hpp"
#include "errors_enum.hpp"
#include "util/general_error.hpp"
#include "util/send_error.hpp"
#include "util/sql_error.hpp"

namespace tarvik::errors {

// The start-up consistency step of the service host. Both send failures wrap
// util::SendError: a bare SendError converts to `ServiceStatusError` (a status
// change that could not be sent); `SendSyncNowError` (the sync-now signal) is
// built explicitly.
struct SyncServiceErrorsVariants {
  struct DBError {
    DBErrors inner;
    static constexpr VariantText text{"DBError", "database error {}"};
  };
  struct QueryError {
    util::SqlError inner;
    static constexpr VariantText text{"QueryError", "excute query error {}"};
  };
  struct ChangeStateError {
    ChangeStateErrors inner;
    static constexpr VariantText text{"ChangeStateError", "change state error {}"};
  };
  struct SyncStateError {
    SyncStateErrors inner;
    static constexpr VariantText text{"SyncStateError", "sync state error {}"};
  };
  struct TokenError {
    TokenErrors inner;
    static constexpr VariantText text{"TokenError", "get token error {}"};
  };
  struct SendSyncNowError {
    util::SendError inner;
    static constexpr VariantText text{"SendSyncNowError", "send sync now signal error {}", Made::Explicitly};
  };
  struct ServiceStatusError {
    util::SendError inner;
    static constexpr VariantText text{"ServiceStatusError", "service status error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<DBError, QueryError, ChangeStateError, SyncStateError, TokenError, SendSyncNowError,
                               ServiceStatusError, OtherError>;
};
class SyncServiceErrors : public ErrorEnum<SyncServiceErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace tarvik::errors
