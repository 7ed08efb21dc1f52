// Local items without rows. The walk takes such an item for a new one; but
// its node-id attribute may name a node the service lists at another place
// that this computer no longer has. Either the user moved it here (a file
// placed by a download whose row a kill lost, then renamed; a folder
// renamed while its files were coming down for the first time), or someone
// moved it on the service while this computer had no row (a lost database,
// a kill before the rows of placed files were stored). Uploading it anew
// and downloading the other place would leave two of everything.
//
// Only evidence that this computer moved it moves the node on the service:
// the record of placed files (engine/placed.hpp) naming the service's place
// for a file, the folder's row standing at the service's place for a
// folder. Without it the service's place is followed: the local item is
// renamed there (after a look), and where the contents differ the walk then
// finds both sides without a row, a conflict with both kept. A colleague's
// move is never undone. Either way the walk then sees both sides at one
// place.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "engine/placed.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "test_settings.hpp"
#include "tree_keys.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::operator_ {

namespace {

using errors::OperatorErrors;
using tree::CompareResult;

// Each round moves the items of one more level (an item moved inside a
// folder that was itself moved waits for the folder's round); deeper chains
// are left to the walk as before.
constexpr int kRounds = 4;

bool is_folder(const tree::TreeEntry& entry) { return entry.node_type != types::NodeType::NodeTypeFile; }

using tree_keys::at_or_below;
using tree_keys::parent_of;

std::string_view name_of(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Equal as the comparison of the trees takes a file to be unchanged.
bool same_content(const tree::TreeEntry& a, const tree::TreeEntry& b) {
  if (a.size != b.size) return false;
  const auto same = common::is_same_time(a.modified, b.modified);
  return same && *same;
}

// The move whose old place holds `key`, the innermost when several do.
const UnrowedMove* move_holding(const std::vector<UnrowedMove>& moves, std::string_view key) {
  const UnrowedMove* found = nullptr;
  for (const auto& move : moves) {
    if (at_or_below(key, move.from) && (!found || move.from.size() > found->from.size())) found = &move;
  }
  return found;
}

std::string moved_key(const UnrowedMove& move, std::string_view key) {
  return move.to + std::string(key.substr(move.from.size()));
}

// The one side of a pair that has one side only; none for a pair of two.
const CompareResult* single_side(const tree::ComparePair& pair) {
  if (pair.first.has_value() == pair.second.has_value()) return nullptr;
  return pair.first ? &*pair.first : &*pair.second;
}

}  // namespace

std::expected<void, OperatorErrors> Operator::pair_unrowed_moves() {
  TK_TRY(leave_out_odd_nodes());
  const auto record = placed::PlacedRecord(support_.placed_file).read(remote_tree_.size());
  if (!record) TK_LOG_ERROR(kLogTarget, "moves of files without rows wait: {}", record.error().display());
  const placed::Places none;
  const placed::Places& placed = record ? *record : none;
  for (int round = 0; round < kRounds; ++round) {
    const auto moves = TK_TRY(unrowed_moves());
    std::vector<UnrowedMove> on_service;
    std::vector<UnrowedMove> here;
    for (const auto& move : moves) {
      // Without the record neither place is known to be the right one.
      if (!record && !move.folder) {
        remote_tree_.leave_out(move.from, "the record of placed files cannot be read");
        local_tree_.leave_out(move.to, "the record of placed files cannot be read");
        continue;
      }
      if (TK_TRY(moved_here(move, placed))) {
        // Changed as well, it is no longer known to be that node: the walk
        // keeps both.
        if (move.same_content && TK_TRY(carry_unrowed_move(move))) on_service.push_back(move);
      } else if (TK_TRY(follow_service_place(move))) {
        here.push_back(move);
      }
    }
    if (on_service.empty() && here.empty()) return {};
    TK_TRY(follow_unrowed_moves(on_service, here));
  }
  return {};
}

// The evidence that this computer moved the node from the service's place:
// for a file, the record of placed files names that place; for a folder,
// its row stands there (unrowed_move lets a folder's row stand only there).
std::expected<bool, OperatorErrors> Operator::moved_here(const UnrowedMove& move,
                                                         const std::map<std::string, std::string>& placed) {
  if (move.folder) {
    const auto row = TK_TRY(node_state_->get_by_id(move.id));
    return row && row->rpath == move.from;
  }
  const auto noted = placed.find(move.id);
  return noted != placed.end() && noted->second == TK_TRY(get_full_path(move.from));
}

// The local item goes to the service's place, with the look of still_moved
// just before: it still stands here with its node, nothing took that place.
// False when it cannot (no folder for it here, a link out of the space
// folder, the look or the rename failed): the walk then keeps both.
std::expected<bool, OperatorErrors> Operator::follow_service_place(const UnrowedMove& move) {
  const auto parent = local_tree_.find(parent_of(move.from));
  if (!parent || is_folder(*parent) == false || left_out(parent_of(move.from))) return false;
  if (TK_TRY(outside_space(move.to)) || TK_TRY(outside_space(move.from))) return false;
  test_settings::pause_at(test_settings::Pause::BeforeUnrowedMove, move.to);
  if (!TK_TRY(still_moved(move, move.folder))) return false;
  const std::string from = TK_TRY(get_full_path(move.to));
  const std::string to = TK_TRY(get_full_path(move.from));
  if (beneath_) beneath_->forget();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    TK_LOG_WARN(kLogTarget, "not following the service's place {} for {}: {}", move.from, move.to,
                util::last_io_error("rename", from).display());
    return false;
  }
  note_moved(move.to, move.from);
  if (move.row_here) TK_TRY(rows_follow(move.to, move.from));
  TK_LOG_INFO(kLogTarget, "moved on tarvik: {} follows to {}", move.to, move.from);
  return true;
}

