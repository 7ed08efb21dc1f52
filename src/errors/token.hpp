// The error of the stored access token.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
