// Conflict resolution: the two ways the user can settle a conflict that a
// sync pass recorded. Neither calls the service; both only prepare the local
// side and the stored node state so that the next pass does the rest.
//
//   keep_both  the local file moves to the first free name "{stem}_{n}.{ext}"
//              in its folder ("notes_1" for a name without extension) and
//              loses its node-id attribute, and the stored row at the
//              conflict's path is forgotten: the next pass uploads the moved
//              file as a new file and downloads the service version again
//              under the old name.
//   replace    the stored row is rewritten from the conflict's node with the
//              size and time of the side that loses (moved first when the
//              node's path differs), so the next pass finds that side
//              unchanged and overwrites it with the other side; without a
//              detail of that side the stored row is removed.
//
// keep_both never leaves the moved file carrying the original's node id: the
// attribute is removed before the move, the move never replaces an existing
// entry (the next number is tried instead), and when a later step fails every
// step already done is undone (the file moves back and gets its attribute
// back).
//
// The space database is found through the DB given (a new value per
// request, as every caller builds its own).
//
// Thread-safety: callers hold space_lock(conflict.space_id) for the whole
// call, so a sync pass never works on the same space meanwhile. Different
// spaces may be resolved at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "errors/conflict.hpp"
#include "types.hpp"

namespace tarvik::conflict_resolver {

// Keeps both versions. Errors (nothing changed unless said):
//   MissingLocalError    the conflict has no local detail;
//   DBError              the space database cannot be prepared;
//   CommonError          the local path has no parent folder;
//   IOError              the folder cannot be listed, or the move failed;
//                        kind InvalidInput when the file's folder lies
//                        outside the space folder through a symbolic link
//                        (or where it lies cannot be read): nothing is done;
//   NotNewFileError      the attribute could not be removed (other than
//                        because it was not there);
//   SpaceNodeStateError  the stored row could not be removed (the move and
//                        the attribute removal have been undone);
//   OtherError           the conflict's path or name cannot be used as a
//                        path.
[[nodiscard]] std::expected<void, errors::ConflictResolverErrors> keep_both(const types::SyncConflict& conflict,
                                                                          db::DBTrait& db);

// Replaces the side that `detail` describes (the conflict's local_detail or
// remote_detail; nullopt when that side was not recorded). No file is
// touched. Errors: DBError; SpaceNodeStateError when the row cannot be
// moved, written or removed (a row already moved stays moved).
[[nodiscard]] std::expected<void, errors::ConflictResolverErrors> replace(
    const types::SyncConflict& conflict, const std::optional<types::SyncConflictDetail>& detail, db::DBTrait& db);

// Moves the file at `from` to the first name for `name` in `folder` (as
// common::generate_unique_path numbers them) that is neither in `taken` nor
// present on disk: the move never replaces an entry, so a name created after
// the listing, or one the listing could not tell apart (a file system that
// ignores letter case), is passed over for the next number. Returns the new
// path. Errors: IOError for a failed move other than a taken name;
// OtherError for a name that cannot be a file name.
[[nodiscard]] std::expected<std::string, errors::ConflictResolverErrors> move_to_free_name(
    const std::string& from, std::string_view name, const std::string& folder, std::vector<std::string> taken);

}  // namespace tarvik::conflict_resolver
