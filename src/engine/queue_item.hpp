// Queue items: one transfer between a local file and the service each, run by
// the operation queue (engine/queue.hpp) on one of its transfer threads.
//
// Three kinds, each with its constructor:
//   - Download: the service file `node` is written to `local_path`; the file
//     there is replaced only when it is still what the executor saw
//     (`expected`: absent for a file the service adds, the local file's size
//     and modification time when the service's version replaces it);
//   - NewFile: the local file at `local_path` is uploaded as a new file node
//     under the service folder `parent`;
//   - NewFileVersion: the local file at `local_path` is uploaded as a new
//     version of the service file `node`.
// transfer() performs the transfer through the service client and gives the
// resulting node as the row to store at its path in the space's node state;
// the queue stores it (engine/queue.hpp) and RowToStore::result then gives
// the item's result. Uploads only ever read regular files: anything else at
// `local_path` (a FIFO, a socket, a device, a link, a folder) is never opened
// and fails the item.
//
// Every failure is a QueueErrorWrapped whose `rpath` is the item's
// `local_path` (the full local path), so the sync error the queue records
// names the file. An upload that reached the service but whose local step
// after it failed (the node-id attribute, the file times) still leaves the
// node's row to store, and its result is that local error once the row is
// stored: the file is never uploaded again as a new node, and the user sees
// what went wrong.
//
// Items are plain values. transfer() only reads the item; several items may
// run at once on different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/mod.hpp"
#include "errors/queue.hpp"
#include "space_node_state.hpp"
#include "types.hpp"

namespace tarvik::queue {

enum class QueueItemKind : std::uint8_t {
  Download = 0,        // "download operation"
  NewFile = 1,         // "upload operation"
  NewFileVersion = 2,  // "upload version operation"
};

// The kind's text, as used in messages.
std::string_view kind_text(QueueItemKind kind);

// The node state an item stores its result in. Shared: the executor and all
// of its items hold the same handle.
using NodeStateHandle = std::shared_ptr<const space_node_state::SpaceNodeStateTrait>;

// What one transfer ends with.
using OperationResult = std::expected<void, errors::QueueErrorWrapped>;

// What a finished transfer leaves to store: the node's row and, for an upload
// whose local step after it failed, that failure, reported once the row is
// stored. The transfer's file is in place (flushed and renamed, for a
// download) before one exists; the folder the rename changed is flushed by
// whoever stores the row, before it does.
struct RowToStore {
  NodeStateHandle node_state;
  types::Node node;
  std::string local_path;
  std::optional<errors::QueueErrorWrapped> then_fail;
  // A download's destination folder; empty for an upload, which moves
  // nothing.
  std::string folder_to_flush;

  // The item's result once the row was stored with `stored`: the failure of
  // the store (SpaceNodeStateError; the transfer's effect, on disk and on
  // the service, stays), else `then_fail`, else success.
  [[nodiscard]] OperationResult result(std::expected<void, errors::SpaceNodeStateErrors> stored) &&;
};

struct QueueItem {
  // The local file's metadata as the executor read it (uploads only).
  std::optional<client::FileMetadata> finfo;
  NodeStateHandle node_state;
  // The full local path: the destination of a download, the source of an
  // upload.
  std::string local_path;
  // The service file to download, or the one that receives a new version.
  std::optional<types::Node> node;
  // The service folder that receives a new file.
  std::optional<types::Node> parent;
  // The node's size for a download (the expected size of the content); the
  // file's size for an upload (informative only).
  std::uint64_t size = 0;
  QueueItemKind kind = QueueItemKind::Download;
  // Downloads: what must stand at `local_path` just before the downloaded
  // file takes its place.
  client::ExpectedDestination expected;
  // Downloads: the record of placed files (engine/placed.hpp) that notes
  // the node and `local_path` before the file takes its place; empty: none.
  std::string placed_record;

  // The constructors copy what they are given; they never fail and touch
  // neither the file system nor the service.
  static QueueItem download(types::Node node, NodeStateHandle node_state, std::string local_path,
                            client::ExpectedDestination expected);
  static QueueItem new_file(types::Node parent, std::string local_path, client::FileMetadata finfo,
                            NodeStateHandle node_state);
  static QueueItem new_file_version(types::Node node, client::FileMetadata finfo, NodeStateHandle node_state,
                                    std::string local_path);

  // Runs the transfer, without storing the row: gives the row it leaves to
  // store (RowToStore::result gives the item's result after that).
  // `temp_dir` is the queue's staging folder, where a download is written
  // before it is moved into place. Failures (all with `rpath` = local_path):
  //   - OtherError "{property} missing for {kind text}" when the kind's node,
  //     parent, finfo or node state is absent (nothing is called, nothing
  //     changes);
  //   - ClientError with the client's error; an upload of anything but a
  //     regular file is ClientError(NewFileError, or NewFileVersionError, {none,
  //     "can only upload files"}) without a call. An upload whose local step
  //     failed is no failure here: its row carries the error (then_fail).
  [[nodiscard]] std::expected<RowToStore, errors::QueueErrorWrapped> transfer(const client::ApiClientTrait& client,
                                                                            std::string_view temp_dir) const;

  // The failure for a missing `property`: OtherError "{} missing for {}"
  // with the property and the kind's text, rpath = local_path.
  errors::QueueErrorWrapped property_not_defined(std::string_view property) const;
};

}  // namespace tarvik::queue
