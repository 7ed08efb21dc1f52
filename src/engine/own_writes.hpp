// What one executor run wrote on the local side, so that the end phase can
// tell the run's own changes from the user's before it deletes anything on
// the service.
//
//   - Keys the run wrote: folders it made, files it hands to downloads, both
//     places of a local move. A change the watcher saw at or below one of
//     them is the run's own. Kept as 64-bit hashes of the keys (8 bytes
//     each), not as texts: a pass that downloads a whole group notes one
//     per file.
//   - Keys the run moved away: the walk's folders at or below them are no
//     longer where the walk saw them, by the run's own doing.
//   - For every folder the run wrote into (made a folder, placed a
//     download, moved an item in or out), the modification time the folder
//     had right after the run's last write into it, read then. A change by
//     someone else before that write is absorbed into the time read; only
//     one after it shows.
//
// OwnWritesClient puts a service client in front of the run's queue that
// reads the destination folder's time after each download it places.
//
// Thread-safety: every member may be called from any thread (the executor
// notes keys and its own folder writes; the queue's transfer threads note
// the folders their downloads were placed in). One mutex, held only for the
// bookkeeping, never across a file-system call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/mod.hpp"
#include "util/time.hpp"

namespace tarvik::end_phase {

class OwnWrites {
 public:
  // Keys are relative to `space_dir`, the run's space folder.
  explicit OwnWrites(std::string space_dir) : space_dir_(std::move(space_dir)) {}

  void note_key(std::string_view key);
  void note_moved_away(std::string_view key);
  // Reads the modification time of the folder at `folder` (a key; "" is the
  // space folder) now, right after the run wrote into it. A folder that
  // cannot be read keeps no time: the walk's is compared, and differs.
  void note_folder_time(std::string_view folder);
  // The same for the folder holding the full local path `path`.
  void note_folder_time_of_path(std::string_view path);

  // True when `key` or a folder above it was written by the run.
  bool covers(std::string_view key) const;
  // True when `key` or a folder above it was moved away by the run.
  bool moved_away(std::string_view key) const;
  // The time noted after the run's last write into `folder`; none when the
  // run did not write there.
  std::optional<util::UtcTime> folder_time(std::string_view folder) const;

  const std::string& space_dir() const { return space_dir_; }

 private:
  static bool has(std::vector<std::uint64_t>& hashes, bool& sorted, std::uint64_t hash);
  bool at_or_below_one_of(std::string_view key, std::vector<std::uint64_t>& hashes, bool& sorted) const;

  const std::string space_dir_;
  mutable std::mutex mu_;
  // Appended unsorted while the walk writes; sorted on the first look after.
  mutable std::vector<std::uint64_t> keys_;   // guarded by mu_
  mutable bool keys_sorted_ = true;           // guarded by mu_
  mutable std::vector<std::uint64_t> moved_;  // guarded by mu_
  mutable bool moved_sorted_ = true;          // guarded by mu_
  std::unordered_map<std::uint64_t, util::UtcTime> folder_times_;  // guarded by mu_: by the key's hash
};

// The modification time of a status, as the trees keep times.
std::optional<util::UtcTime> modified_of(const struct ::stat& status);

// A service client that forwards every call to `inner` and, after each
// download it placed, notes the destination folder's time in `own`.
class OwnWritesClient final : public client::ApiClientTrait {
 public:
  OwnWritesClient(std::shared_ptr<const client::ApiClientTrait> inner, std::shared_ptr<OwnWrites> own)
      : inner_(std::move(inner)), own_(std::move(own)) {}

  std::unique_ptr<client::ThreadConnectionHold> keep_connection_on_this_thread() const override;
  client::ApiResult<types::Token> login(std::string_view email, const util::Secret& password) const override;
  client::ApiResult<std::vector<std::vector<types::Node>>> bulk_get_node_trees(
      const std::vector<std::string>& root_ids) const override;
  client::ApiResult<void> visit_node_trees(const std::vector<std::string>& root_ids,
                                           const types::NodeVisitor& visit) const override;
  client::ApiResult<std::map<std::string, std::string>> bulk_get_space_groups_last_update(
      std::string_view space_id, const std::vector<std::string>& group_ids) const override;
  client::ApiResult<std::vector<types::Group>> groups(std::string_view space_id) const override;
  client::ApiResult<std::vector<types::Space>> spaces() const override;
  client::ApiResult<void> delete_node(std::string_view node_id) const override;
  client::ApiResult<types::Node> new_folder(std::string_view parent_id, std::string_view name,
                                            std::string_view created) const override;
  client::ApiResult<std::string> initiate_upload(std::string_view space_id, std::string_view name,
                                                 std::uint64_t size) const override;
  client::ApiResult<types::Node> rename_node(std::string_view node_id, std::string_view parent_id,
                                             std::string_view name) const override;
  client::ApiResult<types::Token> rekey() override;
  client::ApiResult<std::string> submit_mfa_code(const util::Secret& code) const override;
  client::ApiResult<util::UtcTime> download_node(std::string_view temp_dir, std::string_view node_id,
                                                 std::string_view destination, std::uint64_t expected_size,
                                                 const std::optional<std::string>& created,
                                                 const client::ExpectedDestination& expected) const override;
  client::ApiResult<std::string> upload_data(std::string_view space_id, std::string_view path,
                                             const client::FileMetadata& metadata) const override;
  client::ApiResult<client::UploadedNode> new_file(std::string_view space_id, std::string_view parent_id,
                                                   std::string_view path,
                                                   const client::FileMetadata& metadata) const override;
  client::ApiResult<client::UploadedNode> new_file_version(std::string_view node_id, std::string_view space_id,
                                                           std::string_view path,
                                                           const client::FileMetadata& metadata) const override;

 private:
  std::shared_ptr<const client::ApiClientTrait> inner_;
  std::shared_ptr<OwnWrites> own_;
};

}  // namespace tarvik::end_phase
