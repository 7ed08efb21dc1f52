#include "db.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <sqlite3.h>

#include "common.hpp"
#include "dal/rows.hpp"
#include "logging.hpp"
#include "util/sqlite.hpp"
#include "util/unicode.hpp"

namespace tarvik::db {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::db";

using errors::DBErrors;
using util::sqlite::Connection;
using util::sqlite::Statement;
using util::sqlite::Transaction;

std::unexpected<DBErrors> other(std::string message) {
  return std::unexpected(DBErrors(util::GeneralError(std::move(message))));
}

// ---- Schemas ----

constexpr std::string_view kAppSchemaV1 =
    "CREATE TABLE IF NOT EXISTS configuration ( property TEXT NOT NULL PRIMARY KEY, value TEXT );\n"
    "CREATE TABLE IF NOT EXISTS spaces ( id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, "
    "short_name TEXT NOT NULL );";

constexpr std::string_view kSpaceSchemaV1 =
    "CREATE TABLE IF NOT EXISTS configuration ( property TEXT NOT NULL PRIMARY KEY, value TEXT );\n"
    "CREATE TABLE IF NOT EXISTS groups ( id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, "
    "root_node_id TEXT NOT NULL, read_only BOOLEAN NOT NULL, space_id TEXT NOT NULL, logo_object_id TEXT, "
    "sync BOOLEAN NOT NULL );\n"
    "CREATE TABLE IF NOT EXISTS nodes ( id TEXT NOT NULL PRIMARY KEY, parent_id TEXT, space_id TEXT NOT NULL, "
    "user_id TEXT, group_id TEXT, name TEXT NOT NULL, locked BOOLEAN NOT NULL, created TEXT NOT NULL, "
    "type INT NOT NULL, size BIGINT NOT NULL, object_id TEXT, fpath TEXT NOT NULL, "
    "FOREIGN KEY (group_id) REFERENCES groups, FOREIGN KEY (parent_id) REFERENCES nodes );\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS  nodes_fpath ON nodes (fpath);\n"
    "CREATE INDEX IF NOT EXISTS nodes_parent_id ON nodes (parent_id);";

// The application schema writes its version with a blank before the
// semicolon, the space schema without; both are kept as they always were.
constexpr std::string_view kSetVersionSpaced =
    "INSERT OR REPLACE INTO configuration ( property, value ) VALUES (:property, :value) ;";
constexpr std::string_view kSetVersion =
    "INSERT OR REPLACE INTO configuration ( property, value ) VALUES (:property, :value);";

std::expected<void, DBErrors> write_version(Connection& c, std::string_view sql, std::string_view version) {
  Statement st = TK_TRY(c.prepare(sql));
  TK_TRY(st.bind_text(":property", "db.version"));
  TK_TRY(st.bind_text(":value", version));
  TK_TRY(st.execute());
  return {};
}

std::expected<void, DBErrors> migrate_app_to_1(Connection& c) {
  TK_TRY(c.execute_batch(kAppSchemaV1));
  return write_version(c, kSetVersionSpaced, "1");
}

std::expected<void, DBErrors> migrate_space_to_1(Connection& c) {
  TK_TRY(c.execute_batch(kSpaceSchemaV1));
  return write_version(c, kSetVersion, "1");
}

// ---- Version 1 to 2 of a space database ----

// Components of a path: a leading "/" is a component of its own; empty and
// "." steps inside the path are dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string join_components(std::span<const std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return out;
}

// The path without its last component; none for "" and "/". A single
// relative component has the empty parent.
std::optional<std::string> parent_of(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  return join_components(std::span(parts).first(parts.size() - 1));
}

// `path` relative to `base`, compared component by component.
std::optional<std::string> strip_base(std::string_view path, std::string_view base) {
  auto parts = components(path);
  auto base_parts = components(base);
  if (base_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) return std::nullopt;
  }
  return join_components(std::span(parts).subspan(base_parts.size()));
}

std::expected<std::vector<types::DBNode>, DBErrors> read_v1_nodes(Connection& c) {
  Statement st = TK_TRY(c.prepare("SELECT fpath,id,space_id,group_id,locked,created,type,size FROM nodes ORDER BY fpath"));
  dal::DBNodeReader reader(st);
  std::vector<types::DBNode> rows;
  while (TK_TRY(st.step())) {
    auto row = reader.read(st);
    if (!row) return std::unexpected(DBErrors(util::GeneralError::from(row.error())));
    rows.push_back(std::move(row).value());
  }
  return rows;
}

