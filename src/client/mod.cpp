#include "client/mod.hpp"

namespace tarvik::client {

FileMetadata FileMetadata::from_stat(const struct stat& status) {
  FileMetadata out;
  out.is_regular = S_ISREG(status.st_mode);
  out.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  if (auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec))) {
    out.modified = *modified;
  }
  return out;
}

}  // namespace tarvik::client
