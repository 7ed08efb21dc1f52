/*
 * Carries a transfer's file through its stages on disk: a staging file is created under a fresh
 * name, filled, and renamed to its destination. The two renames differ in what they do with an
 * existing target, and the caller chooses by what it expects to find there. Failures come back as
 * IoError with errno kept, because the download decides by it: EEXIST means the destination
 * appeared meanwhile, EXDEV leads to a copy beside the destination.
 */
#include "client/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace tarvik::client::file_io {

using util::IoError;
using util::sys::UniqueFd;

// A negative size counts as 0, and a time that from_unix cannot represent becomes the default
// UtcTime, so two such files compare equal in `modified`.
FileState state_of(const struct stat& status) {
  auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
  return FileState{status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size),
                   modified.value_or(util::UtcTime{})};
}

std::expected<struct stat, IoError> fstat(const UniqueFd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(util::last_io_error("fstat", fd.path()));
  return status;
}

// A short read is continued, so a result below buffer.size() means the file ended; 0 means
// `offset` was at or past the end, or the buffer was empty. The descriptor's own position does not
// move.
std::expected<std::size_t, IoError> pread_full(const UniqueFd& fd, std::span<std::byte> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::last_io_error("pread", fd.path()));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, IoError> rename_no_replace(std::string_view from, std::string_view to) {
  std::string source(from);
  std::string target(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two codes lead to the link below; EEXIST and EXDEV must reach the caller unchanged.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(util::last_io_error("rename", target));
  // A file system without the no-replace rename: a hard link is just as
  // unable to replace an existing name.
  if (::link(source.c_str(), target.c_str()) != 0) return std::unexpected(util::last_io_error("link", target));
  // Linking comes first, so the content has a name at every moment, for a short while both.
  if (::unlink(source.c_str()) != 0) return std::unexpected(util::last_io_error("unlink", source));
  return {};
}

std::expected<void, IoError> rename_replace(std::string_view from, std::string_view to) {
  std::string source(from);
  std::string target(to);
  if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(util::last_io_error("rename", target));
  return {};
}

std::expected<void, IoError> create_directories(std::string_view path, mode_t mode) {
  // Every download asks for its staging folder, which is nearly always
  // there already: one look instead of a failing mkdir per component.
  if (auto present = util::sys::stat(path); present && S_ISDIR(present->st_mode)) return {};
  // Makes each prefix in turn: "/a//b" gives "" and "/a/", both skipped, and mkdir for "/a" and
  // "/a//b".
  std::string sofar;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    sofar = std::string(path.substr(0, end));
    start = end + 1;
    if (sofar.empty() || sofar.back() == '/') continue;
    auto made = util::sys::mkdir(sofar, mode);
    if (!made && made.error().code() != EEXIST) return made;
    if (slash == std::string_view::npos) break;
  }
  // EEXIST above may also stand for a plain file, so the last component is checked here.
  auto status = TK_TRY(util::sys::stat(path));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, "mkdir", path));
  return {};
}

std::string random_name_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  // The array holds 36 characters and the closing zero, so sizeof is 37 and the last valid index
  // 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string part;
  for (int i = 0; i < 8; ++i) part.push_back(kAlphabet[pick(engine)]);
  return part;
}

std::expected<UniqueFd, IoError> create_unique_file(std::string_view folder, std::string_view prefix,
                                                    std::string_view ending, std::string& path,
                                                    const std::function<std::string()>& random_part) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = fmt::format("{}/{}{}{}", folder, prefix, random_part(), ending);
    // O_EXCL: whatever already stands at the name, a planted link included,
    // is left alone rather than opened and written.
    auto fd = util::sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name is worth another try; a missing folder, for example, is returned at once.
    if (fd || fd.error().code() != EEXIST) return fd;
  }
  return std::unexpected(IoError::from_errno(EEXIST, "open", path));
}

std::expected<UniqueFd, IoError> create_staging_beside(std::string_view folder, std::string_view node_id,
                                                       std::string& path,
                                                       const std::function<std::string()>& random_part) {
  // Node id "n1" and random part "k3x9a0bz" give "~$n1.k3x9a0bz.tarvik-download".
  return create_unique_file(folder, fmt::format("{}{}.", kBesidePrefix, node_id), kBesideEnding, path,
                            random_part);
}

// Reads by offset but writes at the current position of `to`, which should therefore be new and
// empty. A file of 1.5 MiB takes reads of 1048576, 524288 and 0 bytes, the last ending the loop.
std::expected<void, IoError> copy_contents(const UniqueFd& from, const UniqueFd& to) {
  constexpr std::size_t kBuffer = 1u << 20;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBuffer);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = TK_TRY(pread_full(from, std::span(buffer.get(), kBuffer), offset));
    if (n == 0) return {};
    TK_TRY(util::sys::write_all(to, std::string_view(reinterpret_cast<const char*>(buffer.get()), n)));
    offset += n;
  }
}

}  // namespace tarvik::client::file_io