// The v1 rows hold full local paths; v2 keys them by the path relative to
// the space folder, which is the parent of the smallest path (a group root).
std::expected<void, DBErrors> relativise(std::vector<types::DBNode>& rows) {
  if (rows.empty()) return {};
  const types::DBNode& first = rows.front();
  if (first.type != types::node_type_number(types::NodeType::NodeTypeGroupFolder)) {
    return other(fmt::format("need group folder root to determine space root, got {}", first.rpath));
  }
  const auto space_root = parent_of(first.rpath);
  if (!space_root) return other("get space root failed");
  for (auto& row : rows) {
    auto relative = strip_base(row.rpath, *space_root);
    if (!relative) {
      return other(fmt::format("get the reliteve path failed full_path: {}, base: {}", util::quote(row.rpath),
                               util::quote(*space_root)));
    }
    row.rpath = std::move(*relative);
  }
  return {};
}

std::expected<void, DBErrors> insert_v2_rows(Connection& c, const std::vector<types::DBNode>& rows) {
  Statement st = TK_TRY(c.prepare(
      "INSERT INTO new_nodes (rpath,id,space_id,group_id,locked,created,type,size) "
      "VALUES (:rpath,:id,:space_id,:group_id,:locked,:created,:type,:size)"));
  for (const auto& row : rows) {
    if (row.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return other("node size exceeds i64::MAX");
    }
    st.reset();
    TK_TRY(st.bind_text(":rpath", row.rpath));
    TK_TRY(st.bind_text(":id", row.id));
    TK_TRY(st.bind_text(":space_id", row.space_id));
    TK_TRY(st.bind_text(":group_id", row.group_id));
    TK_TRY(st.bind_bool(":locked", row.locked));
    TK_TRY(st.bind_text(":created", row.created.to_db_text()));
    TK_TRY(st.bind_int(":type", row.type));
    TK_TRY(st.bind_int(":size", static_cast<std::int64_t>(row.size)));
    TK_TRY(st.execute());
  }
  return {};
}

std::expected<void, DBErrors> db_update_space_2(Connection& c) {
  TK_TRY(c.execute_batch(
      "CREATE TABLE new_nodes ( rpath TEXT NOT NULL PRIMARY KEY, id TEXT NULL, space_id TEXT NOT NULL, "
      "group_id TEXT NOT NULL, locked BOOLEAN NOT NULL, created TEXT NOT NULL, type INT NOT NULL, "
      "size BIGINT NOT NULL, FOREIGN KEY (group_id) REFERENCES groups );"));
  auto rows = TK_TRY(read_v1_nodes(c));
  TK_TRY(relativise(rows));
  TK_TRY(c.execute_batch("DROP INDEX nodes_fpath; DROP INDEX nodes_parent_id; DROP TABLE nodes;"));
  TK_TRY(insert_v2_rows(c, rows));
  TK_TRY(c.execute_batch("ALTER TABLE new_nodes RENAME TO nodes;"));
  TK_TRY(c.execute_batch("CREATE INDEX IF NOT EXISTS nodes_id ON nodes (id) WHERE id IS NOT NULL;"));
  return write_version(c, kSetVersionSpaced, "2");
}

// ---- Version 2 to 3 of a space database ----

// The local file's time as it stood when the row was stored. Rows of older
// versions have none (NULL) and keep comparing the local file with the
// service's time until their next transfer.
std::expected<void, DBErrors> db_update_space_3(Connection& c) {
  TK_TRY(c.execute_batch("ALTER TABLE nodes ADD COLUMN local_modified TEXT NULL;"));
  return write_version(c, kSetVersionSpaced, "3");
}

using Migration = std::expected<void, DBErrors> (*)(Connection&);
constexpr Migration kAppMigrations[] = {migrate_app_to_1};
constexpr Migration kSpaceMigrations[] = {migrate_space_to_1, db_update_space_2, db_update_space_3};

// ---- Preparation steps ----

