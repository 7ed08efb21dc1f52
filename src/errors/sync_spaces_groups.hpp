// The error of the spaces and groups mirror.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "client/errors.hpp"
#include "errors/change_state.hpp"
#include "errors/db.hpp"
#include "errors/sync_state.hpp"
#include "errors/token.hpp"
#include "errors_enum.hpp"
#include "util/general_error.hpp"
#include "util/sql_error.hpp"

namespace tarvik::errors {

// The spaces and groups mirror.
struct SyncSpacesGroupsErrorsVariants {
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct DBError {
    DBErrors inner;
    static constexpr VariantText text{"DBError", "database error {}"};
  };
  struct SQLError {
    util::SqlError inner;
    static constexpr VariantText text{"SQLError", "sql error {}"};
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
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<ClientError, DBError, SQLError, ChangeStateError, SyncStateError, TokenError,
                               OtherError>;
};
class SyncSpacesGroupsErrors : public ErrorEnum<SyncSpacesGroupsErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace tarvik::errors
