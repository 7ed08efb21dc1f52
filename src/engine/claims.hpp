// Who holds each file node on this computer: decided once per pass, before
// the executor acts on anything, and only here. The executor's walk asks
// these answers instead of reading node-id attributes itself, so a node never
// gets two actions in one pass (a new version at its path and a move on the
// strength of its attribute elsewhere).
//
// The rules, for a file node N whose row stands at path P:
//   - the one file that carries N in its attribute, standing where the
//     service lists N, holds it (moved alike on both sides, or in place);
//   - otherwise a local file standing at P holds N, whatever its node-id attribute
//     says: an editor's backup made by renaming (`f` to `f~`, then a new
//     `f`), `mv f f.old` then a new `f`, a log rotated by renaming, two
//     files swapped. The document keeps its node, and its history, under its
//     name; a changed content is a new version of N;
//   - with no file at P, the one file that carries N in its attribute and
//     stands at no other node's row holds it: N was moved or renamed here
//     (with no row at all, the executor's step for items without rows
//     judges further whether that move was made here);
//   - several such files (copies made with their attributes, `cp -a`) and
//     none of them holds N;
//   - every other file carrying N is a copy: it travels as a new node, with
//     its own content, and its attribute then names that node.
// So each node has at most one local holder and each local file holds at
// most one node. Folders are not decided here: a folder carries its node in
// its attribute only, and its moves keep their own rules (engine/operator.hpp).
//
// What is read: the comparison pairs (only files in pairs can move, be
// copies or stand where another node's row is), the local tree (the files
// and their attributes), the service tree (where it lists each node), the
// stored rows (by path and by id). Nodes named by
// no pair are not decided: nothing in this pass acts on them.
//
// Thread-safety: built and read by the executor's thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/operator.hpp"
#include "space_node_state.hpp"
#include "tree.hpp"

namespace tarvik::claims {

class Claims {
 public:
  Claims() = default;

  // Decides for every file node that a pair names (its local side's
  // attribute, its service side's id, the row at its local side's path).
  // Errors: SpaceNodeStateError when a row cannot be read (nothing decided).
  [[nodiscard]] static std::expected<Claims, errors::OperatorErrors> decide(
      const tree::Differences& pairs, const tree::Tree& local, const tree::Tree& remote,
      const space_node_state::SpaceNodeStateTrait& rows);

  // The node the local file at `key` holds; none for a new file or a copy
  // (or a file no pair names).
  std::optional<std::string> node_of(std::string_view key) const;
  // The local file that holds node `id`; none when no file here holds it.
  std::optional<std::string> holder_of(std::string_view id) const;

 private:
  [[nodiscard]] std::expected<void, errors::OperatorErrors> decide_node(
      const std::string& id, const tree::Tree& local, const tree::Tree& remote,
      const space_node_state::SpaceNodeStateTrait& rows);

  std::unordered_map<std::string, std::string> node_of_;    // local key -> node id
  std::unordered_map<std::string, std::string> holder_of_;  // node id -> local key
};

}  // namespace tarvik::claims
