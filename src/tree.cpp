/*
 * Keeps a listing of files and folders in compact form and builds such a listing from service
 * nodes. Texts go into a TextArena and are named by 32-bit references; fixed-size records hold
 * those references, and two TextIndex tables find a record by key or by id. Both Tree::add and
 * ServiceTreeLoader::add end in Tree::add_new, which appends a record whose position is its
 * lasting number. Reading goes the other way: a record is turned into a view that borrows the
 * tree's texts, or into an owned copy. The loader judges each node as kept, left out or fatal, and
 * its finish must come after the last add because it checks the listing as a whole.
 */
#include "tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>

#include "common.hpp"
#include "util/unicode.hpp"
#include "tree_keys.hpp"

namespace tarvik::tree {

namespace detail {
namespace {

constexpr std::size_t kFirstBlock = 4096;
// A block reference keeps the offset in bits 0 to 17 and the block number in bits 18 to 29. Bit 30
// is left to kKeySuffix and bit 31 to kLargeFlag, so changing one width moves the others.
constexpr unsigned kOffsetBits = 18;
// 2^18 = 262144 bytes, the most an 18-bit offset can address. With 4096 block numbers the blocks
// hold at most 1 GiB.
constexpr std::size_t kMaxBlock = std::size_t{1} << kOffsetBits;
// The handles left once the two flags (kLargeFlag, and the tree's
// kKeySuffix) are taken.
constexpr std::size_t kMaxBlocks = std::size_t{1} << (30 - kOffsetBits);
// Texts this long get their own allocation instead of a place in a block.
constexpr std::size_t kLargeText = 4096;
constexpr TextRef kLargeFlag = TextRef{1} << 31;
// The most bytes one text's length takes before it.
constexpr std::size_t kMaxLengthBytes = 2;

// Counts 7 bits of the value to a byte: 127 takes one byte, 128 takes two. Texts kept in blocks
// are shorter than 4096 and two bytes reach up to 16383, which is where kMaxLengthBytes comes
// from.
std::size_t varint_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

TextArena::TextArena(const TextArena& other) { *this = other; }

// Copies block by block at the same positions, so a TextRef handed out by `other` names the same
// text in the copy. Records holding such references can therefore be copied as they are.
TextArena& TextArena::operator=(const TextArena& other) {
  if (this == &other) return *this;
  blocks_.clear();
  for (const auto& block : other.blocks_) {
    // The capacity is kept as well as the content, so the copy goes on filling its last block
    // where `other` would. Bytes past `used` were never written and are not copied.
    Block copy{std::make_unique_for_overwrite<char[]>(block.capacity), block.capacity, block.used};
    std::memcpy(copy.bytes.get(), block.bytes.get(), block.used);
    blocks_.push_back(std::move(copy));
  }
  large_.clear();
  for (const auto& text : other.large_) large_.push_back(std::make_unique<std::string>(*text));
  return *this;
}

// Appends the text and returns its reference, without looking for an equal text already stored.
// The limit on block numbers is not tested here: callers ask has_room first.
TextRef TextArena::add(std::string_view text) {
  if (text.size() >= kLargeText) {
    // Each large text is its own heap object, so a view of it stays valid when large_ grows and
    // moves its pointers.
    large_.push_back(std::make_unique<std::string>(text));
    return kLargeFlag | static_cast<TextRef>(large_.size() - 1);
  }
  const std::size_t need = varint_size(text.size()) + text.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    const std::size_t capacity = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kMaxBlock);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
  }
  Block& block = blocks_.back();
  // The third block (number 2) at offset 100 gives (2 << 18) | 100 = 524388.
  const auto ref = static_cast<TextRef>(((blocks_.size() - 1) << kOffsetBits) | block.used);
  auto* out = reinterpret_cast<unsigned char*>(block.bytes.get() + block.used);
  std::size_t length = text.size();
  // Writes the length low bits first, with the top bit set on each byte that has a successor: 300
  // becomes 0xAC 0x02.
  while (length >= 0x80) {
    *out++ = static_cast<unsigned char>(length | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<unsigned char>(length);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  block.used += need;
  return ref;
}

// Returns a view into the arena, not a copy; `ref` must come from this arena or from one it was
// copied from.
std::string_view TextArena::get(TextRef ref) const {
  if (ref & kLargeFlag) return *large_[ref & ~kLargeFlag];
  const Block& block = blocks_[ref >> kOffsetBits];
  const auto* in = reinterpret_cast<const unsigned char*>(block.bytes.get() + (ref & (kMaxBlock - 1)));
  std::size_t length = 0;
  // Undoes the length coding of add: 0xAC gives 44, then 0x02 shifted by 7 adds 256, together 300.
  for (int shift = 0;; shift += 7) {
    const unsigned char byte = *in++;
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(in), length};
}

bool TextArena::has_room(std::size_t bytes) const {
  const std::size_t free_in_last = blocks_.empty() ? 0 : blocks_.back().capacity - blocks_.back().used;
  // `bytes` is the total for one entry, so when the rest of the last block covers it, none of its
  // texts needs a new block.
  if (bytes <= free_in_last) return true;
  // Every new block may be the largest: a text never spans two.
  return (kMaxBlocks - blocks_.size()) * (kMaxBlock - kLargeText - kMaxLengthBytes) >= bytes;
}

std::uint64_t TextIndex::hash(std::string_view text) {
  // std::hash is not specified to mix its high bits; the slot takes the low
  // bits and the tag the high ones, so finish with a full mix.
  std::uint64_t h = std::hash<std::string_view>{}(text);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Keeps the table at most three quarters full. With 16 slots the 13th insert gives 52 > 48 and
// doubles the table to 32; an empty table starts at 16. Equal entries are not detected, so callers
// look up first.
void TextIndex::insert(std::uint64_t hash, std::uint32_t entry) {
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
    // A slot carries the hash bits its position is made from, so moving to the larger table needs
    // neither the texts nor a new hash.
    for (std::uint64_t slot : old) {
      if (slot != kEmpty) place(slot);
    }
  }
  // The upper half of the hash goes above the entry number: hash 0xAABBCCDD11223344 with entry 5
  // is stored as 0xAABBCCDD00000005.
  place(((hash >> 32) << 32) | entry);
  ++size_;
}

// Linear probing from the low bits of the stored hash half: 0xAABBCCDD in 16 slots starts at 13
// and wraps after 15. The mask needs a power of two as table size, and the search ends because
// insert leaves free slots.
void TextIndex::place(std::uint64_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = (slot >> 32) & mask;
  while (slots_[i] != kEmpty) i = (i + 1) & mask;
  slots_[i] = slot;
}

}  // namespace detail
}  // namespace tarvik::tree

namespace tarvik::tree {
namespace {

using detail::kNoText;
using detail::TextIndex;
using detail::TextRef;
using types::NodeType;

// A name stored as the last `length` bytes of its entry's key: most names
// are, and keeping them twice would cost a tenth of the tree.
constexpr TextRef kKeySuffix = TextRef{1} << 30;

// How many recent space, group and user ids are kept for sharing.
constexpr std::size_t kInternSlots = 8;

constexpr std::string_view kNoDataType = "expect a data_type in tree_entry, but get none";

errors::TreeErrors add_error(std::string message) {
  return errors::TreeErrors::AddTreeEntryError{std::move(message)};
}

// The canonical text of a time, or none when `text` is in another form
// (which is then kept as given).
std::optional<util::UtcTime> canonical_time(std::string_view text) {
  // Only text that prints back unchanged may be stored as a number. "2025-03-01T10:15:02+01:00"
  // parses but would come back as 09:15:02+00:00, so it is kept as text.
  auto parsed = util::UtcTime::parse_rfc3339(text);
  if (!parsed || parsed->to_rfc3339() != text) return std::nullopt;
  return *parsed;
}

// An upper bound of the arena bytes the texts of one entry take: each text,
// with the length kept before it.
std::size_t text_bytes(std::initializer_list<std::string_view> texts, const types::Node* node) {
  // Two bytes suffice as the length of a text kept in a block. Absent texts are counted too, and
  // sharing with the key or with interned ids is ignored, so the result errs on the high side.
  constexpr std::size_t kLength = 2;
  std::size_t bytes = 0;
  for (const auto text : texts) bytes += text.size() + kLength;
  if (node == nullptr) return bytes;
  for (const auto* text : {&node->id, &node->space_id, &node->name, &node->rpath}) bytes += text->size() + kLength;
  for (const auto* text : {&node->parent_id, &node->group_id, &node->user_id, &node->fpath}) {
    bytes += (*text ? (*text)->size() : 0) + kLength;
  }
  return bytes;
}

// Folds every type other than a file into the one folder type. The exact type survives in the
// NodeRecord when the entry holds a node.
NodeType normalised(NodeType type) {
  return type == NodeType::NodeTypeFile ? NodeType::NodeTypeFile : NodeType::NodeTypeFolderFolder;
}

}  // namespace

Tree::Tree(bool is_local) : is_local_(is_local) {}

// NewEntry only borrows from `key` and `entry`, which is enough because add_new copies what it
// keeps before it returns.
std::expected<void, errors::TreeErrors> Tree::add(std::string_view key, const TreeEntry& entry) {
  NewEntry e;
  e.key = key;
  e.name = entry.name;
  if (entry.id) e.id = *entry.id;
  e.modified_time = canonical_time(entry.modified);
  e.modified_text = entry.modified;
  e.size = entry.size;
  e.node_type = entry.node_type;
  if (entry.data_type) {
    if (const auto* node = std::get_if<types::Node>(&*entry.data_type)) e.node = node;
    if (const auto* file = std::get_if<FileMetadata>(&*entry.data_type)) e.file = file;
  }
  return add_new(e);
}

std::expected<void, errors::TreeErrors> Tree::add_new(const NewEntry& e) {
  const std::uint64_t key_hash = TextIndex::hash(e.key);
  // The duplicate and room checks come before the first write, so a refused entry leaves the tree
  // unchanged.
  if (by_key_.find(key_hash, [&](std::uint32_t r) { return key_of(r) == e.key; }) != TextIndex::kNone) {
    return std::unexpected(add_error(fmt::format("node exists at path: {}", util::quote(e.key))));
  }
  // Room is asked for all texts of the entry at once, since there is no way back once some of them
  // are in the arena.
  if (!texts_.has_room(text_bytes({e.key, e.name, e.modified_text, e.id.value_or("")}, e.node))) {
    return std::unexpected(add_error(fmt::format("the tree holds more text than it can keep: {}", util::quote(e.key))));
  }
  // The number is the index into records_. The indexes, the same-id chain and the folder
  // identities all refer to it, so records must not be reordered.
  const auto number = static_cast<std::uint32_t>(records_.size());
  Record r;
  r.key = texts_.add(e.key);
  // Key "docs/a.txt" with name "a.txt" stores just the length 5 under kKeySuffix. A name that does
  // not end the key gets its own text.
  const bool name_ends_key = e.key.size() >= e.name.size() && e.key.ends_with(e.name);
  r.name = name_ends_key ? (kKeySuffix | static_cast<TextRef>(e.name.size())) : texts_.add(e.name);
  if (e.modified_time) {
    r.modified_seconds = e.modified_time->unix_seconds();
    r.modified_nanos = e.modified_time->nanos();
  } else {
    r.flags |= kModifiedIsText;
    // With kModifiedIsText set, this field holds a TextRef instead of seconds; readers have to
    // test the flag first.
    r.modified_seconds = static_cast<std::int64_t>(texts_.add(e.modified_text));
  }
  r.size = e.size;
  r.node_type = normalised(e.node_type);
  if (e.id) r.id = texts_.add(*e.id);
  if (e.node) {
    r.flags |= kHoldsNode;
    r.data = static_cast<std::uint32_t>(nodes_.size());
    // store_node compares with the key, name and id of `r` in order to share them, so those must
    // be filled in by now.
    nodes_.push_back(store_node(*e.node, r));
  } else if (e.file) {
    r.flags |= kHoldsFile;
    r.data = static_cast<std::uint32_t>(files_.size());
    files_.push_back(*e.file);
  }
  // The record goes in before the indexes are used again, because their lookups compare texts by
  // reading records_ at the stored number.
  records_.push_back(r);
  by_key_.insert(key_hash, number);
  if (e.id) link_id(*e.id, number);
  return {};
}

// The id index holds only the first record of an id; later ones hang on next_same_id in the order
// added. Records 4, 9 and 12 with one id are indexed as 4 and linked 4 to 9 to 12.
void Tree::link_id(std::string_view id, std::uint32_t number) {
  const std::uint64_t id_hash = TextIndex::hash(id);
  std::uint32_t at = find_id(id, id_hash);
  if (at == TextIndex::kNone) {
    by_id_.insert(id_hash, number);
    return;
  }
  // Ids are nearly always unique; a chain longer than one is a copied file.
  while (records_[at].next_same_id != TextIndex::kNone) at = records_[at].next_same_id;
  records_[at].next_same_id = number;
}

// Reuses references already held by the record wherever the node repeats its text, and adds only
// what differs. A node whose rpath is the key and whose name ends it adds no bytes for either.
Tree::NodeRecord Tree::store_node(const types::Node& node, const Record& r) {
  NodeRecord n;
  n.id = (r.id != kNoText && text(r.id) == node.id) ? r.id : texts_.add(node.id);
  n.parent_id = node.parent_id ? texts_.add(*node.parent_id) : kNoText;
  n.space_id = intern(node.space_id);
  n.group_id = node.group_id ? intern(*node.group_id) : kNoText;
  n.user_id = node.user_id ? intern(*node.user_id) : kNoText;
  // The shared reference may be a key suffix, which only text_in can resolve, and only together
  // with the same record.
  n.name = text_in(r, r.name) == node.name ? r.name : texts_.add(node.name);
  n.rpath = text(r.key) == node.rpath ? r.key : texts_.add(node.rpath);
  n.fpath = node.fpath ? texts_.add(*node.fpath) : kNoText;
  n.created_seconds = node.created.unix_seconds();
  n.created_nanos = node.created.nanos();
  n.size = node.size;
  n.type = node.type;
  n.locked = node.locked;
  return n;
}

// Returns a shared reference for a recently seen value. A value pushed out of the eight slots and
// seen again is simply stored a second time, which costs space but changes no result.
TextRef Tree::intern(std::string_view value) {
  for (std::size_t i = 0; i < interned_.size(); ++i) {
    if (interned_[i].first == value) {
      const TextRef ref = interned_[i].second;
      // Moves the hit to the front and keeps the order of the others: [A, B, C] with a hit on C
      // becomes [C, A, B].
      std::rotate(interned_.begin(), interned_.begin() + static_cast<std::ptrdiff_t>(i),
                  interned_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return ref;
    }
  }
  const TextRef ref = texts_.add(value);
  // The back is the least recently used value, since hits and new values go to the front.
  if (interned_.size() == kInternSlots) interned_.pop_back();
  interned_.insert(interned_.begin(), {std::string(value), ref});
  return ref;
}

std::string_view Tree::text_in(const Record& r, TextRef ref) const {
  // Bit 31 is tested as well because a large-text reference uses the bits below it as an index,
  // where bit 30 does not mean a suffix.
  if (ref != kNoText && (ref & kKeySuffix) && !(ref >> 31)) {
    const std::string_view key = text(r.key);
    // Key "docs/a.txt" has 10 bytes; a stored length of 5 gives substr(5), which is "a.txt".
    return key.substr(key.size() - (ref & ~kKeySuffix));
  }
  return text(ref);
}

std::uint32_t Tree::find_record(std::string_view key) const {
  // The index works on hashes, so the comparison of the full key decides whether a candidate is
  // the right record.
  return by_key_.find(TextIndex::hash(key), [&](std::uint32_t r) { return key_of(r) == key; });
}

std::uint32_t Tree::find_id(std::string_view id, std::uint64_t id_hash) const {
  return by_id_.find(id_hash, [&](std::uint32_t r) { return text(records_[r].id) == id; });
}

bool Tree::contains(std::string_view key) const { return find_record(key) != TextIndex::kNone; }

std::optional<TreeEntry> Tree::find(std::string_view key) const {
  const std::uint32_t r = find_record(key);
  if (r == TextIndex::kNone) return std::nullopt;
  return materialize(r);
}

// Keys come in the order the entries were added.
std::vector<std::string> Tree::keys() const {
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (std::size_t r = 0; r < records_.size(); ++r) out.emplace_back(key_of(static_cast<std::uint32_t>(r)));
  return out;
}

bool Tree::has_id(std::string_view id) const { return find_id(id, TextIndex::hash(id)) != TextIndex::kNone; }

// Walks the same-id chain from its first record; an unknown id gives an empty list.
std::vector<std::string> Tree::keys_for_id(std::string_view id) const {
  std::vector<std::string> out;
  for (std::uint32_t r = find_id(id, TextIndex::hash(id)); r != TextIndex::kNone; r = records_[r].next_same_id) {
    out.emplace_back(key_of(r));
  }
  return out;
}

std::string Tree::modified_text(const Record& r) const {
  if (r.flags & kModifiedIsText) return std::string(text(static_cast<TextRef>(r.modified_seconds)));
  return util::UtcTime::from_unix(r.modified_seconds, r.modified_nanos).value_or(util::UtcTime()).to_rfc3339();
}

// The view borrows the tree's storage and must not outlive it; find gives an owned entry instead.
std::optional<TreeEntryView> Tree::view(std::string_view key) const {
  const std::uint32_t r = find_record(key);
  if (r == TextIndex::kNone) return std::nullopt;
  return view_of(r);
}

std::optional<FolderIdentity> FolderIdentity::of(int dir_fd, const char* path) {
  struct statx status {};
  // Flags of 0 follow a symbolic link at the end of the path, so the identity is that of the
  // folder it leads to.
  if (::statx(dir_fd, path, 0, STATX_INO | STATX_BTIME, &status) != 0) return std::nullopt;
  FolderIdentity identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
  // Not every file system records a birth time. The mask says whether it was filled in; otherwise
  // the born fields keep their defaults. Where present, it can tell a new folder from a deleted
  // one whose inode number was reused.
  if (status.stx_mask & STATX_BTIME) {
    identity.born_seconds = status.stx_btime.tv_sec;
    identity.born_nanos = status.stx_btime.tv_nsec;
  }
  return identity;
}

std::optional<FolderIdentity> Tree::folder_identity(std::string_view key) const {
  const std::uint32_t r = find_record(key);
  if (r == TextIndex::kNone) return std::nullopt;
  // The binary search needs folder_identities_ sorted by record number. A record without an
  // identity gives nullopt, just as an unknown key does.
  auto at = std::lower_bound(folder_identities_.begin(), folder_identities_.end(), r,
                             [](const auto& item, std::uint32_t record) { return item.first < record; });
  if (at == folder_identities_.end() || at->first != r) return std::nullopt;
  return at->second;
}

// Sets either modified_time or modified_text, following the record's flag, and fills node or file
// only when the record holds one.
TreeEntryView Tree::view_of(std::uint32_t number) const {
  const Record& r = records_[number];
  TreeEntryView v;
  v.index = number;
  v.key = text(r.key);
  v.name = text_in(r, r.name);
  if (r.id != kNoText) v.id = text(r.id);
  if (r.flags & kModifiedIsText) {
    v.modified_text = text(static_cast<TextRef>(r.modified_seconds));
  } else {
    v.modified_time = util::UtcTime::from_unix(r.modified_seconds, r.modified_nanos).value_or(util::UtcTime());
  }
  v.size = r.size;
  v.node_type = r.node_type;
  if (r.flags & kHoldsNode) v.node = node_view(r, nodes_[r.data]);
  if (r.flags & kHoldsFile) v.file = &files_[r.data];
  return v;
}

NodeView Tree::node_view(const Record& r, const NodeRecord& n) const {
  auto optional_text = [&](TextRef ref) -> std::optional<std::string_view> {
    if (ref == kNoText) return std::nullopt;
    return text(ref);
  };
  NodeView node;
  node.id = text(n.id);
  node.parent_id = optional_text(n.parent_id);
  node.space_id = text(n.space_id);
  node.group_id = optional_text(n.group_id);
  node.user_id = optional_text(n.user_id);
  // The name is the one field read through text_in, since store_node may have shared the record's
  // key-suffix reference.
  node.name = text_in(r, n.name);
  node.locked = n.locked;
  node.created = util::UtcTime::from_unix(n.created_seconds, n.created_nanos).value_or(util::UtcTime());
  node.type = n.type;
  node.size = n.size;
  node.rpath = text(n.rpath);
  node.fpath = optional_text(n.fpath);
  return node;
}

types::Node NodeView::to_owned() const {
  auto optional_text = [](const std::optional<std::string_view>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  types::Node node;
  node.id = std::string(id);
  node.parent_id = optional_text(parent_id);
  node.space_id = std::string(space_id);
  node.group_id = optional_text(group_id);
  node.user_id = optional_text(user_id);
  node.name = std::string(name);
  node.locked = locked;
  node.created = created;
  node.type = type;
  node.size = size;
  node.rpath = std::string(rpath);
  node.fpath = optional_text(fpath);
  return node;
}

std::string TreeEntryView::modified() const {
  return modified_time ? modified_time->to_rfc3339() : std::string(modified_text);
}

// Produces an entry that Tree::add accepts again, which moved relies on. A record holds a node or
// a file, not both, so the second assignment to data_type never replaces the first.
TreeEntry TreeEntryView::to_owned() const {
  TreeEntry e;
  e.modified = modified();
  e.name = std::string(name);
  if (id) e.id = std::string(*id);
  if (node) e.data_type = node->to_owned();
  if (file) e.data_type = *file;
  e.size = size;
  e.node_type = node_type;
  return e;
}

namespace {

// The one list of names that are never synced, by their lower-cased form.
bool is_ignored_lower(std::string_view lower) { return lower == ".ds_store" || lower == "thumbs.db"; }

// Office lock files: "~$" and whatever follows.
bool is_lock_file_name(std::string_view name) { return name.starts_with("~$"); }

}  // namespace

bool Tree::should_ignore_name(std::string_view name) {
  // Lower-casing never turns one character into none, so a name of more
  // than 9 characters (at most 4 bytes each) cannot become either name.
  if (name.size() > 36) return false;
  return is_ignored_lower(util::to_lower(name));
}

bool Tree::is_download_leftover(std::string_view name) {
  // "~$<node id>.<8 of [a-z0-9]>.tarvik-download", exactly as the download
  // beside its destination names its staging file.
  constexpr std::string_view kPrefix = "~$", kEnding = ".tarvik-download";
  constexpr std::size_t kRandom = 8;
  if (!name.starts_with(kPrefix) || !name.ends_with(kEnding)) return false;
  // The ending contains neither character of the prefix, so the two cannot overlap and the length
  // does not underflow.
  auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kEnding.size());
  // The 2 stands for the dot and at least one id character. For "ab-1.x7k2m9qa" the size is 13,
  // the dot is expected at index 4, and the parts are "ab-1" and "x7k2m9qa".
  if (middle.size() < kRandom + 2 || middle[middle.size() - kRandom - 1] != '.') return false;
  auto id = middle.substr(0, middle.size() - kRandom - 1);
  auto random = middle.substr(middle.size() - kRandom);
  const auto id_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  const auto random_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return std::all_of(id.begin(), id.end(), id_char) && std::all_of(random.begin(), random.end(), random_char);
}

bool Tree::is_filtered_name(std::string_view name) { return is_lock_file_name(name) || should_ignore_name(name); }

// `lower` must be the lower-cased form of `name`; a caller that already has it saves the
// conversion.
bool Tree::is_filtered_lower(std::string_view name, std::string_view lower) {
  return is_lock_file_name(name) || is_ignored_lower(lower);
}

// Tests the components from the third on: "Space/Group/~$a.docx" is filtered,
// "~$Space/Group/a.docx" is not.
bool Tree::is_filtered_root_path(std::string_view path) {
  constexpr std::size_t kFirstFiltered = 2;  // space folder, group folder, then the group's content
  std::size_t index = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty components from leading or doubled slashes are skipped without being counted, so they
    // do not shift which names are exempt.
    if (name.empty()) continue;
    if (index++ >= kFirstFiltered && is_filtered_name(name)) return true;
  }
  return false;
}

namespace {

// What is wrong with a node id, or none: every request names the node by
// its id as one segment of its path, so an id that cannot be one would fail
// each transfer of the node later with nothing said about why.
std::optional<std::string_view> node_id_problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  if (id == "." || id == "..") return "it is a dot name";
  for (const char c : id) {
    // Where char is signed, bytes from 0x80 up would be negative and pass as control characters;
    // the cast lets non-ASCII ids through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "it holds a NUL byte";
    if (c == '/') return "it holds \"/\"";
    if (c == '?' || c == '#' || c == '%') return "it holds \"?\", \"#\" or \"%\"";
    if (byte <= 0x20 || byte == 0x7f) return "it holds a space or a control character";
  }
  return std::nullopt;
}

// Why a service node may not become a key, or none when it may. The rpath
// must already be in the form native_path gives, so that the key is the
// rpath the service sent and the one the node state stores.
std::optional<std::string> node_path_problem(const types::Node& node) {
  if (auto problem = node_id_problem(node.id)) {
    return fmt::format("node id cannot be used ({}): {} at {}", *problem, util::quote(node.id),
                       util::quote(node.rpath));
  }
  if (!common::is_plain_relative_path(node.rpath) || common::native_path(node.rpath) != node.rpath) {
    return fmt::format("node rpath is not a plain relative path: {}", util::quote(node.rpath));
  }
  // An rpath without a slash is its own last component. For "Group/a.txt" the node's name must be
  // "a.txt", which also lets the tree store it as a key suffix.
  const std::size_t slash = node.rpath.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(node.rpath) : std::string_view(node.rpath).substr(slash + 1);
  if (last != node.name) {
    return fmt::format("node name {} is not the last component of its rpath: {}", util::quote(node.name),
                       util::quote(node.rpath));
  }
  return std::nullopt;
}

// The key under which an odd node is left out: its rpath, with what no file
// name can hold (NUL) written out, so that the sync error naming it is text.
std::string odd_key(std::string_view rpath) {
  std::string key;
  for (const char c : rpath) {
    if (c == '\0') {
      key += "\\0";
    } else {
      key += c;
    }
  }
  return key;
}

using tree_keys::at_or_below;

// True when a component below the group folder (the first one) is filtered;
// the item is then left out with everything below it.
bool below_filtered_name(std::string_view key) {
  // Starts at the first slash, so the group folder's own name is not tested: "Group/~$x/a.txt" is
  // filtered through its middle component, "~$Group/a.txt" is not.
  std::size_t slash = key.find('/');
  while (slash != std::string_view::npos) {
    const std::size_t next = key.find('/', slash + 1);
    const std::size_t end = next == std::string_view::npos ? key.size() : next;
    if (Tree::is_filtered_name(key.substr(slash + 1, end - slash - 1))) return true;
    slash = next;
  }
  return false;
}

}  // namespace

ServiceTreeLoader::ServiceTreeLoader(std::vector<GroupRoot> groups, std::string space_folder)
    : groups_(std::move(groups)), space_folder_(std::move(space_folder)) {}

// Why the node's local path cannot be made on this system, or none.
std::optional<std::string> ServiceTreeLoader::too_long(const types::Node& node) const {
  // Without a space folder there is no local path to measure.
  if (space_folder_.empty()) return std::nullopt;
  if (node.name.size() > NAME_MAX) {
    return fmt::format("name longer than {} bytes: {}", NAME_MAX, util::quote(node.rpath));
  }
  // The 1 is the joining slash, and >= leaves a byte for the terminating NUL that PATH_MAX
  // includes. With a PATH_MAX of 4096 and a space folder of 20 bytes, an rpath of 4074 bytes
  // passes and one of 4075 does not.
  if (space_folder_.size() + 1 + node.rpath.size() >= PATH_MAX) {
    return fmt::format("path longer than {} bytes: {}", PATH_MAX - 1, util::quote(node.rpath));
  }
  return std::nullopt;
}

std::optional<std::string> ServiceTreeLoader::group_problem(const types::Node& node) const {
  if (!groups_) return std::nullopt;
  const std::string_view folder = std::string_view(node.rpath).substr(0, node.rpath.find('/'));
  // Folder and group id must match the same group. A node without a group id is judged by its
  // folder alone.
  const auto group = std::find_if(groups_->begin(), groups_->end(), [&](const GroupRoot& g) {
    return g.folder == folder && (!node.group_id || *node.group_id == g.group_id);
  });
  if (group != groups_->end()) return std::nullopt;
  return fmt::format("node lies outside its group folder: {}", util::quote(node.rpath));
}

// Needs the finished listing, so only finish calls it. Since it looks in the tree, a root node
// that was left out counts as missing too.
std::optional<std::string> ServiceTreeLoader::missing_root() const {
  if (!groups_) return std::nullopt;
  for (const auto& g : *groups_) {
    const auto root = tree_.view(g.folder);
    if (!root || root->id != std::optional<std::string_view>(g.root_node_id)) {
      return fmt::format("the listing holds no root node {} at {}", util::quote(g.root_node_id),
                         util::quote(g.folder));
    }
  }
  return std::nullopt;
}

// An odd node goes alone: its listing says nothing about the rest of its
// group, so the rest is synchronised and only the node (with what lies below
// it, by its id as parent or below its path) is left out.
bool ServiceTreeLoader::left_out_as_odd(const types::Node& node) {
  // Knows only the odd nodes seen so far, so a child is caught here when its odd parent was added
  // before it.
  const bool below_odd =
      (node.parent_id && odd_ids_.contains(*node.parent_id)) ||
      std::any_of(odd_keys_.begin(), odd_keys_.end(), [&](const std::string& top) { return at_or_below(node.rpath, top); });
  if (below_odd) {
    // The child's id joins the set so that its own children are caught through their parent id in
    // turn. It gets no reason of its own; the topmost odd node carries that.
    odd_ids_.insert(node.id);
    tree_.leave_out_id(node.id);
    return true;
  }
  auto problem = node_path_problem(node);
  if (!problem) return false;
  odd_ids_.insert(node.id);
  tree_.leave_out_id(node.id);
  odd_keys_.push_back(odd_key(node.rpath));
  tree_.leave_out(odd_keys_.back(), std::move(*problem));
  return true;
}

// The order of the checks matters: an odd rpath is sorted out before anything reads a group folder
// from it. A node outside its group fails the whole load, a filtered name is dropped without a
// record, and an overlong path is recorded with its reason.
void ServiceTreeLoader::add(const types::Node& node) {
  // The first failure sticks: later nodes are ignored and finish returns it.
  if (failure_) return;
  if (left_out_as_odd(node)) return;
  if (auto problem = group_problem(node)) {
    failure_ = add_error(std::move(*problem));
    return;
  }
  if (below_filtered_name(node.rpath)) return;
  if (auto reason = too_long(node)) {
    tree_.leave_out(node.rpath, std::move(*reason));
    return;
  }
  Tree::NewEntry e;
  e.key = node.rpath;
  e.name = node.name;
  e.id = node.id;
  e.modified_time = node.created;
  e.size = node.size;
  e.node_type = node.type;
  // A borrowed pointer, valid because add_new copies the node before this call ends.
  e.node = &node;
  // Two nodes with the same rpath end up here as a failure of the load.
  if (auto added = tree_.add_new(e); !added) failure_ = std::move(added).error();
}

// Consumes the loader, since it moves the tree or the failure out. Call it once, after the last
// node.
std::expected<Tree, errors::TreeErrors> ServiceTreeLoader::finish() && {
  if (failure_) return std::unexpected(std::move(*failure_));
  if (auto missing = missing_root()) return std::unexpected(add_error(std::move(*missing)));
  for (auto& [key, other] : tree_.case_collisions()) {
    // Sorted so that the message reads the same whichever of the two is left out. `a` and `b`
    // refer to the original strings, so the reason must be built before `key` is moved.
    auto [a, b] = std::minmax(key, other);
    auto reason = fmt::format("paths differ only in letter case: {} and {}", util::quote(a), util::quote(b));
    tree_.leave_out(std::move(key), std::move(reason));
  }
  return std::move(tree_);
}

std::expected<Tree, errors::TreeErrors> Tree::load_from_tarvik_bulk(
    const std::vector<std::vector<types::Node>>& lists) {
  // Made without groups, so the checks of group folders and root nodes do not apply. One loader
  // takes all lists, so an rpath that occurs in two of them is a duplicate.
  ServiceTreeLoader loader;
  for (const auto& list : lists) {
    for (const auto& node : list) loader.add(node);
  }
  return std::move(loader).finish();
}

// Compares in lower case, so a left-out "Group/Docs" also covers "group/docs/a.txt".
bool Tree::is_left_out(std::string_view key) const {
  if (left_out_.empty()) return false;
  const std::string lower = util::to_lower(key);
  return std::any_of(left_out_.begin(), left_out_.end(), [&](const LeftOut& item) {
    return tree_keys::at_or_below(lower, util::to_lower(item.key));
  });
}

// Builds a new tree and leaves this one as it is, also when an add fails because a new key is
// already taken.
std::expected<Tree, errors::TreeErrors> Tree::moved(std::string_view from, std::string_view to) const {
  const auto rekeyed = [&](std::string_view key) {
    if (!tree_keys::at_or_below(key, from)) return std::string(key);
    // Moving "a/b" to "c" turns "a/b/x" into "c" plus "/x"; for the moved item itself the rest is
    // empty.
    return std::string(to) + std::string(key.substr(from.size()));
  };
  Tree out(is_local_);
  // Added in the same order, each entry keeps its number, which the folder
  // identities refer to.
  for (std::size_t i = 0; i < size(); ++i) {
    const auto view = view_at(i);
    auto entry = view.to_owned();
    const std::string key = rekeyed(view.key);
    // Only the moved item takes a new name; what lies below keeps its own. For a `to` without a
    // slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is the name.
    if (view.key == from) entry.name = std::string(to.substr(to.rfind('/') + 1));
    TK_TRY(out.add(key, entry));
  }
  for (const auto& item : left_out_) out.left_out_.push_back(LeftOut{rekeyed(item.key), item.reason, item.node_id});
  out.left_out_ids_ = left_out_ids_;
  out.unreadable_groups_ = unreadable_groups_;
  out.folder_identities_ = folder_identities_;
  return out;
}

bool Tree::group_holds_unreadable_name(std::string_view key) const {
  // The group is the first component; a key without a slash is taken whole.
  const std::string_view group = key.substr(0, key.find('/'));
  return std::find(unreadable_groups_.begin(), unreadable_groups_.end(), group) != unreadable_groups_.end();
}

TreeEntry entry_from_node(const types::Node& node) {
  TreeEntry e;
  // The node's creation time stands as the modified time, the same choice ServiceTreeLoader::add
  // makes.
  e.modified = node.created.to_rfc3339();
  e.name = node.name;
  e.id = node.id;
  e.data_type = node;
  e.size = node.size;
  e.node_type = node.type;
  return e;
}

// Returns a copy of the node. An entry with no data and one holding file metadata both give
// UnexpectedNone, but with different texts.
template <>
std::expected<types::Node, errors::TreeErrors> try_from<types::Node>(const TreeEntry& entry) {
  if (!entry.data_type) return std::unexpected(errors::TreeErrors::UnexpectedNone{std::string(kNoDataType)});
  const auto* node = std::get_if<types::Node>(&*entry.data_type);
  if (!node) {
    return std::unexpected(errors::TreeErrors::UnexpectedNone{"expect a node in data_type, but get none"});
  }
  return *node;
}

// The counterpart for file metadata, with the same two failures.
template <>
std::expected<FileMetadata, errors::TreeErrors> try_from<FileMetadata>(const TreeEntry& entry) {
  if (!entry.data_type) return std::unexpected(errors::TreeErrors::UnexpectedNone{std::string(kNoDataType)});
  const auto* file = std::get_if<FileMetadata>(&*entry.data_type);
  if (!file) {
    return std::unexpected(errors::TreeErrors::UnexpectedNone{"expect a metadata in data_type, but get none"});
  }
  return *file;
}

// For callers to whom an absent key is a failure: turns the empty result of find into a
// CompareError naming the key.
std::expected<TreeEntry, errors::TreeErrors> get_tree_entry(const Tree& tree, std::string_view key) {
  auto entry = tree.find(key);
  if (!entry) {
    return std::unexpected(errors::TreeErrors::CompareError{fmt::format("key: {} get tree_entry failed", util::quote(key)),
                                                            std::nullopt, std::nullopt});
  }
  return std::move(*entry);
}

}  // namespace tarvik::tree
