/*
 * Stages one space as service nodes, local files and stored rows, then syncs it with an Operator
 * against a fake client. The setup methods fill remote_nodes_, contents_, the disk and
 * node_state_; run() turns them into two trees and their pairs and starts the Operator. Meanwhile
 * the handlers installed by the constructor answer as the service. They do not change
 * remote_nodes_, so a second run() compares against the service nodes the test added, not against
 * uploads or deletions of the first.
 */
#include "support/space_scenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common.hpp"
#include "fs_xattr.hpp"
#include "status/mod.hpp"
#include "support/tree_pairs.hpp"

namespace tarvik::testing {

namespace {

namespace fs = std::filesystem;
using client::ApiErrors;
using types::NodeType;

// "g/a.txt" gives "a.txt"; a path without a slash comes back whole.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void set_mtime(const std::string& path, util::UtcTime time) {
  // Sets access and modification time alike, and on a symlink itself rather than on its target.
  const struct timespec times[2] = {time.to_timespec(), time.to_timespec()};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

// The file's (size, modification time) now, or none when nothing regular
// stands there.
std::optional<std::pair<std::uint64_t, util::UtcTime>> file_state(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symlink to a file counts as nothing regular.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
  return std::pair{static_cast<std::uint64_t>(status.st_size), modified.value_or(util::UtcTime())};
}

// For an absent destination even a dangling symlink counts as present, since the link itself is
// examined. Otherwise size and modification time must both match exactly, so a rewrite of equal
// length is noticed by its time.
bool destination_as_expected(const std::string& path, const client::ExpectedDestination& expected) {
  auto now = file_state(path);
  std::error_code ec;
  if (expected.kind == client::ExpectedDestination::Kind::Absent) return !fs::exists(fs::symlink_status(path, ec));
  return now && now->first == expected.size && now->second == expected.modified;
}

}  // namespace

const util::UtcTime SpaceScenario::kT0 = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
const util::UtcTime SpaceScenario::kT1 = util::UtcTime::from_civil(2025, 3, 1, 10, 0, 0).value();

SpaceScenario::SpaceScenario()
    : space_dir_(root_.at("space")), staging_dir_(root_.at("data")), trash_(root_.path() / "bin") {
  // The staging folder is not made here; the download handler creates the folder it is given.
  fs::create_directories(space_dir_);
  install_handlers();
}

SpaceScenario::~SpaceScenario() = default;

// Fills the fields the scenarios need and leaves parent_id alone; the folder and rename handlers
// set it themselves.
types::Node SpaceScenario::make_node(const std::string& rpath, const std::string& id, NodeType type,
                                     std::uint64_t size, util::UtcTime created) const {
  types::Node n;
  n.id = id;
  n.space_id = kSpaceId;
  n.group_id = kGroupId;
  n.name = last_component(rpath);
  n.created = created;
  n.type = type;
  n.size = size;
  n.rpath = rpath;
  return n;
}

types::Node SpaceScenario::file_node(const std::string& rpath, const std::string& id, const std::string& content,
                                     util::UtcTime created) const {
  return make_node(rpath, id, NodeType::NodeTypeFile, content.size(), created);
}

types::Node SpaceScenario::remote_folder(const std::string& rpath, const std::string& id) {
  // A path without a slash is a top-level group folder: "g" is one, "g/sub" is an ordinary folder.
  auto node = make_node(rpath, id, rpath.find('/') == std::string::npos ? NodeType::NodeTypeGroupFolder
                                                                         : NodeType::NodeTypeFolderFolder,
                        0, kT0);
  remote_nodes_.push_back(node);
  return node;
}

types::Node SpaceScenario::remote_file(const std::string& rpath, const std::string& id, const std::string& content,
                                       util::UtcTime created) {
  auto node = make_node(rpath, id, NodeType::NodeTypeFile, content.size(), created);
  remote_nodes_.push_back(node);
  // The download handler reads contents_ on transfer threads. Using an id again replaces its
  // content but still appends a second node.
  std::lock_guard lock(mu_);
  contents_[id] = content;
  return node;
}

void SpaceScenario::local_folder(const std::string& rpath) { fs::create_directories(full(rpath)); }

void SpaceScenario::local_file(const std::string& rpath, const std::string& content, util::UtcTime modified,
                               std::optional<std::string> id) {
  const std::string path = full(rpath);
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // attribute and time are set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (id && !fs_xattr::set(path, "node_id", *id)) throw std::runtime_error("cannot set node_id on " + path);
  // Comes last, because writing the content would move the modification time again.
  set_mtime(path, modified);
}

void SpaceScenario::row(const types::Node& node) {
  if (!node_state_->set(node)) throw std::runtime_error("cannot store row " + node.rpath);
}

types::Node SpaceScenario::synced_folder(const std::string& rpath, const std::string& id) {
  auto node = remote_folder(rpath, id);
  local_folder(rpath);
  row(node);
  return node;
}

// Uses kT0 for the service node and the local file, and the same node for the row, so the three
// sides agree until a test changes one.
types::Node SpaceScenario::synced_file(const std::string& rpath, const std::string& id, const std::string& content) {
  auto node = remote_file(rpath, id, content);
  local_file(rpath, content, kT0, id);
  row(node);
  return node;
}

// Problems in the setup, such as a node the tree refuses or a failed comparison, throw. The
// returned error is the Operator's own, so a test can tell the two apart.
std::expected<void, errors::OperatorErrors> SpaceScenario::run() {
  tree::Tree remote(false);
  for (const auto& node : remote_nodes_) {
    if (!remote.add(node.rpath, tree::entry_from_node(node))) throw std::runtime_error("bad remote " + node.rpath);
  }
  for (const auto& item : remote_left_out) remote.leave_out(item.key, item.reason);
  // Taken before the walk, so that a change noted while the folder is being read falls after the
  // mark.
  const std::uint64_t walk_mark = flags_.change_mark();
  auto local = tree::Tree::load_from_filesystem(space_dir_);
  if (!local) throw std::runtime_error("local tree: " + local.error().debug());
  auto compared = pairs_of(remote, *local, space_dir_);
  if (!compared) throw std::runtime_error("compare: " + compared.error().debug());
  // Kept in the member and edited there, so pairs() shows what the Operator was really given.
  pairs_ = *compared;
  if (edit_pairs) edit_pairs(pairs_);
  // Both trees and the pairs are fixed by now, so a change made here reaches the Operator as a
  // surprise.
  if (before_operator) before_operator();

  auto [updater, status] = status::start_service_status_manager(status::ServiceStatus{});
  // The same cell also receives the transfer errors below; conflicts() and errors() read from it.
  state::SyncState sync_state(updater, cell_);
  operator_::Operator op(pairs_, kSpaceId, space_dir_, node_state_, client_, sync_state, remote, *local,
                         operator_::OperatorSupport{.trash = trash_, .staging_parent = staging_dir_,
                                                    .transfer_errors = cell_,
                                                    .space_db = space_db(),
                                                    .changes = &flags_,
                                                    .walk_mark = walk_mark,
                                                    .placed_file = placed_file()});
  return op.run(std::move(updater));
}

// Returns a copy made under the lock, which stays valid after the cell changes.
std::vector<types::SyncConflict> SpaceScenario::conflicts() {
  auto guard = cell_.lock();
  return (*guard)->conflicts;
}

std::vector<state::SyncingError> SpaceScenario::errors() {
  auto guard = cell_.lock();
  return (*guard)->errors;
}

std::optional<types::Node> SpaceScenario::stored(const std::string& rpath) const {
  for (auto& node : node_state_->rows()) {
    if (node.rpath == rpath) return node;
  }
  return std::nullopt;
}

std::string SpaceScenario::full(const std::string& rpath) const { return space_dir_ + "/" + rpath; }

bool SpaceScenario::exists(const std::string& rpath) const {
  std::error_code ec;
  // Looks at the entry itself, so a dangling symlink exists too.
  return fs::exists(fs::symlink_status(full(rpath), ec));
}

// A missing file reads as an empty string; exists() tells it from an empty file.
std::string SpaceScenario::read(const std::string& rpath) const {
  std::ifstream in(full(rpath), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> SpaceScenario::node_id_attr(const std::string& rpath) const {
  auto value = fs_xattr::get(full(rpath), "node_id");
  // A failed read and an absent attribute both come back as nothing.
  return value ? *value : std::nullopt;
}

std::vector<std::string> SpaceScenario::deleted_ids() const {
  std::vector<std::string> ids;
  for (const auto& call : client_->calls("delete_node")) ids.push_back(call.args.at(0));
  return ids;
}

// Searches the nodes added by the test, not those the handlers hand out, and gives the first
// match. Throwing makes a mistyped path fail at once instead of passing an empty id on.
std::string SpaceScenario::id_at(const std::string& rpath) const {
  for (const auto& node : remote_nodes_) {
    if (node.rpath == rpath) return node.id;
  }
  throw std::runtime_error("no service node at " + rpath);
}

// The handlers capture `this` and run on transfer threads during run(), so the fixture must
// outlive each use of the client. A handler that touches contents_ or next_id_ takes mu_.
void SpaceScenario::install_handlers() {
  auto& c = *client_;
  c.on_new_folder = [this](std::string_view parent_id, std::string_view name,
                           std::string_view created) -> client::ApiResult<types::Node> {
    std::lock_guard lock(mu_);
    // Folders and files draw from one counter: a first folder is "new-folder-1" and an upload
    // after it "new-file-2". The name is passed as a path just to fill node.name, hence the clear
    // below.
    auto node = make_node(std::string(name), fmt::format("new-folder-{}", next_id_++), NodeType::NodeTypeFolderFolder,
                          0, util::UtcTime::parse(created).value_or(kT0));
    node.parent_id = std::string(parent_id);
    node.rpath.clear();
    return node;
  };
  c.on_rename_node = [this](std::string_view node_id, std::string_view parent_id,
                            std::string_view name) -> client::ApiResult<types::Node> {
    // The node is not looked up: the answer echoes the id, parent and name, with type file and
    // size 0. A test that depends on the real type or size needs its own handler.
    auto node = make_node(std::string(name), std::string(node_id), NodeType::NodeTypeFile, 0, kT0);
    node.parent_id = std::string(parent_id);
    return node;
  };
  c.on_delete_node = [](std::string_view) -> client::ApiResult<void> { return {}; };
  c.on_download_node = [this](std::string_view temp_dir, std::string_view node_id, std::string_view destination,
                              std::uint64_t, const std::optional<std::string>& created,
                              const client::ExpectedDestination& expected) -> client::ApiResult<void> {
    std::string content;
    {
      // Held just to copy the content, so parallel downloads do not wait for each other's file
      // work. An id without stored content makes at() throw.
      std::lock_guard lock(mu_);
      content = contents_.at(std::string(node_id));
    }
    fs::create_directories(std::string(temp_dir));
    // Named by node id, so downloads of different nodes can share a folder. The attribute and time
    // are set here, before the rename, so the destination appears complete.
    const std::string staged = fmt::format("{}/{}", temp_dir, node_id);
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << content;
    (void)fs_xattr::set(staged, "node_id", node_id);
    if (created) set_mtime(staged, util::UtcTime::parse(*created).value_or(kT0));
    const std::string dest(destination);
    // Checked after the content is staged, as close to the rename as possible. On a mismatch the
    // staged file goes and the destination stays as it was.
    if (!destination_as_expected(dest, expected)) {
      fs::remove(staged);
      return std::unexpected(ApiErrors(ApiErrors::DownloadNodeError{"error_file_download_invalid", "changed"}));
    }
    // A rename works within one file system, so a staging parent chosen by a test must share the
    // space folder's.
    fs::rename(staged, dest);
    return {};
  };
  // Shared by both upload handlers. Size and time come from the metadata, not from the file, and
  // the uploaded bytes are not added to contents_. Marking the local file with the id ties it to
  // the returned node.
  auto uploaded = [this](std::string id, std::string_view path,
                         const client::FileMetadata& meta) -> client::ApiResult<client::UploadedNode> {
    auto node = make_node(last_component(path), std::move(id), NodeType::NodeTypeFile, meta.size,
                          meta.modified.value_or(kT0));
    node.rpath.clear();
    (void)fs_xattr::set(path, "node_id", node.id);
    return client::UploadedNode{node, std::nullopt};
  };
  c.on_new_file = [this, uploaded](std::string_view, std::string_view, std::string_view path,
                                   const client::FileMetadata& meta) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      // The lock ends before `uploaded` runs, which needs no guarded state.
      id = fmt::format("new-file-{}", next_id_++);
    }
    return uploaded(std::move(id), path, meta);
  };
  c.on_new_file_version = [uploaded](std::string_view node_id, std::string_view, std::string_view path,
                                     const client::FileMetadata& meta) {
    // A new version keeps the node's id, so the counter is not touched.
    return uploaded(std::string(node_id), path, meta);
  };
}

}  // namespace tarvik::testing
