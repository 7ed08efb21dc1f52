// The error of the change flags.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "client/errors.hpp"
#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/general_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