// A node the service tree leaves out (a name that cannot be a file name)
// may still have its item here, under the name it had before: that item is
// neither deleted as gone on the service nor uploaded as new.
std::expected<void, OperatorErrors> Operator::leave_out_odd_nodes() {
  std::vector<std::string> places;
  for (const auto& id : remote_tree_.left_out_ids()) {
    for (auto& key : local_tree_.keys_for_id(id)) places.push_back(std::move(key));
    if (auto row = TK_TRY(node_state_->get_by_id(id))) places.push_back(std::move(row->rpath));
  }
  // Sorted, a folder comes before what lies below it, which goes with it.
  std::sort(places.begin(), places.end());
  std::vector<std::string> tops;
  for (auto& place : places) {
    if (!tops.empty() && at_or_below(place, tops.back())) continue;
    TK_LOG_WARN(kLogTarget, "left out of this pass: {} holds a node the service lists under a name that cannot be used",
                place);
    local_tree_.leave_out(place, fmt::format("its node is left out on the service: {}", util::quote(place)));
    tops.push_back(std::move(place));
  }
  return {};
}

std::expected<std::vector<UnrowedMove>, OperatorErrors> Operator::unrowed_moves() {
  // The local-only side is looked at first: a first sync differs in every
  // entry, all of them on the service only, and needs no set of their keys.
  std::vector<CompareResult> local_only;
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (!results_.one_sided(i)) continue;
    auto pair = results_.at(i);
    const auto* side = single_side(pair);
    if (side && side->is_local) local_only.push_back(*side);
  }
  std::vector<UnrowedMove> moves;
  if (local_only.empty()) return moves;
  std::unordered_set<std::string> service_only;
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (!results_.one_sided(i)) continue;
    auto pair = results_.at(i);
    const auto* side = single_side(pair);
    if (side && !side->is_local) service_only.insert(side->key);
  }
  if (service_only.empty()) return moves;
  for (const auto& side : local_only) {
    // What lies below a moved item follows it.
    const bool inside = std::any_of(moves.begin(), moves.end(),
                                    [&](const UnrowedMove& move) { return at_or_below(side.key, move.to); });
    if (inside) continue;
    if (auto move = TK_TRY(unrowed_move(side, service_only))) moves.push_back(std::move(*move));
  }
  // Two local items naming one node (a folder copied with its attribute):
  // neither is taken for the node.
  std::map<std::string, int> claims;
  for (const auto& move : moves) ++claims[move.id];
  std::erase_if(moves, [&](const UnrowedMove& move) { return claims[move.id] > 1; });
  return moves;
}

