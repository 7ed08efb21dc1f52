// The waiting transfers of one queue, held packed: a first sync hands the
// queue every download of the space long before the four transfer threads
// can run them, so the waiting list may hold hundreds of thousands of items.
//
// An item is kept as one block of bytes of its own (about a tenth of a
// QueueItem with its texts): fixed fields as they are, each text once, and
// the texts many items share (space, group, user and parent ids, the folder
// part of paths, the node-state handle) once for the list. pop() gives back
// an item equal to the one pushed, field by field. Last in, first out. A
// field added to QueueItem or types::Node fails the build of
// queue_waiting.cpp until it is packed too.
//
// Thread-safety: a plain value owned by one thread (the queue thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/queue_item.hpp"

namespace tarvik::queue {

class WaitingItems {
 public:
  void push(const QueueItem& item);
  // The item pushed last; the list must not be empty.
  QueueItem pop();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  class Writer;
  class Reader;

  // Shared texts live as long as the list: their number is bounded by the
  // folders and ids of one space, not by its files.
  std::uint32_t share(std::string_view text);
  std::uint32_t share(const NodeStateHandle& handle);

  std::deque<std::string> items_;
  std::deque<std::string> shared_;  // a deque: views into it stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> shared_index_;
  std::vector<NodeStateHandle> handles_;
  std::string scratch_;  // the block being written, reused
};

}  // namespace tarvik::queue
