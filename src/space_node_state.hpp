// The stored node state of a space: the last synchronised state of every
// item, one row per file or folder in the `nodes` table of the space's
// database, keyed by the item's path relative to the space folder (`rpath`,
// in common::native_path form).
//
// The sync engine compares each side with the stored row to tell which side
// changed, records every completed operation here (set), follows renames and
// moves (move_node), forgets deleted items (remove), and at the end of a pass
// drops rows that match nothing (discover_orphans) and repairs rows from the
// service tree (validate_state_with_tree).
//
// Letter case: the primary key and every plain equality compare `rpath` byte
// for byte; get() and the "rows below a folder" rule of remove() and
// move_node() ignore the case of ASCII letters only (SQLite's NOCASE and
// LIKE). Every character of a path matches only itself: "%", "_" and the
// escape character are escaped in LIKE patterns.
//
// Rows become types::Node records: `name` is the last component of `rpath`,
// `group_id` is present, `parent_id`, `user_id` and `fpath` are absent, and a
// stored `type` above 5 is refused.
//
// A handle keeps one connection on `db_path`, opened at its first operation
// and shared by its copies, with its statements prepared once: a pass makes
// tens of thousands of calls, and opening a connection for each cost more
// than the work. Each write commits before it returns and takes effect
// completely or not at all: set(), remove() and move_node() each in a
// transaction of its own; set_all() writes all its rows in one (should that
// fail, each row in one of its own, so a row fails only for itself). A
// commit survives a crash of the process; the last commits before a crash
// of the system or a power cut may be lost (the log is flushed at
// checkpoints, not at every commit), which costs no file: see the .cpp.
// Each read sees one committed state. No row is cached: every call reads the
// file. Any failure closes the connection; the next call opens it again.
//
// Threads: any thread may call any operation on its own copy of the handle
// or on a shared one; the calls through one handle and its copies take
// turns (a mutex). Several handles may work on one database at once.
// SQLite's locking orders them: readers see the last committed state,
// writers wait up to 5 seconds for each other and then fail with the busy
// error (QueryError). No sequence of two calls is atomic.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/space_node_state.hpp"
#include "tree.hpp"
#include "types.hpp"


namespace tarvik::space_node_state {

// A node of the service tree for which no stored row was matched.
struct Missing {
  types::Node node;
  friend bool operator==(const Missing&, const Missing&) = default;
};
// A stored row that differs from the service tree's node with its id.
struct Diff {
  types::Node old_node_in_db;
  types::Node curr_node;
  friend bool operator==(const Diff&, const Diff&) = default;
};
using DiffResult = std::variant<Missing, Diff>;

// {"Missing": node} or {"Diff": {"old_node_in_db": node, "curr_node": node}},
// each node in its JSON form.
nlohmann::ordered_json diff_result_to_json(const DiffResult& result);
// A JSON array of diff_result_to_json, in list order.
nlohmann::ordered_json diff_results_to_json(const std::vector<DiffResult>& results);

// The node a stored row stands for. OtherError "get os_str failed" when the
// path has no last component; OtherError "invalid node_type" for a type
// above 5.
[[nodiscard]] std::expected<types::Node, errors::SpaceNodeStateErrors> node_from_row(types::DBNode row);

class SpaceNodeStateTrait {
 public:
  virtual ~SpaceNodeStateTrait() = default;

  // Every row of type NodeTypeGroupFolder, in the database's order.
  // GetGroupRootsError when a row cannot be read; a conversion failure
  // (OtherError) as node_from_row gives it.
  [[nodiscard]] virtual std::expected<std::vector<types::Node>, errors::SpaceNodeStateErrors> get_group_roots()
      const = 0;

  // The rpath of every row that is a key (exact bytes) of neither tree, in
  // the database's order. DiscoverOrphansError when a row cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, errors::SpaceNodeStateErrors> discover_orphans(
      const tree::Tree& a, const tree::Tree& b) const = 0;

  // The rows of files, by exact rpath: what the comparison of the trees
  // judges each side against (a row stored before the local time was kept
  // judges the service side exactly and the local side by the rule before).
  // This default has none. RowMappingError for an unreadable row.
  [[nodiscard]] virtual std::expected<tree::SeenFiles, errors::SpaceNodeStateErrors> seen_files() const {
    return tree::SeenFiles{};
  }

  // The rows compared with the service tree by node id: a Diff for every row
  // whose node differs from the tree's node with its id (rpath, id,
  // space_id, group_id, locked, type, size and name byte for byte; created
  // as common::is_same_time compares it), in row order, then a Missing for every tree
  // node that no row matched, in the tree's order of addition. A row whose
  // id the tree lacks is passed over. OtherError "validate_state must be the
  // tarvik tree" for a file-system tree (nothing opened), "more than one
  // rpath for an id ({})" and "expected a node, but got none"; RowMappingError
  // for an unreadable row; conversion failures as node_from_row.
  [[nodiscard]] virtual std::expected<std::vector<DiffResult>, errors::SpaceNodeStateErrors>
  validate_state_with_tree(const tree::Tree& tree) const = 0;

