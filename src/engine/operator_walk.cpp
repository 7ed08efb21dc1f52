// The decision walk: what each comparison pair means, and the steps that
// create folders, hand transfers to the queue and record conflicts.
#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "tree_keys.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::operator_ {

namespace {

using errors::OperatorErrors;
using tree::CompareResult;

bool is_folder(types::NodeType type) { return type != types::NodeType::NodeTypeFile; }
bool is_folder(const tree::TreeEntry& entry) { return is_folder(entry.node_type); }
std::string_view kind_of(bool folder) { return folder ? "folder" : "file"; }

util::GeneralError none_value() { return util::GeneralError("expect value, but get none"); }

// The key without its last component; empty for a key at the top.
std::string_view parent_key(std::string_view key) { return tree_keys::parent_of(key); }

std::expected<types::SyncConflictDetail, OperatorErrors> local_detail(const CompareResult& fs) {
  types::SyncConflictDetail d;
  d.name = TK_TRY(common::get_file_name(fs.key));
  d.size = fs.entry.size;
  d.modified = TK_TRY(util::UtcTime::parse_rfc3339(fs.entry.modified));
  return d;
}

std::expected<types::SyncConflictDetail, OperatorErrors> remote_detail(const CompareResult& tv) {
  types::SyncConflictDetail d;
  d.name = TK_TRY(tree::try_from<types::Node>(tv.entry)).name;
  d.size = tv.entry.size;
  d.modified = TK_TRY(util::UtcTime::parse_rfc3339(tv.entry.modified));
  return d;
}

}  // namespace

bool parents_queued(const std::unordered_set<std::string>& set, std::string_view path) {
  return tree_keys::at_or_below_one_of(path, set);
}

bool is_path_casing_only(const std::optional<types::Node>& stored, std::string_view key, std::string_view other_key) {
  return stored && other_key == stored->rpath && key != other_key && util::to_lower(key) == util::to_lower(other_key);
}

std::expected<bool, OperatorErrors> matching(const tree::TreeEntry& entry, const std::optional<types::Node>& stored,
                                             common::TimeSide side) {
  if (!stored) return false;
  if (entry.size != stored->size) return false;
  const auto now = TK_TRY(util::UtcTime::parse_rfc3339(entry.modified));
  return common::is_unchanged_time(side, now, common::SeenTimes{stored->created, stored->local_modified});
}

// What a download over a local file must still find there when it replaces
// it: the file as its row last saw it (a row stored before the local time was
// kept: as this pass saw it).
std::expected<client::ExpectedDestination, OperatorErrors> as_row_saw(const types::Node& row,
                                                                     const tree::TreeEntry& local) {
  const auto seen = TK_TRY(util::UtcTime::parse_rfc3339(local.modified));
  return client::ExpectedDestination::file(row.size, row.local_modified.value_or(seen));
}

std::expected<void, OperatorErrors> Operator::store_alike(const std::string& key, const tree::TreeEntry& service,
                                                          const tree::TreeEntry& local) {
  auto node = TK_TRY(tree::try_from<types::Node>(service));
  node.rpath = key;
  node.name = TK_TRY(common::get_file_name(key));
  node.local_modified = TK_TRY(util::UtcTime::parse_rfc3339(local.modified));
  TK_LOG_INFO(kLogTarget, "{} is one version on both sides; storing it", key);
  TK_TRY(node_state_->set(node));
  return {};
}

std::expected<void, OperatorErrors> Operator::decide(queue::QueueManager& queue, const CompareResult* tv,
                                                     const CompareResult* fs) {
  // Two nodes paired only by names that differ in letter case: when this
  // pass already moved one of them away, the other stands alone.
  bool alone = false;
  if (tv && fs && fs->entry.id && tv->entry.id != fs->entry.id) {
    if (moved_nodes_.contains(fs->key)) {
      fs = nullptr;
      alone = true;
    } else if (moved_nodes_.contains(tv->key)) {
      tv = nullptr;
      alone = true;
    }
  }
  TK_TRY(follow_same_moves(tv, fs));
  if (tv && fs) return both_sides(queue, *tv, *fs);
  if (fs) return local_only(queue, *fs, alone);
  return remote_only(queue, *tv, alone);
}

bool Operator::left_out(std::string_view key) const {
  return local_tree_.is_left_out(key) || remote_tree_.is_left_out(key);
}

