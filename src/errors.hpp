// The error enumerations of the system's components (all but the service
// client's `ApiErrors`, which lives in client/errors.hpp).
//
// Each component fails with its own enumeration; a higher layer wraps the
// lower layer's error in a variant of its own, so one value tells the whole
// way a failure took. Local state: `CommonErrors` (paths and folders),
// `DBErrors` (database files), `TokenErrors` (stored access token),
// `SpaceNodeStateErrors` (node state of a space), `TreeErrors` (trees and their
// comparison). Above them: `ChangeStateErrors` (change flags),
// `SyncStateErrors` (sync errors and conflicts), `QueueErrors` and
// `QueueErrorWrapped` (transfer queue), `OperatorErrors` (operation executor),
// `SyncSpacesGroupsErrors` (spaces and groups mirror), `SyncErrors` (one sync
// pass), `SyncServiceErrors` (start-up consistency step) and
// `ConflictResolverErrors` with `ConflictNodeErrors` (conflict resolution).
//
// Every enumeration is a struct of its variants and an ErrorEnum over it
// (errors_enum.hpp): each variant states its debug name and display text,
// and ErrorEnum renders them. A variant that wraps an error names it as its
// cause and is made implicitly from it, except where a comment says
// otherwise. `ConflictResolverErrors`, `ConflictNodeErrors` and the records
// (`AdditionalData`, `QueueErrorWrapped`) have no display text; fmt formats
// them with "{:?}" only.
//
// All types are plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "errors_enum.hpp"
#include "util/error.hpp"

