// The error of the operation executor.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "errors/common.hpp"
#include "errors/queue.hpp"
#include "errors/space_node_state.hpp"
#include "errors/sync_state.hpp"
#include "errors/tree.hpp"
#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
