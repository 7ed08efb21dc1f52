// Whether a folder the clean-up of the sync root would move to the Trash
// holds work that is not on the service.
//
// Absent from a listing, a new or re-created database, a row that is gone:
// none of these proves that the user deselected a group. So a group folder
// (a folder carrying a node-id attribute) goes only when every file below it
// is on the service as it is: a stored row at its path (relative to the
// space folder, the group's part taken from its root row) with the node id
// of the file's attribute, its size and a local modification time exactly
// the one the row saw of the local side (common::is_unchanged_time, the
// decision walk's test for "unchanged since the last pass"; a row from
// before version 3 compares it with the service's time by
// common::is_same_time). Anything else keeps the folder: a file without a row, a changed
// file, an attribute naming another node, anything the walk leaves out (a
// folder it cannot list, names that differ only in letter case, a path too
// long), a group without a root row, a walk or a database read that fails.
//
// Threads: blocks on the file system and the space databases; the pass's
// thread or the start-up's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "space_node_state.hpp"

namespace tarvik::sync {

// The first thing below the group folder `folder` that is not on the service
// as it is (a full path, or a reason when the folder cannot be proven
// synchronised); none when all of it is. `root_id` is the folder's node id,
// `state` the node state of its space.
[[nodiscard]] std::optional<std::string> unsynced_in_group(const std::string& folder, std::string_view root_id,
                                                           const space_node_state::SpaceNodeStateTrait& state);

// Where the stored rows of a group folder are: the node state that holds its
// root row and the row's path.
struct StoredGroup {
  space_node_state::SpaceNodeState state;
  std::string rpath;
};

// Why the clean-up keeps an entry.
enum class KeptFor : std::uint8_t {
  Changes,        // `unsynced` is the first file below it not on the service as stored
  NoStoredState,  // `unsynced` is a group folder in it without stored rows to compare with
  Unreadable,     // `unsynced` says what could not be read or walked (and why)
};

// The verdict on an entry the clean-up would move to the Trash.
struct EntryVerdict {
  std::optional<std::string> unsynced;  // see `kept_for`; none: all of it is on the service
  std::vector<StoredGroup> groups;      // the rows of the group folders in it (when all is on the service)
  KeptFor kept_for = KeptFor::Changes;
  std::string root_id;  // with NoStoredState: the node id that group folder carries
  // With NoStoredState: a file in that group folder that never carried a
  // node id, so was never on the service (the work it is kept for).
  std::optional<std::string> never_sent = std::nullopt;
};

// The same for any entry the clean-up would move: a group folder is looked
// up among the space databases below `db_root` (whichever holds its root
// row); a folder without the attribute is judged by the group folders
// directly in it (a space folder); anything else holds nothing of ours.
// Once the entry is in the Trash its groups' rows must go too: rows of files
// that are gone locally would read as local deletions if the group were
// synchronised again.
[[nodiscard]] EntryVerdict judge_entry(const std::string& path, std::string_view db_root);

// The first thing in the group folders of the space whose node state is
// `state` that is not on the service as it is; none when all is. The group
// folders are found by their node-id attribute in the folders directly in
// `sync_root` (the space folder may carry any name by now). A missing sync
// root holds nothing; one that cannot be read is a reason.
[[nodiscard]] std::optional<std::string> unsynced_in_space(const space_node_state::SpaceNodeStateTrait& state,
                                                           std::string_view sync_root);

// The sync error that names a kept folder, with the text of its reason:
// "holds changes that are not on the service" only for Changes; for
// NoStoredState, that its group was not listed when `group_listed` is false
// (the service's answer left it out, so its rows went), else that no stored
// state shows all of it on the service, naming a file never sent there.
inline constexpr std::string_view kKeptCode = "SYNC_GENERIC";
std::string kept_message(std::string_view first_unsynced);
std::string kept_message(const EntryVerdict& verdict, bool group_listed);

}  // namespace tarvik::sync
