/*
 * Settles, for each file node that the comparison pairs touch, which local file holds it. decide
 * first gathers the node ids into a set, so a node named by several pairs is judged once, then
 * passes each to decide_node. That step works from the trees and stored rows alone and records a
 * holder in two mirrored maps, which node_of and holder_of later read without touching disk or
 * rows.
 */
#include "engine/claims.hpp"

#include <unordered_set>
#include <vector>

namespace tarvik::claims {

namespace {

using errors::OperatorErrors;

bool is_file(types::NodeType type) { return type == types::NodeType::NodeTypeFile; }

bool file_at(const tree::Tree& local, std::string_view key) {
  const auto entry = local.find(key);
  return entry && is_file(entry->node_type);
}

// The file row standing exactly at `key` (the rows' look-up ignores letter
// case; a row at another spelling stands elsewhere).
std::expected<std::optional<types::Node>, OperatorErrors> file_row_at(
    const space_node_state::SpaceNodeStateTrait& rows, const std::string& key) {
  auto row = TK_TRY(rows.get(key));
  if (!row || row->rpath != key || !is_file(row->type)) return std::nullopt;
  return row;
}

}  // namespace

std::expected<Claims, OperatorErrors> Claims::decide(const tree::Differences& pairs, const tree::Tree& local,
                                                     const tree::Tree& remote,
                                                     const space_node_state::SpaceNodeStateTrait& rows) {
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto pair = pairs.at(i);
    for (const auto* side : {pair.first ? &*pair.first : nullptr, pair.second ? &*pair.second : nullptr}) {
      if (!side || !is_file(side->entry.node_type)) continue;
      if (side->entry.id) ids.insert(*side->entry.id);
      if (!side->is_local) continue;
      // The row's id counts as well: a file whose attribute is missing or names another node still
      // brings the node of its path into the decision.
      if (auto row = TK_TRY(file_row_at(rows, side->key))) ids.insert(std::move(row->id));
    }
  }
  Claims claims;
  // A row that cannot be read ends the whole decision here, dropping the partly filled claims.
  for (const auto& id : ids) TK_TRY(claims.decide_node(id, local, remote, rows));
  return claims;
}

std::expected<void, OperatorErrors> Claims::decide_node(const std::string& id, const tree::Tree& local,
                                                        const tree::Tree& remote,
                                                        const space_node_state::SpaceNodeStateTrait& rows) {
  std::vector<std::string> carriers;
  for (auto& key : local.keys_for_id(id)) {
    if (!file_at(local, key)) continue;
    // A file standing at another node's row holds that node.
    const auto standing = TK_TRY(file_row_at(rows, key));
    // With files x and y swapped, each stands at the other node's row, so neither is a carrier and
    // the row decides below.
    if (standing && standing->id != id) continue;
    carriers.push_back(std::move(key));
  }
  std::optional<std::string> holder;
  const auto listed = remote.keys_for_id(id);
  const auto row = TK_TRY(rows.get_by_id(id));
  // Tested before the row: if f became g on both sides and a new f was made, the row may still
  // name f, yet g must hold the node.
  if (carriers.size() == 1 && listed.size() == 1 && listed.front() == carriers.front()) {
    holder = carriers.front();
  } else if (row && is_file(row->type) && file_at(local, row->rpath)) {
    holder = row->rpath;
  } else if (carriers.size() == 1) {
    holder = carriers.front();
  }
  if (!holder) return {};
  // The key is copied here because the next line moves it out of holder.
  node_of_.insert_or_assign(*holder, id);
  holder_of_.insert_or_assign(id, std::move(*holder));
  return {};
}

std::optional<std::string> Claims::node_of(std::string_view key) const {
  const auto found = node_of_.find(std::string(key));
  if (found == node_of_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Claims::holder_of(std::string_view id) const {
  const auto found = holder_of_.find(std::string(id));
  if (found == holder_of_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tarvik::claims
