// Row readers of the spaces-and-groups mirror, and the name order in which
// the mirror sorts the groups it has read back.
//
// The readers work on a statement the mirror prepared once on its own
// connection and reuses for every row; they bind what they need, step and
// read, and leave the statement to be reset by the next call (each reader
// resets it first). The statements' texts are below.
//
// Absent and failed are apart: a reader of one row returns an empty optional
// when the statement gives no row (the record is not stored yet), and an
// error for every failure (binding, stepping, a column of the wrong type).
// The list readers never skip a row they cannot read: they stop there and
// return the database error, its message preceded by the reader's failure
// text ("get id failed: ...", "get group id failed: ...", "get DBGroup
// failed: ...") and its kind and code kept.
//
// Threads: a statement belongs to the thread of its connection; the readers
// keep nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"
#include "util/sql_error.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync_spaces_groups {

inline constexpr std::string_view kSelectSpace = "SELECT name,short_name from spaces WHERE id = :id";
inline constexpr std::string_view kSelectSpaceIds = "SELECT id FROM spaces";
inline constexpr std::string_view kSelectGroup =
    "SELECT name,root_node_id,read_only,logo_object_id,sync\n        FROM groups WHERE id = :id";
inline constexpr std::string_view kSelectGroupIds = "SELECT id FROM groups";
inline constexpr std::string_view kSelectGroupRows = "SELECT * FROM groups ORDER BY name COLLATE NOCASE";

// Failure texts of read_stored_ids.
inline constexpr std::string_view kSpaceIdFailure = "get id failed";
inline constexpr std::string_view kGroupIdFailure = "get group id failed";

// The stored space of id `id` (kSelectSpace): `id` as given, `name` and
// `short_name` from columns 0 and 1. Empty when no row.
[[nodiscard]] std::expected<std::optional<types::Space>, util::SqlError> read_stored_space(
    util::sqlite::Statement& statement, std::string_view id);

// The stored row of the service group `group` (kSelectGroup): `id` and
// `space_id` copied from `group`, the rest from columns 0 to 4 (`read_only`
// and `sync` true for any non-zero integer, `logo_object_id` absent for
// NULL). Empty when no row.
[[nodiscard]] std::expected<std::optional<types::DBGroup>, util::SqlError> read_stored_group(
    util::sqlite::Statement& statement, const types::Group& group);

// Column 0 of every row as text, in the database's order (kSelectSpaceIds or
// kSelectGroupIds, with kSpaceIdFailure or kGroupIdFailure).
[[nodiscard]] std::expected<std::vector<std::string>, util::SqlError> read_stored_ids(
    util::sqlite::Statement& statement, std::string_view failure_text);

// Every group row (kSelectGroupRows) decoded by column name, in the
// statement's order.
[[nodiscard]] std::expected<std::vector<types::DBGroup>, util::SqlError> read_group_rows(
    util::sqlite::Statement& statement);

// Whether `a` sorts strictly before `b`: both lower-cased (full Unicode
// lower-casing), then compared byte by byte, a prefix before the longer name.
bool group_name_order(std::string_view a, std::string_view b);

// Sorts `groups` stably by group_name_order of their names (equal names keep
// their order).
void sort_by_group_name(std::vector<types::DBGroup>& groups);

}  // namespace tarvik::sync_spaces_groups
