/*
 * Runs the SQL on one space database's groups table and opens connections to it, with or without
 * creating the file. Each query prepares a statement, binds its parameters, steps it and copies
 * the columns out by position. The first SQLite error is handed straight back to the caller.
 */
#include "dal/space.hpp"

#include <fmt/format.h>

namespace tarvik::dal {

using util::SqlError;
using util::sqlite::Connection;
using util::sqlite::Statement;

std::expected<Connection, SqlError> SpaceDB::open(const std::string& path) { return Connection::open(path); }

std::expected<Connection, SqlError> SpaceDB::open_existing(const std::string& path) {
  // A "file:" name with mode=rw opens read-write without creating; the
  // characters a URI gives a meaning to are escaped.
  std::string uri = "file:";
  // Escaping the percent sign too keeps a literal "%23" in a name from being decoded as "#". For
  // example, "a#1.sqlite" becomes "a%231.sqlite"; left bare, "#" or "?" would end the path part
  // early.
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return Connection::open(uri + "?mode=rw");
}

std::expected<std::vector<types::DBGroup>, SqlError> SpaceDB::list_groups(Connection& connection) {
  // The numbers passed to the getters below are positions in this column list, so both must change
  // together.
  Statement st = TK_TRY(connection.prepare(
      "SELECT id,name,root_node_id,read_only,space_id,logo_object_id,sync FROM groups ORDER BY name COLLATE "
      "NOCASE"));
  std::vector<types::DBGroup> groups;
  while (TK_TRY(st.step())) {
    types::DBGroup group;
    group.id = TK_TRY(st.get_text(0));
    group.name = TK_TRY(st.get_text(1));
    group.root_node_id = TK_TRY(st.get_text(2));
    group.read_only = TK_TRY(st.get_bool(3));
    group.space_id = TK_TRY(st.get_text(4));
    group.logo_object_id = TK_TRY(st.get_optional_text(5));
    group.sync = TK_TRY(st.get_bool(6));
    groups.push_back(std::move(group));
  }
  return groups;
}

std::expected<bool, SqlError> SpaceDB::table_exists(Connection& connection, std::string_view table) {
  Statement st = TK_TRY(connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name = ?1"));
  TK_TRY(st.bind_text(1, table));
  // COUNT(*) yields exactly one row even when nothing matches, so a missing table shows up as 0
  // and not as a NoRows error.
  TK_TRY(st.step_to_row());
  return TK_TRY(st.get_int(0)) > 0;
}

std::expected<types::DBGroup, SqlError> SpaceDB::set_group_sync_state(Connection& connection,
                                                                      std::string_view group_id, bool sync) {
  Statement update = TK_TRY(connection.prepare("UPDATE groups SET sync = ?2 WHERE id = ?1"));
  TK_TRY(update.bind_text(1, group_id));
  TK_TRY(update.bind_bool(2, sync));
  // An UPDATE that matches no row still succeeds; it is the SELECT below that reports an unknown
  // id, through step_to_row.
  TK_TRY(update.execute());

  Statement select = TK_TRY(connection.prepare(
      "SELECT name,root_node_id,read_only,space_id,logo_object_id,sync FROM groups WHERE id = ?1"));
  TK_TRY(select.bind_text(1, group_id));
  TK_TRY(select.step_to_row());
  types::DBGroup group;
  group.id = std::string(group_id);
  group.name = TK_TRY(select.get_text(0));
  group.root_node_id = TK_TRY(select.get_text(1));
  group.read_only = TK_TRY(select.get_bool(2));
  group.space_id = TK_TRY(select.get_text(3));
  group.logo_object_id = TK_TRY(select.get_optional_text(4));
  group.sync = TK_TRY(select.get_bool(5));
  return group;
}

}  // namespace tarvik::dal
