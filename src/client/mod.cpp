/*
 * Turns a stat record into the metadata an upload is checked against, and supplies the client
 * interface's default connection hold and node visiting.
 */
#include "client/mod.hpp"

namespace tarvik::client {

FileMetadata FileMetadata::from_stat(const struct stat& status) {
  FileMetadata out;
  out.is_regular = S_ISREG(status.st_mode);
  // A plain cast would turn -1 into 2^64 - 1.
  out.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  if (auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec))) {
    out.modified = *modified;
  }
  return out;
}

std::unique_ptr<ThreadConnectionHold> ApiClientTrait::keep_connection_on_this_thread() const { return nullptr; }

ApiResult<void> ApiClientTrait::visit_node_trees(const std::vector<std::string>& root_ids,
                                                 const types::NodeVisitor& visit) const {
  // A failure returns here, before the first visit call.
  auto lists = TK_TRY(bulk_get_node_trees(root_ids));
  for (const auto& list : lists) {
    for (const auto& node : list) visit(node);
  }
  return {};
}

}  // namespace tarvik::client