std::expected<std::optional<UnrowedMove>, OperatorErrors> Operator::unrowed_move(
    const CompareResult& fs, const std::unordered_set<std::string>& service_only) {
  const std::string& key = fs.key;
  // A group folder is the group's own; it is never a moved node.
  if (key.find('/') == std::string::npos || left_out(key)) return std::nullopt;
  const bool folder = is_folder(fs.entry);
  std::optional<std::string> id = fs.entry.id;
  if (folder) {
    auto read = local_folder_id(key);
    if (!read) return std::nullopt;
    id = std::move(*read);
  }
  if (!id || !common::is_plain_component(*id)) return std::nullopt;

  // The trees are looked at before the rows: most items fail here already.
  const auto places = remote_tree_.keys_for_id(*id);
  if (places.size() != 1) return std::nullopt;
  const std::string& from = places.front();
  // A change of letter case only is the pair's own business.
  if (!service_only.contains(from) || left_out(from) || util::to_lower(from) == util::to_lower(key)) {
    return std::nullopt;
  }
  const auto service = remote_tree_.find(from);
  if (!service || is_folder(*service) != folder) return std::nullopt;
  if (!folder && claims_.holder_of(*id) != key) return std::nullopt;
  // A folder's row at its local place, for its own node, says the service
  // moved it; any other row here is the walk's.
  const auto at_key = TK_TRY(node_state_->get(key));
  const bool row_here = folder && at_key && at_key->id == *id && at_key->rpath == key;
  if (at_key && !row_here) return std::nullopt;
  // A file with a row elsewhere is the walk's move; a folder's row may only
  // stand at the old place, or at the local one.
  const auto row = TK_TRY(node_state_->get_by_id(*id));
  if (row && (!folder || (row->rpath != from && !row_here))) return std::nullopt;

  const std::string parent(parent_of(key));
  if (at_or_below(parent, from) || left_out(parent)) return std::nullopt;
  const auto parent_entry = remote_tree_.find(parent);
  if (!parent_entry || !parent_entry->id || !is_folder(*parent_entry)) return std::nullopt;
  return UnrowedMove{from, key, std::move(*id), folder, folder || same_content(*service, fs.entry), row_here};
}

// The rows follow a move already made. Should they not (a row of another
// node still stands at the new place), the item fails alone with a sync
// error, and the next pass finds the rows as they are.
std::expected<void, OperatorErrors> Operator::rows_follow(const std::string& from, const std::string& to) {
  auto moved = node_state_->move_node(from, to);
  if (moved) return {};
  return item_failed(to, OperatorErrors(std::move(moved).error()));
}

// True when the node was moved on the service. A refused move leaves both
// places out of this run, so that neither is deleted nor sent again.
std::expected<bool, OperatorErrors> Operator::carry_unrowed_move(const UnrowedMove& move) {
  const auto service = remote_tree_.find(move.from);
  const auto parent = remote_tree_.find(parent_of(move.to));
  if (!service || !parent || !parent->id) return false;
  if (TK_TRY(outside_space(move.to))) return false;
  test_settings::pause_at(test_settings::Pause::BeforeUnrowedMove, move.to);
  if (!TK_TRY(still_moved(move, is_folder(*service)))) {
    TK_LOG_INFO(kLogTarget, "not moving {} to {} on tarvik: changed since it was read", move.from, move.to);
    return false;
  }
  auto renamed = client_->rename_node(move.id, *parent->id, name_of(move.to));
  if (!renamed) {
    OperatorErrors error(std::move(renamed).error());
    const std::string full = TK_TRY(get_full_path(move.to));
    TK_LOG_ERROR(kLogTarget, "leaving {} and {} for the next pass: {}", move.from, move.to, error.display());
    sentry::capture_error(error);
    const auto reason = fmt::format("its move to {} failed", util::quote(move.to));
    remote_tree_.leave_out(move.from, reason);
    local_tree_.leave_out(move.to, reason);
    TK_TRY(record_error(error, full, std::nullopt));
    return false;
  }
  const auto row = TK_TRY(node_state_->get(move.from));
  if (row && row->id == move.id) TK_TRY(rows_follow(move.from, move.to));
  TK_LOG_INFO(kLogTarget, "moved on this computer before its row was stored: {} to {}", move.from, move.to);
  return true;
}

// The look just before the move: the item still stands at its new place with
// the node's attribute, and nothing took the old place since.
std::expected<bool, OperatorErrors> Operator::still_moved(const UnrowedMove& move, bool folder) {
  const std::string from = TK_TRY(get_full_path(move.from));
  const std::string to = TK_TRY(get_full_path(move.to));
  auto old_place = util::sys::lstat(from);
  if (old_place || old_place.error().kind() != util::IoKind::NotFound) return false;
  auto now = util::sys::lstat(to);
  if (!now || (folder ? !S_ISDIR(now->st_mode) : !S_ISREG(now->st_mode))) return false;
  auto id = fs_xattr::get(to, "node_id");
  return id && *id == move.id;
}

