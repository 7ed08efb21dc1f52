// Data access of one space database: its `groups` table. (The `nodes`
// table belongs to space_node_state.)
//
// SpaceDB is a set of functions whose first argument is a connection the
// caller opened with SpaceDB::open and closes when done; none of them keeps
// anything or begins a transaction. Every failure is the SQLite layer's
// error; the one kind callers test is NoRows (see set_group_sync_state).
//
// open() creates whatever file it is given: callers hand it only the path of
// a space the application database lists (DBState::get_db_path of that id).
//
// Threads: a connection belongs to one thread; the functions hold no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"
#include "util/sql_error.hpp"
#include "util/sqlite.hpp"

namespace tarvik::dal {

class SpaceDB {
 public:
  // A new connection on the file at `path` (read-write, created when
  // missing, busy time-out 5 s, foreign keys on). No pragma is set.
  [[nodiscard]] static std::expected<util::sqlite::Connection, util::SqlError> open(const std::string& path);
  // As open(), but a missing file is not created (the open fails). For
  // readers that must not make a database the mirror has not prepared.
  [[nodiscard]] static std::expected<util::sqlite::Connection, util::SqlError> open_existing(
      const std::string& path);

  // Every group row, ordered by name with ASCII letters folded (rows whose
  // names compare equal come in SQLite's order). A row that cannot be read
  // fails the whole list; a file without the table fails too.
  [[nodiscard]] static std::expected<std::vector<types::DBGroup>, util::SqlError> list_groups(
      util::sqlite::Connection& connection);

  // Whether a table of that name exists.
  [[nodiscard]] static std::expected<bool, util::SqlError> table_exists(util::sqlite::Connection& connection,
                                                                       std::string_view table);

  // Sets the group's `sync` flag and returns its row as stored afterwards.
  // NoRows when no group has that id (nothing changes then).
  [[nodiscard]] static std::expected<types::DBGroup, util::SqlError> set_group_sync_state(
      util::sqlite::Connection& connection, std::string_view group_id, bool sync);
};

}  // namespace tarvik::dal