  // The row at `path` (native form), ignoring the case of ASCII letters; the
  // first one when several differ only in case. Absent is a value.
  // RowMappingError for an unreadable row; conversion failures.
  [[nodiscard]] virtual std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get(
      std::string_view path) const = 0;

  // Inserts or replaces the row at the node's rpath (native form, exact
  // bytes: a path differing only in case adds a second row), and drops a
  // row of the same node id at any other path (a node stands at one place;
  // the rows below such a folder row stay, for the orphan clean-up). OtherError
  // "expect value, but get none" without group_id, "node size exceeds
  // i64::MAX" for a size above the signed 64-bit range; nothing is written
  // then. QueryError for a database failure (also a group_id that names no
  // stored group).
  [[nodiscard]] virtual std::expected<void, errors::SpaceNodeStateErrors> set(const types::Node& node) const = 0;

  // Stores every node as set() does, one result per node in order, each the
  // one set() would have given that node alone. An implementation may write
  // them in one transaction (one commit instead of one per row); this one
  // calls set() for each.
  [[nodiscard]] virtual std::vector<std::expected<void, errors::SpaceNodeStateErrors>> set_all(
      std::span<const types::Node> nodes) const {
    std::vector<std::expected<void, errors::SpaceNodeStateErrors>> results;
    results.reserve(nodes.size());
    for (const auto& node : nodes) results.push_back(set(node));
    return results;
  }

  // Deletes the row at `path` (exact bytes, as given) and every row below it
  // (rpath beginning with the native path and "/", ASCII case ignored). The
  // empty path and "/" delete that exact row only, never the whole space.
  // A path without rows succeeds and changes nothing.
  [[nodiscard]] virtual std::expected<void, errors::SpaceNodeStateErrors> remove(std::string_view path) const = 0;

  // The row with this id (exact); the first one when several carry it.
  [[nodiscard]] virtual std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get_by_id(
      std::string_view id) const = 0;

  // Gives the row found at `old_path` (as get() finds it, whatever its
  // stored letter case) the path `new_path`; for a group or folder row, every
  // row below its stored path (byte for byte) moves along, keeping the rest
  // of its path. MoveNodeError "node not found at {}" when there is no row
  // or it was gone by the time of the update, "only supported on group,
  // folder or file nodes" for other types. QueryError when a row already
  // stands at a new path or a row below cannot be read; the whole move is
  // then rolled back.
  [[nodiscard]] virtual std::expected<void, errors::SpaceNodeStateErrors> move_node(std::string_view old_path,
                                                                                   std::string_view new_path) const = 0;
};

// The node state on the space's SQLite file.
class SpaceNodeState final : public SpaceNodeStateTrait {
 public:
  // `db_path`: the path DB::space returned for the space. `space_dir` and
  // `space_id` travel with the handle for its users; no operation reads them.
  SpaceNodeState(std::string space_dir, std::string space_id, std::string db_path);

  const std::string& space_dir() const { return space_dir_; }
  const std::string& space_id() const { return space_id_; }
  const std::string& db_path() const { return db_path_; }

  // The connection and statements that a handle and its copies share;
  // defined where the operations are.
  struct Link;

  [[nodiscard]] std::expected<std::vector<types::Node>, errors::SpaceNodeStateErrors> get_group_roots()
      const override;
  [[nodiscard]] std::expected<std::vector<std::string>, errors::SpaceNodeStateErrors> discover_orphans(
      const tree::Tree& a, const tree::Tree& b) const override;
  [[nodiscard]] std::expected<std::vector<DiffResult>, errors::SpaceNodeStateErrors> validate_state_with_tree(
      const tree::Tree& tree) const override;
  [[nodiscard]] std::expected<tree::SeenFiles, errors::SpaceNodeStateErrors> seen_files() const override;
  [[nodiscard]] std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get(
      std::string_view path) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> set(const types::Node& node) const override;
  // All valid rows in one transaction; should that fail, each row alone.
  [[nodiscard]] std::vector<std::expected<void, errors::SpaceNodeStateErrors>> set_all(
      std::span<const types::Node> nodes) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> remove(std::string_view path) const override;
  [[nodiscard]] std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get_by_id(
      std::string_view id) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> move_node(std::string_view old_path,
                                                                           std::string_view new_path) const override;

 private:
  std::string space_dir_;
  std::string space_id_;
  std::string db_path_;
  std::shared_ptr<Link> link_;
};

// The LIKE pattern that matches every text beginning with `prefix`, and
// nothing else (ASCII case aside), with "\" as the escape character.
std::string like_prefix_pattern(std::string_view prefix);

}  // namespace tarvik::space_node_state
