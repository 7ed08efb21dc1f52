// SpaceScenario: one space set up on three sides for tests of the operation
// executor, then run through it once.
//
//   - the service side: nodes added to the service tree, with their content
//     kept by a FakeApiClient whose handlers behave like a small service
//     (folders get fresh ids, renames and deletions succeed, downloads write
//     the content to the destination only when it is still as expected,
//     uploads return a node and give the file its node-id attribute);
//   - the local side: real files and folders under a temporary space folder,
//     read by the real file-system tree loader;
//   - the stored rows: an in-memory node state.
// run() compares the two trees, hands the pairs to an Operator with a
// FakeTrash and private sync lists, and waits for it (and so for its queue).
//
// Every item lies below the group folder "g" unless a test says otherwise;
// times default to kT0. Handlers may be replaced before run() to inject
// faults.
//
// Not thread-safe; one test thread drives it. The fake client's handlers run
// on the queue's transfer threads and only touch state behind the fixture's
// mutex.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dal/held_deletions.hpp"
#include "engine/operator.hpp"
#include "state.hpp"
#include "support/fake_api_client.hpp"
#include "support/fake_space_node_state.hpp"
#include "support/fake_trash.hpp"
#include "support/temp_dir.hpp"
#include "tree.hpp"
#include "types.hpp"
#include "util/time.hpp"

namespace tarvik::testing {

class SpaceScenario {
 public:
  static constexpr const char* kSpaceId = "space-1";
  static constexpr const char* kGroupId = "group-1";
  static const util::UtcTime kT0;  // 2025-03-01T09:00:00Z
  static const util::UtcTime kT1;  // an hour later: a change

  SpaceScenario();
  ~SpaceScenario();

  // ---- The service side ----
  // A file node as the service would describe it, added nowhere (for rows of
  // items the service no longer has).
  types::Node file_node(const std::string& rpath, const std::string& id, const std::string& content,
                        util::UtcTime created = kT0) const;
  types::Node remote_folder(const std::string& rpath, const std::string& id);
  types::Node remote_file(const std::string& rpath, const std::string& id, const std::string& content,
                          util::UtcTime created = kT0);

  // ---- The local side ----
  void local_folder(const std::string& rpath);
  // A file with this content and modification time, carrying `id` in its
  // node-id attribute when given.
  void local_file(const std::string& rpath, const std::string& content, util::UtcTime modified = kT0,
                  std::optional<std::string> id = std::nullopt);

  // ---- Stored rows ----
  void row(const types::Node& node);

  // ---- In sync: on both sides with its row ----
  types::Node synced_folder(const std::string& rpath, const std::string& id);
  types::Node synced_file(const std::string& rpath, const std::string& id, const std::string& content);

  // Compares the trees and runs one Operator over the pairs. May be called
  // again: the rows, the held deletions and both sides carry over.
  std::expected<void, errors::OperatorErrors> run();

  // Runs after the trees were read, before the Operator starts: a change
  // made here is one the pass did not see.
  std::function<void()> before_operator;
  // Items left out of the service tree, as its loader leaves them out.
  std::vector<tree::LeftOut> remote_left_out;
  // May change the pairs handed to the Operator.
  std::function<void(std::vector<tree::ComparePair>&)> edit_pairs;
  // Where the queue makes its staging folder (default: a folder "data").
  void set_staging_parent(std::string path) { staging_dir_ = std::move(path); }

  // The space database path the runs are given (no database is made there);
  // beside it the note of service deletions held back as a mass deletion.
  std::string space_db() const { return root_.at("space.sqlite"); }
  std::string held_deletions_file() const { return dal::held_deletions_path(space_db()); }
  // The change flags the runs are given (no watcher feeds them unless a
  // test notes changes).
  change_state::ChangeStateCell& flags() { return flags_; }
  // The record of placed files the runs keep (engine/placed.hpp).
  std::string placed_file() const { return root_.at("placed/space"); }

  FakeApiClient& client() { return *client_; }
  FakeSpaceNodeState& node_state() { return *node_state_; }
  FakeTrash& trash() { return trash_; }
  const std::vector<tree::ComparePair>& pairs() const { return pairs_; }

  std::vector<types::SyncConflict> conflicts();
  std::vector<state::SyncingError> errors();
  // The stored row at exactly this path.
  std::optional<types::Node> stored(const std::string& rpath) const;

  std::string full(const std::string& rpath) const;
  bool exists(const std::string& rpath) const;
  std::string read(const std::string& rpath) const;
  std::optional<std::string> node_id_attr(const std::string& rpath) const;
  // The ids given to delete_node, in call order.
  std::vector<std::string> deleted_ids() const;
  // The ids of the service nodes at these paths.
  std::string id_at(const std::string& rpath) const;

 private:
  void install_handlers();
  types::Node make_node(const std::string& rpath, const std::string& id, types::NodeType type, std::uint64_t size,
                        util::UtcTime created) const;

  TempDir root_;
  std::string space_dir_;
  std::string staging_dir_;
  std::shared_ptr<FakeApiClient> client_ = std::make_shared<FakeApiClient>();
  std::shared_ptr<FakeSpaceNodeState> node_state_ = std::make_shared<FakeSpaceNodeState>();
  FakeTrash trash_;
  change_state::ChangeStateCell flags_;
  state::SyncCell cell_{flags_};
  std::vector<types::Node> remote_nodes_;
  std::vector<tree::ComparePair> pairs_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> contents_;  // guarded by mu_: node id -> content
  int next_id_ = 1;                              // guarded by mu_
};

}  // namespace tarvik::testing
