// Validation of the stored node state of one space, run by the sync pass
// after the executor has finished with the space and only while no sync
// error and no conflict is recorded (follow_moved_alike runs otherwise):
//   - check_and_clean_orphans drops stored rows whose item exists on neither
//     side (neither in the service tree nor in the file-system tree); a row
//     whose node both trees hold at one new path follows it there instead;
//   - check_and_update_state, run only when the comparison found no
//     difference, rewrites stored rows from the service tree (rows missing or
//     differing from the service's node).
// Both log under `tarvik_helper::sync` and name the space by `name` in their
// lines. A row that cannot be removed or written is logged ("error: {}") and
// ends the operation early with success; the rest waits for a later pass.
//
// Threads: they block on the space database; they take no lock of the
// system. The node state handle may be shared (it is immutable).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "errors/sync.hpp"

namespace tarvik::tree {
class Tree;
}

namespace tarvik::space_node_state {
class SpaceNodeStateTrait;
}

namespace tarvik::sync {

// Removes each stored row (and the rows below it) whose rpath is a key of
// neither tree, or moves it (with the rows below it) to the one path where
// both trees hold its node when no row stands there, except the rows at or below `kept_roots` (the stored roots
// of groups left out of the pass, whose items are in neither tree).
// SpaceNodeStateError when the rows cannot be read.
[[nodiscard]] std::expected<void, errors::SyncErrors> check_and_clean_orphans(
    std::string_view name, const space_node_state::SpaceNodeStateTrait& state, const tree::Tree& service_tree,
    const tree::Tree& local_tree, std::span<const std::string> kept_roots = {});

// Only the following half of check_and_clean_orphans: the rows of items
// moved alike on both sides follow them, and no row is removed. For a pass
// that finds no difference while a conflict or error is recorded, so that a
// later change on one side there is never taken for a conflict.
[[nodiscard]] std::expected<void, errors::SyncErrors> follow_moved_alike(
    std::string_view name, const space_node_state::SpaceNodeStateTrait& state, const tree::Tree& service_tree,
    const tree::Tree& local_tree);

// Writes the service's node for every row that differs from it or is
// missing (a differing row of the same size keeps its local time); logs the differences (pretty-printed JSON) at info level. Returns
// how many rows it wrote: the number of differences, or 0 when a write
// failed. SpaceNodeStateError when the rows cannot be compared.
[[nodiscard]] std::expected<std::size_t, errors::SyncErrors> check_and_update_state(
    std::string_view name, const space_node_state::SpaceNodeStateTrait& state, const tree::Tree& service_tree);

}  // namespace tarvik::sync
