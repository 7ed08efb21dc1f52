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
// break a line. The folder is made and the file opened once per record, at
// its first placement after a prune; that descriptor serves every later
// placement until the next prune (a look at it before each line makes sure
// the file it names is still the record). So a placement costs two system
// calls beyond the file's own.
//
// The record is never held whole to be pruned: it is read line by line and
// what stays is written out as it goes. Reading it for its places holds one
// entry per node; a record longer than the pass can explain (a bound that
// grows with the number of nodes the pass knows) is not trusted: reading it
// fails, and the caller holds the moves it would have proven.
//
// Thread-safety: add() may run on several transfer threads at once; the
// open descriptors are shared by all records of one path in the process.
// read() and keep_only() run on the executor's thread while no transfer of
// the space runs.
#pragma once

#include <cstddef>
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

// The last place noted for each node id.
using Places = std::map<std::string, std::string>;

// The most lines a record may hold for a pass that knows `nodes` nodes: a
// download notes one line per node, and a kill during a pass may leave the
// notes of transfers that run again in the next one.
std::size_t max_lines_for(std::size_t nodes);

class PlacedRecord {
 public:
  // An empty path: a record that keeps nothing (tests, and callers without
  // a data folder).
  explicit PlacedRecord(std::string path) : path_(std::move(path)) {}

  // Notes that node `node_id` is about to be placed at `full_path`. Returns
  // the failure to write; the caller then does not place the file.
  [[nodiscard]] std::expected<void, util::IoError> add(std::string_view node_id, std::string_view full_path) const;
  // The last place noted for each node; empty when there is no record.
  // `nodes_in_pass`: how many nodes the pass knows (the size of the
  // service tree), which bounds the record (max_lines_for). Errors: a
  // record over its bound (FileTooLarge) or one that cannot be read; the
  // caller then takes no move for proven and none for unproven either.
  [[nodiscard]] std::expected<Places, util::IoError> read(std::size_t nodes_in_pass) const;
  // Rewrites the record with only the last line of each node for which
  // `keep` is true (those still without a row); removes it when there is
  // none. Failures leave the record as it was. Closes the descriptor add()
  // kept: the next placement opens the record again.
  void keep_only(const std::function<bool(const std::string& node_id)>& keep) const;

 private:
  std::string path_;
};

}  // namespace tarvik::placed
