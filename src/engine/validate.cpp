#include "engine/validate.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "space_node_state.hpp"
#include "tree.hpp"
#include "tree_keys.hpp"

namespace tarvik::sync {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync";

bool at_or_below(std::string_view rpath, std::span<const std::string> roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return tree_keys::at_or_below(rpath, root);
  });
}

// Where both trees hold the node of the row at `rpath`, at one path that has
// no row: the node was moved alike on both sides, and its row follows it
// instead of being dropped (a later change on one side is then no conflict).
// Folders carry no id in the file-system tree; a local folder at the
// service folder's path counts.
std::expected<std::optional<std::string>, errors::SyncErrors> moved_alike(
    const space_node_state::SpaceNodeStateTrait& state, std::string_view rpath, const tree::Tree& service_tree,
    const tree::Tree& local_tree) {
  const auto row = TK_TRY(state.get(rpath));
  if (!row) return std::nullopt;
  const auto keys = service_tree.keys_for_id(row->id);
  if (keys.size() != 1) return std::nullopt;
  const auto local = local_tree.find(keys.front());
  if (!local) return std::nullopt;
  const bool file = local->node_type == types::NodeType::NodeTypeFile;
  if (file ? local->id != row->id : row->type == types::NodeType::NodeTypeFile) return std::nullopt;
  if (TK_TRY(state.get(keys.front()))) return std::nullopt;
  return keys.front();
}

enum class Unmatched : std::uint8_t { Remove, Keep };

// The orphan rows of the space: each follows its node when that was moved
// alike on both sides; the others are removed or kept as `unmatched` says.
std::expected<void, errors::SyncErrors> walk_orphans(std::string_view name,
                                                     const space_node_state::SpaceNodeStateTrait& state,
                                                     const tree::Tree& service_tree, const tree::Tree& local_tree,
                                                     std::span<const std::string> kept_roots, Unmatched unmatched) {
  TK_LOG_DEBUG(kLogTarget, "state orphans: scanning {}", name);
  auto orphans = TK_TRY(state.discover_orphans(service_tree, local_tree));
  std::erase_if(orphans, [&](const std::string& rpath) { return at_or_below(rpath, kept_roots); });
  if (orphans.empty()) {
    TK_LOG_DEBUG(kLogTarget, "state orphans: none found in {}", name);
    return {};
  }
  std::sort(orphans.begin(), orphans.end());
  std::vector<std::string> followed;
  for (const auto& rpath : orphans) {
    // Rows below a folder whose rows followed it moved along.
    if (at_or_below(rpath, followed)) continue;
    auto target = moved_alike(state, rpath, service_tree, local_tree);
    if (!target) {
      TK_LOG_ERROR(kLogTarget, "error: {}", target.error());
      return {};
    }
    if (*target) {
      if (auto moved = state.move_node(rpath, **target); !moved) {
        TK_LOG_ERROR(kLogTarget, "error: {}", moved.error());
        return {};
      }
      TK_LOG_INFO(kLogTarget, "state: {} moved alike on both sides to {}", rpath, **target);
      followed.push_back(rpath);
      continue;
    }
    if (unmatched == Unmatched::Keep) continue;
    if (auto removed = state.remove(rpath); !removed) {
      // The rest stays for a later pass; the pass itself is not failed.
      TK_LOG_ERROR(kLogTarget, "error: {}", removed.error());
      return {};
    }
  }
  if (unmatched == Unmatched::Remove) {
    TK_LOG_DEBUG(kLogTarget, "state orphans: cleaned {} orphans from {}", orphans.size(), name);
  }
  return {};
}

}  // namespace

std::expected<void, errors::SyncErrors> check_and_clean_orphans(std::string_view name,
                                                                const space_node_state::SpaceNodeStateTrait& state,
                                                                const tree::Tree& service_tree,
                                                                const tree::Tree& local_tree,
                                                                std::span<const std::string> kept_roots) {
  return walk_orphans(name, state, service_tree, local_tree, kept_roots, Unmatched::Remove);
}

std::expected<void, errors::SyncErrors> follow_moved_alike(std::string_view name,
                                                           const space_node_state::SpaceNodeStateTrait& state,
                                                           const tree::Tree& service_tree,
                                                           const tree::Tree& local_tree) {
  return walk_orphans(name, state, service_tree, local_tree, {}, Unmatched::Keep);
}

std::expected<std::size_t, errors::SyncErrors> check_and_update_state(
    std::string_view name, const space_node_state::SpaceNodeStateTrait& state, const tree::Tree& service_tree) {
  TK_LOG_DEBUG(kLogTarget, "state: validating {}", name);
  auto differences = TK_TRY(state.validate_state_with_tree(service_tree));
  if (differences.empty()) {
    TK_LOG_DEBUG(kLogTarget, "state: no differences found in {}", name);
    return 0;
  }

  try {
    // Names that are not UTF-8 make the writer throw; the repair goes on.
    auto text = space_node_state::diff_results_to_json(differences).dump(2);
    TK_LOG_INFO(kLogTarget, "state: found state differences in {}: {}", name, text);
  } catch (const nlohmann::json::exception& e) {
    TK_LOG_INFO(kLogTarget, "state: unable to serialize nodes: {}", e.what());
  }

  for (const auto& difference : differences) {
    types::Node node = std::holds_alternative<space_node_state::Missing>(difference)
                           ? std::get<space_node_state::Missing>(difference).node
                           : std::get<space_node_state::Diff>(difference).curr_node;
    // Repairs run only when the trees agree: a row of unchanged content
    // keeps the local time it saw, so the local side stays judged by it.
    if (const auto* diff = std::get_if<space_node_state::Diff>(&difference)) {
      if (diff->old_node_in_db.size == node.size) node.local_modified = diff->old_node_in_db.local_modified;
    }
    if (auto written = state.set(node); !written) {
      TK_LOG_ERROR(kLogTarget, "error: {}", written.error());
      return 0;
    }
  }
  TK_LOG_DEBUG(kLogTarget, "state: updated {} state records for {}", differences.size(), name);
  return differences.size();
}

}  // namespace tarvik::sync
