/*
 * Turns SQLite result rows into node and group records by matching column names to fields once and
 * then reading through the stored indexes. A reader's constructor runs match_columns, which leaves
 * a column number or -1 per field, plus a message if two columns compete for one field. The read
 * methods check that message first and then hand each index to a small typed helper, which
 * supplies the default for -1 and converts or rejects the stored value. The first helper that
 * fails ends the row, so no partly filled record is returned.
 */
#include "dal/rows.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace tarvik::dal {
namespace {

using util::RowMappingError;
using util::sqlite::Statement;

// The position of a name here is its index in the columns array, so this list and NodeField must
// keep the same order; swapping two names in only one of them would read values into the wrong
// fields.
constexpr std::string_view kNodeFields[DBNodeReader::kFields] = {
    "rpath", "id", "space_id", "group_id", "locked", "created", "type", "size", "local_modified"};
enum NodeField { kRpath, kId, kSpaceId, kGroupId, kLocked, kCreated, kType, kSize, kLocalModified };

constexpr std::string_view kGroupFields[DBGroupReader::kFields] = {
    "id", "name", "root_node_id", "read_only", "space_id", "logo_object_id", "sync"};
// These enumerators carry a G because both enums are unscoped in one namespace, where a second kId
// or kSpaceId would not compile. Their order must follow kGroupFields.
enum GroupField { kGId, kGName, kGRootNodeId, kGReadOnly, kGSpaceId, kGLogoObjectId, kGSync };

// Fills `columns` with the result column of each field (-1 when absent);
// returns why every row must fail when two columns fill one field.
template <std::size_t N>
std::optional<std::string> match_columns(const Statement& statement, std::span<const std::string_view, N> fields,
                                         std::string_view alias, int alias_field, std::array<int, N>& columns) {
  // Resetting to -1 matters because 0 is a valid column number and would make an absent field read
  // the first column.
  columns.fill(-1);
  std::optional<std::string> duplicate;
  for (int i = 0; i < statement.column_count(); ++i) {
    const std::string_view name = statement.column_name(i);
    int field = -1;
    for (std::size_t f = 0; f < N; ++f) {
      if (fields[f] == name) field = static_cast<int>(f);
    }
    // The alias is a second name for one field: for nodes, fpath gives index 0, the same slot as
    // rpath. A result holding both columns thus counts as a duplicate.
    if (!alias.empty() && name == alias) field = alias_field;
    if (field < 0) continue;
    auto& slot = columns[static_cast<std::size_t>(field)];
    // A filled slot keeps its first column, and only the first clash is worded. With rpath as
    // column 0 and fpath as column 1, slot 0 stays 0 and the message names both columns and the
    // field rpath.
    if (slot >= 0) {
      if (!duplicate) {
        duplicate = fmt::format("columns {} and {} both fill the field {}", util::quote(statement.column_name(slot)),
                                util::quote(name), fields[static_cast<std::size_t>(field)]);
      }
      continue;
    }
    slot = i;
  }
  return duplicate;
}

RowMappingError mapping_error(const util::SqlError& e) { return RowMappingError{e.display()}; }

std::expected<std::string, RowMappingError> text_field(const Statement& st, int column) {
  if (column < 0) return std::string();
  auto value = st.get_text(column);
  if (!value) return std::unexpected(mapping_error(value.error()));
  return std::move(value).value();
}

// Copies nothing: the view points into the statement's current row, so it must be used or copied
// before the next step.
std::expected<std::string_view, RowMappingError> text_view_field(const Statement& st, int column) {
  if (column < 0) return std::string_view();
  auto value = st.get_text_view(column);
  if (!value) return std::unexpected(mapping_error(value.error()));
  return *value;
}

std::expected<std::int64_t, RowMappingError> int_field(const Statement& st, int column) {
  if (column < 0) return 0;
  auto value = st.get_int(column);
  if (!value) return std::unexpected(mapping_error(value.error()));
  return *value;
}

std::expected<bool, RowMappingError> bool_field(const Statement& st, int column) {
  return TK_TRY(int_field(st, column)) != 0;
}

// An absent column and a stored NULL give the same result here, an empty optional, whereas
// text_field turns only the absent column into a default.
std::expected<std::optional<std::string>, RowMappingError> optional_text_field(const Statement& st, int column) {
  if (column < 0) return std::optional<std::string>();
  auto value = st.get_optional_text(column);
  if (!value) return std::unexpected(mapping_error(value.error()));
  return std::move(value).value();
}

// The clock is asked only when the result has no such column; text that does not parse is an error
// and never falls back to the current time.
std::expected<util::UtcTime, RowMappingError> time_field(const Statement& st, int column,
                                                         const util::ClockTrait& clock) {
  if (column < 0) return clock.now();
  auto text = st.get_text_view(column);
  if (!text) return std::unexpected(mapping_error(text.error()));
  auto time = util::UtcTime::parse(*text);
  if (!time) {
    return std::unexpected(RowMappingError{
        fmt::format("column {}: {}", util::quote(st.column_name(column)), time.error().display())});
  }
  return *time;
}

// A time that may be NULL (and is absent when the result lacks the column).
std::expected<std::optional<util::UtcTime>, RowMappingError> optional_time_field(const Statement& st, int column) {
  if (column < 0) return std::optional<util::UtcTime>();
  auto text = st.get_optional_text(column);
  if (!text) return std::unexpected(mapping_error(text.error()));
  // The outer value is the success of the read and the inner one the presence of text, so NULL
  // ends here as a successful empty time before anything is parsed.
  if (!*text) return std::optional<util::UtcTime>();
  auto time = util::UtcTime::parse(**text);
  if (!time) {
    return std::unexpected(RowMappingError{
        fmt::format("column {}: {}", util::quote(st.column_name(column)), time.error().display())});
  }
  return std::optional(*time);
}

std::expected<std::uint8_t, RowMappingError> type_field(const Statement& st, int column) {
  const std::int64_t value = TK_TRY(int_field(st, column));
  // Checked on the 64-bit value before narrowing: 255 passes, while 256 would otherwise be cast to
  // 0 and -1 to 255, both looking like valid types.
  if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(RowMappingError{fmt::format("column {}: {} is out of range for an 8-bit number",
                                                       util::quote(st.column_name(column)), value)});
  }
  return static_cast<std::uint8_t>(value);
}

