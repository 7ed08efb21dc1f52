/*
 * Holds node rows in a map under one mutex and answers the node state operations from it. Each
 * trait operation takes the lock and then passes through begin_call, which counts it and hands
 * back a planned failure before a row is read or changed. The map is sorted by path bytes, while
 * seq records the order of storing, so operations that promise "earliest first" sort or search on
 * seq. Rows are kept as DBNode and turned back into nodes on reading, which can fail. set also
 * wakes the threads waiting in wait_for_row.
 */
#include "support/fake_space_node_state.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common.hpp"
#include "tree.hpp"

namespace tarvik::testing {
namespace {

using errors::SpaceNodeStateErrors;
using Error = SpaceNodeStateErrors;

// Bytes outside A to Z pass unchanged, so accented letters in UTF-8 paths stay case-sensitive
// whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads b for as long as a lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The closing slash keeps siblings out: "/a" gives "/a/", which matches "/a/x" but not "/ab". An
// empty path or the root gives none, so callers then touch no rows below it.
std::optional<std::string> below_prefix(std::string_view native) {
  if (native.empty() || native == "/") return std::nullopt;
  std::string prefix(native);
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

std::unexpected<Error> other(std::string message) { return std::unexpected(Error(util::GeneralError(std::move(message)))); }

std::unexpected<Error> unique_violation() {
  util::SqlError e;
  e.kind = util::SqlError::Kind::Sqlite;
  // The low byte is the general constraint code 19, and the kind of constraint sits above it: 6 *
  // 256 + 19 = 1555.
  e.extended_code = 1555;  // SQLITE_CONSTRAINT_PRIMARYKEY
  e.message = "UNIQUE constraint failed: nodes.rpath";
  return std::unexpected(Error(std::move(e)));
}

// local_modified is not compared, so a node differing only there counts as unchanged.
bool same_node(const types::Node& a, const types::Node& b) {
  return a.rpath == b.rpath && a.id == b.id && a.space_id == b.space_id && a.group_id == b.group_id &&
         a.locked == b.locked && a.created.seconds_since_truncated(b.created) == 0 && a.type == b.type &&
         a.size == b.size && a.name == b.name;
}

// An unknown key, an entry without data and data of another type all end in the same error.
std::expected<types::Node, Error> node_of_entry(const tree::Tree& tree, const std::string& key) {
  auto entry = tree.find(key);
  if (!entry || !entry->data_type || !std::holds_alternative<types::Node>(*entry->data_type)) {
    return other("expected a node, but got none");
  }
  return std::get<types::Node>(*entry->data_type);
}

}  // namespace

void FakeSpaceNodeState::fail_next(Error error) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(error);
}

int FakeSpaceNodeState::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<types::Node> FakeSpaceNodeState::rows() const {
  std::lock_guard lock(mu_);
  std::vector<types::Node> out;
  for (const auto& [rpath, row] : rows_) {
    // Rows that do not convert are left out here, whereas get_group_roots fails on them. This call
    // neither counts nor uses up a planned failure.
    if (auto node = space_node_state::node_from_row(row.node)) out.push_back(std::move(node).value());
  }
  return out;
}

std::optional<Error> FakeSpaceNodeState::begin_call() const {
  ++calls_;
  // The exchange clears the planned failure, so it hits one operation and the next runs normally.
  return std::exchange(fail_next_, std::nullopt);
}

template <typename Match>
const FakeSpaceNodeState::Row* FakeSpaceNodeState::first_row(Match&& match) const {
  const Row* best = nullptr;
  for (const auto& [rpath, row] : rows_) {
    // The walk goes by path bytes, where "/B" comes before "/a", so the lowest seq has to be
    // searched for over all rows. The pointer returned refers into rows_ and holds only while that
    // row stays there.
    if (match(row) && (best == nullptr || row.seq < best->seq)) best = &row;
  }
  return best;
}

std::expected<std::vector<types::Node>, Error> FakeSpaceNodeState::get_group_roots() const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  std::vector<const Row*> roots;
  for (const auto& [rpath, row] : rows_) {
    if (row.node.type == 1) roots.push_back(&row);
  }
  std::sort(roots.begin(), roots.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
  std::vector<types::Node> out;
  for (const Row* row : roots) out.push_back(TK_TRY(space_node_state::node_from_row(row->node)));
  return out;
}

std::expected<std::vector<std::string>, Error> FakeSpaceNodeState::discover_orphans(const tree::Tree& a,
                                                                                     const tree::Tree& b) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  std::vector<std::string> out;
  for (const auto& [rpath, row] : rows_) {
    // Being in either tree is enough to keep a row off the list.
    if (!a.contains(rpath) && !b.contains(rpath)) out.push_back(rpath);
  }
  return out;
}

std::expected<tree::SeenFiles, Error> FakeSpaceNodeState::seen_files() const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  tree::SeenFiles seen;
  for (const auto& [rpath, row] : rows_) {
    if (row.node.type != types::node_type_number(types::NodeType::NodeTypeFile)) continue;
    seen.insert_or_assign(rpath, tree::SeenFile{row.node.id, common::SeenTimes{row.node.created, row.node.local_modified}});
  }
  return seen;
}

