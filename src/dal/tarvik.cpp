/*
 * Reads and writes the application database's spaces and settings, and from there reaches the
 * database of each space. TarvikDB holds the SQL and works on a connection passed in, while
 * DBState keeps only two paths and opens a fresh connection in each call that needs one. DBState
 * turns SQLite errors into GeneralError on the way out. For groups, it lists the spaces first,
 * derives each space's file path from its id and then merges the rows. validate_spaces has to have
 * prepared the space databases before that, since one without a groups table fails the whole list.
 */
#include "dal/tarvik.hpp"

#include <algorithm>
#include <filesystem>

#include "dal/space.hpp"
#include "db.hpp"
#include "util/unicode.hpp"

namespace tarvik::dal {

using util::GeneralError;
using util::SqlError;
using util::sqlite::Connection;
using util::sqlite::Statement;

// ---- TarvikDB ----

std::expected<Connection, SqlError> TarvikDB::open(const std::string& path) { return Connection::open(path); }

std::expected<std::vector<types::Space>, SqlError> TarvikDB::list_spaces(Connection& connection) {
  Statement st = TK_TRY(connection.prepare("SELECT id, name, short_name FROM spaces ORDER BY name COLLATE NOCASE"));
  std::vector<types::Space> spaces;
  while (TK_TRY(st.step())) {
    types::Space space;
    space.id = TK_TRY(st.get_text(0));
    space.name = TK_TRY(st.get_text(1));
    space.short_name = TK_TRY(st.get_text(2));
    spaces.push_back(std::move(space));
  }
  return spaces;
}

std::expected<std::string, SqlError> TarvikDB::get_property(Connection& connection, std::string_view key) {
  Statement st = TK_TRY(connection.prepare("SELECT value FROM configuration WHERE property = ?1"));
  TK_TRY(st.bind_text(1, key));
  TK_TRY(st.step_to_row());
  return TK_TRY(st.get_text(0));
}

// Replacing relies on a uniqueness constraint on property; with it, a second write of the same key
// overwrites the value instead of adding a row.
std::expected<void, SqlError> TarvikDB::set_property(Connection& connection, std::string_view key,
                                                     std::string_view value) {
  Statement st = TK_TRY(connection.prepare("INSERT OR REPLACE INTO configuration (property, value) VALUES (?1,?2)"));
  TK_TRY(st.bind_text(1, key));
  TK_TRY(st.bind_text(2, value));
  return st.execute();
}

namespace {

// The property's value, or `fallback` when it has no row.
std::expected<std::string, SqlError> property_or(Connection& connection, std::string_view key,
                                                 std::string_view fallback) {
  auto value = TarvikDB::get_property(connection, key);
  // Only NoRows becomes the fallback; other errors pass through, so a database that cannot be read
  // is not mistaken for one with default settings.
  if (!value && value.error().is_no_rows()) return std::string(fallback);
  return value;
}

}  // namespace

std::expected<bool, SqlError> TarvikDB::sync_is_paused(Connection& connection) {
  // Only the exact text "true" counts as paused; a stored "1" or "TRUE" reads as false.
  return TK_TRY(property_or(connection, kSyncPaused, "false")) == "true";
}

std::expected<std::pair<bool, std::string>, SqlError> TarvikDB::get_limit_auto_sync(Connection& connection) {
  std::string range = TK_TRY(property_or(connection, kSyncLimitRange, kDefaultSyncLimitRange));
  const bool enabled = TK_TRY(property_or(connection, kSyncLimitEnabled, "false")) == "true";
  return std::pair(enabled, std::move(range));
}

std::expected<std::pair<bool, std::string>, SqlError> TarvikDB::set_limit_auto_sync(Connection& connection,
                                                                                    bool enabled,
                                                                                    std::string_view range) {
  // The range is written first, so if that fails the enabled flag has not been touched.
  TK_TRY(set_property(connection, kSyncLimitRange, range));
  TK_TRY(set_property(connection, kSyncLimitEnabled, enabled ? "true" : "false"));
  return std::pair(enabled, std::string(range));
}

// ---- DBState ----

namespace {

template <typename E>
std::unexpected<GeneralError> general(const E& e) {
  return std::unexpected(GeneralError::from(e));
}

}  // namespace

// The manager supplies both paths and is then dropped; the state keeps the strings, not the
// manager.
std::expected<DBState, GeneralError> DBState::create(std::string_view root) {
  db::DB manager(root);
  auto app = manager.tarvik_app();
  if (!app) return general(app.error());
  return DBState(std::move(app).value(), manager.path());
}

DBState DBState::new_with_path(std::string app_db_path, std::string db_root) {
  return DBState(std::move(app_db_path), std::move(db_root));
}

// Gives the folder above the database folder. Trailing slashes go first because parent_path of
// "/data/db/" is "/data/db", whereas "/data/db" gives the intended "/data". The size check leaves
// a lone "/" intact.
std::string DBState::root() const {
  std::string folder = db_root_;
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return std::filesystem::path(folder).parent_path().string();
}

std::expected<std::string, GeneralError> DBState::get_db_path(std::string_view space_id) const {
  // The id becomes part of a file name, so it is checked before the path is built.
  TK_TRY(db::check_space_database_name(space_id));
  return fmt::format("{}/{}.sqlite", db_root_, space_id);
}

std::expected<std::vector<types::Space>, GeneralError> DBState::get_spaces() const {
  auto connection = TarvikDB::open(app_db_path_);
  if (!connection) return general(connection.error());
  auto spaces = TarvikDB::list_spaces(*connection);
  if (!spaces) return general(spaces.error());
  return std::move(spaces).value();
}

// A failure in one space fails the call, and groups already gathered are discarded.
std::expected<std::vector<types::DBGroup>, GeneralError> DBState::get_groups() const {
  const auto spaces = TK_TRY(get_spaces());
  std::vector<types::DBGroup> groups;
  for (const auto& space : spaces) {
    auto connection = SpaceDB::open(TK_TRY(get_db_path(space.id)));
    if (!connection) return general(connection.error());
    auto rows = SpaceDB::list_groups(*connection);
    if (!rows) return general(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(groups));
  }
  // Each space's rows arrive sorted, but joined lists are not, so the whole is sorted again.
  // Lowercase keys are computed once per group instead of in every comparison.
  std::vector<std::pair<std::string, types::DBGroup>> keyed;
  keyed.reserve(groups.size());
  // std::move is only a cast, so to_lower still reads the intact name; the group is moved from
  // when the pair is built inside emplace_back.
  for (auto& group : groups) keyed.emplace_back(util::to_lower(group.name), std::move(group));
  // Stability keeps groups with equal keys in the order they were gathered: by space, then as
  // list_groups returned them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  groups.clear();
  for (auto& [key, group] : keyed) groups.push_back(std::move(group));
  return groups;
}

// Works in two passes: it first notes the spaces whose database has no groups table, then has the
// manager prepare just those. Databases that already have the table are left as they are.
std::expected<void, GeneralError> DBState::validate_spaces() const {
  const auto spaces = TK_TRY(get_spaces());
  std::vector<std::string> missing;
  for (const auto& space : spaces) {
    // Opening creates an empty file when there is none; it is prepared below.
    auto connection = SpaceDB::open(TK_TRY(get_db_path(space.id)));
    if (!connection) return general(connection.error());
    auto exists = SpaceDB::table_exists(*connection, "groups");
    if (!exists) return general(exists.error());
    if (!*exists) missing.push_back(space.id);
  }
  if (missing.empty()) return {};
  // The manager takes the root folder, as in create, not the database folder this state stores,
  // hence root().
  db::DB manager(root());
  for (const auto& id : missing) {
    auto prepared = manager.space(id);
    // Preparation stops at the first failure; spaces handled before it stay prepared, and a later
    // call finds their table and skips them.
    if (!prepared) return general(prepared.error());
  }
  return {};
}

}  // namespace tarvik::dal
