// Moves and renames: a node moved on one side is moved on the other when the
// walk reaches the pair at its new path; the pair at its old path is set
// aside or skipped, so it neither deletes nor re-creates anything.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "tree_keys.hpp"
#include "util/unicode.hpp"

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
// renamed here. When the service moved it too, to another place, the
// service's place wins: the pair there moves the local file, so this one
// waits.
std::expected<void, OperatorErrors> Operator::moved_locally(queue::QueueManager& queue, const CompareResult& fs,
                                                            const types::Node& row) {
  const auto service_keys = remote_tree_.keys_for_id(row.id);
  if (service_keys.size() == 1 && service_keys.front() != row.rpath) return set_aside(fs.key, fs.entry, row);
  moved_nodes_.insert(row.rpath);
  TK_TRY(ensure_remote_parent(fs.key));
  if (service_keys.empty()) {
    types::Node node = row;
    node.rpath = fs.key;
    return add_conflict(row.rpath, std::move(node), &fs, nullptr);
  }
  const auto service = remote_tree_.find(row.rpath);
  auto moved = move_tarvik_node(fs.key, row);
  if (moved) return service ? settle_moved(queue, fs.key, *service, fs.entry) : Result();
  // Named by its step here; the walk's item_failed records it, with the full path.
  TK_LOG_ERROR(kLogTarget, "sync.operator.moveTarvikNode: {:?}", moved.error());
  sentry::capture_error(moved.error());
  failure_reported_ = true;
  return moved;
}

