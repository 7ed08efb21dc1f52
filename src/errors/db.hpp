// The error of the database-file manager.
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
#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/parse_int_error.hpp"
#include "util/row_mapping_error.hpp"
#include "util/sql_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