// ---- A folder where the row has a file, or the reverse -----------------------

// One side holds a folder where the stored row has a file (or the reverse)
// and the other side holds nothing there. The row then tells neither that
// the item was deleted on the other side nor that it is new: taken either
// way, one side's content could be lost. The path, with everything below it,
// is left out of this run with a conflict naming it; its rows stay. Done
// before the walk, so that no move takes a row from inside it.
std::expected<void, OperatorErrors> Operator::leave_out_type_changes() {
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (!results_.one_sided(i)) continue;
    const auto pair = results_.at(i);
    const auto& [first, second] = pair;
    const CompareResult& side = first ? *first : *second;
    if (left_out(side.key)) continue;
    auto checked = leave_out_if_type_changed(side);
    if (checked) continue;
    (side.is_local ? local_tree_ : remote_tree_).leave_out(side.key, checked.error().display());
    TK_TRY(item_failed(side.key, std::move(checked).error()));
  }
  return {};
}

std::expected<void, OperatorErrors> Operator::leave_out_if_type_changed(const CompareResult& side) {
  const auto row = TK_TRY(node_state_->get(side.key));
  if (!row || is_folder(row->type) == is_folder(side.entry)) return {};
  const std::string full = TK_TRY(get_full_path(side.key));
  auto reason = fmt::format("a {} {} where the last sync saw a {}: {}", kind_of(is_folder(side.entry)),
                            side.is_local ? "on this computer" : "on tarvik", kind_of(is_folder(row->type)),
                            util::quote(full));
  TK_LOG_WARN(kLogTarget, "left out of this pass: {}", reason);
  (side.is_local ? local_tree_ : remote_tree_).leave_out(side.key, reason);
  auto conflict = add_conflict(side.key, *row, side.is_local ? &side : nullptr, side.is_local ? nullptr : &side);
  if (conflict || ends_run(conflict.error())) return conflict;
  // A side that cannot be described for a conflict still gets its path named.
  return record_error(conflict.error(), full, std::move(reason));
}

// ---- Only on the file system ------------------------------------------------

std::expected<void, OperatorErrors> Operator::local_only(queue::QueueManager& queue, const CompareResult& fs,
                                                         bool alone) {
  const std::string& key = fs.key;
  if (!alone && moved_nodes_.contains(key)) {
    TK_LOG_DEBUG(kLogTarget, "ignoring moved node {}", key);
    return {};
  }
  if (is_folder(fs.entry)) {
    const auto folder_id = TK_TRY(local_folder_id(key));
    // Deleted on the service, or a place given up for the service's (a
    // folder moved on both sides). It goes only if nothing below it needs
    // it: a new or changed item below brings it back (ensure_remote_folder).
    if (TK_TRY(stored_row_of(key, folder_id)) || TK_TRY(moved_elsewhere_on_service(key, folder_id))) {
      removal_sets_.local_removals.insert(key);
      service_deleted_.insert(key);
      return {};
    }
    TK_TRY(ensure_remote_parent(key));
    return create_tarvik_dir_recorded(fs);
  }
  // A file that holds no node is new, or a copy: it travels as a new file.
  const auto id = claims_.node_of(key);
  if (!id) return upload_to_tarvik(queue, fs);
  const auto row = TK_TRY(node_state_->get_by_id(*id));
  // A row in a part left out of this pass says nothing about where its file
  // is now: the file here travels as a new one, and the part is untouched.
  if (!row || left_out(row->rpath)) return upload_to_tarvik(queue, fs);
  if (row->rpath != key) return moved_locally(queue, fs, *row);
  return local_file_with_row(queue, fs, *row);
}

// A local file whose row lies at its own path.
std::expected<void, OperatorErrors> Operator::local_file_with_row(queue::QueueManager& queue, const CompareResult& fs,
                                                                  const types::Node& row) {
  if (remote_tree_.has_id(row.id)) return set_aside(fs.key, fs.entry, row);
  if (TK_TRY(matching(fs.entry, row, common::TimeSide::Local))) {
    removal_sets_.local_removals.insert(fs.key);
    return {};
  }
  // Changed here, gone on the service. When its folder went on the service,
  // the change keeps the folder and travels as a new file.
  if (below_service_deleted(fs.key)) return upload_to_tarvik(queue, fs);
  return add_conflict(row.rpath, row, &fs, nullptr);
}

// ---- Only on the service ----------------------------------------------------

