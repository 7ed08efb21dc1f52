// The error of the trees and their comparison, with the data of a failed comparison.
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

#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
