// The error of one sync pass.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "errors/change_state.hpp"
#include "errors/common.hpp"
#include "errors/db.hpp"
#include "errors/operator.hpp"
#include "errors/space_node_state.hpp"
#include "errors/sync_spaces_groups.hpp"
#include "errors/sync_state.hpp"
#include "errors/token.hpp"
#include "errors/tree.hpp"
#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/relative_path_error.hpp"
#include "util/send_error.hpp"
#include "util/sql_error.hpp"

namespace tarvik::errors {

// One sync pass. The entry of a pass logs it and maps its variants to sync
// errors (all but `SpacesFailedError`, which is recorded space by space).
// `ServiceStatusError` is a status change that could not be sent.
// The label of `SQLError` names the database library.
struct SyncErrorsVariants {
  struct TokenError {
    TokenErrors inner;
    static constexpr VariantText text{"TokenError", "get token error {}"};
  };
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError", "io error {}"};
  };
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct SyncSpacesGroupsError {
    SyncSpacesGroupsErrors inner;
    static constexpr VariantText text{"SyncSpacesGroupsError", "sync spaces and groups error {}"};
  };
  struct DBError {
    DBErrors inner;
    static constexpr VariantText text{"DBError", "database error {}"};
  };
  struct SQLError {
    util::SqlError inner;
    static constexpr VariantText text{"SQLError", "sqlite error {}"};
  };
  struct SyncGroupNamesError {
    std::string message;
    std::optional<std::string> code = std::nullopt;
    static constexpr VariantText text{"SyncGroupNamesError", "sync group names error message {} code {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}, {"code", debug_field(code)}}; }
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  struct SpaceNodeStateError {
    SpaceNodeStateErrors inner;
    static constexpr VariantText text{"SpaceNodeStateError", "space node state error {}"};
  };
  struct TreeError {
    TreeErrors inner;
    static constexpr VariantText text{"TreeError", "tree error {}"};
  };
  struct OperatorError {
    OperatorErrors inner;
    static constexpr VariantText text{"OperatorError", "operator error {}"};
  };
  struct RelativePathError {
    util::RelativePathError inner;
    static constexpr VariantText text{"RelativePathError", "get relative path error {}"};
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct ChangeStateError {
    ChangeStateErrors inner;
    static constexpr VariantText text{"ChangeStateError", "change state error {}"};
  };
  struct CommonError {
    CommonErrors inner;
    static constexpr VariantText text{"CommonError", "common error {}"};
  };
  struct SyncStateError {
    SyncStateErrors inner;
    static constexpr VariantText text{"SyncStateError", "sync state error {}"};
  };
  struct ServiceStatusError {
    util::SendError inner;
    static constexpr VariantText text{"ServiceStatusError", "service status error {}"};
  };
  // The pass ran to its end but spaces of it failed. Each failed space has
  // its own sync error and crash report already; this one only makes the
  // pass count as failed.
  struct SpacesFailedError {
    util::GeneralError inner;
    static constexpr VariantText text{"SpacesFailedError", "other error {}", Made::Explicitly};
  };
  using Variant = std::variant<TokenError, IOError, ClientError, SyncSpacesGroupsError, DBError, SQLError,
                               SyncGroupNamesError, OtherError, SpaceNodeStateError, TreeError, OperatorError,
                               RelativePathError, DateTimeParseError, ChangeStateError, CommonError, SyncStateError,
                               ServiceStatusError, SpacesFailedError>;
};
class SyncErrors : public ErrorEnum<SyncErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace tarvik::errors
