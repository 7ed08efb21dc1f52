// Moves and renames: a node moved on one side is moved on the other when the
// walk reaches the pair at its new path; the pair at its old path is set
// aside or skipped, so it neither deletes nor re-creates anything.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "logging.hpp"
#include "sentry.hpp"

namespace tarvik::operator_ {

namespace {

using errors::OperatorErrors;
using tree::CompareResult;

// The file-system error number of a failed local move, 0 for other errors.
int io_code(const OperatorErrors& error) {
  const auto* io = std::get_if<OperatorErrors::IOError>(&error.variant());
  return io ? io->inner.code() : 0;
}

// What stands at `full` now, as the file-system side of a conflict.
std::optional<CompareResult> occupant(const std::string& key, const std::string& full) {
  struct stat status {};
  if (::lstat(full.c_str(), &status) != 0) return std::nullopt;
  auto modified = common::modefied_to_rfc3339(status);
  if (!modified) return std::nullopt;
  CompareResult side;
  side.key = key;
  side.is_local = true;
  side.entry.modified = *modified;
  side.entry.size = S_ISDIR(status.st_mode) ? 0 : static_cast<std::uint64_t>(status.st_size);
  side.entry.node_type = S_ISDIR(status.st_mode) ? types::NodeType::NodeTypeFolderFolder : types::NodeType::NodeTypeFile;
  return side;
}

}  // namespace

std::expected<void, OperatorErrors> Operator::set_aside(const std::string& key, const tree::TreeEntry& entry,
                                                        const types::Node& row) {
  TK_LOG_DEBUG(kLogTarget, "ignoring {} going to move", key);
  to_move_.insert_or_assign(key, ToMoveNodesData{entry, row});
  return {};
}

std::expected<bool, OperatorErrors> Operator::is_valid_move(const tree::TreeEntry& entry) const {
  if (!entry.id) return std::unexpected(OperatorErrors(util::GeneralError("expect value, but get none")));
  for (const auto& key : local_tree_.keys_for_id(*entry.id)) {
    if (!remote_tree_.contains(key)) return true;
  }
  return false;
}

// The local file at K carries a node whose row lies at P: it was moved or
// renamed here.
std::expected<void, OperatorErrors> Operator::moved_locally(const CompareResult& fs, const types::Node& row) {
  moved_nodes_.insert(row.rpath);
  TK_TRY(ensure_remote_parent(fs.key));
  if (!remote_tree_.has_id(*fs.entry.id)) {
    types::Node node = row;
    node.rpath = fs.key;
    return add_conflict(row.rpath, std::move(node), &fs, nullptr);
  }
  auto moved = move_tarvik_node(fs.key, row);
  if (moved) return {};
  TK_LOG_ERROR(kLogTarget, "sync.operator.moveTarvikNode: {:?}", moved.error());
  sentry::capture_error(moved.error());
  TK_TRY(record_error(moved.error(), fs.key, std::nullopt));
  return moved;
}

// The service file at K is the node whose row lies at P: it was moved or
// renamed on the service.
std::expected<void, OperatorErrors> Operator::moved_on_service(const CompareResult& tv, const types::Node& row) {
  TK_TRY(ensure_local_parent(tv.key));
  auto moved = move_local_node(row, tv.key);
  if (moved) {
    moved_nodes_.insert(row.rpath);
    return {};
  }
  const int code = io_code(moved.error());
  if (code == ENOENT) return add_conflict(row.rpath, TK_TRY(tree::try_from<types::Node>(tv.entry)), nullptr, &tv);
  if (code == EEXIST) {
    // Something took the new name since the trees were read: both stay.
    const auto taken = occupant(tv.key, TK_TRY(get_full_path(tv.key)));
    return add_conflict(tv.key, TK_TRY(tree::try_from<types::Node>(tv.entry)), taken ? &*taken : nullptr, &tv);
  }
  if (code != 0) {
    TK_LOG_ERROR(kLogTarget, "sync.operator.run: {}",
                 std::get<OperatorErrors::IOError>(moved.error().variant()).inner);
  }
  return moved;
}

// Renames the local item from the row's path to `key`, never over anything
// that stands there (EEXIST then), and moves the stored rows along.
std::expected<void, OperatorErrors> Operator::move_local_node(const types::Node& node, std::string_view key) {
  const std::string from = TK_TRY(get_full_path(node.rpath));
  const std::string to = TK_TRY(get_full_path(key));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(OperatorErrors(util::last_io_error("rename", from)));
  }
  TK_TRY(node_state_->move_node(node.rpath, key));
  TK_LOG_DEBUG(kLogTarget, "moved node from {} to {}", from, to);
  return {};
}

std::expected<void, OperatorErrors> Operator::move_tarvik_node(std::string_view key, const types::Node& node) {
  const std::string parent = common::native_path(TK_TRY(common::get_parent_path(key)));
  TK_LOG_INFO(kLogTarget, "fs_node: {}, p_state: {}", key, parent);
  auto parent_entry = remote_tree_.find(parent);
  if (!parent_entry) {
    return std::unexpected(OperatorErrors::UnexpectedNone{fmt::format("tarvik parent folder not found: {}", parent)});
  }
  const std::string name = TK_TRY(common::get_file_name(key));
  if (!parent_entry->id) return std::unexpected(OperatorErrors(util::GeneralError("expect value, but get none")));
  TK_TRY(client_->rename_node(node.id, *parent_entry->id, name));
  TK_TRY(node_state_->move_node(node.rpath, key));
  TK_LOG_DEBUG(kLogTarget, "moved node from {} to {}", node.rpath, key);
  return {};
}

}  // namespace tarvik::operator_