// An unsigned 64-bit decimal number; one leading "+" is allowed and the
// empty text counts as 0, as older files may hold it.
std::expected<std::uint64_t, util::ParseIntError> parse_version(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected(util::ParseIntError{"invalid digit found in string"});
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(util::ParseIntError{"invalid digit found in string"});
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(util::ParseIntError{"number too large to fit in target type"});
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, DBErrors> current_version(Connection& c) {
  Statement table = TK_TRY(c.prepare("SELECT name FROM sqlite_master WHERE type = :type AND name = :name"));
  TK_TRY(table.bind_text(":type", "table"));
  TK_TRY(table.bind_text(":name", "configuration"));
  if (!TK_TRY(table.step())) return 0;
  Statement version = TK_TRY(c.prepare("SELECT value FROM configuration WHERE property = :property"));
  TK_TRY(version.bind_text(":property", "db.version"));
  TK_TRY(version.step_to_row());
  return TK_TRY(parse_version(TK_TRY(version.get_text_view(0))));
}

std::expected<std::string, DBErrors> read_journal_mode(Statement st) {
  TK_TRY(st.step_to_row());
  return TK_TRY(st.get_text(0));
}

std::expected<void, DBErrors> ensure_wal(Connection& c, const std::string& name) {
  const std::string before = TK_TRY(read_journal_mode(TK_TRY(c.prepare("PRAGMA journal_mode"))));
  if (before == "wal") return {};
  const std::string after = TK_TRY(read_journal_mode(TK_TRY(c.prepare("PRAGMA journal_mode = WAL"))));
  if (after != "wal") {
    TK_LOG_ERROR(kTarget, "configured db {} to WAL, but {}", name, after);
    return other("update journal_mode failed");
  }
  TK_LOG_INFO(kTarget, "configured db {} to WAL, was {}", name, before);
  return {};
}

std::expected<void, DBErrors> migrate(Connection& c, const std::string& name) {
  Transaction tx = TK_TRY(Transaction::begin(c));
  const std::span<const Migration> migrations =
      name == kAppDbName ? std::span<const Migration>(kAppMigrations) : std::span<const Migration>(kSpaceMigrations);
  for (std::uint64_t i = TK_TRY(current_version(c)); i < migrations.size(); ++i) {
    auto done = migrations[i](c);
    if (!done) {
      auto rolled_back = tx.rollback();
      if (!rolled_back) return std::unexpected(DBErrors(std::move(rolled_back).error()));
      return std::unexpected(std::move(done).error());
    }
  }
  TK_TRY(tx.commit());
  return {};
}

// ---- Indexes of a space database ----

// Serves the lookups of the node state that ignore ASCII letter case: a row
// by its path, and the rows below a folder. Made when missing, whatever the
// stored version: it changes nothing a reader of the file relies on.
constexpr std::string_view kRpathNocaseIndex = "nodes_rpath_nocase";
constexpr std::string_view kCreateRpathNocaseIndex =
    "CREATE INDEX IF NOT EXISTS nodes_rpath_nocase ON nodes (rpath COLLATE NOCASE)";

std::expected<void, DBErrors> ensure_space_indexes(Connection& c) {
  Statement index = TK_TRY(c.prepare("SELECT name FROM sqlite_master WHERE type = :type AND name = :name"));
  TK_TRY(index.bind_text(":type", "index"));
  TK_TRY(index.bind_text(":name", kRpathNocaseIndex));
  if (TK_TRY(index.step())) return {};
  index.reset();
  TK_TRY(c.execute_batch(kCreateRpathNocaseIndex));
  TK_LOG_INFO(kTarget, "created index {}", kRpathNocaseIndex);
  return {};
}

// ---- Folder entries ----

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// The database name of a file: its name up to its last dot, unless the only
// dot is the first character (or there is none).
constexpr std::string_view kOldNoteSuffix = ".held-deletions";

std::string_view stem_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

}  // namespace

std::expected<void, util::GeneralError> check_database_name(std::string_view name) {
  if (!common::is_plain_component(name)) {
    return std::unexpected(util::GeneralError(fmt::format("invalid database name {}", util::quote(name))));
  }
  return {};
}

std::expected<void, util::GeneralError> check_space_database_name(std::string_view name) {
  TK_TRY(check_database_name(name));
  if (name == kAppDbName) {
    return std::unexpected(util::GeneralError(fmt::format("invalid space database name {}", util::quote(name))));
  }
  return {};
}

namespace {

// `root` joined with "dbs": one "/" between them, none added after a root
// that already ends with one, and the bare "dbs" for an empty root.
std::string dbs_folder(std::string_view root) {
  std::string folder(root);
  if (!folder.empty() && !folder.ends_with('/')) folder += '/';
  return folder + "dbs";
}

}  // namespace

DB::DB(std::string_view root, bool is_dev) : path_(dbs_folder(root)), is_dev_(is_dev) {}

std::expected<void, DBErrors> DB::create_folder() {
  if (dir_created_) return {};
  // The data folder above "dbs" is private too: the lock makes it first in a
  // running helper, but a DB may be the first to need it.
  const auto data_folder = std::filesystem::path(path_).parent_path().string();
  for (const std::string& folder : {data_folder, path_}) {
    if (folder.empty()) continue;
    if (auto made = common::create_private_directory(folder); !made) {
      return std::unexpected(DBErrors(util::GeneralError::from(std::move(made).error())));
    }
  }
  dir_created_ = true;
  return {};
}

namespace {

// A database holds the user's file names and settings: its file is made (or
// set) 0600 before SQLite opens it, and SQLite gives its "-wal" and "-shm"
// companions the mode of the database file when it makes them; companions
// left by an earlier build are set too. A file that cannot be opened here is
// left to SQLite's own open, which reports it as every open failure is.
void make_private_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)::chmod((file + suffix).c_str(), 0600);
}

