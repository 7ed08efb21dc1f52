// ApiClientTrait: every operation of the storage service that the helper
// uses, behind one interface so that the sync engine and the control
// interface can be tested against a fake (tests/support/fake_api_client.hpp)
// or the in-memory test service. ApiClient (client/impl.hpp) is the real one.
//
// Every operation returns its result or an ApiErrors value; nothing is
// retried and nothing is logged here, the caller decides. Failures common to
// all operations:
//   - NoneTokenError: a signed request on a client without a token;
//   - TransportError: the request could not be built or sent, or the
//     connection failed (is_connect(): the service is unreachable);
//   - Elapsed: no answer headers within the request's time limit;
//   - StreamElapsed: a body read whole stalled for longer than its limit;
//   - JsonError: a success body that is not the expected JSON;
//   - OtherError: an id that would go into the request path is not one plain
//     segment (empty, "." or "..", or holding "/", "?", "#", "%", a blank or
//     a control character); nothing is sent then.
// Each operation documents the variant it raises when the service refuses.
//
// Thread-safety: every const operation may run on any thread, several at
// once on one object. rekey() changes the token and needs exclusive use.
// keep_connection_on_this_thread() concerns the calling thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"
#include "types.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tarvik::client {

template <typename T>
using ApiResult = std::expected<T, ApiErrors>;

// What the caller read of a local file before handing it to an upload.
struct FileMetadata {
  bool is_regular = false;
  std::uint64_t size = 0;
  std::optional<util::UtcTime> modified;  // none when the system gave none

  // From a status record (as read by stat/lstat).
  static FileMetadata from_stat(const struct stat& status);
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// What the destination of a download is expected to be just before the
// downloaded file is moved there: absent, or a regular file with this size
// and modification time. Anything else is left untouched and the download
// fails.
struct ExpectedDestination {
  enum class Kind : std::uint8_t { Absent, File };
  Kind kind = Kind::Absent;
  std::uint64_t size = 0;
  util::UtcTime modified;

  static ExpectedDestination absent() { return {}; }
  static ExpectedDestination file(std::uint64_t size, util::UtcTime modified) {
    return {Kind::File, size, modified};
  }
  friend bool operator==(const ExpectedDestination&, const ExpectedDestination&) = default;
};

// What an upload that reached the service gives back: the node the service
// created or updated, and the failure of a local step after it (writing the
// node-id attribute, setting the file's times), if one failed. The node is
// real either way: the caller records it, so that the file is never uploaded
// again as a new node. Its `local_modified` is the modification time of the
// file as it was sent (checked unchanged from the opening to the last byte),
// never a time read afterwards: a rewrite during or after the upload stays a
// change.
struct UploadedNode {
  types::Node node;
  std::optional<ApiErrors> local_error;
};

// What keep_connection_on_this_thread() gives: the connection is kept for
// as long as this lives.
class ThreadConnectionHold {
 public:
  virtual ~ThreadConnectionHold() = default;
};

class ApiClientTrait {
 public:
  virtual ~ApiClientTrait() = default;

  // For a thread that sends one request after another (a transfer thread of
  // the queue): while the returned value lives, the requests of the calling
  // thread keep one connection of their own between them, instead of handing
  // it back to the shared pool after each, which holds few idle connections
  // and would close it whenever several such threads are between requests.
  // Drop it on the thread that made it. Never fails; the default keeps
  // nothing (and may return null).
  [[nodiscard]] virtual std::unique_ptr<ThreadConnectionHold> keep_connection_on_this_thread() const;

  // Unsigned login. A token whose `email` is `email`, whatever the service
  // sent. Refused (status outside 2xx): LoginError with the status; the
  // control interface tells 401/403 apart.
  [[nodiscard]] virtual ApiResult<types::Token> login(std::string_view email,
                                                      const util::Secret& password) const = 0;

  // The node lists under each root, one list per root as the service sends
  // them (their number is not compared with the number of ids). 60 s to the
  // headers. Refused: BulkGetNodeTreesError {code, message, rpath}: 404 gives
  // "Not found node trees"; others "API bulk_get_node_trees failed" with the
  // "rpath" of the error body's "extra". A successful reply is read as it
  // arrives, of any size; each of its strings and nodes has a size limit.
  [[nodiscard]] virtual ApiResult<std::vector<std::vector<types::Node>>> bulk_get_node_trees(
      const std::vector<std::string>& root_ids) const = 0;

  // The same listing with each node handed to `visit` as it is read (the
  // lists one after the other, in order) instead of collected, so that a
  // large space is never held twice. Errors as bulk_get_node_trees; after a
  // failure `visit` may have seen part of the reply, and what its receiver
  // built must be dropped. The default reads the whole lists with
  // bulk_get_node_trees first.
  [[nodiscard]] virtual ApiResult<void> visit_node_trees(const std::vector<std::string>& root_ids,
                                                         const types::NodeVisitor& visit) const;

  // Group id -> last-update text, for the groups of `space_id` the service
  // knows. Refused: BulkGetSpaceGroupsLastUpdateError {status, message}: 404
  // gives "Not found group updates", others
  // "API bulk_get_space_groups_last_update failed".
  [[nodiscard]] virtual ApiResult<std::map<std::string, std::string>> bulk_get_space_groups_last_update(
      std::string_view space_id, const std::vector<std::string>& group_ids) const = 0;

