// The database-file manager: where the SQLite files live, how each is
// prepared before first use, and how they are listed and removed.
//
// All files lie in the folder "dbs" under the root given to DB's constructor
// (production passes common::DB_ROOT_DIR()). A database named N is the file
// "N.sqlite" there; "tarvik-app" is the application database, every other
// name is a space database named by the space id. SQLite keeps "N.sqlite-wal"
// and "N.sqlite-shm" beside it; the pass keeps its held-deletions note as
// "N.sqlite-held-deletions" (dal/held_deletions.hpp). Every "N.sqlite-..."
// file is a companion: listed as N, removed with N.
//
// Preparing a file (get) means: creating the folder, switching the file to
// write-ahead logging, and bringing its schema to the latest version (1 for
// the application database, 3 for a space database: version 3 adds the
// nullable `nodes.local_modified`) inside one deferred
// transaction, so a failed migration leaves the file at its old version.
// A space database then gets the index nodes_rpath_nocase (nodes.rpath,
// NOCASE) when it lacks it, without a new version: the index changes nothing
// that a reader of the file relies on, and files made by older builds get
// it too. A DB value prepares each name at most once; each pass and each control
// request builds its own value, so every one of them checks the journal mode
// and the version again on its first request.
//
// Names become file names: a name that is empty, ".", "..", or holds "/" or
// NUL is refused before anything is created or opened, and a space database
// may not be named "tarvik-app".
//
// Callers open their own connections (util::sqlite::Connection) on the path
// that get() returns; DB keeps none.
//
// Threads: a DB value is used by one thread at a time (get() updates what it
// has prepared) and may be copied, the copy carrying the prepared names.
// Different values may work on the same files at once; SQLite's locking and
// the 5-second busy time-out order them.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/db.hpp"
#include "util/general_error.hpp"

namespace tarvik::db {

// The application database's name.
inline constexpr std::string_view kAppDbName = "tarvik-app";
// Latest schema versions.
inline constexpr std::uint64_t kAppDbVersion = 1;
inline constexpr std::uint64_t kSpaceDbVersion = 3;

// The record of placed files of the space whose database lies at `db_path`
// ("<data>/dbs/<space>.sqlite" gives "<data>/placed/<space>"): outside the
// database folder, and removed with its space.
[[nodiscard]] std::string placed_record_path(std::string_view db_path);

// A database name that can be a file name in the database folder: not empty,
// not "." or "..", no "/" and no NUL. The error names the refused name.
[[nodiscard]] std::expected<void, util::GeneralError> check_database_name(std::string_view name);
// As check_database_name, and not the application database's name.
[[nodiscard]] std::expected<void, util::GeneralError> check_space_database_name(std::string_view name);

class DBTrait {
 public:
  virtual ~DBTrait() = default;

  // Prepares the database `name` (see above) and returns its file's path.
  // Errors:
  //   OtherError      a refused name (nothing created), the folder cannot be
  //                   made, or the journal mode does not become WAL;
  //   MigrationError  the file cannot be opened, a statement, the begin or
  //                   the commit fails, or the stored version row is missing;
  //   ParseIntError   the stored version is not a number;
  //   a migration's own error (OtherError, MigrationError) when it fails; the
  //   file then stays at its old version.
  // A failed get is tried again in full by the next call.
  [[nodiscard]] virtual std::expected<std::string, errors::DBErrors> get(std::string_view name) = 0;
  // get("tarvik-app").
  [[nodiscard]] virtual std::expected<std::string, errors::DBErrors> tarvik_app() = 0;
  // get(space_id), refusing the application database's name (OtherError).
  [[nodiscard]] virtual std::expected<std::string, errors::DBErrors> space(std::string_view space_id) = 0;
  // Deletes "name.sqlite" and its "name.sqlite-..." companions from the
  // folder, and the space's record of placed files. InternalRemoveIODBError when the folder or an entry cannot be read
  // or a file cannot be deleted (files deleted before stay deleted);
  // InternalRemoveDBError for an entry name that is not UTF-8. No matching
  // file is no error.
  [[nodiscard]] virtual std::expected<void, errors::DBErrors> internal_remove(std::string_view name) = 0;
  // internal_remove, except for the application database: RemoveDBError
  // "removing tarvik-app.sqlite is forbidden" and nothing deleted. A refused
  // name is OtherError. The name is forgotten among the prepared ones.
  [[nodiscard]] virtual std::expected<void, errors::DBErrors> remove(std::string_view name) = 0;
  // The database names in the folder, each once, in no defined order
  // ("x.sqlite", "x.sqlite-wal" and "x.sqlite-shm" all give "x"; the
  // application database is included when it exists). A missing folder gives
  // an empty list and is not created. ListDBError when the folder cannot be
  // read; a name that is not UTF-8 is skipped with a warning (a stray file
  // must not stop every start). InternalRemoveIODBError when reading the next
  // entry fails.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, errors::DBErrors> list() = 0;
};

class DB final : public DBTrait {
 public:
  // Nothing is touched on disk. `is_dev` is carried along for callers; no
  // operation reads it.
  explicit DB(std::string_view root, bool is_dev = false);

  [[nodiscard]] std::expected<std::string, errors::DBErrors> get(std::string_view name) override;
  [[nodiscard]] std::expected<std::string, errors::DBErrors> tarvik_app() override;
  [[nodiscard]] std::expected<std::string, errors::DBErrors> space(std::string_view space_id) override;
  [[nodiscard]] std::expected<void, errors::DBErrors> internal_remove(std::string_view name) override;
  [[nodiscard]] std::expected<void, errors::DBErrors> remove(std::string_view name) override;
  [[nodiscard]] std::expected<std::vector<std::string>, errors::DBErrors> list() override;

  // The folder of the database files (root joined with "dbs").
  const std::string& path() const { return path_; }
  bool is_dev() const { return is_dev_; }

 private:
  [[nodiscard]] std::expected<void, errors::DBErrors> create_folder();
  [[nodiscard]] std::expected<void, errors::DBErrors> prepare(const std::string& name, const std::string& file);

  std::string path_;
  std::set<std::string, std::less<>> initialized_;  // names prepared by this value
  bool dir_created_ = false;
  bool is_dev_ = false;
};

}  // namespace tarvik::db
