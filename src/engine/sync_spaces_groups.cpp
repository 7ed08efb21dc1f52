#include "engine/sync_spaces_groups.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "change_state.hpp"
#include "client/mod.hpp"
#include "common.hpp"
#include "dal/space.hpp"
#include "dal/tarvik.hpp"
#include "db.hpp"
#include "engine/rows.hpp"
#include "logging.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync_spaces_groups {

namespace {

using errors::SyncSpacesGroupsErrors;
using util::SqlError;
using util::sqlite::Connection;
using util::sqlite::Statement;
using util::sqlite::Transaction;

constexpr std::string_view kInsertSpace =
    "INSERT OR REPLACE INTO spaces (id, name, short_name) VALUES (:id,:name,:short_name)";
constexpr std::string_view kDeleteSpace = "DELETE FROM spaces WHERE id = :id";
constexpr std::string_view kInsertGroup =
    "INSERT OR REPLACE INTO groups (id,name,root_node_id,read_only,space_id,logo_object_id,sync) "
    "VALUES (:id,:name,:root_node_id,:read_only,:space_id,:logo_object_id,:sync)";
constexpr std::string_view kDeleteGroup = "DELETE FROM groups WHERE id = :id";
constexpr std::string_view kDeleteGroupNodes = "DELETE FROM nodes WHERE group_id = :group_id";
// The choice of a synchronised group that a listing left out. An answer
// without the group may be a fault of the service: when the group is listed
// again it is synchronised again, as the user chose. Kept apart from the
// groups table, so that every reader of that table (the desktop application
// first) still sees only the groups listed.
constexpr std::string_view kCreateChoices =
    "CREATE TABLE IF NOT EXISTS kept_group_choices ( id TEXT NOT NULL PRIMARY KEY, sync BOOLEAN NOT NULL )";
constexpr std::string_view kKeepChoice =
    "INSERT OR REPLACE INTO kept_group_choices (id, sync) SELECT id, sync FROM groups WHERE id = :id AND sync";
constexpr std::string_view kSelectChoice = "SELECT sync FROM kept_group_choices WHERE id = :id";
constexpr std::string_view kDeleteChoice = "DELETE FROM kept_group_choices WHERE id = :id";

// What decides whether a stored group row is still current; the id is the
// key of the lookup and the space id is not compared.
constexpr types::GroupPropType kCompared[] = {
    types::GroupPropType::Name,
    types::GroupPropType::RootNodeId,
    types::GroupPropType::ReadOnly,
    types::GroupPropType::LogoObjectId,
};

bool contains(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::expected<void, SqlError> run_with_id(Statement& statement, std::string_view param, std::string_view id) {
  statement.reset();
  TK_TRY(statement.bind_text(param, id));
  return statement.execute();
}

std::expected<void, SqlError> write_space(Statement& insert, const types::Space& space) {
  insert.reset();
  TK_TRY(insert.bind_text(":id", space.id));
  TK_TRY(insert.bind_text(":name", space.name));
  TK_TRY(insert.bind_text(":short_name", space.short_name));
  return insert.execute();
}

std::expected<void, SqlError> write_group(Statement& insert, const types::Group& group, bool sync) {
  insert.reset();
  TK_TRY(insert.bind_text(":id", group.id));
  TK_TRY(insert.bind_text(":name", group.name));
  TK_TRY(insert.bind_text(":root_node_id", group.root_node_id));
  TK_TRY(insert.bind_bool(":read_only", group.read_only));
  TK_TRY(insert.bind_text(":space_id", group.space_id));
  TK_TRY(insert.bind_optional_text(":logo_object_id", group.logo_object_id));
  TK_TRY(insert.bind_bool(":sync", sync));
  return insert.execute();
}

// The `sync` flag to write for the service group `group`, or nothing when
// its stored row is current and the group is not named in `sync_groups`.
std::optional<bool> sync_to_write(const types::Group& group, const std::optional<types::DBGroup>& stored,
                                  std::span<const std::string> sync_groups, bool kept_choice) {
  const bool named = contains(sync_groups, group.id);
  if (!stored) return named || kept_choice;
  if (named) return true;
  if (types::equals(group, types::to_group(*stored), kCompared)) return std::nullopt;
  return stored->sync;
}

// The spaces table's writes, inside the caller's transaction.
std::expected<void, SqlError> write_spaces(Connection& connection, std::span<const types::SpaceWithGroups> spaces) {
  auto select = TK_TRY(connection.prepare(kSelectSpace));
  auto insert = TK_TRY(connection.prepare(kInsertSpace));
  auto select_ids = TK_TRY(connection.prepare(kSelectSpaceIds));
  auto remove = TK_TRY(connection.prepare(kDeleteSpace));

  std::vector<std::string> listed;
  for (const auto& s : spaces) {
    listed.push_back(s.space.id);
    auto stored = TK_TRY(read_stored_space(select, s.space.id));
    if (stored && stored->name == s.space.name && stored->short_name == s.space.short_name) continue;
    TK_TRY(write_space(insert, s.space));
  }
  for (const auto& id : TK_TRY(read_stored_ids(select_ids, kSpaceIdFailure))) {
    if (!contains(listed, id)) TK_TRY(run_with_id(remove, ":id", id));
  }
  return {};
}

// One space database's writes, inside the caller's transaction.
std::expected<void, SqlError> write_groups(Connection& connection, const types::SpaceWithGroups& space,
                                           std::span<const std::string> sync_groups) {
  auto select = TK_TRY(connection.prepare(kSelectGroup));
  auto insert = TK_TRY(connection.prepare(kInsertGroup));
  auto select_ids = TK_TRY(connection.prepare(kSelectGroupIds));
  auto remove = TK_TRY(connection.prepare(kDeleteGroup));
  auto remove_nodes = TK_TRY(connection.prepare(kDeleteGroupNodes));
  TK_TRY(connection.execute_batch(kCreateChoices));
  auto keep_choice = TK_TRY(connection.prepare(kKeepChoice));
  auto select_choice = TK_TRY(connection.prepare(kSelectChoice));
  auto drop_choice = TK_TRY(connection.prepare(kDeleteChoice));

  std::vector<std::string> listed;
  for (const auto& g : space.groups) {
    listed.push_back(g.id);
    auto stored = TK_TRY(read_stored_group(select, g));
    bool kept_choice = false;
    if (!stored) {
      select_choice.reset();
      TK_TRY(select_choice.bind_text(":id", g.id));
      if (TK_TRY(select_choice.step())) kept_choice = TK_TRY(select_choice.get_bool(0));
    }
    if (auto sync = sync_to_write(g, stored, sync_groups, kept_choice)) TK_TRY(write_group(insert, g, *sync));
    if (kept_choice) TK_TRY(run_with_id(drop_choice, ":id", g.id));
  }
  for (const auto& id : TK_TRY(read_stored_ids(select_ids, kGroupIdFailure))) {
    if (contains(listed, id)) continue;
    TK_TRY(run_with_id(keep_choice, ":id", id));
    // Node rows first: they refer to the group row.
    TK_TRY(run_with_id(remove_nodes, ":group_id", id));
    TK_TRY(run_with_id(remove, ":id", id));
  }
  return {};
}

std::expected<std::vector<types::DBGroup>, SqlError> read_back_groups(Connection& connection) {
  auto select = TK_TRY(connection.prepare(kSelectGroupRows));
  return read_group_rows(select);
}

// The control interface lists a space's groups as soon as the spaces table
// lists the space, so its database is made and migrated first. A space whose
// id cannot name a database file was refused before it came here.
std::expected<void, SyncSpacesGroupsErrors> prepare_space_databases(std::span<const types::SpaceWithGroups> spaces,
                                                                    std::string_view db_root) {
  db::DB db(db_root, common::IS_DEV);
  for (const auto& s : spaces) {
    if (!db::check_space_database_name(s.space.id)) continue;
    [[maybe_unused]] auto path = TK_TRY(db.space(s.space.id));
  }
  return {};
}

}  // namespace

std::expected<void, SyncSpacesGroupsErrors> sync_spaces_to_db(std::span<const types::SpaceWithGroups> spaces,
                                                              std::string_view db_root, const MirrorHooks& hooks) {
  db::DB db(db_root, common::IS_DEV);
  const std::string path = TK_TRY(db.tarvik_app());
  auto connection = TK_TRY(dal::TarvikDB::open(path));
  // Immediate: the transaction reads before it writes, and a deferred one
  // would fail at its first write, without waiting, once another connection
  // (a control request) has written in between.
  auto transaction = TK_TRY(Transaction::begin_immediate(connection));
  if (hooks.in_transaction) hooks.in_transaction(db::kAppDbName);
  TK_TRY(write_spaces(connection, spaces));
  TK_TRY(transaction.commit());
  return {};
}

std::expected<std::vector<types::DBGroup>, SyncSpacesGroupsErrors> sync_groups_to_db(
    const types::SpaceWithGroups& space, std::span<const std::string> sync_groups, std::string_view db_root,
    const MirrorHooks& hooks) {
  db::DB db(db_root, common::IS_DEV);
  const std::string path = TK_TRY(db.space(space.space.id));
  auto connection = TK_TRY(dal::SpaceDB::open(path));
  {
    auto transaction = TK_TRY(Transaction::begin_immediate(connection));
    if (hooks.in_transaction) hooks.in_transaction(space.space.id);
    TK_TRY(write_groups(connection, space, sync_groups));
    TK_TRY(transaction.commit());
  }
  return TK_TRY(read_back_groups(connection));
}

state::SyncingError refused_space_error(const types::Space& space, std::string_view root_dir) {
  std::optional<std::string> folder;
  if (common::is_plain_component(space.name)) folder = fmt::format("{}/{}", root_dir, space.name);
  auto message = fmt::format("space {} left out: its id {} cannot be used", util::quote(space.name),
                             util::quote(space.id));
  TK_LOG_WARN("tarvik_helper::sync", "{}", message);
  return state::SyncingError{"SYNC_GENERIC", std::move(folder), std::move(message), std::nullopt};
}

std::expected<Mirrored, SyncSpacesGroupsErrors> mirror(const client::ApiClientTrait& client,
                                                       std::span<const std::string> sync_groups,
                                                       std::string_view db_root, change_state::ChangeStateCell& flags,
                                                       const MirrorHooks& hooks) {
  Mirrored mirrored;
  auto& spaces = mirrored.spaces;
  for (auto& space : TK_TRY(client.spaces())) {
    // One odd id fails its own space, not the mirror of every other.
    if (!db::check_space_database_name(space.id)) {
      mirrored.refused.push_back(space);
      mirrored.without_groups.push_back(std::move(space));
      continue;
    }
    auto groups = TK_TRY(client.groups(space.id));
    if (groups.empty()) {
      mirrored.without_groups.push_back(std::move(space));
      continue;
    }
    spaces.push_back({std::move(space), std::move(groups)});
  }

  TK_TRY(prepare_space_databases(spaces, db_root));
  if (hooks.before_listing) hooks.before_listing();
  TK_TRY(sync_spaces_to_db(spaces, db_root, hooks));
  auto state = TK_TRY(dal::DBState::create(db_root));
  TK_TRY(state.validate_spaces());
  auto before = TK_TRY(state.get_groups());

  std::vector<types::DBGroup> after;
  for (const auto& space : spaces) {
    auto stored = TK_TRY(sync_groups_to_db(space, sync_groups, db_root, hooks));
    std::move(stored.begin(), stored.end(), std::back_inserter(after));
  }
  sort_by_group_name(after);

  TK_TRY(flags.detect_groups_changed(before, after));
  return mirrored;
}

std::expected<std::vector<types::SpaceWithGroups>, SyncSpacesGroupsErrors> inner_sync(
    const client::ApiClientTrait& client, std::span<const std::string> sync_groups, std::string_view db_root,
    change_state::ChangeStateCell& flags, const MirrorHooks& hooks) {
  auto mirrored = TK_TRY(mirror(client, sync_groups, db_root, flags, hooks));
  return std::move(mirrored.spaces);
}

std::expected<std::vector<types::SpaceWithGroups>, SyncSpacesGroupsErrors> inner_sync(
    const client::ApiClientTrait& client, std::span<const std::string> sync_groups) {
  return inner_sync(client, sync_groups, common::DB_ROOT_DIR(), change_state::CHANGE_STATE());
}

}  // namespace tarvik::sync_spaces_groups