// The service file at K is the node whose row lies at P: it was moved or
// renamed on the service. The local file is taken from P, or from the one
// other place where it was moved locally (that place is given up).
std::expected<void, OperatorErrors> Operator::moved_on_service(queue::QueueManager& queue, const CompareResult& tv,
                                                               const types::Node& row) {
  TK_TRY(ensure_local_parent(tv.key));
  const auto holder = claims_.holder_of(row.id);
  if (!holder && local_tree_.has_id(row.id)) {
    // Items here carry the node but none holds it (copies, or files that
    // hold other nodes): each goes up as a new file, so the service's item
    // has no holder here and comes down.
    moved_nodes_.insert(row.rpath);
    return download_from_tarvik(queue, tv, client::ExpectedDestination::absent());
  }
  // With no item here at all, the rename below finds nothing: a conflict.
  const std::string from = holder.value_or(row.rpath);
  const bool crossed = from != row.rpath;
  if (TK_TRY(outside_space(from)) || TK_TRY(outside_space(tv.key))) {
    // Not moved through a link: both places are left alone this run.
    moved_nodes_.insert(row.rpath);
    moved_nodes_.insert(from);
    return {};
  }
  auto moved = move_local_item(from, row.rpath, tv.key);
  if (moved) {
    moved_nodes_.insert(row.rpath);
    moved_nodes_.insert(from);
    if (crossed) {
      TK_LOG_INFO(kLogTarget, "moved on both sides: keeping the service's place {} and giving up the local place {}",
                  tv.key, from);
    }
    const auto local = local_tree_.find(from);
    return local ? settle_moved(queue, tv.key, tv.entry, *local) : Result();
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

// A moved file's content is decided against its row at the new place now,
// not a pass later: the side that still matches the row takes the other's
// version; both changed is a conflict.
std::expected<void, OperatorErrors> Operator::settle_moved(queue::QueueManager& queue, const std::string& key,
                                                           const tree::TreeEntry& service,
                                                           const tree::TreeEntry& local) {
  if (service.node_type != types::NodeType::NodeTypeFile || local.node_type != types::NodeType::NodeTypeFile) {
    return {};
  }
  const auto row = TK_TRY(node_state_->get(key));
  if (!row || service.id != row->id) return {};
  const bool service_same = TK_TRY(matching(service, row, common::TimeSide::Service));
  const bool local_same = TK_TRY(matching(local, row, common::TimeSide::Local));
  if (service_same && local_same) return {};
  CompareResult fs{key, local, true};
  CompareResult tv{key, service, false};
  auto node = TK_TRY(tree::try_from<types::Node>(service));
  node.rpath = key;
  node.name = TK_TRY(common::get_file_name(key));
  tv.entry.name = node.name;
  tv.entry.data_type = node;
  if (service_same) return update_file_on_tarvik(queue, fs);
  if (local_same) return download_from_tarvik(queue, tv, TK_TRY(as_row_saw(*row, local)));
  if (TK_TRY(one_version(queue, key, service, local))) return store_alike(key, service, local);
  return add_conflict(key, std::move(node), &fs, &tv);
}

using tree_keys::parent_of;

std::expected<bool, OperatorErrors> Operator::moved_elsewhere_on_service(std::string_view key,
                                                                       const std::optional<std::string>& id) {
  if (!id) return false;
  const auto row = TK_TRY(node_state_->get_by_id(*id));
  if (!row || row->rpath == key) return false;
  // Where the row stood before this run made the folder at the service's
  // place (its row then left the old place).
  const auto taken = rows_taken_.find(row->rpath);
  const std::string& seen = taken == rows_taken_.end() ? row->rpath : taken->second;
  const auto service_keys = remote_tree_.keys_for_id(*id);
  if (service_keys.size() != 1 || service_keys.front() == seen || service_keys.front() == key) return false;
  given_up_.insert_or_assign(std::string(key), service_keys.front());
  return true;
}

// Only now is it known whether a new or changed item below a local place
// given up kept it (and created it on the service).
void Operator::log_given_up() const {
  std::vector<std::pair<std::string, std::string>> places(given_up_.begin(), given_up_.end());
  std::sort(places.begin(), places.end());
  for (const auto& [local, service] : places) {
    if (!removal_sets_.local_removals.contains(local)) continue;
    TK_LOG_INFO(kLogTarget, "moved on both sides: keeping the service's place {} and giving up the local place {}",
                service, local);
  }
}

// Sorted, a folder's row comes before the rows below it; once it followed
// its folder, a row below is looked at again at its new path (its own node
// may have moved alike further).
std::expected<void, OperatorErrors> Operator::follow_alike_moves() {
  auto orphans = TK_TRY(node_state_->discover_orphans(remote_tree_, local_tree_));
  std::sort(orphans.begin(), orphans.end());
  std::vector<std::pair<std::string, std::string>> followed;  // (old path, new path), parents first
  for (const auto& orphan : orphans) {
    std::string rpath = orphan;
    for (auto it = followed.rbegin(); it != followed.rend(); ++it) {
      if (tree_keys::below(orphan, it->first)) {
        rpath = it->second + orphan.substr(it->first.size());
        break;
      }
    }
    if (remote_tree_.contains(rpath) || local_tree_.contains(rpath)) continue;
    const auto place = TK_TRY(alike_place(rpath));
    if (!place) continue;
    TK_LOG_INFO(kLogTarget, "moved to the same place on both sides: {} to {}", rpath, *place);
    TK_TRY(node_state_->move_node(rpath, *place));
    followed.emplace_back(orphan, *place);
  }
  return {};
}

std::expected<std::optional<std::string>, OperatorErrors> Operator::alike_place(const std::string& rpath) {
  const auto row = TK_TRY(node_state_->get(rpath));
  if (!row || row->rpath != rpath || left_out(rpath)) return std::nullopt;
  const auto keys = remote_tree_.keys_for_id(row->id);
  if (keys.size() != 1 || left_out(keys.front())) return std::nullopt;
  const auto local = local_tree_.find(keys.front());
  if (!local) return std::nullopt;
  // A folder carries its node in an attribute only: a folder made anew at
  // that name is another item, whose rows stay as they are.
  if (row->type == types::NodeType::NodeTypeFile) {
    if (local->node_type != types::NodeType::NodeTypeFile || local->id != row->id) return std::nullopt;
  } else if (local->node_type == types::NodeType::NodeTypeFile || TK_TRY(local_folder_id(keys.front())) != row->id) {
    return std::nullopt;
  }
  if (TK_TRY(node_state_->get(keys.front()))) return std::nullopt;
  return keys.front();
}

std::expected<void, OperatorErrors> Operator::follow_same_moves(const CompareResult* tv, const CompareResult* fs) {
  const CompareResult& side = tv ? *tv : *fs;
  if (side.entry.node_type != types::NodeType::NodeTypeFile || !side.entry.id) return {};
  if (moved_nodes_.contains(side.key)) return {};
  const bool node_on_both = tv && fs && tv->entry.id == fs->entry.id;
  // Each round moves the rows of one level; a path has as many levels as
  // components.
  for (std::size_t round = 0; round <= side.key.size(); ++round) {
    const auto row = TK_TRY(node_state_->get_by_id(*side.entry.id));
    if (!row || row->rpath == side.key) return {};
    const auto level = TK_TRY(same_move_level(side.key, *row, node_on_both));
    if (!level) return {};
    TK_LOG_INFO(kLogTarget, "moved to the same place on both sides: {} to {}", level->first, level->second);
    TK_TRY(node_state_->move_node(level->first, level->second));
  }
  return {};
}

// The highest pair (old path, new path) among the node at `key` (with its
// row) and the folders above it, where both sides hold the row's node at the
// new path and no row stands there yet. Only levels below the paths' common
// folder count.
std::expected<std::optional<std::pair<std::string, std::string>>, OperatorErrors> Operator::same_move_level(
    std::string_view key, const types::Node& row, bool node_on_both) {
  std::optional<std::pair<std::string, std::string>> best;
  // A rename of letter case only is no move to the same place: the pair
  // itself carries it out on the side that kept the old name.
  const bool case_only = util::to_lower(key) == util::to_lower(row.rpath);
  if (node_on_both && !case_only && claims_.holder_of(row.id) == key && !TK_TRY(node_state_->get(key))) {
    best.emplace(row.rpath, std::string(key));
  }
  std::string_view k = parent_of(key);
  std::string_view p = parent_of(row.rpath);
  for (; !k.empty() && !p.empty() && k != p; k = parent_of(k), p = parent_of(p)) {
    const auto service = remote_tree_.find(k);
    if (!service || !service->id || service->node_type == types::NodeType::NodeTypeFile) continue;
    const auto local = local_tree_.find(k);
    if (!local || local->node_type == types::NodeType::NodeTypeFile) continue;
    const auto old_row = TK_TRY(node_state_->get(p));
    if (!old_row || old_row->id != *service->id || old_row->rpath == k) continue;
    if (TK_TRY(local_folder_id(k)) != service->id) continue;
    if (TK_TRY(node_state_->get(k))) continue;
    best.emplace(old_row->rpath, std::string(k));
  }
  return best;
}

// Renames the local item from the row's path to `key`, never over anything
// that stands there (EEXIST then), and moves the stored rows along.
std::expected<void, OperatorErrors> Operator::move_local_node(const types::Node& node, std::string_view key) {
  return move_local_item(node.rpath, node.rpath, key);
}

std::expected<void, OperatorErrors> Operator::move_local_item(std::string_view from_key, std::string_view row_path,
                                                              std::string_view key) {
  const std::string from = TK_TRY(get_full_path(from_key));
  const std::string to = TK_TRY(get_full_path(key));
  if (beneath_) beneath_->forget();  // a remembered folder may lead elsewhere after the move
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(OperatorErrors(util::last_io_error("rename", from)));
  }
  note_moved(from_key, key);
  TK_TRY(node_state_->move_node(row_path, key));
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
