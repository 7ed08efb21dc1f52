// The error of the path functions and of the callers that create folders.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "errors_enum.hpp"
#include "util/io_error.hpp"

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

}  // namespace tarvik::errors
