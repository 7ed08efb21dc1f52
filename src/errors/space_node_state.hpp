// The error of the stored node state of a space.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/row_mapping_error.hpp"
#include "util/sql_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
