#include "engine/queue_item.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "common.hpp"
#include "engine/placed.hpp"
#include "logging.hpp"
#include "test_settings.hpp"
#include "util/sys.hpp"

namespace tarvik::queue {

namespace {

constexpr std::string_view kTarget = "tarvik_helper::queue::item";

using errors::QueueErrors;
using errors::QueueErrorWrapped;

QueueErrorWrapped failure(QueueErrors inner, const std::string& local_path) {
  return QueueErrorWrapped{std::move(inner), local_path};
}

// The path of the row of a new file: the parent's path joined with the
// file's name. The name the service gave the node is used when it is one
// plain name; otherwise the row goes where the file really is, under its
// local name, and never where a name from outside would point.
std::string new_file_rpath(const types::Node& parent, const types::Node& created, std::string_view local_path) {
  std::string name = created.name;
  if (!common::is_plain_component(name)) {
    TK_LOG_WARN(kTarget, "service named the uploaded node {}; keeping the local name", util::quote(name));
    name = common::get_file_name(local_path).value_or(std::string());
  }
  if (parent.rpath.empty() || parent.rpath.ends_with('/')) return parent.rpath + name;
  return parent.rpath + "/" + name;
}

// An upload reads only regular files: a FIFO, socket or device is never
// opened (opening a FIFO for reading blocks until a writer comes), a link is
// never followed. The executor's metadata is checked first, then the file as
// it stands now, just before the upload.
// The refusal is the client's own for the same case.
std::expected<void, client::ApiErrors> check_regular_file(QueueItemKind kind, const client::FileMetadata& finfo,
                                                          const std::string& local_path) {
  const client::ApiErrors refused =
      kind == QueueItemKind::NewFile
          ? client::ApiErrors(client::ApiErrors::NewFileError{std::nullopt, "can only upload files"})
          : client::ApiErrors(client::ApiErrors::NewFileVersionError{std::nullopt, "can only upload files"});
  if (!finfo.is_regular) return std::unexpected(refused);
  auto status = util::sys::lstat(local_path);
  if (!status) return std::unexpected(client::ApiErrors(std::move(status).error()));
  if (!S_ISREG(status->st_mode)) return std::unexpected(refused);
  return {};
}

}  // namespace

std::string_view kind_text(QueueItemKind kind) {
  switch (kind) {
    case QueueItemKind::Download: return "download operation";
    case QueueItemKind::NewFile: return "upload operation";
    case QueueItemKind::NewFileVersion: return "upload version operation";
  }
  return "operation";
}

QueueItem QueueItem::download(types::Node node, NodeStateHandle node_state, std::string local_path,
                              client::ExpectedDestination expected) {
  QueueItem item;
  item.size = node.size;
  item.node = std::move(node);
  item.node_state = std::move(node_state);
  item.local_path = std::move(local_path);
  item.kind = QueueItemKind::Download;
  item.expected = expected;
  return item;
}

QueueItem QueueItem::new_file(types::Node parent, std::string local_path, client::FileMetadata finfo,
                              NodeStateHandle node_state) {
  QueueItem item;
  item.size = finfo.size;
  item.parent = std::move(parent);
  item.local_path = std::move(local_path);
  item.finfo = std::move(finfo);
  item.node_state = std::move(node_state);
  item.kind = QueueItemKind::NewFile;
  return item;
}

QueueItem QueueItem::new_file_version(types::Node node, client::FileMetadata finfo, NodeStateHandle node_state,
                                      std::string local_path) {
  QueueItem item;
  item.size = finfo.size;
  item.node = std::move(node);
  item.finfo = std::move(finfo);
  item.node_state = std::move(node_state);
  item.local_path = std::move(local_path);
  item.kind = QueueItemKind::NewFileVersion;
  return item;
}

QueueErrorWrapped QueueItem::property_not_defined(std::string_view property) const {
  return failure(util::GeneralError(fmt::format("{} missing for {}", property, kind_text(kind))), local_path);
}

namespace {

using Transferred = std::expected<RowToStore, QueueErrorWrapped>;

RowToStore row_of(const QueueItem& item, types::Node node, std::optional<QueueErrorWrapped> then_fail = {},
                  std::string folder_to_flush = {}) {
  return RowToStore{item.node_state, std::move(node), item.local_path, std::move(then_fail),
                    std::move(folder_to_flush)};
}

Transferred run_download(const QueueItem& item, const client::ApiClientTrait& client, std::string_view temp_dir) {
  if (!item.node) return std::unexpected(item.property_not_defined("node"));
  if (!item.node_state) return std::unexpected(item.property_not_defined("node_state"));
  const types::Node& node = *item.node;
  // The file a download replaces is looked at when it is replaced, not now.
  test_settings::pause_at(test_settings::Pause::BeforeDownload, item.local_path);
  TK_LOG_DEBUG(kTarget, "downloading {}", node.rpath);
  // Noted before the file can take its place: a kill before its row is
  // stored must not leave a file here that looks moved by someone else.
  if (auto noted = placed::PlacedRecord(item.placed_record).add(node.id, item.local_path); !noted) {
    return std::unexpected(failure(client::ApiErrors(std::move(noted).error()), item.local_path));
  }
  auto downloaded = client.download_node(temp_dir, node.id, item.local_path, item.size,
                                         node.created.to_rfc3339(), item.expected);
  if (!downloaded) return std::unexpected(failure(std::move(downloaded).error(), item.local_path));
  TK_LOG_DEBUG(kTarget, "downloaded {}", node.rpath);
  // The row keeps the time the file system gave the placed file: a time it
  // cannot keep (clamped, or cut to its precision) is then no change.
  types::Node placed = node;
  placed.local_modified = *downloaded;
  return row_of(item, std::move(placed), std::nullopt, std::filesystem::path(item.local_path).parent_path().string());
}

// The node an upload gave back is stored before the failure of a local step
// after the upload, if one failed, is reported: the row comes first so the
// file is never taken for a new one again.
RowToStore uploaded_row(const QueueItem& item, client::UploadedNode uploaded) {
  std::optional<QueueErrorWrapped> then_fail;
  if (uploaded.local_error) then_fail = failure(std::move(*uploaded.local_error), item.local_path);
  return row_of(item, std::move(uploaded.node), std::move(then_fail));
}

Transferred run_new_file(const QueueItem& item, const client::ApiClientTrait& client) {
  TK_LOG_DEBUG(kTarget, "updating {}", item.local_path);
  if (!item.parent) return std::unexpected(item.property_not_defined("parent"));
  if (!item.finfo) return std::unexpected(item.property_not_defined("finfo"));
  if (!item.node_state) return std::unexpected(item.property_not_defined("node_state"));
  const types::Node& parent = *item.parent;
  if (auto regular = check_regular_file(item.kind, *item.finfo, item.local_path); !regular) {
    return std::unexpected(failure(std::move(regular).error(), item.local_path));
  }
  auto uploaded = client.new_file(parent.space_id, parent.id, item.local_path, *item.finfo);
  if (!uploaded) return std::unexpected(failure(std::move(uploaded).error(), item.local_path));
  uploaded->node.rpath = new_file_rpath(parent, uploaded->node, item.local_path);
  TK_LOG_DEBUG(kTarget, "uploaded {}", item.local_path);
  return uploaded_row(item, std::move(*uploaded));
}

Transferred run_new_file_version(const QueueItem& item, const client::ApiClientTrait& client) {
  if (!item.node) return std::unexpected(item.property_not_defined("node"));
  if (!item.finfo) return std::unexpected(item.property_not_defined("finfo"));
  if (!item.node_state) return std::unexpected(item.property_not_defined("node_state"));
  const types::Node& node = *item.node;
  TK_LOG_DEBUG(kTarget, "updating {}", node.rpath);
  if (auto regular = check_regular_file(item.kind, *item.finfo, item.local_path); !regular) {
    return std::unexpected(failure(std::move(regular).error(), item.local_path));
  }
  auto uploaded = client.new_file_version(node.id, node.space_id, item.local_path, *item.finfo);
  if (!uploaded) return std::unexpected(failure(std::move(uploaded).error(), item.local_path));
  // The row stays where the executor found the file, whatever path the
  // service's reply implies.
  uploaded->node.rpath = node.rpath;
  return uploaded_row(item, std::move(*uploaded));
}

}  // namespace

OperationResult RowToStore::result(std::expected<void, errors::SpaceNodeStateErrors> stored) && {
  if (!stored) return std::unexpected(failure(std::move(stored).error(), local_path));
  if (then_fail) return std::unexpected(std::move(*then_fail));
  return {};
}

std::expected<RowToStore, QueueErrorWrapped> QueueItem::transfer(const client::ApiClientTrait& client,
                                                                 std::string_view temp_dir) const {
  switch (kind) {
    case QueueItemKind::Download: return run_download(*this, client, temp_dir);
    case QueueItemKind::NewFile: return run_new_file(*this, client);
    case QueueItemKind::NewFileVersion: return run_new_file_version(*this, client);
  }
  return std::unexpected(property_not_defined("kind"));
}

}  // namespace tarvik::queue
