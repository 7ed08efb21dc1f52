/*
 * Reads spaces, groups and ids out of prepared SQLite statements and puts groups in a case-blind
 * name order. The single-row readers share one helper that resets, binds and steps, then take
 * columns by position; the list readers reset and step until no row is left. A failure ends the
 * read at once and is returned in place of the rows gathered so far.
 */
#include "engine/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dal/rows.hpp"
#include "util/unicode.hpp"

namespace tarvik::sync_spaces_groups {

namespace {

using util::SqlError;
using util::sqlite::Statement;

SqlError with_context(std::string_view context, SqlError e) {
  e.message = fmt::format("{}: {}", context, e.display());
  return e;
}

// Binds `id` to ":id" on a fresh run of the statement and steps once.
std::expected<bool, SqlError> step_first_row(Statement& statement, std::string_view id) {
  // The previous call may have left the statement on a row, and SQLite refuses a bind until such a
  // run is reset.
  statement.reset();
  TK_TRY(statement.bind_text(":id", id));
  return statement.step();
}

}  // namespace

std::expected<std::optional<types::Space>, SqlError> read_stored_space(Statement& statement, std::string_view id) {
  if (!TK_TRY(step_first_row(statement, id))) return std::nullopt;
  types::Space space{std::string(id), TK_TRY(statement.get_text(0)), TK_TRY(statement.get_text(1))};
  return space;
}

std::expected<std::optional<types::DBGroup>, SqlError> read_stored_group(Statement& statement,
                                                                       const types::Group& group) {
  if (!TK_TRY(step_first_row(statement, group.id))) return std::nullopt;
  types::DBGroup row;
  row.id = group.id;
  row.name = TK_TRY(statement.get_text(0));
  row.root_node_id = TK_TRY(statement.get_text(1));
  row.read_only = TK_TRY(statement.get_bool(2));
  // kSelectGroup does not select the space, so it comes from the caller's group.
  row.space_id = group.space_id;
  row.logo_object_id = TK_TRY(statement.get_optional_text(3));
  row.sync = TK_TRY(statement.get_bool(4));
  return row;
}

std::expected<std::vector<std::string>, SqlError> read_stored_ids(Statement& statement,
                                                                  std::string_view failure_text) {
  statement.reset();
  std::vector<std::string> ids;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(with_context(failure_text, std::move(more).error()));
    // A step without a row ends the list, so an empty table gives an empty vector, not an error.
    if (!*more) return ids;
    auto id = statement.get_text(0);
    if (!id) return std::unexpected(with_context(failure_text, std::move(id).error()));
    ids.push_back(std::move(*id));
  }
}

std::expected<std::vector<types::DBGroup>, SqlError> read_group_rows(Statement& statement) {
  constexpr std::string_view kFailure = "get DBGroup failed";
  statement.reset();
  const dal::DBGroupReader reader(statement);
  std::vector<types::DBGroup> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(with_context(kFailure, std::move(more).error()));
    if (!*more) return rows;
    auto row = reader.read(statement);
    if (!row) {
      // The row reader has an error type of its own; its message is carried over into a SqlError
      // so that callers handle one type.
      return std::unexpected(
          with_context(kFailure, SqlError{SqlError::Kind::InvalidType, 0, std::move(row).error().message}));
    }
    rows.push_back(std::move(*row));
  }
}

// "Zeta" sorts after "alpha", and "é" after "z", since its first UTF-8 byte is 0xC3 and "z" is
// 0x7A.
bool group_name_order(std::string_view a, std::string_view b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return util::to_lower(a) < util::to_lower(b);
}

void sort_by_group_name(std::vector<types::DBGroup>& groups) {
  if (groups.size() < 2) return;
  // Lower-case each name once rather than at every comparison.
  std::vector<std::pair<std::string, types::DBGroup>> keyed;
  keyed.reserve(groups.size());
  // std::move(g) is only a cast here: the lower-cased key is computed before the group is moved
  // into the pair.
  for (auto& g : groups) keyed.emplace_back(util::to_lower(g.name), std::move(g));
  // Compares the keys alone, which must stay the same order as group_name_order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) groups[i] = std::move(keyed[i].second);
}

}  // namespace tarvik::sync_spaces_groups
