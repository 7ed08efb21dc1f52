// download_node: the node's content goes into a staging file of its own,
// which is flushed, checked and only then moved to its place, and only when
// the place still holds what the caller expects. The local file is never
// replaced by a partial download or behind the back of a newer local change.
#include <fcntl.h>

#include <fmt/format.h>

#include "client/file_io.hpp"
#include "client/impl.hpp"
#include "client/wire.hpp"
#include "common.hpp"
#include "fs_xattr.hpp"

namespace tarvik::client {

using http::Method;
using util::IoError;
using util::sys::UniqueFd;

namespace {

constexpr std::string_view kNodeIdKey = "node_id";
constexpr std::string_view kMoveFailed = "error_file_download_invalid";

// Removes the staging file unless it was moved into place.
class StagingFile {
 public:
  StagingFile() = default;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    if (!path_.empty() && !placed_) (void)util::sys::unlink(path_);
  }
  [[nodiscard]] std::expected<UniqueFd, IoError> create(std::string_view folder, std::string_view prefix) {
    return file_io::create_unique_file(folder, prefix, ".part", path_);
  }
  [[nodiscard]] std::expected<UniqueFd, IoError> create_beside(std::string_view folder, std::string_view node_id) {
    return file_io::create_staging_beside(folder, node_id, path_);
  }
  const std::string& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  std::string path_;
  bool placed_ = false;
};

ApiErrors destination_changed() {
  return ApiErrors::DownloadNodeError{std::string(kMoveFailed),
                                      "the local file changed during the download and was left as it is"};
}

ApiErrors move_failed(const IoError& error) {
  return ApiErrors::DownloadNodeError{std::string(kMoveFailed), error.display()};
}

// Gives the file the node's time as access and modification time. A failure
// is the file-system error as a general error, as for every other setting
// of file times.
ApiResult<void> stamp(const UniqueFd& fd, const util::UtcTime& when) {
  const struct timespec times[2] = {when.to_timespec(), when.to_timespec()};
  if (auto set = util::sys::futimens(fd, times); !set) return std::unexpected(util::GeneralError::from(set.error()));
  return {};
}

// True when `destination` still is the file the caller saw.
ApiResult<bool> destination_matches(std::string_view destination, const ExpectedDestination& expected) {
  auto status = util::sys::lstat(destination);
  if (!status) {
    if (status.error().code() == ENOENT) return expected.kind == ExpectedDestination::Kind::Absent;
    return std::unexpected(move_failed(status.error()));
  }
  if (expected.kind == ExpectedDestination::Kind::Absent || !S_ISREG(status->st_mode)) return false;
  auto state = file_io::state_of(*status);
  return state.size == expected.size && state.modified == expected.modified;
}

// Moves `staged` to `destination` when the destination is as expected.
ApiResult<void> place(std::string_view staged, std::string_view destination, const ExpectedDestination& expected) {
  if (expected.kind == ExpectedDestination::Kind::Absent) {
    auto moved = file_io::rename_no_replace(staged, destination);
    if (!moved && moved.error().code() == EEXIST) return std::unexpected(destination_changed());
    if (!moved) return std::unexpected(moved.error());
    return {};
  }
  if (!TK_TRY(destination_matches(destination, expected))) return std::unexpected(destination_changed());
  auto moved = file_io::rename_replace(staged, destination);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// The staging folder lies on another file system: copy the staged file into
// a second staging file beside the destination and move that one. That file
// lies in the sync root and gets the node id before the move, so its name
// keeps it out of the local walk should the process die in between.
ApiResult<util::UtcTime> place_across_devices(const std::string& staged, std::string_view destination,
                                              std::string_view node_id, const std::optional<util::UtcTime>& created,
                                              const ExpectedDestination& expected) {
  auto folder = common::get_parent_path(destination);
  if (!folder) return std::unexpected(move_failed(IoError::from_errno(EXDEV, "rename", destination)));
  StagingFile beside;
  auto out = TK_TRY(beside.create_beside(*folder, node_id));
  auto in = TK_TRY(util::sys::open(staged, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  TK_TRY(file_io::copy_contents(in, out));
  if (created) TK_TRY(stamp(out, *created));
  // This file system may keep the time otherwise than the staging folder's.
  const auto kept = file_io::state_of(TK_TRY(file_io::fstat(out))).modified;
  TK_TRY(fs_xattr::set(beside.path(), kNodeIdKey, node_id));
  TK_TRY(util::sys::fsync(out));
  TK_TRY(out.close());
  auto placed = place(beside.path(), destination, expected);
  if (!placed && std::holds_alternative<ApiErrors::IOError>(placed.error().variant())) {
    return std::unexpected(move_failed(std::get<ApiErrors::IOError>(placed.error().variant()).inner));
  }
  TK_TRY(placed);
  beside.placed();
  return kept;
}

}  // namespace

ApiResult<util::UtcTime> ApiClient::download_node(std::string_view temp_dir, std::string_view node_id,
                                         std::string_view destination, std::uint64_t expected_size,
                                         const std::optional<std::string>& created,
                                         const ExpectedDestination& expected) const {
  // The id names the staging file and goes into the request path.
  TK_TRY(check_path_segment("node id", node_id));
  std::optional<util::UtcTime> created_time;
  if (created) created_time = TK_TRY(util::UtcTime::parse_rfc3339(*created));

  TK_TRY(file_io::create_directories(temp_dir, 0777));
  StagingFile staging;
  auto fd = TK_TRY(staging.create(temp_dir, fmt::format("{}.", node_id)));

  auto request = TK_TRY(create_authenticated_request(Method::Get, fmt::format("/v1/objects/node/{}", node_id)));
  auto response = TK_TRY(with_default_timeout(request));
  if (response.status() < 200 || response.status() > 299) {
    return std::unexpected(
        ApiErrors::DownloadNodeError{wire::status_text(response.status()), "API download_node failed"});
  }
  auto deadline = std::chrono::steady_clock::now() + http::size_time_limit(limits(), expected_size);
  std::optional<IoError> write_error;
  std::function<bool(std::span<const std::byte>)> sink = [&](std::span<const std::byte> piece) {
    auto written = util::sys::write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (!written) write_error = written.error();
    return written.has_value();
  };
  if (auto streamed = response.stream(sink, limits().download_chunk, deadline); !streamed) {
    switch (streamed.error().kind) {
      case http::Failure::Kind::BodyIdleElapsed:
      case http::Failure::Kind::BodyTooSlow: return std::unexpected(ApiErrors(util::ElapsedError{}));
      case http::Failure::Kind::BodyDeadline:
        return std::unexpected(util::GeneralError(fmt::format("download of '{}' timed out", destination)));
      case http::Failure::Kind::SinkStopped:
        if (write_error) return std::unexpected(*write_error);
        break;
      case http::Failure::Kind::HeadersElapsed:
      case http::Failure::Kind::Transport: break;
    }
    return std::unexpected(api_error(streamed.error()));
  }

  if (created_time) TK_TRY(stamp(fd, *created_time));
  auto status = TK_TRY(file_io::fstat(fd));
  if (static_cast<std::uint64_t>(status.st_size) != expected_size) {
    return std::unexpected(ApiErrors::DownloadNodeError{"error_filesize_invalid",
                                                        "File size downloaded does not match file on server"});
  }
  // The attribute goes on before the flush, so that one flush carries the
  // data, the times and the attribute together.
  TK_TRY(fs_xattr::set(staging.path(), kNodeIdKey, node_id));
  TK_TRY(util::sys::fsync(fd));
  TK_TRY(fd.close());

  auto placed = place(staging.path(), destination, expected);
  if (!placed && std::holds_alternative<ApiErrors::IOError>(placed.error().variant())) {
    const auto io = std::get<ApiErrors::IOError>(placed.error().variant()).inner;
    if (io.code() != EXDEV) return std::unexpected(move_failed(io));
    // The first staging file is left to its guard.
    return place_across_devices(staging.path(), destination, node_id, created_time, expected);
  }
  TK_TRY(placed);
  staging.placed();
  // The time as the file system kept it (it may clamp or cut the node's),
  // read before the move: a later write to the placed file is not the
  // download's.
  return file_io::state_of(status).modified;
}

}  // namespace tarvik::client