std::expected<std::vector<space_node_state::DiffResult>, Error> FakeSpaceNodeState::validate_state_with_tree(
    const tree::Tree& tree) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  if (tree.is_local()) return other("validate_state must be the tarvik tree");
  std::vector<const Row*> ordered;
  for (const auto& [rpath, row] : rows_) ordered.push_back(&row);
  std::sort(ordered.begin(), ordered.end(), [](const Row* x, const Row* y) { return x->seq < y->seq; });
  std::vector<space_node_state::DiffResult> results;
  // Holds tree keys, not row paths. A node stored at "/a" that the tree has at "/b" is found by id
  // and reported as a Diff, and "/b" is then not reported again as Missing.
  std::unordered_set<std::string> matched;
  for (const Row* row : ordered) {
    types::Node stored = TK_TRY(space_node_state::node_from_row(row->node));
    auto keys = tree.keys_for_id(stored.id);
    // A row whose id the tree does not know gives no result.
    if (keys.empty()) continue;
    if (keys.size() > 1) return other(fmt::format("more than one rpath for an id ({})", keys.front()));
    types::Node current = TK_TRY(node_of_entry(tree, keys.front()));
    matched.insert(keys.front());
    if (!same_node(stored, current)) results.emplace_back(space_node_state::Diff{stored, current});
  }
  for (const auto& key : tree.keys()) {
    if (!matched.contains(key)) results.emplace_back(space_node_state::Missing{TK_TRY(node_of_entry(tree, key))});
  }
  return results;
}

std::expected<std::optional<types::Node>, Error> FakeSpaceNodeState::get(std::string_view path) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  const std::string native = common::native_path(path);
  // Keys are exact, so "/A" and "/a" can both be stored; the earlier one answers for either
  // spelling.
  const Row* row = first_row([&](const Row& r) { return equals_ignoring_ascii_case(r.node.rpath, native); });
  if (row == nullptr) return std::optional<types::Node>();
  return std::optional(TK_TRY(space_node_state::node_from_row(row->node)));
}

std::expected<std::optional<types::Node>, Error> FakeSpaceNodeState::get_by_id(std::string_view id) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  const Row* row = first_row([&](const Row& r) { return r.node.id == id; });
  if (row == nullptr) return std::optional<types::Node>();
  return std::optional(TK_TRY(space_node_state::node_from_row(row->node)));
}

std::expected<void, Error> FakeSpaceNodeState::set(const types::Node& node) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  // Both checks come before the first change, so a refused node leaves the rows as they were.
  if (!node.group_id) return other("expect value, but get none");
  if (node.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return other("node size exceeds i64::MAX");
  }
  const std::string rpath = common::native_path(node.rpath);
  // As the real state: a node's row elsewhere is dropped.
  std::erase_if(rows_, [&](const auto& item) { return item.first != rpath && item.second.node.id == node.id; });
  types::DBNode row{rpath, node.id,   node.space_id, *node.group_id, node.locked, node.created,
                    types::node_type_number(node.type), node.size, node.local_modified};
  // Storing again at the same path takes a new seq, so the row goes to the end of the storing
  // order.
  rows_[rpath] = Row{next_seq_++, std::move(row)};
  stored_.notify_all();
  return {};
}

bool FakeSpaceNodeState::wait_for_row(std::string_view path, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The wait releases mu_ so that set can run, and returns at once when the row is already there.
  return stored_.wait_until(lock, deadline, [&] { return rows_.find(path) != rows_.end(); });
}

std::expected<void, Error> FakeSpaceNodeState::remove(std::string_view path) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  // The row itself needs the exact spelling, but rows below it match in any ASCII case. Finding
  // nothing is still a success.
  if (auto it = rows_.find(path); it != rows_.end()) rows_.erase(it);
  if (auto prefix = below_prefix(common::native_path(path))) {
    std::erase_if(rows_, [&](const auto& entry) { return starts_with_ignoring_ascii_case(entry.first, *prefix); });
  }
  return {};
}

std::expected<void, Error> FakeSpaceNodeState::move_node(std::string_view old_path, std::string_view new_path) const {
  std::lock_guard lock(mu_);
  if (auto e = begin_call()) return std::unexpected(std::move(*e));
  const std::string old_native = common::native_path(old_path);
  const std::string new_native = common::native_path(new_path);
  const Row* found = first_row([&](const Row& r) { return equals_ignoring_ascii_case(r.node.rpath, old_native); });
  if (found == nullptr) {
    return std::unexpected(Error(Error::MoveNodeError{fmt::format("node not found at {}", old_native)}));
  }
  const std::uint8_t type = found->node.type;
  if (type != 1 && type != 3 && type != 4) {
    return std::unexpected(Error(Error::MoveNodeError{"only supported on group, folder or file nodes"}));
  }
  // The stored spelling, not the caller's, decides which rows count as below.
  const std::string stored = found->node.rpath;
  std::vector<std::pair<std::string, std::string>> renames{{stored, new_native}};
  if (auto prefix = (type == 1 || type == 3) ? below_prefix(stored) : std::nullopt) {
    for (const auto& [rpath, row] : rows_) {
      if (starts_with_ignoring_ascii_case(rpath, *prefix) && rpath.starts_with(*prefix)) {
        // With stored "/a" and new path "/x", "/a/b/c" keeps its tail "/b/c" and becomes "/x/b/c".
        renames.emplace_back(rpath, new_native + rpath.substr(stored.size()));
      }
    }
  }
  // Applied one after the other like the UPDATE statements, on a copy that
  // replaces the rows only when every rename succeeded.
  Rows next = rows_;
  for (const auto& [from, to] : renames) {
    auto it = next.find(from);
    if (it == next.end()) continue;
    // Each target is checked against the rows as they stand at that step. Moving "/a" to "/a/b"
    // fails when "/a/b" exists, although that row was due to move as well.
    if (from != to && next.contains(to)) return unique_violation();
    Row row = std::move(it->second);
    next.erase(it);
    // The path in the node must stay equal to the map key, because lookups compare the former and
    // walks use the latter. seq is kept, so a move does not alter the storing order.
    row.node.rpath = to;
    next.emplace(to, std::move(row));
  }
  rows_ = std::move(next);
  return {};
}

}  // namespace tarvik::testing
