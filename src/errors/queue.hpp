// The errors of the transfer queue.
//
// One enumeration per header, so that a change to one rebuilds only its
// users; errors.hpp describes the family and errors_enum.hpp their shape.
//
// All types are plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "client/errors.hpp"
#include "errors/space_node_state.hpp"
#include "errors/sync_state.hpp"
#include "errors_enum.hpp"
#include "util/general_error.hpp"

namespace tarvik::errors {

// One operation of the transfer queue.
struct QueueErrorsVariants {
  struct ClientError {
    client::ApiErrors inner;
    static constexpr VariantText text{"ClientError", "api client error {}"};
  };
  struct SpaceNodeStateError {
    SpaceNodeStateErrors inner;
    static constexpr VariantText text{"SpaceNodeStateError", "space node state error {}"};
  };
  struct SyncStateError {
    SyncStateErrors inner;
    static constexpr VariantText text{"SyncStateError", "sync state error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };
  using Variant = std::variant<ClientError, SpaceNodeStateError, SyncStateError, OtherError>;
};
class QueueErrors : public ErrorEnum<QueueErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

// The failure the transfer queue reports for one item, with the path of the
// item concerned when there is one. Debug form only.
struct QueueErrorWrapped {
  QueueErrors inner;
  std::optional<std::string> rpath = std::nullopt;
  std::string debug() const;
};

}  // namespace tarvik::errors