std::expected<void, OperatorErrors> Operator::remote_only(queue::QueueManager& queue, const CompareResult& tv,
                                                          bool alone) {
  const std::string& key = tv.key;
  if (!alone && moved_nodes_.contains(key)) {
    TK_LOG_DEBUG(kLogTarget, "ignoring moved node, {}", key);
    return {};
  }
  if (!tv.entry.id) return std::unexpected(OperatorErrors(none_value()));
  auto row = TK_TRY(node_state_->get_by_id(*tv.entry.id));
  if (is_folder(tv.entry)) {
    if (TK_TRY(stored_row_of(key, *tv.entry.id))) {
      if (kept_for_unreadable_name(key)) return {};
      // Deleted locally; kept when something new or changed lies below it.
      removal_sets_.remote_removals.insert(key);
      locally_deleted_.insert(key);
      return {};
    }
    TK_TRY(ensure_local_parent(key));
    return create_local_dir(tv);
  }
  if (!row || left_out(row->rpath)) {
    TK_TRY(ensure_local_parent(key));
    return download_from_tarvik(queue, tv, client::ExpectedDestination::absent());
  }
  if (row->rpath != key) return moved_on_service(queue, tv, *row);
  return remote_file_with_row(queue, tv, *row);
}

// A service file whose row lies at its own path.
std::expected<void, OperatorErrors> Operator::remote_file_with_row(queue::QueueManager& queue,
                                                                   const CompareResult& tv, const types::Node& row) {
  if (local_tree_.has_id(*tv.entry.id)) {
    if (TK_TRY(is_valid_move(tv.entry))) return set_aside(tv.key, tv.entry, row);
    TK_TRY(ensure_local_parent(tv.key));
    return add_conflict(tv.key, row, nullptr, &tv);
  }
  if (TK_TRY(matching(tv.entry, row, common::TimeSide::Service))) {
    if (kept_for_unreadable_name(tv.key)) return {};
    removal_sets_.remote_removals.insert(tv.key);
    return {};
  }
  if (below_locally_deleted(tv.key)) {
    TK_TRY(ensure_local_parent(tv.key));
    return download_from_tarvik(queue, tv, client::ExpectedDestination::absent());
  }
  return add_conflict(tv.key, row, nullptr, &tv);
}

// An item missing here may have been renamed to a name the walk could not
// take, anywhere in its group: it stays on the service until that name is
// gone.
bool Operator::kept_for_unreadable_name(std::string_view key) const {
  if (!local_tree_.group_holds_unreadable_name(key)) return false;
  TK_LOG_INFO(kLogTarget, "keeping {} on tarvik: its group folder holds a name that is not UTF-8", key);
  return true;
}

// ---- Rows found by path ------------------------------------------------------

// True when the row at `key` stands for the node `id`. A row there for
// another node is stale (its item went on both sides, and a new one took the
// name): it says nothing about the item now at `key`, so it is dropped with
// the rows below it, and the item counts as new. An absent `id` (a local
// folder without its attribute) takes the row as it stands.
std::expected<bool, OperatorErrors> Operator::stored_row_of(std::string_view key,
                                                            const std::optional<std::string>& id) {
  auto row = TK_TRY(node_state_->get(key));
  if (!row) return false;
  if (!id || row->id == *id) return true;
  TK_LOG_INFO(kLogTarget, "dropping the stale row at {}: node {} stands there now, not {}", key, *id, row->id);
  TK_TRY(node_state_->remove(row->rpath));
  return false;
}

// The node id a local folder carries in its attribute (set when the folder
// was created on either side); none when it has none.
std::expected<std::optional<std::string>, OperatorErrors> Operator::local_folder_id(std::string_view key) const {
  const std::string full = TK_TRY(get_full_path(key));
  return TK_TRY(fs_xattr::get(full, "node_id"));
}

// ---- On both sides ----------------------------------------------------------

// The row at the service's key. A name that differs in a letter outside ASCII
// is not found by the stored paths' case-blind lookup; the node ids find it.
std::expected<std::optional<types::Node>, OperatorErrors> Operator::row_for_pair(const CompareResult& tv,
                                                                                const CompareResult& fs) {
  auto row = TK_TRY(node_state_->get(tv.key));
  if (row) return row;
  const std::string lower = util::to_lower(tv.key);
  for (const auto* id : {&tv.entry.id, &fs.entry.id}) {
    if (!*id) continue;
    auto by_id = TK_TRY(node_state_->get_by_id(**id));
    if (by_id && util::to_lower(by_id->rpath) == lower) return by_id;
  }
  return std::nullopt;
}

