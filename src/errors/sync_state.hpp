// The error of the process-wide sync errors and conflicts.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <variant>

#include "errors/change_state.hpp"
#include "errors_enum.hpp"
#include "util/send_error.hpp"

namespace tarvik::errors {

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

}  // namespace tarvik::errors