// The service tree as the service has it now: every key at or below a
// moved node's old place lies below its new place. The pairs are made again
// from it.
std::expected<void, OperatorErrors> Operator::follow_unrowed_moves(const std::vector<UnrowedMove>& moves,
                                                                   const std::vector<UnrowedMove>& followed_here) {
  std::vector<std::string> moved_keys;
  if (!moves.empty()) moved_keys = TK_TRY(move_service_tree(moves));
  for (const auto& move : followed_here) {
    local_tree_ = TK_TRY(local_tree_.moved(move.to, move.from));
    for (std::size_t i = 0; i < local_tree_.size(); ++i) {
      const auto view = local_tree_.view_at(i);
      if (at_or_below(view.key, move.from)) moved_keys.emplace_back(view.key);
    }
  }
  std::vector<tree::LeftOut> mismatched;
  const auto seen = TK_TRY(node_state_->seen_files());
  results_ = TK_TRY(remote_tree_.differences(local_tree_, space_dir_, &mismatched, &seen));
  TK_TRY(decide_claims());
  for (auto& item : mismatched) {
    const std::string full = TK_TRY(get_full_path(item.key));
    TK_LOG_WARN(kLogTarget, "left out of this pass: {}", item.reason);
    TK_TRY(record_error(OperatorErrors::RunError{item.reason}, full, item.reason));
    local_tree_.leave_out(std::move(item.key), std::move(item.reason));
  }
  return adopt_rows(moved_keys);
}

// The service tree as the service has it after `moves`; returns the keys
// that moved.
std::expected<std::vector<std::string>, OperatorErrors> Operator::move_service_tree(
    const std::vector<UnrowedMove>& moves) {
  std::map<std::string, std::string> new_parents;  // node id to the id of its new parent
  for (const auto& move : moves) new_parents[move.id] = *remote_tree_.find(parent_of(move.to))->id;
  tree::Tree moved(false);
  std::vector<std::string> moved_keys;
  for (std::size_t i = 0; i < remote_tree_.size(); ++i) {
    const auto view = remote_tree_.view_at(i);
    auto entry = view.to_owned();
    const auto* move = move_holding(moves, view.key);
    if (!move) {
      TK_TRY(moved.add(view.key, entry));
      continue;
    }
    std::string key = moved_key(*move, view.key);
    auto node = TK_TRY(tree::try_from<types::Node>(entry));
    node.rpath = key;
    if (view.key == move->from) {
      node.name = std::string(name_of(key));
      node.parent_id = new_parents[move->id];
      entry.name = node.name;
    }
    entry.data_type = std::move(node);
    TK_TRY(moved.add(key, entry));
    moved_keys.push_back(std::move(key));
  }
  for (const auto& item : remote_tree_.left_out()) {
    const auto* move = move_holding(moves, item.key);
    moved.leave_out(move ? moved_key(*move, item.key) : item.key, item.reason);
  }
  for (const auto& id : remote_tree_.left_out_ids()) moved.leave_out_id(id);
  remote_tree_ = std::move(moved);
  return moved_keys;
}

// Below a moved node, an item that both sides now hold as one node, alike,
// gets the row a finished transfer would have stored: a later change on one
// side is then a change, not a conflict.
std::expected<void, OperatorErrors> Operator::adopt_rows(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (left_out(key)) continue;
    const auto service = remote_tree_.find(key);
    const auto local = local_tree_.find(key);
    if (!service || !local || !service->id || is_folder(*service) != is_folder(*local)) continue;
    if (is_folder(*local)) {
      auto id = local_folder_id(key);
      if (!id || *id != service->id) continue;
    } else if (local->id != service->id || !same_content(*service, *local)) {
      continue;
    }
    if (TK_TRY(node_state_->get(key))) continue;
    if (const auto row = TK_TRY(node_state_->get_by_id(*service->id))) {
      TK_TRY(node_state_->move_node(row->rpath, key));
      continue;
    }
    auto node = TK_TRY(tree::try_from<types::Node>(*service));
    if (!is_folder(*local)) node.local_modified = TK_TRY(util::UtcTime::parse_rfc3339(local->modified));
    TK_TRY(node_state_->set(node));
  }
  return {};
}

}  // namespace tarvik::operator_
