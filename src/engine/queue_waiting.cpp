#include "engine/queue_waiting.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tarvik::queue {

namespace {

// Bits of an item's first byte.
constexpr std::uint8_t kHasFinfo = 1;
constexpr std::uint8_t kHasNode = 2;
constexpr std::uint8_t kHasParent = 4;
constexpr std::uint8_t kHasNodeState = 8;

// Bits of a node's first byte.
constexpr std::uint8_t kHasParentId = 1;
constexpr std::uint8_t kHasGroupId = 2;
constexpr std::uint8_t kHasUserId = 4;
constexpr std::uint8_t kHasFpath = 8;
constexpr std::uint8_t kLocked = 16;
constexpr std::uint8_t kNameIsLast = 32;  // the name is the last component of rpath
constexpr std::uint8_t kHasLocalModified = 64;

// A path is kept as its folder (shared) and its last component; a path
// without a folder has this instead of a shared index.
constexpr std::uint32_t kNoFolder = 0;

// Guards against a field that is silently left behind: each binding below
// names every field of the type it packs, so a field added to QueueItem or
// types::Node stops the build here ("only N names provided for structured
// binding") until push() and pop() (or Writer::node and Reader::node) carry
// it and it is named here. FileMetadata and ExpectedDestination are copied
// whole (Writer::raw), so their new fields travel by themselves.
[[maybe_unused]] void every_item_field_is_packed(const QueueItem& item) {
  [[maybe_unused]] const auto& [finfo, node_state, local_path, node, parent, size, kind, expected, placed_record] =
      item;
}
[[maybe_unused]] void every_node_field_is_packed(const types::Node& node) {
  [[maybe_unused]] const auto& [id, parent_id, space_id, group_id, user_id, name, locked, created, type, size,
                                rpath, fpath, local_modified] = node;
}

}  // namespace

class WaitingItems::Writer {
 public:
  Writer(WaitingItems& list, std::string& out) : list_(list), out_(out) { out_.clear(); }

  template <typename T>
  void raw(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void number(std::uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<char>(n));
  }
  void text(std::string_view t) {
    number(t.size());
    out_.append(t);
  }
  void shared(std::string_view t) { number(list_.share(t)); }
  // The folder part is shared (0 when there is none), the rest kept here.
  void path(std::string_view p) {
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) {
      number(kNoFolder);
      text(p);
      return;
    }
    number(std::uint64_t{list_.share(p.substr(0, slash))} + 1);
    text(p.substr(slash + 1));
  }
  void node(const types::Node& n) {
    const std::string_view rpath = n.rpath;
    const std::string_view last = rpath.substr(rpath.rfind('/') + 1);
    std::uint8_t bits = (n.parent_id ? kHasParentId : 0) | (n.group_id ? kHasGroupId : 0) |
                        (n.user_id ? kHasUserId : 0) | (n.fpath ? kHasFpath : 0) | (n.locked ? kLocked : 0) |
                        (last == n.name ? kNameIsLast : 0) | (n.local_modified ? kHasLocalModified : 0);
    raw(bits);
    raw(n.type);
    raw(n.created);
    if (n.local_modified) raw(*n.local_modified);
    raw(n.size);
    text(n.id);
    shared(n.space_id);
    if (n.parent_id) shared(*n.parent_id);
    if (n.group_id) shared(*n.group_id);
    if (n.user_id) shared(*n.user_id);
    path(n.rpath);
    if (!(bits & kNameIsLast)) text(n.name);
    if (n.fpath) path(*n.fpath);
  }

 private:
  WaitingItems& list_;
  std::string& out_;
};

class WaitingItems::Reader {
 public:
  Reader(const WaitingItems& list, std::string_view in) : list_(list), in_(in) {}

  template <typename T>
  T raw() {
    T value;
    std::memcpy(&value, take(sizeof value).data(), sizeof value);
    return value;
  }
  std::uint64_t number() {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(take(1)[0]);
      n |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return n;
    }
  }
  std::string text() { return std::string(take(number())); }
  std::string shared() { return list_.shared_.at(number()); }
  std::string path() {
    const std::uint64_t folder = number();
    std::string last = text();
    if (folder == kNoFolder) return last;
    std::string joined = list_.shared_.at(folder - 1);
    joined.reserve(joined.size() + 1 + last.size());
    joined += '/';
    joined += last;
    return joined;
  }
  types::Node node() {
    types::Node n;
    const auto bits = raw<std::uint8_t>();
    n.type = raw<types::NodeType>();
    n.created = raw<util::UtcTime>();
    if (bits & kHasLocalModified) n.local_modified = raw<util::UtcTime>();
    n.size = raw<std::uint64_t>();
    n.locked = bits & kLocked;
    n.id = text();
    n.space_id = shared();
    if (bits & kHasParentId) n.parent_id = shared();
    if (bits & kHasGroupId) n.group_id = shared();
    if (bits & kHasUserId) n.user_id = shared();
    n.rpath = path();
    n.name = (bits & kNameIsLast) ? n.rpath.substr(n.rpath.rfind('/') + 1) : text();
    if (bits & kHasFpath) n.fpath = path();
    return n;
  }

 private:
  std::string_view take(std::size_t n) {
    // Only this list wrote the block: running past its end is a fault here.
    if (n > in_.size()) throw std::logic_error("a waiting transfer's block ends early");
    const auto part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }

  const WaitingItems& list_;
  std::string_view in_;
};

std::uint32_t WaitingItems::share(std::string_view text) {
  if (auto found = shared_index_.find(text); found != shared_index_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(shared_.size());
  shared_index_.emplace(shared_.emplace_back(text), index);
  return index;
}

std::uint32_t WaitingItems::share(const NodeStateHandle& handle) {
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i] == handle) return static_cast<std::uint32_t>(i);
  }
  handles_.push_back(handle);
  return static_cast<std::uint32_t>(handles_.size() - 1);
}

void WaitingItems::push(const QueueItem& item) {
  Writer out(*this, scratch_);
  const std::uint8_t bits = (item.finfo ? kHasFinfo : 0) | (item.node ? kHasNode : 0) |
                            (item.parent ? kHasParent : 0) | (item.node_state ? kHasNodeState : 0);
  out.raw(bits);
  out.raw(item.kind);
  out.raw(item.size);
  out.raw(item.expected);
  if (item.finfo) out.raw(*item.finfo);
  if (item.node_state) out.number(share(item.node_state));
  if (item.node) out.node(*item.node);
  if (item.parent) out.node(*item.parent);
  out.path(item.local_path);
  out.shared(item.placed_record);  // one record for every item of a run
  // A copy of exactly its size: the scratch block keeps its room for the next.
  items_.emplace_back(scratch_);
}

QueueItem WaitingItems::pop() {
  const std::string block = std::move(items_.back());
  items_.pop_back();
  Reader in(*this, block);
  QueueItem item;
  const auto bits = in.raw<std::uint8_t>();
  item.kind = in.raw<QueueItemKind>();
  item.size = in.raw<std::uint64_t>();
  item.expected = in.raw<client::ExpectedDestination>();
  if (bits & kHasFinfo) item.finfo = in.raw<client::FileMetadata>();
  if (bits & kHasNodeState) item.node_state = handles_.at(in.number());
  if (bits & kHasNode) item.node = in.node();
  if (bits & kHasParent) item.parent = in.node();
  item.local_path = in.path();
  item.placed_record = in.shared();
  return item;
}

}  // namespace tarvik::queue