std::expected<void, OperatorErrors> Operator::both_sides(queue::QueueManager& queue, const CompareResult& tv,
                                                         const CompareResult& fs) {
  // Two nodes whose names differ in letter case only, the local one moved
  // on the service from here to another place: the pair there moves it, and
  // this pair waits for the next pass instead of mixing the two.
  if (const auto held = claims_.node_of(fs.key); held && tv.entry.id != held) {
    const auto places = remote_tree_.keys_for_id(*held);
    const auto local_row = TK_TRY(node_state_->get_by_id(*held));
    const bool will_move = places.size() == 1 && places.front() != fs.key && !local_tree_.contains(places.front());
    if (local_row && local_row->rpath == fs.key && will_move) {
      TK_LOG_INFO(kLogTarget, "{} waits: the node here moves to {} first", tv.key, places.front());
      return {};
    }
  }
  const auto row = TK_TRY(row_for_pair(tv, fs));
  // A rename of letter case only is one node's: the row's, on both sides.
  const bool one_node = row && tv.entry.id == row->id && (!fs.entry.id || fs.entry.id == row->id);
  if (one_node && is_path_casing_only(row, fs.key, tv.key)) return move_tarvik_node(fs.key, *row);
  if (one_node && is_path_casing_only(row, tv.key, fs.key)) {
    if (TK_TRY(outside_space(row->rpath)) || TK_TRY(outside_space(tv.key))) return {};
    auto moved = move_local_node(*row, tv.key);
    if (moved) {
      moved_nodes_.insert(row->rpath);
      return {};
    }
    const auto* io = std::get_if<OperatorErrors::IOError>(&moved.error().variant());
    if (io && io->inner.code() == EEXIST) {
      return add_conflict(tv.key, TK_TRY(tree::try_from<types::Node>(tv.entry)), &fs, &tv);
    }
    return moved;
  }
  if (is_folder(tv.entry) || is_folder(fs.entry)) {
    // Two folders whose names differ only in letter case, with no row to
    // tell which side renamed: never a transfer. The user renames one.
    const std::string full = TK_TRY(get_full_path(fs.key));
    TK_LOG_WARN(kLogTarget, "folder names differ only in letter case: {} and {}", fs.key, tv.key);
    return record_error(OperatorErrors::RunError{"folder names differ only in letter case"}, full,
                        fmt::format("folder names differ only in letter case: {} and {}", fs.key, tv.key));
  }
  // The service side is unchanged only when the row stands for the node at
  // this path: a new version must never go to another node.
  const bool same_node = row && tv.entry.id == row->id;
  if (same_node && TK_TRY(matching(tv.entry, row, common::TimeSide::Service))) {
    return update_file_on_tarvik(queue, fs);
  }
  if (TK_TRY(matching(fs.entry, row, common::TimeSide::Local))) {
    return download_from_tarvik(queue, tv, TK_TRY(as_row_saw(*row, fs.entry)));
  }
  if (same_node && TK_TRY(one_version(queue, fs.key, tv.entry, fs.entry))) {
    return store_alike(tv.key, tv.entry, fs.entry);
  }
  return add_conflict(tv.key, TK_TRY(tree::try_from<types::Node>(tv.entry)), &fs, &tv);
}

// ---- Folders deleted on one side, kept for what lies below ------------------

bool Operator::below_service_deleted(std::string_view key) const {
  const auto parent = parent_key(key);
  return !parent.empty() && parents_queued(service_deleted_, parent);
}

bool Operator::below_locally_deleted(std::string_view key) const {
  const auto parent = parent_key(key);
  return !parent.empty() && parents_queued(locally_deleted_, parent);
}

std::expected<void, OperatorErrors> Operator::ensure_remote_parent(std::string_view key) {
  const auto parent = parent_key(key);
  return parent.empty() ? Result() : ensure_remote_folder(parent);
}

std::expected<void, OperatorErrors> Operator::ensure_local_parent(std::string_view key) {
  const auto parent = parent_key(key);
  return parent.empty() ? Result() : ensure_local_folder(parent);
}

