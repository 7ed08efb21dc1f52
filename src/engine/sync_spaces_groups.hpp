// The mirror of the service's spaces and groups into the local databases,
// run once by every sync pass right after it has built its service client.
//
// inner_sync asks the service for its spaces and, one space at a time, for
// their groups; a space without groups is left out of everything. It then
//   - brings the application database's `spaces` table in line with the
//     spaces that have groups (sync_spaces_to_db),
//   - prepares a database for every listed space (DBState::validate_spaces),
//   - brings each space database's `groups` table in line with the service
//     (sync_groups_to_db): a group the service no longer lists loses its node
//     rows and its row, but a `sync` flag that was set is kept in the table
//     `kept_group_choices`; a group is marked for synchronisation when its id
//     is one of `sync_groups`, and otherwise keeps its stored `sync` flag (for
//     a group without a row: its kept choice, else false). The mirror never
//     clears a flag;
//   - compares the synchronised groups before and after and raises the change
//     flag `groups_changed` when they differ (detect_groups_changed).
// It returns the spaces that have groups, in the service's order, each with
// its groups in the service's order; mirror() also returns the spaces listed
// without groups, whose folders the layout of the sync root must keep (an
// empty groups listing is no evidence that a space's folders should go).
//
// Writes: one transaction for the application database and one per space
// database, in the order of the service's spaces. Each begins with BEGIN
// IMMEDIATE, so a writer elsewhere in the process (the control interface)
// makes the mirror wait for SQLite's busy time-out instead of failing it
// half-way; a failure inside a transaction rolls it back. A row that is
// already current is not written, so a pass without changes writes nothing.
// A failure ends the mirror at once; what earlier transactions committed
// stays (see each function).
//
// The mirror logs nothing; its caller reports the error.
//
// Threads: runs on the thread of its pass. It keeps nothing between calls;
// every call opens and closes its own connections.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/sync_spaces_groups.hpp"
#include "state.hpp"
#include "types.hpp"

namespace tarvik::client {
class ApiClientTrait;
}

namespace tarvik::change_state {
class ChangeStateCell;
}

namespace tarvik::sync_spaces_groups {

// Test seams: `in_transaction` runs right after each write transaction has
// begun, with the database's name ("tarvik-app" or the space id);
// `before_listing` runs after the databases of the spaces about to be
// listed are prepared and before the spaces table is written.
struct MirrorHooks {
  std::function<void(std::string_view database)> in_transaction;
  std::function<void()> before_listing = {};
};

// What the mirror found listed.
struct Mirrored {
  std::vector<types::SpaceWithGroups> spaces;  // the spaces with groups, mirrored
  // The spaces listed without groups, left out; the refused ones too, so
  // that their folders are kept.
  std::vector<types::Space> without_groups;
  // The spaces whose id cannot name a database file (one that looks like a
  // path): neither asked for groups nor written, each failing alone.
  std::vector<types::Space> refused;
};

// The sync error of a refused space: its folder in `root_dir` (when its name
// is one plain component) and why; logged as a warning by the caller's call.
state::SyncingError refused_space_error(const types::Space& space, std::string_view root_dir);

// The mirror over the database root `db_root` and the change flags `flags`.
// Errors as inner_sync.
[[nodiscard]] std::expected<Mirrored, errors::SyncSpacesGroupsErrors> mirror(
    const client::ApiClientTrait& client, std::span<const std::string> sync_groups, std::string_view db_root,
    change_state::ChangeStateCell& flags, const MirrorHooks& hooks = {});

// The spaces with groups of mirror().
// Errors:
//   ClientError  the spaces or a groups request failed; nothing was written;
//   DBError      a database file could not be prepared;
//   SQLError     a statement, a row read, the begin or the commit failed;
//   OtherError   the spaces table could not be read back or a space database
//                prepared (DBState);
//   ChangeStateError  the change detection failed (every write stays).
[[nodiscard]] std::expected<std::vector<types::SpaceWithGroups>, errors::SyncSpacesGroupsErrors> inner_sync(
    const client::ApiClientTrait& client, std::span<const std::string> sync_groups, std::string_view db_root,
    change_state::ChangeStateCell& flags, const MirrorHooks& hooks = {});

// The same over common::DB_ROOT_DIR() and change_state::CHANGE_STATE().
[[nodiscard]] std::expected<std::vector<types::SpaceWithGroups>, errors::SyncSpacesGroupsErrors> inner_sync(
    const client::ApiClientTrait& client, std::span<const std::string> sync_groups);

// Writes the spaces of `spaces` whose row is missing or differs in name or
// short name, and deletes the rows of spaces not in the list, in one
// transaction. DBError or SQLError; on failure nothing of it stays.
[[nodiscard]] std::expected<void, errors::SyncSpacesGroupsErrors> sync_spaces_to_db(
    std::span<const types::SpaceWithGroups> spaces, std::string_view db_root, const MirrorHooks& hooks = {});

// Brings the groups table of the space's database in line with `space`'s
// groups in one transaction (see above), then returns every stored group
// row, ordered by name with ASCII letters folded. DBError or SQLError; a
// failure before the commit leaves the table as it was, a failure of the
// read-back leaves it written.
[[nodiscard]] std::expected<std::vector<types::DBGroup>, errors::SyncSpacesGroupsErrors> sync_groups_to_db(
    const types::SpaceWithGroups& space, std::span<const std::string> sync_groups, std::string_view db_root,
    const MirrorHooks& hooks = {});

}  // namespace tarvik::sync_spaces_groups
