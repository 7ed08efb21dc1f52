// The small selections a sync pass makes before and around its work on the
// spaces: which groups take part, which spaces and groups may become folders
// at all, which group folders need a new name and what the clean-up of the
// sync root removes. (The names the walk of a space folder passes over are
// tree::Tree::is_filtered_name.)
//
// Every comparison of names and ids here is exact, byte for byte, letter
// case included. Names read from a folder are taken as the bytes the system
// gave; they are never re-encoded, so a path built here names the entry that
// was listed and nothing else.
//
// A name from the service becomes a folder name only through
// select_folder_spaces: a space or a synchronised group whose name is not one
// plain component of at most 255 bytes, and names two spaces (or two
// synchronised groups of one space) share, are left out of the pass with a
// sync error naming them. The names they would have, where those are folder
// names, are listed as reserved, so that no clean-up removes a folder of that
// name. A folder under an old name (the service renamed the space or group
// to a name that is refused) is recognised by the root node id its group
// folder carries; the layout of the sync root does that (group_folders.hpp).
//
// Everything but read_synced_group_ids is a pure computation over lists in
// memory and cannot fail. All functions are free of shared state; any thread
// may call them (a connection belongs to the thread that uses it).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"
#include "types.hpp"
#include "util/sql_error.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync {

// One folder found directly in a space folder that carries the node-id
// attribute.
struct NameEntry {
  std::string node_id;  // the attribute's value
  std::string name;     // the folder's name, as listed
  std::string path;     // the space folder joined with the name

  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

// A group whose folder bears another name than the group, and that folder.
struct RemanedGroup {
  types::Group group;
  std::optional<NameEntry> local_folder;

  friend bool operator==(const RemanedGroup&, const RemanedGroup&) = default;
};

// The longest name a folder may take (bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

// The code of the sync error that reports a space or group left out for its
// name.
inline constexpr std::string_view kNameErrorCode = "SYNC_NAME";

// The ids of the groups of one space database marked for synchronisation
// ("SELECT id FROM groups WHERE sync = :sync", :sync bound to true), in the
// database's order. Any failure (prepare, bind, step, a column that is not
// text) stops the read and is returned; nothing partial is returned.
[[nodiscard]] std::expected<std::vector<std::string>, util::SqlError> read_synced_group_ids(
    util::sqlite::Connection& connection);

// The groups whose id is one of `synced_ids`, in the order of `groups`; a
// group appears once however often its id is listed.
std::vector<types::Group> select_synced_groups(std::span<const types::Group> groups,
                                               std::span<const std::string> synced_ids);

// For each group in order, the first entry whose node id is the group's
// root node id; the group is in the result only when that entry exists and
// its name differs from the group's name (a difference of letter case
// counts). Copies; the inputs are not changed.
std::vector<RemanedGroup> find_groups_to_rename(std::span<const types::Group> groups,
                                                std::span<const NameEntry> entries);

// `base` joined with each of `names` that is not one of `keep`, in the order
// of `names`. The names are joined as listed, byte for byte.
std::vector<std::string> paths_not_listed(std::span<const std::string> names, std::span<const std::string> keep,
                                          std::string_view base);

// Whether a name from the service may become a folder name: one plain
// component (not empty, not "." or "..", no "/" or NUL) of at most
// kMaxNameBytes bytes.
bool is_folder_name(std::string_view name);

// What the pass may turn into folders this time.
struct FolderSelection {
  // The spaces whose folders the pass works on, in the given order. A
  // synchronised group left out is missing from its space's groups; groups
  // that are not synchronised are kept as given.
  std::vector<types::SpaceWithGroups> spaces;
  // Names in the sync root that belong to a space left out; the clean-up
  // keeps entries of these names.
  std::vector<std::string> reserved_space_names;
  // Per kept space (same order and length as `spaces`): names in its folder
  // that belong to a synchronised group left out; kept by the clean-up.
  std::vector<std::vector<std::string>> reserved_group_names;
  // One sync error per space or group left out, code kNameErrorCode, `rpath`
  // the sync root joined with the space's (and group's) name as given, the
  // message saying what is wrong with the name.
  std::vector<state::SyncingError> errors;
};

// Splits the spaces of a pass into those whose names may become folders and
// those left out: a space whose name is not a folder name, or that shares
// its name with another listed space (both are left out); within a kept
// space, a synchronised group (id among `synced_ids`) whose name is not a
// folder name or that shares its name with another synchronised group of the
// space (both). `root` is the sync root, used in the errors' paths only.
// `without_groups`: the spaces listed without groups; they take no part, but
// their names count as listed space names (a space with groups sharing one
// is left out) and, where they are folder names, are reserved, so that their
// folders are kept. They give no errors of their own.
FolderSelection select_folder_spaces(std::vector<types::SpaceWithGroups> spaces,
                                     std::span<const std::string> synced_ids, std::string_view root,
                                     std::span<const types::Space> without_groups = {});

}  // namespace tarvik::sync
