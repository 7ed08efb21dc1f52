/*
 * Remembers which keys a pass wrote or moved away and what modification time its folders had
 * afterwards, so that later lookups can tell these from other changes. Keys are kept only as
 * 64-bit hashes in two lists, which are appended to freely and sorted at the first lookup after a
 * change. Folder times sit in a map under the same kind of hash, and one mutex guards all three.
 * The client wrapper feeds this record: it passes calls to an inner client and, once a download is
 * placed, notes the time of the folder that received it.
 */
#include "engine/own_writes.hpp"

#include <algorithm>

#include "common.hpp"
#include "tree.hpp"
#include "tree_keys.hpp"
#include "util/sys.hpp"

namespace tarvik::end_phase {

namespace {

// Two keys with the same hash cannot be told apart: a lookup may then say yes for a key that was
// not noted, but it does not miss one that was.
std::uint64_t hash_of(std::string_view key) { return tree::detail::TextIndex::hash(key); }

}  // namespace

// The nanosecond part stays below 1,000,000,000, so the cast to 32 bits loses nothing.
std::optional<util::UtcTime> modified_of(const struct ::stat& status) {
  return util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
}

// Duplicates are accepted here and dropped by the next lookup. Clearing the flag is essential: a
// binary search over the unsorted tail could miss the new key.
void OwnWrites::note_key(std::string_view key) {
  std::lock_guard lock(mu_);
  keys_.push_back(hash_of(key));
  keys_sorted_ = false;
}

void OwnWrites::note_moved_away(std::string_view key) {
  std::lock_guard lock(mu_);
  moved_.push_back(hash_of(key));
  moved_sorted_ = false;
}

// Reads the time from disk, so it must be called after the write it is meant to record. An empty
// folder key stands for the space folder itself. The disk is read before the lock is taken, so a
// slow read does not hold up other threads.
void OwnWrites::note_folder_time(std::string_view folder) {
  const std::string full = folder.empty() ? space_dir_ : space_dir_ + "/" + std::string(folder);
  auto status = util::sys::stat(full);
  std::optional<util::UtcTime> time = status && S_ISDIR(status->st_mode) ? modified_of(*status) : std::nullopt;
  std::lock_guard lock(mu_);
  // A folder that is gone, or is no folder now, loses its earlier entry too, so folder_time() does
  // not answer with a stale time.
  if (!time) {
    folder_times_.erase(hash_of(folder));
    return;
  }
  // Writes on several threads may read their times in another order than
  // they wrote: the latest time is the one after the last write.
  auto [it, fresh] = folder_times_.try_emplace(hash_of(folder), *time);
  // If 12:00:05 is stored and a slower thread arrives with 12:00:03, 12:00:05 stays.
  if (!fresh && it->second < *time) it->second = *time;
}

// With the space folder "/s", "/s/a/b.txt" notes "a" and "/s/b.txt" notes the space folder. The
// slash in the prefix keeps out a neighbour such as "/s2/b.txt".
void OwnWrites::note_folder_time_of_path(std::string_view path) {
  const std::string prefix = space_dir_ + "/";
  if (!path.starts_with(prefix)) return;
  note_folder_time(tree_keys::parent_of(path.substr(prefix.size())));
}

// The caller must hold mu_, because a lookup may reorder the list: {9, 4, 9} becomes {4, 9} before
// the search. A run of notes thus costs one sort, not one each.
bool OwnWrites::has(std::vector<std::uint64_t>& hashes, bool& sorted, std::uint64_t hash) {
  if (!sorted) {
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    sorted = true;
  }
  return std::binary_search(hashes.begin(), hashes.end(), hash);
}

// Tests each ancestor, then the key itself: "a/b/c" looks up "a", "a/b" and "a/b/c". Cutting only
// at slashes keeps a noted "a" from matching "ab". A noted empty key matches just the empty key,
// not everything below it.
bool OwnWrites::at_or_below_one_of(std::string_view key, std::vector<std::uint64_t>& hashes, bool& sorted) const {
  std::lock_guard lock(mu_);
  if (hashes.empty()) return false;
  for (auto slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    if (has(hashes, sorted, hash_of(key.substr(0, slash)))) return true;
  }
  return has(hashes, sorted, hash_of(key));
}

bool OwnWrites::covers(std::string_view key) const { return at_or_below_one_of(key, keys_, keys_sorted_); }

bool OwnWrites::moved_away(std::string_view key) const { return at_or_below_one_of(key, moved_, moved_sorted_); }

// Empty when no time was noted for the folder, or when its last reading failed.
std::optional<util::UtcTime> OwnWrites::folder_time(std::string_view folder) const {
  std::lock_guard lock(mu_);
  auto it = folder_times_.find(hash_of(folder));
  if (it == folder_times_.end()) return std::nullopt;
  return it->second;
}

// ---- OwnWritesClient -------------------------------------------------------------

client::ApiResult<util::UtcTime> OwnWritesClient::download_node(std::string_view temp_dir, std::string_view node_id,
                                                                std::string_view destination,
                                                                std::uint64_t expected_size,
                                                                const std::optional<std::string>& created,
                                                                const client::ExpectedDestination& expected) const {
  auto placed = inner_->download_node(temp_dir, node_id, destination, expected_size, created, expected);
  // Placing the file changes its folder's time, so the reading has to follow the download. After a
  // failure the time noted before is kept.
  if (placed) own_->note_folder_time_of_path(destination);
  return placed;
}

// From here on calls go straight to the inner client and leave the record alone; rekey() is the
// exception, as it fails without reaching the inner client.
std::unique_ptr<client::ThreadConnectionHold> OwnWritesClient::keep_connection_on_this_thread() const {
  return inner_->keep_connection_on_this_thread();
}
client::ApiResult<types::Token> OwnWritesClient::login(std::string_view email, const util::Secret& password) const {
  return inner_->login(email, password);
}
client::ApiResult<std::vector<std::vector<types::Node>>> OwnWritesClient::bulk_get_node_trees(
    const std::vector<std::string>& root_ids) const {
  return inner_->bulk_get_node_trees(root_ids);
}
client::ApiResult<void> OwnWritesClient::visit_node_trees(const std::vector<std::string>& root_ids,
                                                          const types::NodeVisitor& visit) const {
  return inner_->visit_node_trees(root_ids, visit);
}
client::ApiResult<std::map<std::string, std::string>> OwnWritesClient::bulk_get_space_groups_last_update(
    std::string_view space_id, const std::vector<std::string>& group_ids) const {
  return inner_->bulk_get_space_groups_last_update(space_id, group_ids);
}
client::ApiResult<std::vector<types::Group>> OwnWritesClient::groups(std::string_view space_id) const {
  return inner_->groups(space_id);
}
client::ApiResult<std::vector<types::Space>> OwnWritesClient::spaces() const { return inner_->spaces(); }
client::ApiResult<void> OwnWritesClient::delete_node(std::string_view node_id) const {
  return inner_->delete_node(node_id);
}
client::ApiResult<types::Node> OwnWritesClient::new_folder(std::string_view parent_id, std::string_view name,
                                                           std::string_view created) const {
  return inner_->new_folder(parent_id, name, created);
}
client::ApiResult<std::string> OwnWritesClient::initiate_upload(std::string_view space_id, std::string_view name,
                                                                std::uint64_t size) const {
  return inner_->initiate_upload(space_id, name, size);
}
client::ApiResult<types::Node> OwnWritesClient::rename_node(std::string_view node_id, std::string_view parent_id,
                                                            std::string_view name) const {
  return inner_->rename_node(node_id, parent_id, name);
}
// The queue never re-keys; a client shared as const cannot be asked to.
client::ApiResult<types::Token> OwnWritesClient::rekey() {
  return std::unexpected(client::ApiErrors(util::GeneralError("the run's client does not re-key")));
}
client::ApiResult<std::string> OwnWritesClient::submit_mfa_code(const util::Secret& code) const {
  return inner_->submit_mfa_code(code);
}
client::ApiResult<std::string> OwnWritesClient::upload_data(std::string_view space_id, std::string_view path,
                                                            const client::FileMetadata& metadata) const {
  return inner_->upload_data(space_id, path, metadata);
}
// Uploads note no folder time, unlike download_node().
client::ApiResult<client::UploadedNode> OwnWritesClient::new_file(std::string_view space_id,
                                                                  std::string_view parent_id, std::string_view path,
                                                                  const client::FileMetadata& metadata) const {
  return inner_->new_file(space_id, parent_id, path, metadata);
}
client::ApiResult<client::UploadedNode> OwnWritesClient::new_file_version(std::string_view node_id,
                                                                          std::string_view space_id,
                                                                          std::string_view path,
                                                                          const client::FileMetadata& metadata) const {
  return inner_->new_file_version(node_id, space_id, path, metadata);
}

}  // namespace tarvik::end_phase
