// The record of the files this computer placed: each download notes its node
// and its full local path here before it is renamed into place, and the
// note stays until the node's row is stored.
//
// Without a row, a local file that carries a node at another place than the
// service's is either moved here by the user or moved on the service by
// someone else; only this record (or a row) tells the first, so that a
// colleague's move is never undone on the service for a lost row.
//
// One record per space, a small file in a folder of its own beside the
// databases folder (never in it: everything there is taken for a database).
// Lines are appended with one write each, so that a kill between two
// placements loses neither; paths are written in hex, so that no name can
// break a line. A record that cannot be read counts as empty: the service's
// place is then followed, which undoes nothing on the service.
//
// Thread-safety: add() may run on several transfer threads at once (appends
// of one short line each); read() and keep_only() run on the executor's
// thread while no transfer of the space runs.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace tarvik::placed {

// The record of the space whose database lies at `db_path`
// ("<data>/dbs/<space>.sqlite" gives "<data>/placed/<space>").
std::string record_path_for(std::string_view db_path);

class PlacedRecord {
 public:
  // An empty path: a record that keeps nothing (tests, and callers without
  // a data folder).
  explicit PlacedRecord(std::string path) : path_(std::move(path)) {}

  // Notes that node `node_id` is about to be placed at `full_path`. Returns
  // the failure to write; the caller then does not place the file.
  [[nodiscard]] std::expected<void, util::IoError> add(std::string_view node_id, std::string_view full_path) const;
  // The last place noted for each node.
  std::map<std::string, std::string> read() const;
  // Rewrites the record with only the nodes for which `keep` is true (those
  // still without a row). A failed write leaves the record as it was; a
  // record that cannot be read counts as empty here too, so it is removed.
  void keep_only(const std::function<bool(const std::string& node_id)>& keep) const;

 private:
  std::string path_;
};

}  // namespace tarvik::placed
