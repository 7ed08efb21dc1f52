// The errors of conflict resolution.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "errors/common.hpp"
#include "errors/db.hpp"
#include "errors/space_node_state.hpp"
#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::errors {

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
