// An in-memory SpaceNodeStateTrait for tests of the components written
// against it (the operation executor, the transfer queue, the conflict
// resolution).
//
// It behaves like the SQLite implementation (the contract tests in
// space_node_state_test.cpp run both): rows keyed by their exact native
// path, lookups by path ignoring the case of ASCII letters, "rows below"
// matched by prefix ignoring ASCII case, the first of several matches being
// the one stored earliest, and the same errors for the same inputs. What it
// does not model: the group rows behind the foreign key (any group_id is
// accepted), busy and I/O failures (ask for them with fail_next), and the
// order of discover_orphans (byte order of the paths here).
//
// Thread-safe: any thread may call any operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "space_node_state.hpp"

namespace tarvik::testing {

class FakeSpaceNodeState final : public space_node_state::SpaceNodeStateTrait {
 public:
  // The next operation fails with `error` without doing anything.
  void fail_next(errors::SpaceNodeStateErrors error);
  // Operations called so far (failed ones included).
  int calls() const;
  // Every stored row as a node, ordered by path (bytes).
  std::vector<types::Node> rows() const;
  // Waits until a row is stored at `path` (native form), at most until
  // `deadline`; false when none came.
  bool wait_for_row(std::string_view path, std::chrono::steady_clock::time_point deadline) const;

  [[nodiscard]] std::expected<std::vector<types::Node>, errors::SpaceNodeStateErrors> get_group_roots()
      const override;
  [[nodiscard]] std::expected<std::vector<std::string>, errors::SpaceNodeStateErrors> discover_orphans(
      const tree::Tree& a, const tree::Tree& b) const override;
  [[nodiscard]] std::expected<std::vector<space_node_state::DiffResult>, errors::SpaceNodeStateErrors>
  validate_state_with_tree(const tree::Tree& tree) const override;
  [[nodiscard]] std::expected<tree::SeenFiles, errors::SpaceNodeStateErrors> seen_files() const override;
  [[nodiscard]] std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get(
      std::string_view path) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> set(const types::Node& node) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> remove(std::string_view path) const override;
  [[nodiscard]] std::expected<std::optional<types::Node>, errors::SpaceNodeStateErrors> get_by_id(
      std::string_view id) const override;
  [[nodiscard]] std::expected<void, errors::SpaceNodeStateErrors> move_node(std::string_view old_path,
                                                                           std::string_view new_path) const override;

 private:
  struct Row {
    std::uint64_t seq = 0;  // order of storing, as SQLite's row ids
    types::DBNode node;
  };
  using Rows = std::map<std::string, Row, std::less<>>;

  // Counts the call and returns the failure asked for, if any. mu_ held.
  std::optional<errors::SpaceNodeStateErrors> begin_call() const;
  // The earliest stored row matching `match`. mu_ held.
  template <typename Match>
  const Row* first_row(Match&& match) const;

  mutable std::mutex mu_;
  mutable std::condition_variable stored_;  // told of every stored row
  mutable Rows rows_;                                            // guarded by mu_
  mutable std::uint64_t next_seq_ = 1;                           // guarded by mu_
  mutable std::optional<errors::SpaceNodeStateErrors> fail_next_;  // guarded by mu_
  mutable int calls_ = 0;                                        // guarded by mu_
};

}  // namespace tarvik::testing
