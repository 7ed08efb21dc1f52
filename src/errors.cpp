// The renderings that follow no shared rule: the records shown in debug form
// only, and the display text of a failed local deletion.
#include "errors/operator.hpp"
#include "errors/queue.hpp"
#include "errors/tree.hpp"

namespace tarvik::errors {

std::string AdditionalData::debug() const {
  return fmt::format("AdditionalData {{ space_path: {}, skey: {}, okey: {} }}", util::quote(space_path),
                     util::debug_optional_text(skey), util::debug_optional_text(okey));
}

std::string QueueErrorWrapped::debug() const {
  return fmt::format("QueueErrorWrapped {{ inner: {}, rpath: {} }}", inner.debug(),
                     util::debug_optional_text(rpath));
}

std::string OperatorErrorsVariants::RemoveLocal::display() const {
  return fmt::format("removing file / folder: {} - {}", path, inner);
}

}  // namespace tarvik::errors