namespace tarvik::errors {

// The path functions and the callers that create folders.
struct CommonErrorsVariants {
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError", "io error {}"};
  };
  struct MissingParentPathError {
    static constexpr VariantText text{"MissingParentPathError", "parent path is none"};
  };
  using Variant = std::variant<IOError, MissingParentPathError>;
};
class CommonErrors : public ErrorEnum<CommonErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The database-file manager. `InternalRemoveIODBError` does not show its
// file-system error in its display text, but keeps it as its cause.
struct DBErrorsVariants {
  struct GetConnError {
    static constexpr VariantText text{"GetConnError", "get connection error"};
  };
  struct MigrationError {
    util::SqlError inner;
    static constexpr VariantText text{"MigrationError", "migration error {}"};
  };
  struct RemoveDBError {
    std::string message;
    static constexpr VariantText text{"RemoveDBError", "remove connection error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct InternalRemoveIODBError {
    util::IoError inner;
    static constexpr VariantText text{"InternalRemoveIODBError", "internal remove connection io error"};
  };
  struct InternalRemoveDBError {
    static constexpr VariantText text{"InternalRemoveDBError", "internal remove connection error"};
  };
  struct CloseDBError {
    static constexpr VariantText text{"CloseDBError", "close connection error"};
  };
  struct ListDBError {
    static constexpr VariantText text{"ListDBError", "list database error"};
  };
  struct RowMappingError {
    util::RowMappingError inner;
    static constexpr VariantText text{"RowMappingError", "row mapping error {}"};
  };
  struct ParseIntError {
    util::ParseIntError inner;
    static constexpr VariantText text{"ParseIntError", "parse int error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<GetConnError, MigrationError, RemoveDBError, InternalRemoveIODBError,
                               InternalRemoveDBError, CloseDBError, ListDBError, RowMappingError, ParseIntError,
                               OtherError>;
};
class DBErrors : public ErrorEnum<DBErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The stored access token and the token steps of a sync pass.
struct TokenErrorsVariants {
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct NoneTokenError {
    static constexpr VariantText text{"NoneTokenError", "token is none"};
  };
  struct NoneMFACodeError {
    static constexpr VariantText text{"NoneMFACodeError", "no MFA code"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<DateTimeParseError, NoneTokenError, NoneMFACodeError, OtherError>;
};
class TokenErrors : public ErrorEnum<TokenErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The stored node state of a space. "excute" is deliberate: it is the text
// this error has always shown.
struct SpaceNodeStateErrorsVariants {
  struct GetGroupRootsError {
    static constexpr VariantText text{"GetGroupRootsError", "get group roots error"};
  };
  struct DiscoverOrphansError {
    static constexpr VariantText text{"DiscoverOrphansError", "discover orphans error"};
  };
  struct MoveNodeError {
    std::string message;
    static constexpr VariantText text{"MoveNodeError", "move node error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct QueryError {
    util::SqlError inner;
    static constexpr VariantText text{"QueryError", "excute query error {}"};
  };
  struct RowMappingError {
    util::RowMappingError inner;
    static constexpr VariantText text{"RowMappingError", "row mapping error {}"};
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<GetGroupRootsError, DiscoverOrphansError, MoveNodeError, QueryError, RowMappingError,
                               DateTimeParseError, OtherError>;
};
class SpaceNodeStateErrors : public ErrorEnum<SpaceNodeStateErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// What a failed tree comparison was working on: the space folder it was given
// and the keys of the service-side and local-side entries. Debug form only.
struct AdditionalData {
  std::string space_path;
  std::optional<std::string> skey = std::nullopt;
  std::optional<std::string> okey = std::nullopt;
  std::string debug() const;
};


// The trees and their comparison. `CompareError` names no cause, even when
// another failure led to it.
struct TreeErrorsVariants {
  struct AddTreeEntryError {
    std::string message;
    static constexpr VariantText text{"AddTreeEntryError", "add tree entry error error error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct LoadFromFilesystemError {
    std::string message;
    static constexpr VariantText text{"LoadFromFilesystemError", "load from filesystem error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct CompareError {
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> code = std::nullopt;
    std::optional<AdditionalData> additional_data = std::nullopt;
    static constexpr VariantText text{"CompareError", "compare error message {} code {} additional_data {}"};
    std::vector<Field> fields() const {
      return {{"message", debug_field(message)},
              {"code", debug_field(code)},
              {"additional_data", debug_field(additional_data)}};
    }
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError", "io error {}"};
  };
  struct UnexpectedNone {
    std::string message;
    static constexpr VariantText text{"UnexpectedNone", "unexpected none message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<AddTreeEntryError, LoadFromFilesystemError, CompareError, DateTimeParseError,
                               IOError, UnexpectedNone, OtherError>;
};
class TreeErrors : public ErrorEnum<TreeErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The change flags and the automatic-sync window.
struct ChangeStateErrorsVariants {
  struct MutexLockError {
    static constexpr VariantText text{"MutexLockError", "mutex lock error"};
  };
  struct LimitRangeError {
    static constexpr VariantText text{"LimitRangeError", "defined limit time range error"};
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<MutexLockError, LimitRangeError, DateTimeParseError, ClientError, OtherError>;
};
class ChangeStateErrors : public ErrorEnum<ChangeStateErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The sync errors and conflicts kept process-wide. `ServiceStatusError` is a
// status change that could not be sent because the status manager is gone.
struct SyncStateErrorsVariants {
  struct ChangeStateError {
    ChangeStateErrors inner;
    static constexpr VariantText text{"ChangeStateError", "change state error {}"};
  };
  struct MutexLockError {
    static constexpr VariantText text{"MutexLockError", "mutex lock error"};
  };
  struct ServiceStatusError {
    util::SendError inner;
    static constexpr VariantText text{"ServiceStatusError", "service status error {}"};
  };
  using Variant = std::variant<ChangeStateError, MutexLockError, ServiceStatusError>;
};
class SyncStateErrors : public ErrorEnum<SyncStateErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// One operation of the transfer queue.
struct QueueErrorsVariants {
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct SpaceNodeStateError {
    SpaceNodeStateErrors inner;
    static constexpr VariantText text{"SpaceNodeStateError", "space node state error {}"};
  };
  struct SyncStateError {
    SyncStateErrors inner;
    static constexpr VariantText text{"SyncStateError", "sync state error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<ClientError, SpaceNodeStateError, SyncStateError, OtherError>;
};
class QueueErrors : public ErrorEnum<QueueErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The failure the transfer queue reports for one item, with the path of the
// item concerned when there is one. Debug form only.
struct QueueErrorWrapped {
  QueueErrors inner;
  std::optional<std::string> rpath = std::nullopt;
  std::string debug() const;
};


// The operation executor. `RemoveLocal` (a failed local deletion, with the
// path it tried to delete) names no cause and is always built explicitly;
// a bare util::IoError converts to `IOError`.
struct OperatorErrorsVariants {
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct SpaceNodeStateError {
    SpaceNodeStateErrors inner;
    static constexpr VariantText text{"SpaceNodeStateError", "space node state error {}"};
  };
  struct UnexpectedNone {
    std::string message;
    static constexpr VariantText text{"UnexpectedNone", "unexpected none message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError", "io error {}"};
  };
  struct CreateTarvikDirError {
    std::string message;
    static constexpr VariantText text{"CreateTarvikDirError", "create tarvik dir error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct CreateLocalDirError {
    std::string message;
    static constexpr VariantText text{"CreateLocalDirError", "create local dir error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct RunError {
    std::string message;
    static constexpr VariantText text{"RunError", "run error message {}"};
    std::vector<Field> fields() const { return {{"message", debug_field(message)}}; }
  };
  struct TreeError {
    TreeErrors inner;
    static constexpr VariantText text{"TreeError", "tree error {}"};
  };
  struct QueueError {
    QueueErrors inner;
    static constexpr VariantText text{"QueueError", "queue error {}"};
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct SyncStateError {
    SyncStateErrors inner;
    static constexpr VariantText text{"SyncStateError", "sync state error {}"};
  };
  struct CommonError {
    CommonErrors inner;
    static constexpr VariantText text{"CommonError", "common error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  struct RemoveLocal {
    util::IoError inner;
    std::string path;
    static constexpr VariantText text{"RemoveLocal"};
    std::vector<Field> fields() const { return {{"inner", debug_field(inner)}, {"path", debug_field(path)}}; }
    // The path as it is, then the failure.
    std::string display() const;
  };
  using Variant = std::variant<ClientError, SpaceNodeStateError, UnexpectedNone, IOError, CreateTarvikDirError,
                               CreateLocalDirError, RunError, TreeError, QueueError, DateTimeParseError,
                               SyncStateError, CommonError, OtherError, RemoveLocal>;
};
class OperatorErrors : public ErrorEnum<OperatorErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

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

// One sync pass. The entry of a pass logs it and maps its variants to sync
// errors. `ServiceStatusError` is a status change that could not be sent.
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
  using Variant = std::variant<TokenError, IOError, ClientError, SyncSpacesGroupsError, DBError, SQLError,
                               SyncGroupNamesError, OtherError, SpaceNodeStateError, TreeError, OperatorError,
                               RelativePathError, DateTimeParseError, ChangeStateError, CommonError, SyncStateError,
                               ServiceStatusError>;
};
class SyncErrors : public ErrorEnum<SyncErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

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

// Why a conflict's data did not make a node. Debug form only.
struct ConflictNodeErrorsVariants {
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError"};
  };
  struct InvalidNodeTypeError {
    static constexpr VariantText text{"InvalidNodeTypeError"};
  };
  struct InvalidNodeSizeError {
    static constexpr VariantText text{"InvalidNodeSizeError"};
  };
  struct MissingNodeError {
    static constexpr VariantText text{"MissingNodeError"};
  };
  using Variant = std::variant<DateTimeParseError, InvalidNodeTypeError, InvalidNodeSizeError, MissingNodeError>;
};
class ConflictNodeErrors : public ErrorEnum<ConflictNodeErrorsVariants, Shown::DebugOnly> {
 public:
  using ErrorEnum::ErrorEnum;
};

// Keeping both versions of a conflict or replacing one side. Debug form only:
// the control interface replies "failed to resolve conflict: {:?}".
struct ConflictResolverErrorsVariants {
  struct MissingLocalError {
    static constexpr VariantText text{"MissingLocalError"};
  };
  struct DBError {
    DBErrors inner;
    static constexpr VariantText text{"DBError"};
  };
  struct CommonError {
    CommonErrors inner;
    static constexpr VariantText text{"CommonError"};
  };
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError"};
  };
  struct NotNewFileError {
    static constexpr VariantText text{"NotNewFileError"};
  };
  struct SpaceNodeStateError {
    SpaceNodeStateErrors inner;
    static constexpr VariantText text{"SpaceNodeStateError"};
  };
  struct TypeError {
    ConflictNodeErrors inner;
    static constexpr VariantText text{"TypeError"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError"};
  };
  using Variant = std::variant<MissingLocalError, DBError, CommonError, IOError, NotNewFileError,
                               SpaceNodeStateError, TypeError, OtherError>;
};
class ConflictResolverErrors : public ErrorEnum<ConflictResolverErrorsVariants, Shown::DebugOnly> {
 public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace tarvik::errors