// SQLite says only "database or disk is full", typically at start, where
// every database is prepared: the file it could not write and what to do
// are added where the file is known.
bool is_disk_full(const DBErrors& error) {
  const auto* failed = std::get_if<DBErrors::MigrationError>(&error.variant());
  return failed != nullptr && failed->inner.kind == util::SqlError::Kind::Sqlite &&
         (failed->inner.extended_code & 0xff) == SQLITE_FULL;
}

std::unexpected<DBErrors> naming_full_disk(const std::string& file, const DBErrors& error) {
  return std::unexpected(DBErrors(util::GeneralError::wrap(
      fmt::format("cannot write the database {}: the disk that holds it is full; free some space on it, then "
                  "try again",
                  util::quote(file)),
      error)));
}

}  // namespace

std::expected<std::string, DBErrors> DB::get(std::string_view name) {
  TK_TRY(check_database_name(name));
  TK_TRY(create_folder());
  const std::string key(name);
  std::string file = common::pathbuf_to_string(fmt::format("{}/{}.sqlite", path_, name));
  TK_TRY(prepare(key, file));
  return file;
}

std::expected<void, DBErrors> DB::prepare(const std::string& name, const std::string& file) {
  auto prepared = [&]() -> std::expected<void, DBErrors> {
    make_private_file(file);
    Connection c = TK_TRY(Connection::open(file));
    if (initialized_.contains(name)) return {};
    TK_TRY(ensure_wal(c, name));
    TK_TRY(migrate(c, name));
    if (name != kAppDbName) TK_TRY(ensure_space_indexes(c));
    initialized_.insert(name);
    return {};
  }();
  if (!prepared && is_disk_full(prepared.error())) return naming_full_disk(file, prepared.error());
  return prepared;
}

std::expected<std::string, DBErrors> DB::tarvik_app() { return get(kAppDbName); }

std::expected<std::string, DBErrors> DB::space(std::string_view space_id) {
  TK_TRY(check_space_database_name(space_id));
  return get(space_id);
}

std::expected<void, DBErrors> DB::internal_remove(std::string_view name) {
  DirHandle dir(::opendir(path_.c_str()));
  if (!dir) return std::unexpected(DBErrors(util::last_io_error("opendir", path_)));
  const std::string file = fmt::format("{}.sqlite", name);
  const std::string companion_prefix = file + "-";
  const std::string old_note = file + std::string(kOldNoteSuffix);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(DBErrors(util::last_io_error("readdir", path_)));
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (is_dot_entry(entry_name)) continue;
    if (!util::is_utf8(entry_name)) return std::unexpected(DBErrors(DBErrors::InternalRemoveDBError{}));
    if (entry_name != file && !entry_name.starts_with(companion_prefix) && entry_name != old_note) continue;
    const std::string full = fmt::format("{}/{}", path_, entry_name);
    if (::unlink(full.c_str()) != 0) return std::unexpected(DBErrors(util::last_io_error("unlink", full)));
  }
  // The record tells which files this computer placed for that database's
  // rows: without them it would be evidence about rows that are gone.
  const std::string record = placed_record_path(fmt::format("{}/{}", path_, file));
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(DBErrors(util::last_io_error("unlink", record)));
  }
  return {};
}

std::string placed_record_path(std::string_view db_path) {
  const std::filesystem::path db{std::string(db_path)};
  return (db.parent_path().parent_path() / "placed" / db.stem()).string();
}

std::expected<void, DBErrors> DB::remove(std::string_view name) {
  if (name == kAppDbName) {
    return std::unexpected(DBErrors(DBErrors::RemoveDBError{"removing tarvik-app.sqlite is forbidden"}));
  }
  TK_TRY(check_database_name(name));
  // A later get of this name must prepare the file again.
  if (auto it = initialized_.find(name); it != initialized_.end()) initialized_.erase(it);
  return internal_remove(name);
}

std::expected<std::vector<std::string>, DBErrors> DB::list() {
  DirHandle dir(::opendir(path_.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>();
    return std::unexpected(DBErrors(DBErrors::ListDBError{}));
  }
  std::set<std::string, std::less<>> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(DBErrors(util::last_io_error("readdir", path_)));
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (is_dot_entry(entry_name)) continue;
    // A stray file with such a name is none of ours; failing here would stop
    // every start of the service.
    if (!util::is_utf8(entry_name)) {
      TK_LOG_WARN(kTarget, "skipping {} in the databases folder: the name is not UTF-8",
                  util::quote(entry_name));
      continue;
    }
    // A held-deletions note of an older build ("x.sqlite.held-deletions") is
    // no database "x.sqlite"; notes now are companions ("x.sqlite-...").
    if (entry_name.ends_with(kOldNoteSuffix)) continue;
    names.emplace(stem_of(entry_name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tarvik::db
