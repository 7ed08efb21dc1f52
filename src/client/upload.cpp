// Uploads: initiate_upload, upload_data, new_file, new_file_version.
//
// A file is sent as the bytes it held when it was opened: it is opened
// without following links, must be a regular file of the size and time the
// caller read, and must still be so after its last byte was read. Chunks
// are filled to 4 MiB (the last one to the end of the file) and go one after
// another; the next chunk is read and hashed on a helper thread while the
// current one is on the wire.
#include <fcntl.h>

#include <future>
#include <memory>

#include <fmt/format.h>

#include "client/file_io.hpp"
#include "client/impl.hpp"
#include "client/signing.hpp"
#include "client/wire.hpp"
#include "fs_xattr.hpp"
#include "util/json.hpp"

namespace tarvik::client {

using file_io::FileState;
using http::Method;
using util::IoError;
using util::IoKind;
using util::sys::UniqueFd;

struct ApiClient::UploadedFile {
  std::string upload_id;
  FileState before;  // the file as it was when it was opened for the upload
};

namespace {

constexpr std::string_view kNodeIdKey = "node_id";

bool is_success(long status) { return status >= 200 && status <= 299; }

struct Chunk {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
  std::string digest;
};

struct OpenedFile {
  UniqueFd fd;
  FileState state;
};

IoError changed_error(std::string_view what) { return IoError::custom(IoKind::InvalidData, std::string(what)); }

ApiResult<OpenedFile> open_for_upload(std::string_view path, const FileMetadata& metadata) {
  // A FIFO put in the file's place would otherwise hold the transfer until
  // someone writes to it.
  auto file = TK_TRY(util::sys::open_regular(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto state = file_io::state_of(file.status);
  if (state.size != metadata.size || (metadata.modified && *metadata.modified != state.modified)) {
    return std::unexpected(changed_error("the file changed after it was read for the upload"));
  }
  return OpenedFile{std::move(file.fd), state};
}

ApiResult<Chunk> produce_chunk(const UniqueFd& fd, std::uint64_t offset, std::size_t size) {
  Chunk chunk{std::make_unique_for_overwrite<std::byte[]>(size), size, {}};
  auto read = TK_TRY(file_io::pread_full(fd, std::span(chunk.bytes.get(), size), offset));
  if (read < size) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the file became shorter during the upload"));
  chunk.digest = signing::sha512_hex(std::span<const std::byte>(chunk.bytes.get(), size));
  return chunk;
}

// The file ends where it was declared to end and is unchanged since it was opened.
ApiResult<void> check_unchanged(const OpenedFile& file) {
  std::byte probe[1];
  auto beyond = TK_TRY(file_io::pread_full(file.fd, probe, file.state.size));
  if (beyond > 0) return std::unexpected(changed_error("the file grew during the upload"));
  auto status = TK_TRY(file_io::fstat(file.fd));
  if (file_io::state_of(status) != file.state) return std::unexpected(changed_error("the file changed during the upload"));
  return {};
}

// Sets the file's access and modification times to `when`, but only when it
// still is what was uploaded: a newer local change keeps its own time, so the
// next pass sees it. A failure is the file-system error as a general error,
// as for every other setting of file times.
ApiResult<void> stamp_if_unchanged(std::string_view path, const FileState& uploaded, const util::UtcTime& when) {
  auto file = util::sys::open_regular(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  // Something else in the file's place is no longer what was uploaded.
  if (!file && file.error().kind() == IoKind::InvalidInput) return {};
  if (!file) return std::unexpected(util::GeneralError::from(file.error()));
  if (file_io::state_of(file->status) != uploaded) return {};
  const struct timespec times[2] = {when.to_timespec(), when.to_timespec()};
  if (auto set = util::sys::futimens(file->fd, times); !set) {
    return std::unexpected(util::GeneralError::from(set.error()));
  }
  if (auto flushed = util::sys::fsync(file->fd); !flushed) {
    return std::unexpected(util::GeneralError::from(flushed.error()));
  }
  return {};
}

std::string status_with_reason(long status) {
  return fmt::format("{} {}", wire::status_text(status), http::reason_phrase(status));
}

}  // namespace

ApiResult<std::string> ApiClient::initiate_upload(std::string_view space_id, std::string_view name,
                                                  std::uint64_t size) const {
  auto body = fmt::format(R"({{"space_id":{},"name":{},"size":{}}})", util::json::string_literal(space_id),
                          util::json::string_literal(name), size);
  auto request = TK_TRY(json_request(Method::Post, "/v1/objects/", std::move(body)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (answer.status != 200) {
    auto error = wire::from_error_response(answer.status, answer.body, "maxSize");
    return std::unexpected(ApiErrors::InitiateUploadError{error.code, error.extra});
  }
  TK_TRY(wire::check_utf8(answer.body));
  return std::move(answer.body);
}

ApiResult<ApiClient::UploadedFile> ApiClient::upload_file(std::string_view space_id, std::string_view path,
                                                          const FileMetadata& metadata) const {
  const std::uint64_t size = metadata.size;
  auto name = TK_TRY(get_file_name(path));
  auto file = TK_TRY(open_for_upload(path, metadata));
  const std::uint64_t count = (size + kChunkSize - 1) / kChunkSize;
  if (count == 0) TK_TRY(check_unchanged(file));
  auto upload_id = TK_TRY(initiate_upload(space_id, name, size));
  TK_TRY(check_path_segment("upload id", upload_id));

  auto prepare = [&](std::uint64_t k) {
    const std::uint64_t offset = k * kChunkSize;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size - offset));
    return std::async(std::launch::async, [&fd = file.fd, offset, length] { return produce_chunk(fd, offset, length); });
  };
  // Declared after `file`: on an early return it is waited for before the file closes.
  std::future<ApiResult<Chunk>> next;
  if (count > 0) next = prepare(0);
  for (std::uint64_t k = 0; k < count; ++k) {
    auto chunk = TK_TRY(next.get());
    if (k + 1 < count) {
      next = prepare(k + 1);
    } else {
      TK_TRY(check_unchanged(file));
    }
    auto chunk_path = size > kChunkSize ? fmt::format("/v1/objects/{}_{}", upload_id, k)
                                        : fmt::format("/v1/objects/{}", upload_id);
    auto request = TK_TRY(create_authenticated_request(Method::Put, chunk_path));
    request.headers.emplace_back("Content-Length", std::to_string(chunk.size));
    request.headers.emplace_back("X-Content-SHA512", chunk.digest);
    request.body = std::span<const std::byte>(chunk.bytes.get(), chunk.size);
    auto response = TK_TRY(with_timeout_for_size(request, chunk.size));
    if (!is_success(response.status())) {
      return std::unexpected(ApiErrors::UploadDataError{wire::status_text(response.status())});
    }
  }
  return UploadedFile{std::move(upload_id), file.state};
}

ApiResult<std::string> ApiClient::upload_data(std::string_view space_id, std::string_view path,
                                              const FileMetadata& metadata) const {
  auto uploaded = TK_TRY(upload_file(space_id, path, metadata));
  return std::move(uploaded.upload_id);
}

namespace {

// The local steps after the service has taken an upload: the node-id
// attribute, then the times. Their failure does not undo the upload.
ApiResult<void> mark_uploaded(std::string_view path, std::string_view node_id, const FileState& before,
                              const std::string& created) {
  TK_TRY(fs_xattr::set(path, kNodeIdKey, node_id));
  auto when = TK_TRY(util::UtcTime::parse_rfc3339(created));
  TK_TRY(stamp_if_unchanged(path, before, when));
  return {};
}

// Gives a file without the node-id attribute the node's id; a file that
// carries one (this node's or, taken for this node by the caller, another)
// keeps it. True when the attribute was set here. A link is never followed.
ApiResult<bool> attach_node_id(std::string_view path, std::string_view node_id) {
  if (TK_TRY(fs_xattr::get(path, kNodeIdKey))) return false;
  TK_TRY(fs_xattr::set(path, kNodeIdKey, node_id));
  return true;
}

// As mark_uploaded, for a new version: a file that already carries the node
// id keeps its attribute and times.
ApiResult<void> mark_new_version(std::string_view path, std::string_view node_id, const FileState& before,
                                 const std::string& created) {
  auto current = TK_TRY(fs_xattr::get(path, kNodeIdKey));
  if (current && *current == node_id) return {};
  return mark_uploaded(path, node_id, before, created);
}

}  // namespace

ApiResult<UploadedNode> ApiClient::new_file(std::string_view space_id, std::string_view parent_id,
                                           std::string_view path, const FileMetadata& metadata) const {
  if (!metadata.is_regular) return std::unexpected(ApiErrors::NewFileError{std::nullopt, "can only upload files"});
  auto uploaded = TK_TRY(upload_file(space_id, path, metadata));
  auto name = TK_TRY(get_file_name(path));
  if (!metadata.modified) return std::unexpected(IoError::custom(IoKind::Other, "the file has no modification time"));
  auto created = metadata.modified->to_rfc3339();
  auto body = fmt::format(R"({{"parent_id":{},"name":{},"created":{},"type":4,"object_id":{}}})",
                          util::json::string_literal(parent_id), util::json::string_literal(name), util::json::string_literal(created),
                          util::json::string_literal(uploaded.upload_id));
  auto request = TK_TRY(json_request(Method::Post, "/v1/nodes/", std::move(body)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (answer.status != 200) {
    return std::unexpected(ApiErrors::NewFileError{
        static_cast<std::uint16_t>(answer.status), "API new_file failed",
        NewFileErrInfo{status_with_reason(answer.status), std::string(space_id), std::string(parent_id),
                       std::string(path)}});
  }
  auto node = TK_TRY(types::node_from_json(answer.body, clock()));
  node.local_modified = uploaded.before.modified;
  auto local = mark_uploaded(path, node.id, uploaded.before, created);
  return UploadedNode{std::move(node), local ? std::nullopt : std::optional<ApiErrors>(std::move(local).error())};
}

ApiResult<UploadedNode> ApiClient::new_file_version(std::string_view node_id, std::string_view space_id,
                                                   std::string_view path, const FileMetadata& metadata) const {
  if (!metadata.is_regular) {
    return std::unexpected(ApiErrors::NewFileVersionError{std::nullopt, "can only upload files"});
  }
  TK_TRY(check_path_segment("node id", node_id));
  // A file saved by replacing it (a new file without the attribute) carries
  // the node before its new version goes: should the answer be lost, a later
  // rename still moves this node instead of making a second one.
  // A file that cannot take the attribute (read-only, immutable) still
  // sends its version: the attribute's failure shows after the upload, as
  // for every file.
  const bool attached = attach_node_id(path, node_id).value_or(false);
  auto uploaded = TK_TRY(upload_file(space_id, path, metadata));
  if (!metadata.modified) return std::unexpected(IoError::custom(IoKind::Other, "the file has no modification time"));
  auto created = metadata.modified->to_rfc3339();
  auto body = fmt::format(R"({{"created":{},"object_id":{}}})", util::json::string_literal(created),
                          util::json::string_literal(uploaded.upload_id));
  auto request = TK_TRY(json_request(Method::Post, fmt::format("/v1/nodes/{}/versions", node_id), std::move(body)));
  auto answer = TK_TRY(exchange(request, limits().headers));
  if (answer.status != 200) {
    return std::unexpected(ApiErrors::NewFileVersionError{
        static_cast<std::uint16_t>(answer.status), "API new_file_version failed",
        NewFileVersionErrInfo{status_with_reason(answer.status), std::string(space_id), std::string(node_id),
                              std::string(path)}});
  }
  auto node = TK_TRY(types::node_from_json(answer.body, clock()));
  node.local_modified = uploaded.before.modified;
  // A file that came without the attribute is marked as a new one is.
  auto local = attached ? mark_uploaded(path, node_id, uploaded.before, created)
                        : mark_new_version(path, node_id, uploaded.before, created);
  return UploadedNode{std::move(node), local ? std::nullopt : std::optional<ApiErrors>(std::move(local).error())};
}

}  // namespace tarvik::client
