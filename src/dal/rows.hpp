// Reading `DBNode` and `DBGroup` records from result rows by column name.
//
// Rules (the same for both records):
//   - each result column is matched to the field of its name; a column that
//     names no field (`parent_id`, `name`, ... of an old `nodes` table) is
//     passed over. For a node, a column named `fpath` fills `rpath`;
//   - a field whose column the result lacks takes its default: the empty
//     text, false, 0 or absent, and for `created` the clock's time;
//   - NULL in any column but `logo_object_id` and `local_modified` (both
//     then absent), or a value of another storage class than the field's (a
//     number or BLOB where TEXT is read, TEXT or a BLOB where a number is
//     read), fails the row; so do a negative `size`, a `type` outside 0..255
//     and a `created` or `local_modified` text that is no date-time;
//   - two columns that fill the same field fail every row.
// A failure is a util::RowMappingError naming the column and what was wrong;
// the caller wraps it. Booleans read true for any non-zero integer.
//
// A reader matches the columns once, when it is made for a statement, and
// then reads any number of that statement's rows. It keeps no reference to
// the statement. Readers are plain values; any thread may use its own.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "types.hpp"
#include "util/clock.hpp"
#include "util/row_mapping_error.hpp"
#include "util/sqlite.hpp"

namespace tarvik::dal {

// A node row whose texts are views into the statement's current row: valid
// until the statement steps, resets or goes away. For callers that look at
// many rows and keep few.
struct DBNodeView {
  std::string_view rpath;
  std::string_view id;
  std::string_view space_id;
  std::string_view group_id;
  bool locked = false;
  util::UtcTime created;
  std::uint8_t type = 0;
  std::uint64_t size = 0;
  std::optional<util::UtcTime> local_modified;

  types::DBNode to_owned() const;
};

class DBNodeReader {
 public:
  explicit DBNodeReader(const util::sqlite::Statement& statement);
  // The current row of `statement` (the one the reader was made for).
  [[nodiscard]] std::expected<types::DBNode, util::RowMappingError> read(
      const util::sqlite::Statement& statement,
      const util::ClockTrait& clock = util::SystemClock::instance()) const;
  // The same row, its texts left in the statement.
  [[nodiscard]] std::expected<DBNodeView, util::RowMappingError> read_view(
      const util::sqlite::Statement& statement,
      const util::ClockTrait& clock = util::SystemClock::instance()) const;
  // Only the id of the current row, as read_view reads it, its text left in
  // the statement.
  [[nodiscard]] std::expected<std::string_view, util::RowMappingError> read_id_view(
      const util::sqlite::Statement& statement) const;

  static constexpr int kFields = 9;

 private:
  std::array<int, kFields> columns_{};  // result column of each field, -1 when absent
  std::optional<std::string> duplicate_;  // why every row fails, when two columns fill one field
};

class DBGroupReader {
 public:
  explicit DBGroupReader(const util::sqlite::Statement& statement);
  [[nodiscard]] std::expected<types::DBGroup, util::RowMappingError> read(
      const util::sqlite::Statement& statement) const;

  static constexpr int kFields = 7;

 private:
  std::array<int, kFields> columns_{};
  std::optional<std::string> duplicate_;
};

// One row each, for callers that read a single row.
[[nodiscard]] std::expected<types::DBNode, util::RowMappingError> read_db_node(
    const util::sqlite::Statement& statement, const util::ClockTrait& clock = util::SystemClock::instance());
[[nodiscard]] std::expected<types::DBGroup, util::RowMappingError> read_db_group(
    const util::sqlite::Statement& statement);

}  // namespace tarvik::dal
