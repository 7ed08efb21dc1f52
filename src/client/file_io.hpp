// File-system steps of the transfers that util/sys does not cover: reads at
// an offset, renames that never replace (or replace only what was checked),
// exclusive staging files and the state of an open file.
//
// Each function makes its system calls once (reads and writes are retried
// when interrupted) and returns an IoError with the operation, the path and
// errno. Free functions without state; any thread may call them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/io_error.hpp"
#include "util/sys.hpp"
#include "util/time.hpp"

namespace tarvik::client::file_io {

// What a file's status says about its content: its size and modification time.
struct FileState {
  std::uint64_t size = 0;
  util::UtcTime modified;
  friend bool operator==(const FileState&, const FileState&) = default;
};
FileState state_of(const struct stat& status);
[[nodiscard]] std::expected<struct stat, util::IoError> fstat(const util::sys::UniqueFd& fd);

// Reads into `buffer` from `offset` until it is full or the file ends;
// returns the number of bytes read.
[[nodiscard]] std::expected<std::size_t, util::IoError> pread_full(const util::sys::UniqueFd& fd,
                                                                   std::span<std::byte> buffer,
                                                                   std::uint64_t offset);

// Moves `from` to `to` only when nothing exists at `to` (AlreadyExists then).
[[nodiscard]] std::expected<void, util::IoError> rename_no_replace(std::string_view from, std::string_view to);
// Moves `from` to `to`, replacing what is there.
[[nodiscard]] std::expected<void, util::IoError> rename_replace(std::string_view from, std::string_view to);

// Creates `path` and every missing parent (mode before the umask); an
// existing folder is fine.
[[nodiscard]] std::expected<void, util::IoError> create_directories(std::string_view path, mode_t mode);

// Eight random lower-case letters and digits.
std::string random_name_part();

// A new empty file in `folder`, named `prefix`, a part from `random_part`
// and `ending`, created exclusively and without following links (an entry
// already at the name, a link too, is never opened: the next name is tried,
// up to 100 of them), open for writing, mode 0666 before the umask. `path`
// receives its path.
[[nodiscard]] std::expected<util::sys::UniqueFd, util::IoError> create_unique_file(
    std::string_view folder, std::string_view prefix, std::string_view ending, std::string& path,
    const std::function<std::string()>& random_part = random_name_part);

// The name of a staging file inside the sync root: a downloaded file that is
// copied next to its destination before it is moved into place. It begins
// with "~$", which the local walk leaves out, so that a file left behind by a
// process killed before the move, already carrying the node id, is never
// taken for a synced item.
inline constexpr std::string_view kBesidePrefix = "~$";
inline constexpr std::string_view kBesideEnding = ".tarvik-download";

// A new staging file for `node_id` in `folder`, named "~$<node id>.<random
// part>.tarvik-download", created as create_unique_file does.
[[nodiscard]] std::expected<util::sys::UniqueFd, util::IoError> create_staging_beside(
    std::string_view folder, std::string_view node_id, std::string& path,
    const std::function<std::string()>& random_part = random_name_part);

// Copies the whole content of `from` (read from its start) to `to`.
[[nodiscard]] std::expected<void, util::IoError> copy_contents(const util::sys::UniqueFd& from,
                                                               const util::sys::UniqueFd& to);

}  // namespace tarvik::client::file_io