std::expected<void, OperatorErrors> Operator::ensure_remote_folder(std::string_view key) {
  const std::string k(key);
  if (!service_deleted_.contains(k) || !removal_sets_.local_removals.contains(k)) return {};
  TK_TRY(ensure_remote_parent(k));
  auto entry = local_tree_.find(k);
  if (!entry) return std::unexpected(OperatorErrors::UnexpectedNone{fmt::format("missing local folder: {}", k)});
  TK_LOG_INFO(kLogTarget, "keeping {}: new or changed items below it", k);
  TK_TRY(create_tarvik_dir_recorded(CompareResult{k, *entry, true}));
  removal_sets_.local_removals.erase(k);
  return {};
}

std::expected<void, OperatorErrors> Operator::ensure_local_folder(std::string_view key) {
  const std::string k(key);
  if (!locally_deleted_.contains(k) || !removal_sets_.remote_removals.contains(k)) return {};
  TK_TRY(ensure_local_parent(k));
  auto entry = remote_tree_.find(k);
  if (!entry) return std::unexpected(OperatorErrors::UnexpectedNone{fmt::format("missing tarvik folder: {}", k)});
  TK_LOG_INFO(kLogTarget, "keeping {}: new or changed items below it", k);
  TK_TRY(create_local_dir(CompareResult{k, *entry, false}));
  removal_sets_.remote_removals.erase(k);
  return {};
}

// ---- Folders ----------------------------------------------------------------

std::expected<void, OperatorErrors> Operator::create_tarvik_dir(const CompareResult& fs) {
  const std::string full = TK_TRY(get_full_path(fs.key));
  TK_LOG_DEBUG(kLogTarget, "creating folder node {}", fs.key);
  if (fs.key.empty()) return std::unexpected(OperatorErrors::CreateTarvikDirError{"get parent_path failed"});
  // The folder takes the new node's id as its attribute.
  if (TK_TRY(outside_space(fs.key))) return {};
  const std::string parent(parent_key(fs.key));
  auto parent_entry = remote_tree_.find(parent);
  if (!parent_entry) {
    return std::unexpected(OperatorErrors::CreateTarvikDirError{fmt::format("parent missing in tarvik: {}", parent)});
  }
  const auto parent_node = TK_TRY(tree::try_from<types::Node>(*parent_entry));
  const std::string name = TK_TRY(common::get_file_name(fs.key));
  auto node = TK_TRY(client_->new_folder(parent_node.id, name, fs.entry.modified));
  node.rpath = fs.key;
  TK_TRY(fs_xattr::set(full, "node_id", node.id));
  TK_TRY(node_state_->set(node));
  TK_TRY(remote_tree_.add(fs.key, tree::entry_from_node(node)));
  return {};
}

std::expected<void, OperatorErrors> Operator::create_tarvik_dir_recorded(const CompareResult& fs) {
  auto created = create_tarvik_dir(fs);
  if (created) return {};
  // Named by its step here; item_failed records it, once.
  TK_LOG_ERROR(kLogTarget, "sync.operator.createTarvikDir: {:?}", created.error());
  sentry::capture_error(created.error());
  failure_reported_ = true;
  return created;
}

// Creates the folder and every missing folder above it inside the space
// folder, one checked level at a time.
std::expected<void, OperatorErrors> Operator::create_local_dir(const CompareResult& tv) {
  const std::string full = TK_TRY(get_full_path(tv.key));
  if (TK_TRY(outside_space(tv.key))) return {};
  for (auto slash = tv.key.find('/');; slash = tv.key.find('/', slash + 1)) {
    const std::string_view level_key = std::string_view(tv.key).substr(0, slash);
    const std::string level = TK_TRY(get_full_path(level_key));
    // Only a level this pass makes is its own write: a folder that was
    // already there (the group folder, say) must still be watched for
    // changes around a service deletion.
    const bool made_here = !util::sys::lstat(level);
    if (made_here) note_written(level_key);
    auto made = common::create_directory(level);
    if (!made) {
      const auto* io = std::get_if<errors::CommonErrors::IOError>(&made.error().variant());
      const auto kind = io ? util::io_kind_name(io->inner.kind()) : std::string_view("Other");
      auto message = fmt::format("Error creating folder: {}, {}", full, kind);
      TK_LOG_ERROR(kLogTarget, "{}", message);
      return std::unexpected(OperatorErrors::CreateLocalDirError{std::move(message)});
    }
    if (made_here) {
      own_writes_->note_folder_time(tree_keys::parent_of(level_key));
      own_writes_->note_folder_time(level_key);
    }
    if (slash == std::string::npos) break;
  }
  if (!tv.entry.id) return std::unexpected(OperatorErrors(none_value()));
  TK_TRY(fs_xattr::set(full, "node_id", *tv.entry.id));
  if (const auto before = TK_TRY(node_state_->get_by_id(*tv.entry.id)); before && before->rpath != tv.key) {
    rows_taken_.insert_or_assign(tv.key, before->rpath);
  }
  TK_TRY(node_state_->set(TK_TRY(tree::try_from<types::Node>(tv.entry))));
  TK_LOG_DEBUG(kLogTarget, "created directory {}", full);
  return {};
}