std::expected<std::uint64_t, RowMappingError> size_field(const Statement& st, int column) {
  // Without this check a stored -1 would become 18446744073709551615 in the unsigned result.
  const std::int64_t value = TK_TRY(int_field(st, column));
  if (value < 0) {
    return std::unexpected(
        RowMappingError{fmt::format("column {}: {} is negative", util::quote(st.column_name(column)), value)});
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// The initializer of duplicate_ also fills columns_, which relies on columns_ being declared first
// in the class. Were the two members swapped, the default initialization of columns_ would run
// afterwards and wipe the matches.
DBNodeReader::DBNodeReader(const Statement& statement)
    : duplicate_(match_columns<kFields>(statement, std::span<const std::string_view, kFields>(kNodeFields),
                                        "fpath", kRpath, columns_)) {}

// The initializer is positional, so its order has to follow the members of types::DBNode.
types::DBNode DBNodeView::to_owned() const {
  return types::DBNode{std::string(rpath), std::string(id), std::string(space_id), std::string(group_id),
                       locked, created, type, size, local_modified};
}

// Only the four texts borrow from the statement; numbers, flag and times are held by value. Fields
// are read in a fixed order, so a row with several bad columns reports the first of them.
std::expected<DBNodeView, RowMappingError> DBNodeReader::read_view(const Statement& statement,
                                                                   const util::ClockTrait& clock) const {
  if (duplicate_) return std::unexpected(RowMappingError{*duplicate_});
  DBNodeView node;
  node.rpath = TK_TRY(text_view_field(statement, columns_[kRpath]));
  node.id = TK_TRY(text_view_field(statement, columns_[kId]));
  node.space_id = TK_TRY(text_view_field(statement, columns_[kSpaceId]));
  node.group_id = TK_TRY(text_view_field(statement, columns_[kGroupId]));
  node.locked = TK_TRY(bool_field(statement, columns_[kLocked]));
  node.created = TK_TRY(time_field(statement, columns_[kCreated], clock));
  node.type = TK_TRY(type_field(statement, columns_[kType]));
  node.size = TK_TRY(size_field(statement, columns_[kSize]));
  node.local_modified = TK_TRY(optional_time_field(statement, columns_[kLocalModified]));
  return node;
}

// The other columns are not looked at, so a row whose created text is malformed still yields its
// id here, though read_view would fail it.
std::expected<std::string_view, RowMappingError> DBNodeReader::read_id_view(const Statement& statement) const {
  if (duplicate_) return std::unexpected(RowMappingError{*duplicate_});
  return text_view_field(statement, columns_[kId]);
}

// Goes through read_view so both forms share the same checks, then copies the texts while the
// statement is still on the row.
std::expected<types::DBNode, RowMappingError> DBNodeReader::read(const Statement& statement,
                                                                 const util::ClockTrait& clock) const {
  return TK_TRY(read_view(statement, clock)).to_owned();
}

// The empty alias switches off the second-name rule, so -1 is never used as a target field.
DBGroupReader::DBGroupReader(const Statement& statement)
    : duplicate_(match_columns<kFields>(statement, std::span<const std::string_view, kFields>(kGroupFields), "",
                                        -1, columns_)) {}

std::expected<types::DBGroup, RowMappingError> DBGroupReader::read(const Statement& statement) const {
  if (duplicate_) return std::unexpected(RowMappingError{*duplicate_});
  types::DBGroup group;
  group.id = TK_TRY(text_field(statement, columns_[kGId]));
  group.name = TK_TRY(text_field(statement, columns_[kGName]));
  group.root_node_id = TK_TRY(text_field(statement, columns_[kGRootNodeId]));
  group.read_only = TK_TRY(bool_field(statement, columns_[kGReadOnly]));
  group.space_id = TK_TRY(text_field(statement, columns_[kGSpaceId]));
  group.logo_object_id = TK_TRY(optional_text_field(statement, columns_[kGLogoObjectId]));
  group.sync = TK_TRY(bool_field(statement, columns_[kGSync]));
  return group;
}

// Matches the columns again on each call; a loop over many rows should make one DBNodeReader and
// reuse it.
std::expected<types::DBNode, RowMappingError> read_db_node(const Statement& statement,
                                                           const util::ClockTrait& clock) {
  return DBNodeReader(statement).read(statement, clock);
}

std::expected<types::DBGroup, RowMappingError> read_db_group(const Statement& statement) {
  return DBGroupReader(statement).read(statement);
}

}  // namespace tarvik::dal
