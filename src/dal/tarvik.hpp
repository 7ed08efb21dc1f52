// Data access of the application database (TarvikDB: the spaces table and
// the configuration properties) and DBState, which keeps the database
// folder and the application database's path together and reads across
// every space database.
//
// Configuration properties are text keys with text values; a key never
// written has no row. The sync loop and the control interface steer
// synchronisation through three of them:
//   "sync.paused"         "true" while automatic sync is paused (absent: not paused)
//   "sync.limit.enabled"  "true" when the daily window is in force (absent: not)
//   "sync.limit.range"    "HH:MM-HH:MM", stored unchanged (absent: "00:00-00:00")
// A value is true only when it is exactly "true".
//
// TarvikDB is a set of functions whose first argument is a connection the
// caller opened with TarvikDB::open and closes when done; they keep nothing
// and begin no transaction, so each write commits on its own. Every failure
// is the SQLite layer's error; the kind callers test is NoRows.
//
// DBState fails with a general error that holds the underlying error (SQL or
// DBErrors) and shows its text. It opens a connection per operation and
// closes it before returning.
//
// Threads: connections belong to one thread. A DBState is an immutable value
// once made; any thread may use its own copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"
#include "util/general_error.hpp"
#include "util/sql_error.hpp"
#include "util/sqlite.hpp"

namespace tarvik::dal {

inline constexpr std::string_view kSyncPaused = "sync.paused";
inline constexpr std::string_view kSyncLimitEnabled = "sync.limit.enabled";
inline constexpr std::string_view kSyncLimitRange = "sync.limit.range";
inline constexpr std::string_view kDefaultSyncLimitRange = "00:00-00:00";
// The end of the last pass of sync-service (UTC, RFC 3339), written by its
// sync loop after each pass so that a client can show it; read by nothing
// in the helper.
inline constexpr std::string_view kLastPass = "sync.last_pass";

class TarvikDB {
 public:
  // A new connection on the file at `path` (read-write, created when
  // missing, busy time-out 5 s, foreign keys on). No pragma is set.
  [[nodiscard]] static std::expected<util::sqlite::Connection, util::SqlError> open(const std::string& path);

  // Every space, ordered by name with ASCII letters folded. A row that
  // cannot be read fails the whole list.
  [[nodiscard]] static std::expected<std::vector<types::Space>, util::SqlError> list_spaces(
      util::sqlite::Connection& connection);

  // The value of `key`: NoRows when the key has no row; InvalidType when its
  // value is NULL. Any key is accepted.
  [[nodiscard]] static std::expected<std::string, util::SqlError> get_property(util::sqlite::Connection& connection,
                                                                              std::string_view key);
  // Inserts or replaces the row of `key`.
  [[nodiscard]] static std::expected<void, util::SqlError> set_property(util::sqlite::Connection& connection,
                                                                       std::string_view key, std::string_view value);

  // Whether "sync.paused" is "true"; a missing row is false.
  [[nodiscard]] static std::expected<bool, util::SqlError> sync_is_paused(util::sqlite::Connection& connection);

  // (enabled, range) of the daily window, with the defaults for missing
  // rows. The range is read first; when that fails the flag is not read.
  [[nodiscard]] static std::expected<std::pair<bool, std::string>, util::SqlError> get_limit_auto_sync(
      util::sqlite::Connection& connection);
  // Writes the range, then the flag ("true"/"false"), each on its own; a
  // failed flag write leaves the new range stored. Returns what was written.
  [[nodiscard]] static std::expected<std::pair<bool, std::string>, util::SqlError> set_limit_auto_sync(
      util::sqlite::Connection& connection, bool enabled, std::string_view range);
};

class DBState {
 public:
  // Prepares the application database through a DB over `root` (the
  // database root; production passes common::DB_ROOT_DIR()) and keeps the
  // database folder (root + "/dbs") and the application database's path.
  [[nodiscard]] static std::expected<DBState, util::GeneralError> create(std::string_view root);
  // Copies of both values; nothing is touched on disk.
  static DBState new_with_path(std::string app_db_path, std::string db_root);

  const std::string& db_root() const { return db_root_; }
  const std::string& app_db_path() const { return app_db_path_; }

  // The path of a space's database file: db_root + "/" + id + ".sqlite". A
  // general error, and no path, for an id that cannot be a database name
  // (empty, ".", "..", holding "/" or NUL, or "tarvik-app").
  [[nodiscard]] std::expected<std::string, util::GeneralError> get_db_path(std::string_view space_id) const;

  // Every space of the application database, ordered by name (ASCII case
  // folded).
  [[nodiscard]] std::expected<std::vector<types::Space>, util::GeneralError> get_spaces() const;

  // The groups of every listed space, in one list sorted (stably) by the full
  // Unicode lower-case form of their names; equal names keep space order,
  // then each database's own order. A database that cannot be opened or read
  // (also one without the groups table) fails the whole operation.
  [[nodiscard]] std::expected<std::vector<types::DBGroup>, util::GeneralError> get_groups() const;

  // Prepares (creates and migrates) the database of every listed space whose
  // groups table is missing; databases prepared before a failure stay
  // prepared. With every database in order nothing is prepared.
  [[nodiscard]] std::expected<void, util::GeneralError> validate_spaces() const;

 private:
  DBState(std::string app_db_path, std::string db_root) : app_db_path_(std::move(app_db_path)), db_root_(std::move(db_root)) {}
  // The root a DB needs to find db_root again.
  std::string root() const;

  std::string app_db_path_;
  std::string db_root_;
};

}  // namespace tarvik::dal
