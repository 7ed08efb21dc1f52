// The layout of the sync root: before a pass loads any tree it brings the
// folders directly under the sync root and directly in each space folder in
// line with the service:
//
//   sync root/                 one folder per space, named after the space
//     Space/                   one folder per synchronised group
//       Group/                 the group's files (the executor's business)
//
// Three steps, run by the pass in this order:
//   0. in sync_group_names, first: a group whose root node changed on the
//      service gives its folder (found through its stored root row) and
//      that row the new root id.
//   1. adopt_space_folders: a space renamed on the service keeps its folder:
//      a folder of the sync root that is named like no space but holds a
//      group folder of a space whose folder is missing is renamed to that
//      space's name. Folders that hold a group folder of a space left out of
//      the pass are kept by the clean-up.
//   2. sync_group_names: in each space folder, folders without the node-id
//      attribute go to the Trash, and each group folder (found by the
//      attribute holding its group's root node id) whose name differs from
//      its group's name is renamed, its stored rows moving along. A group
//      whose folder cannot take its name (the name stays taken) is left out
//      of the pass with a sync error; its folder stays as it is.
//   3. sync_root_folders: creates the sync root and the space folders and
//      moves to the Trash every entry of the sync root that is not a space
//      folder and every entry of a space folder that is not the folder of a
//      synchronised group. Nothing is removed when the service listed no
//      space at all, and the folder of a space listed without groups is
//      kept with all it holds (an empty answer is no evidence that all was
//      deleted). A folder that is or holds a group folder goes only when
//      every file in it is on the service as its stored row says
//      (unsynced.hpp); otherwise it stays, untouched, with one sync error.
//      The rows of a group folder that went to the Trash are removed.
//
// Safety: nothing is deleted permanently (Trash only; a refusal is a sync
// error and the entry stays); entries are examined with lstat, so a symbolic
// link is handled as the link; every rename uses RENAME_NOREPLACE and both of
// its paths are checked to lie inside the sync root just before the call.
// Names from the service reach a path only after select_folder_spaces
// (selections.hpp) accepted them.
//
// Threads: the steps run on the pass's thread and block on the file system
// and the space databases. sync_group_names holds space_lock(space id) while
// it works on a space.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selections.hpp"
#include "errors/sync.hpp"
#include "platform/trash.hpp"
#include "space_node_state.hpp"
#include "state.hpp"
#include "types.hpp"

namespace tarvik::sync {

// Where the layout steps work and what they report to.
struct LayoutContext {
  std::string root_dir;     // the sync root (ROOT_DIR)
  std::string db_root_dir;  // the database root (DB_ROOT_DIR)
  platform::TrashTrait* trash = nullptr;
  state::SyncStateTrait* sync_state = nullptr;
};

// One space of the pass.
struct SpaceLayout {
  types::Space space;
  std::string folder;                    // the sync root joined with the space's name
  std::vector<std::string> root_ids;     // root node ids of all the space's listed groups
  std::vector<types::Group> synced;      // the synchronised groups taking part, in the service's order
  std::vector<std::string> held_root_ids;  // root node ids of synchronised groups left out
  std::vector<std::string> kept_names;   // further entries of the space folder the clean-up keeps
};

// The spaces of one pass.
struct Layout {
  std::vector<SpaceLayout> spaces;
  std::vector<std::string> kept_root_names;  // further entries of the sync root the clean-up keeps
  std::vector<std::string> held_root_ids;    // root node ids of the groups of spaces left out
};

// The layout of the spaces the service listed with groups: the spaces and
// synchronised groups whose names may become folders (select_folder_spaces),
// with the names and root node ids of those left out. The folders of the
// spaces listed without groups (`without_groups`) are kept whole. Returns the
// sync errors of those left out alongside.
struct PlannedLayout {
  Layout layout;
  std::vector<state::SyncingError> errors;
};
PlannedLayout plan_layout(const std::vector<types::SpaceWithGroups>& spaces, std::span<const std::string> synced_ids,
                          std::string_view root_dir, std::span<const types::Space> without_groups = {});

// Step 1. Errors: IOError when the sync root or a candidate folder cannot be
// listed or examined, or a rename fails.
[[nodiscard]] std::expected<void, errors::SyncErrors> adopt_space_folders(Layout& layout,
                                                                        const LayoutContext& context);

// Step 2, for every space. Errors:
//   DBError               a space database's path cannot be had;
//   SyncGroupNamesError   a space folder cannot be listed ("readdir error:
//                         {}, {}" with the kind's name as code), or a
//                         folder's node-id attribute cannot be read
//                         ("xattrValue error: {}, {}");
//   IOError               an entry cannot be examined, a rename fails;
//   SpaceNodeStateError   a stored row cannot be read or moved;
//   RelativePathError     a target outside the space folder;
//   SyncStateError        a sync error cannot be recorded.
// Groups left out are removed from their SpaceLayout's `synced`.
[[nodiscard]] std::expected<void, errors::SyncErrors> sync_group_names(Layout& layout, const LayoutContext& context);

// Gives each group folder of `groups` its group's name (one round, see
// sync_group_names): a group whose name is listed in the space folder is
// moved to its name followed by "_renaming" instead and returned, pointing
// there. The folder is moved from where it was found; the stored rows of the
// group's root move from the row's stored path to the new one (a group
// without a stored root row only has its folder moved). Errors as
// sync_group_names, and OtherError "local_folder is none" for a group without
// folder whose name is taken.
[[nodiscard]] std::expected<std::vector<RemanedGroup>, errors::SyncErrors> rename_groups(
    std::vector<RemanedGroup> groups, std::string_view space_folder, std::string_view root_dir,
    const space_node_state::SpaceNodeStateTrait& node_state);

// Step 3. Errors: CommonError when the sync root or a space folder cannot be
// created; IOError when a folder to clean cannot be listed or an entry to
// remove cannot be examined; SyncStateError when a sync error cannot be
// recorded. A refused move to the Trash is a sync error with the code
// "error_removing_folder", not a failure.
[[nodiscard]] std::expected<void, errors::SyncErrors> sync_root_folders(const Layout& layout,
                                                                      const LayoutContext& context);

// Renames `from` to `to` unless `to` exists (RENAME_NOREPLACE; EEXIST then).
// Both must lie strictly inside `root` (root, "/", plain components);
// otherwise InvalidInput and nothing is called.
[[nodiscard]] std::expected<void, util::IoError> rename_inside(std::string_view root, std::string_view from,
                                                               std::string_view to);

}  // namespace tarvik::sync