// ---- Transfers --------------------------------------------------------------

// An upload writes back to its file (the node-id attribute, the times): a
// file that lies outside the space folder through a link is not uploaded.
std::expected<void, OperatorErrors> Operator::upload_to_tarvik(queue::QueueManager& queue, const CompareResult& fs) {
  if (TK_TRY(outside_space(fs.key))) return {};
  TK_TRY(ensure_remote_parent(fs.key));
  const std::string full = TK_TRY(get_full_path(fs.key));
  const std::string parent = common::native_path(TK_TRY(common::get_parent_path(fs.key)));
  const auto status = TK_TRY(tree::try_from<tree::FileMetadata>(fs.entry));
  auto parent_entry = remote_tree_.find(parent);
  if (!parent_entry) {
    sentry::capture_message("tarvik upload skipped due to parent missing", sentry::Level::Error,
                            {{"fullPath", fs.key}, {"parentPath", parent}});
    TK_LOG_WARN(kLogTarget, "Skipping: {} due parent is missing", full);
    return {};
  }
  auto parent_node = TK_TRY(tree::try_from<types::Node>(*parent_entry));
  TK_LOG_DEBUG(kLogTarget, "Adding to uploading queue: {}", full);
  TK_TRY(queue.add_item(
      queue::QueueItem::new_file(std::move(parent_node), full, client::FileMetadata::from_stat(status), node_state_)));
  return {};
}

std::expected<void, OperatorErrors> Operator::update_file_on_tarvik(queue::QueueManager& queue,
                                                                    const CompareResult& fs) {
  if (TK_TRY(outside_space(fs.key))) return {};
  auto row = TK_TRY(node_state_->get(fs.key));
  if (!row) {
    return std::unexpected(OperatorErrors::UnexpectedNone{fmt::format("failed to find the internal state:  {}", fs.key)});
  }
  const std::string full = TK_TRY(get_full_path(fs.key));
  const auto status = TK_TRY(tree::try_from<tree::FileMetadata>(fs.entry));
  TK_LOG_DEBUG(kLogTarget, "Adding to queue request to update: {}", full);
  TK_TRY(queue.add_item(
      queue::QueueItem::new_file_version(std::move(*row), client::FileMetadata::from_stat(status), node_state_, full)));
  return {};
}

std::expected<void, OperatorErrors> Operator::download_from_tarvik(queue::QueueManager& queue, const CompareResult& tv,
                                                                   const client::ExpectedDestination& expected) {
  const std::string full = TK_TRY(get_full_path(tv.key));
  if (TK_TRY(outside_space(tv.key))) return {};
  auto node = TK_TRY(tree::try_from<types::Node>(tv.entry));
  TK_LOG_DEBUG(kLogTarget, "adding to downloading queue: {}", full);
  note_written(tv.key);
  auto item = queue::QueueItem::download(std::move(node), node_state_, full, expected);
  item.placed_record = support_.placed_file;
  TK_TRY(queue.add_item(std::move(item)));
  return {};
}

// ---- Conflicts ----------------------------------------------------------------

std::expected<void, OperatorErrors> Operator::add_conflict(std::string rpath, types::Node node,
                                                           const CompareResult* local, const CompareResult* remote) {
  types::SyncConflict conflict;
  conflict.rpath = std::move(rpath);
  conflict.space_id = space_id_;
  conflict.space_dir = space_dir_;
  conflict.node = std::move(node);
  if (local) conflict.local_detail = TK_TRY(local_detail(*local));
  if (remote) conflict.remote_detail = TK_TRY(remote_detail(*remote));
  TK_TRY(sync_state_.add_conflict(std::move(conflict)));
  return {};
}

}  // namespace tarvik::operator_
