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
// The shape of every enumeration (variant structs, display, debug, cause,
// implicit conversion) is described in client/errors.hpp. A variant that wraps
// an error names it as its cause and is made implicitly from it, except where
// a class comment says otherwise. `ConflictResolverErrors`,
// `ConflictNodeErrors` and the records (`AdditionalData`, `QueueErrorWrapped`)
// have no display text; fmt formats them with "{:?}" only.
//
// All types are plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "util/error.hpp"

namespace tarvik::errors {

// The path functions and the callers that create folders.
class CommonErrors {
 public:
  struct IOError { util::IoError inner; };
  struct MissingParentPathError {};
  using Variant = std::variant<IOError, MissingParentPathError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  CommonErrors(V v) : v_(std::move(v)) {}
  CommonErrors(util::IoError e) : v_(IOError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The database-file manager. `InternalRemoveIODBError` does not show its
// file-system error in its display text, but keeps it as its cause.
class DBErrors {
 public:
  struct GetConnError {};
  struct MigrationError { util::SqlError inner; };
  struct RemoveDBError { std::string message; };
  struct InternalRemoveIODBError { util::IoError inner; };
  struct InternalRemoveDBError {};
  struct CloseDBError {};
  struct ListDBError {};
  struct RowMappingError { util::RowMappingError inner; };
  struct ParseIntError { util::ParseIntError inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<GetConnError, MigrationError, RemoveDBError, InternalRemoveIODBError,
                               InternalRemoveDBError, CloseDBError, ListDBError, RowMappingError,
                               ParseIntError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  DBErrors(V v) : v_(std::move(v)) {}
  DBErrors(util::SqlError e) : v_(MigrationError{std::move(e)}) {}
  DBErrors(util::IoError e) : v_(InternalRemoveIODBError{std::move(e)}) {}
  DBErrors(util::RowMappingError e) : v_(RowMappingError{std::move(e)}) {}
  DBErrors(util::ParseIntError e) : v_(ParseIntError{std::move(e)}) {}
  DBErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The stored access token and the token steps of a sync pass.
class TokenErrors {
 public:
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct NoneTokenError {};
  struct NoneMFACodeError {};
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<DateTimeParseError, NoneTokenError, NoneMFACodeError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  TokenErrors(V v) : v_(std::move(v)) {}
  TokenErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  TokenErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The stored node state of a space.
class SpaceNodeStateErrors {
 public:
  struct GetGroupRootsError {};
  struct DiscoverOrphansError {};
  struct MoveNodeError { std::string message; };
  struct QueryError { util::SqlError inner; };
  struct RowMappingError { util::RowMappingError inner; };
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<GetGroupRootsError, DiscoverOrphansError, MoveNodeError, QueryError,
                               RowMappingError, DateTimeParseError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  SpaceNodeStateErrors(V v) : v_(std::move(v)) {}
  SpaceNodeStateErrors(util::SqlError e) : v_(QueryError{std::move(e)}) {}
  SpaceNodeStateErrors(util::RowMappingError e) : v_(RowMappingError{std::move(e)}) {}
  SpaceNodeStateErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  SpaceNodeStateErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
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
class TreeErrors {
 public:
  struct AddTreeEntryError { std::string message; };
  struct LoadFromFilesystemError { std::string message; };
  struct CompareError {
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> code = std::nullopt;
    std::optional<AdditionalData> additional_data = std::nullopt;
  };
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct IOError { util::IoError inner; };
  struct UnexpectedNone { std::string message; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<AddTreeEntryError, LoadFromFilesystemError, CompareError, DateTimeParseError,
                               IOError, UnexpectedNone, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  TreeErrors(V v) : v_(std::move(v)) {}
  TreeErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  TreeErrors(util::IoError e) : v_(IOError{std::move(e)}) {}
  TreeErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The change flags and the automatic-sync window.
class ChangeStateErrors {
 public:
  struct MutexLockError {};
  struct LimitRangeError {};
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct ClientError { client::ApiErrors inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<MutexLockError, LimitRangeError, DateTimeParseError, ClientError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  ChangeStateErrors(V v) : v_(std::move(v)) {}
  ChangeStateErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  ChangeStateErrors(client::ApiErrors e) : v_(ClientError{std::move(e)}) {}
  ChangeStateErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The sync errors and conflicts kept process-wide. `ServiceStatusError` is a
// status change that could not be sent because the status manager is gone.
class SyncStateErrors {
 public:
  struct ChangeStateError { ChangeStateErrors inner; };
  struct MutexLockError {};
  struct ServiceStatusError { util::SendError inner; };
  using Variant = std::variant<ChangeStateError, MutexLockError, ServiceStatusError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  SyncStateErrors(V v) : v_(std::move(v)) {}
  SyncStateErrors(ChangeStateErrors e) : v_(ChangeStateError{std::move(e)}) {}
  SyncStateErrors(util::SendError e) : v_(ServiceStatusError{e}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// One operation of the transfer queue.
class QueueErrors {
 public:
  struct ClientError { client::ApiErrors inner; };
  struct SpaceNodeStateError { SpaceNodeStateErrors inner; };
  struct SyncStateError { SyncStateErrors inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<ClientError, SpaceNodeStateError, SyncStateError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  QueueErrors(V v) : v_(std::move(v)) {}
  QueueErrors(client::ApiErrors e) : v_(ClientError{std::move(e)}) {}
  QueueErrors(SpaceNodeStateErrors e) : v_(SpaceNodeStateError{std::move(e)}) {}
  QueueErrors(SyncStateErrors e) : v_(SyncStateError{std::move(e)}) {}
  QueueErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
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
class OperatorErrors {
 public:
  struct ClientError { client::ApiErrors inner; };
  struct SpaceNodeStateError { SpaceNodeStateErrors inner; };
  struct UnexpectedNone { std::string message; };
  struct IOError { util::IoError inner; };
  struct CreateTarvikDirError { std::string message; };
  struct CreateLocalDirError { std::string message; };
  struct RunError { std::string message; };
  struct TreeError { TreeErrors inner; };
  struct QueueError { QueueErrors inner; };
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct SyncStateError { SyncStateErrors inner; };
  struct CommonError { CommonErrors inner; };
  struct OtherError { util::GeneralError inner; };
  struct RemoveLocal {
    util::IoError inner;
    std::string path;
  };
  using Variant = std::variant<ClientError, SpaceNodeStateError, UnexpectedNone, IOError, CreateTarvikDirError,
                               CreateLocalDirError, RunError, TreeError, QueueError, DateTimeParseError,
                               SyncStateError, CommonError, OtherError, RemoveLocal>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  OperatorErrors(V v) : v_(std::move(v)) {}
  OperatorErrors(client::ApiErrors e) : v_(ClientError{std::move(e)}) {}
  OperatorErrors(SpaceNodeStateErrors e) : v_(SpaceNodeStateError{std::move(e)}) {}
  OperatorErrors(util::IoError e) : v_(IOError{std::move(e)}) {}
  OperatorErrors(TreeErrors e) : v_(TreeError{std::move(e)}) {}
  OperatorErrors(QueueErrors e) : v_(QueueError{std::move(e)}) {}
  OperatorErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  OperatorErrors(SyncStateErrors e) : v_(SyncStateError{std::move(e)}) {}
  OperatorErrors(CommonErrors e) : v_(CommonError{std::move(e)}) {}
  OperatorErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The spaces and groups mirror.
class SyncSpacesGroupsErrors {
 public:
  struct ClientError { client::ApiErrors inner; };
  struct DBError { DBErrors inner; };
  struct SQLError { util::SqlError inner; };
  struct ChangeStateError { ChangeStateErrors inner; };
  struct SyncStateError { SyncStateErrors inner; };
  struct TokenError { TokenErrors inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<ClientError, DBError, SQLError, ChangeStateError, SyncStateError, TokenError,
                               OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  SyncSpacesGroupsErrors(V v) : v_(std::move(v)) {}
  SyncSpacesGroupsErrors(client::ApiErrors e) : v_(ClientError{std::move(e)}) {}
  SyncSpacesGroupsErrors(DBErrors e) : v_(DBError{std::move(e)}) {}
  SyncSpacesGroupsErrors(util::SqlError e) : v_(SQLError{std::move(e)}) {}
  SyncSpacesGroupsErrors(ChangeStateErrors e) : v_(ChangeStateError{std::move(e)}) {}
  SyncSpacesGroupsErrors(SyncStateErrors e) : v_(SyncStateError{std::move(e)}) {}
  SyncSpacesGroupsErrors(TokenErrors e) : v_(TokenError{std::move(e)}) {}
  SyncSpacesGroupsErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// One sync pass. The entry of a pass logs it and maps its variants to sync
// errors. `ServiceStatusError` is a status change that could not be sent.
class SyncErrors {
 public:
  struct TokenError { TokenErrors inner; };
  struct IOError { util::IoError inner; };
  struct ClientError { client::ApiErrors inner; };
  struct SyncSpacesGroupsError { SyncSpacesGroupsErrors inner; };
  struct DBError { DBErrors inner; };
  struct SQLError { util::SqlError inner; };
  struct SyncGroupNamesError {
    std::string message;
    std::optional<std::string> code = std::nullopt;
  };
  struct OtherError { util::GeneralError inner; };
  struct SpaceNodeStateError { SpaceNodeStateErrors inner; };
  struct TreeError { TreeErrors inner; };
  struct OperatorError { OperatorErrors inner; };
  struct RelativePathError { util::RelativePathError inner; };
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct ChangeStateError { ChangeStateErrors inner; };
  struct CommonError { CommonErrors inner; };
  struct SyncStateError { SyncStateErrors inner; };
  struct ServiceStatusError { util::SendError inner; };
  using Variant = std::variant<TokenError, IOError, ClientError, SyncSpacesGroupsError, DBError, SQLError,
                               SyncGroupNamesError, OtherError, SpaceNodeStateError, TreeError, OperatorError,
                               RelativePathError, DateTimeParseError, ChangeStateError, CommonError,
                               SyncStateError, ServiceStatusError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  SyncErrors(V v) : v_(std::move(v)) {}
  SyncErrors(TokenErrors e) : v_(TokenError{std::move(e)}) {}
  SyncErrors(util::IoError e) : v_(IOError{std::move(e)}) {}
  SyncErrors(client::ApiErrors e) : v_(ClientError{std::move(e)}) {}
  SyncErrors(SyncSpacesGroupsErrors e) : v_(SyncSpacesGroupsError{std::move(e)}) {}
  SyncErrors(DBErrors e) : v_(DBError{std::move(e)}) {}
  SyncErrors(util::SqlError e) : v_(SQLError{std::move(e)}) {}
  SyncErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}
  SyncErrors(SpaceNodeStateErrors e) : v_(SpaceNodeStateError{std::move(e)}) {}
  SyncErrors(TreeErrors e) : v_(TreeError{std::move(e)}) {}
  SyncErrors(OperatorErrors e) : v_(OperatorError{std::move(e)}) {}
  SyncErrors(util::RelativePathError e) : v_(RelativePathError{e}) {}
  SyncErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  SyncErrors(ChangeStateErrors e) : v_(ChangeStateError{std::move(e)}) {}
  SyncErrors(CommonErrors e) : v_(CommonError{std::move(e)}) {}
  SyncErrors(SyncStateErrors e) : v_(SyncStateError{std::move(e)}) {}
  SyncErrors(util::SendError e) : v_(ServiceStatusError{e}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// The start-up consistency step of the service host. Both send failures wrap
// util::SendError: a bare SendError converts to `ServiceStatusError` (a status
// change that could not be sent); `SendSyncNowError` (the sync-now signal) is
// built explicitly.
class SyncServiceErrors {
 public:
  struct DBError { DBErrors inner; };
  struct QueryError { util::SqlError inner; };
  struct ChangeStateError { ChangeStateErrors inner; };
  struct SyncStateError { SyncStateErrors inner; };
  struct TokenError { TokenErrors inner; };
  struct SendSyncNowError { util::SendError inner; };
  struct ServiceStatusError { util::SendError inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<DBError, QueryError, ChangeStateError, SyncStateError, TokenError,
                               SendSyncNowError, ServiceStatusError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  SyncServiceErrors(V v) : v_(std::move(v)) {}
  SyncServiceErrors(DBErrors e) : v_(DBError{std::move(e)}) {}
  SyncServiceErrors(util::SqlError e) : v_(QueryError{std::move(e)}) {}
  SyncServiceErrors(ChangeStateErrors e) : v_(ChangeStateError{std::move(e)}) {}
  SyncServiceErrors(SyncStateErrors e) : v_(SyncStateError{std::move(e)}) {}
  SyncServiceErrors(TokenErrors e) : v_(TokenError{std::move(e)}) {}
  SyncServiceErrors(util::SendError e) : v_(ServiceStatusError{e}) {}
  SyncServiceErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// Why a conflict's data did not make a node. Debug form only.
class ConflictNodeErrors {
 public:
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct InvalidNodeTypeError {};
  struct InvalidNodeSizeError {};
  struct MissingNodeError {};
  using Variant = std::variant<DateTimeParseError, InvalidNodeTypeError, InvalidNodeSizeError, MissingNodeError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  ConflictNodeErrors(V v) : v_(std::move(v)) {}
  ConflictNodeErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

// Keeping both versions of a conflict or replacing one side. Debug form only:
// the control interface replies "failed to resolve conflict: {:?}".
class ConflictResolverErrors {
 public:
  struct MissingLocalError {};
  struct DBError { DBErrors inner; };
  struct CommonError { CommonErrors inner; };
  struct IOError { util::IoError inner; };
  struct NotNewFileError {};
  struct SpaceNodeStateError { SpaceNodeStateErrors inner; };
  struct TypeError { ConflictNodeErrors inner; };
  struct OtherError { util::GeneralError inner; };
  using Variant = std::variant<MissingLocalError, DBError, CommonError, IOError, NotNewFileError,
                               SpaceNodeStateError, TypeError, OtherError>;

  template <typename V>
    requires AlternativeOf<V, Variant>
  ConflictResolverErrors(V v) : v_(std::move(v)) {}
  ConflictResolverErrors(DBErrors e) : v_(DBError{std::move(e)}) {}
  ConflictResolverErrors(CommonErrors e) : v_(CommonError{std::move(e)}) {}
  ConflictResolverErrors(util::IoError e) : v_(IOError{std::move(e)}) {}
  ConflictResolverErrors(SpaceNodeStateErrors e) : v_(SpaceNodeStateError{std::move(e)}) {}
  ConflictResolverErrors(ConflictNodeErrors e) : v_(TypeError{std::move(e)}) {}
  ConflictResolverErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

}  // namespace tarvik::errors