  // The groups of a space in the service's order. Refused: GroupsError {status}.
  [[nodiscard]] virtual ApiResult<std::vector<types::Group>> groups(std::string_view space_id) const = 0;

  // Every space in the service's order. Refused: SpacesError {status}.
  [[nodiscard]] virtual ApiResult<std::vector<types::Space>> spaces() const = 0;

  // Deletes the node and its content. Only 204 counts as deleted; any other
  // status: DeleteNodeError {status}.
  [[nodiscard]] virtual ApiResult<void> delete_node(std::string_view node_id) const = 0;

  // Creates a folder `name` under `parent_id` with the given created time
  // (RFC 3339 text, sent as passed). Refused: NewFolderError {code}.
  [[nodiscard]] virtual ApiResult<types::Node> new_folder(std::string_view parent_id, std::string_view name,
                                                          std::string_view created) const = 0;

  // Starts an upload of `size` bytes; the upload id is the whole success
  // body as text (FromUtf8Error when it is not UTF-8). Anything but 200:
  // InitiateUploadError {code, max_size from the body's "extra"."maxSize"}.
  [[nodiscard]] virtual ApiResult<std::string> initiate_upload(std::string_view space_id, std::string_view name,
                                                               std::uint64_t size) const = 0;

  // Moves and renames a node in one request. Anything but 200:
  // RenameNodeError {code}.
  [[nodiscard]] virtual ApiResult<types::Node> rename_node(std::string_view node_id, std::string_view parent_id,
                                                           std::string_view name) const = 0;

  // Replaces the token's secret (and `generated`, set to now) with the one
  // the service issues; later requests are signed with it. Returns a copy of
  // the changed token. Refused: RekeyError {status}, the token unchanged.
  [[nodiscard]] virtual ApiResult<types::Token> rekey() = 0;

  // Submits a second-factor code: "success" on 2xx. 401 with the body exactly
  // "invalid-code": SubmitMFACodeError {401, "invalid-code"}; any other
  // refusal: SubmitMFACodeError {status, "API submit_mfa_code failed"}. A body
  // that is not UTF-8 gives FromUtf8Error at any status.
  [[nodiscard]] virtual ApiResult<std::string> submit_mfa_code(const util::Secret& code) const = 0;

  // Streams the node's content into a fresh staging file in `temp_dir`
  // (created when missing), checks its size against `expected_size`, gives
  // it the node-id attribute and the `created` times (when given), flushes
  // it, and moves it to `destination` only when the destination is still as
  // `expected` says: an absent destination is never replaced, a file that no
  // longer matches is left untouched. Returns the placed file's modification
  // time as the destination's file system kept it (read from the file before
  // its move, so a later write is not taken for the download's). Errors:
  //   DownloadNodeError {status, "API download_node failed"} for a refusal;
  //   DownloadNodeError {"error_filesize_invalid", ...} for a size mismatch;
  //   DownloadNodeError {"error_file_download_invalid", ...} when the move
  //     fails or the destination changed;
  //   Elapsed when no piece arrives for 30 s; OtherError
  //   "download of '<destination>' timed out" past the size time limit;
  //   IOError for the staging folder or file; DateTimeParseError for `created`.
  // The destination is only ever replaced whole; a failed download leaves it
  // as it was and removes its staging file. The destination's folder is not
  // flushed: a caller that must know the move survives a crash flushes it
  // (the queue does, once per folder for many downloads, before it stores
  // their rows).
  [[nodiscard]] virtual ApiResult<util::UtcTime> download_node(std::string_view temp_dir, std::string_view node_id,
                                                      std::string_view destination, std::uint64_t expected_size,
                                                      const std::optional<std::string>& created,
                                                      const ExpectedDestination& expected) const = 0;

  // Uploads the file at `path` (opened without following links; it must be a
  // regular file of metadata.size bytes and metadata.modified) in chunks of
  // 4 MiB, and returns the upload id. Errors: OtherError
  // "blank file name is invalid"; IOError when the file cannot be read or
  // changed (size, length or modification time) before or during the
  // upload, after which nothing more is sent; InitiateUploadError;
  // UploadDataError {status} for a chunk answered outside 2xx.
  [[nodiscard]] virtual ApiResult<std::string> upload_data(std::string_view space_id, std::string_view path,
                                                           const FileMetadata& metadata) const = 0;

  // Uploads the file and creates a file node under `parent_id` with the
  // file's modification time as created. Afterwards the file carries the
  // node id in its attribute, and its times are set to created when it still
  // has the size and modification time it was uploaded with. Errors: those of
  // upload_data; NewFileError {none, "can only upload files"} for anything
  // but a regular file (nothing sent); IOError without a modification time;
  // NewFileError {status, "API new_file failed", details} for anything but
  // 200. Once the service has answered 200, the node is returned even when
  // writing the attribute or the times fails; that failure is its
  // local_error.
  [[nodiscard]] virtual ApiResult<UploadedNode> new_file(std::string_view space_id, std::string_view parent_id,
                                                        std::string_view path, const FileMetadata& metadata) const = 0;

  // Uploads the file as a new version of `node_id`. When the file's
  // attribute does not already hold `node_id`, it is written and the times
  // are set as for new_file. Errors as new_file, with NewFileVersionError.
  [[nodiscard]] virtual ApiResult<UploadedNode> new_file_version(std::string_view node_id, std::string_view space_id,
                                                                std::string_view path,
                                                                const FileMetadata& metadata) const = 0;
};

}  // namespace tarvik::client
