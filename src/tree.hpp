// Trees: the content of one space seen from one side, and their comparison.
//
// A Tree holds the items of one space, keyed by their path relative to the
// space folder ("Team/Reports/2024.xlsx": components joined by "/", no
// leading "/"), with an index from service node id to the keys that carry it.
// The service tree is built from the node lists the service returns for the
// synchronised groups of a space (load_from_tarvik_bulk, or ServiceTreeLoader
// node by node as they arrive); the file-system
// tree from the space folder on disk (load_from_filesystem).
// Tree::differences merges the two into the list of pairs that differ,
// ordered by lower-cased key, so that a folder's pair comes before the pairs
// of its content.
//
// Both loaders apply one filter (is_filtered_name) below the group folders:
// an item named ".ds_store" or "thumbs.db" in any letter case, or whose name
// begins with "~$", is left out together with everything below it.
//
// An item that cannot be handled is left out of the pass, not its space: two
// names of one folder that differ only in letter case (both: matching paths
// without regard to case could pair either one with the other side and
// overwrite the wrong file), a path too long for the system, and locally an
// entry whose status or attribute cannot be read. Such an item is recorded
// in its tree (left_out()) with the reason; differences() gives no pair at
// or below it, on either side, so nothing there is transferred or deleted and
// its stored rows stay as they are.
//
// Storage: a tree may hold millions of entries, so it keeps them compactly
// (texts in shared blocks, no allocation per entry) and hands out deep copies
// (TreeEntry, CompareResult) instead of references, or views read in place
// (TreeEntryView) for callers that walk many entries; differences() keeps
// record numbers, copied out pair by pair. Keys are unique and
// compared byte for byte; the id index lists keys in the order they were
// added. Iteration follows the order of addition; callers must not depend on
// any order but the one differences() gives.
//
// Thread-safety: a Tree is a plain value owned by one thread at a time.
// Concurrent const access is safe; add() must not run alongside any other
// access.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "errors/tree.hpp"
#include "types.hpp"
#include "util/time.hpp"

namespace tarvik::tree {

// What a tree keeps of the status the file-system walk read for a local
// file (symbolic links followed): what the comparison and the looks before
// a change use, under the names struct stat gives them. A no-change pass
// holds one per local file, so the rest of the status (96 more bytes) is
// not kept. Converts to and from struct stat (the fields not kept read 0).
struct FileMetadata {
  off_t st_size = 0;
  struct timespec st_mtim {};
  dev_t st_dev = 0;
  ino_t st_ino = 0;
  mode_t st_mode = 0;

  FileMetadata() = default;
  FileMetadata(const struct stat& status)  // NOLINT(google-explicit-constructor)
      : st_size(status.st_size),
        st_mtim(status.st_mtim),
        st_dev(status.st_dev),
        st_ino(status.st_ino),
        st_mode(status.st_mode) {}
  operator struct stat() const {  // NOLINT(google-explicit-constructor)
    struct stat status {};
    status.st_size = st_size;
    status.st_mtim = st_mtim;
    status.st_dev = st_dev;
    status.st_ino = st_ino;
    status.st_mode = st_mode;
    return status;
  }
};

// What an entry was made from: the service node, or a local file's status.
using TreeEntryData = std::variant<types::Node, FileMetadata>;

// One item of a tree, as handed out: a deep copy, independent of the tree.
struct TreeEntry {
  // RFC 3339 with the offset "+00:00" (service: the node's `created`; local:
  // the modification time).
  std::string modified;
  std::string name;               // the item's own name, with its letter case
  std::optional<std::string> id;  // service node id; absent for local folders
  std::optional<TreeEntryData> data_type;  // absent for local folders
  std::uint64_t size = 0;                  // 0 for local folders
  // In a tree only NodeTypeFile or NodeTypeFolderFolder (add() normalises).
  types::NodeType node_type = types::NodeType::NodeTypeFolderFolder;
};

// The entry the service tree makes of a node: `modified` is the node's
// `created`, `data_type` the node itself (with its own type), and the rest
// taken from the node's fields. The operation executor uses it for the
// service folders it creates.
TreeEntry entry_from_node(const types::Node& node);

// The node held by a service entry, copied. Fails with UnexpectedNone "expect
// a data_type in tree_entry, but get none" when the entry holds nothing and
// "expect a node in data_type, but get none" when it holds a file status.
// try_from<FileMetadata>: the file status held by a local file entry, with
// "expect a metadata in data_type, but get none" when it holds a node.
template <typename T>
[[nodiscard]] std::expected<T, errors::TreeErrors> try_from(const TreeEntry& entry);
template <>
[[nodiscard]] std::expected<types::Node, errors::TreeErrors> try_from<types::Node>(const TreeEntry& entry);
template <>
[[nodiscard]] std::expected<FileMetadata, errors::TreeErrors> try_from<FileMetadata>(const TreeEntry& entry);

// A service node as a tree stores it, read in place: the texts are views into
// the tree, valid until the tree is destroyed or assigned to. For callers
// that look at many entries and keep few; to_owned() gives the copy that
// find() would hold.
struct NodeView {
  std::string_view id;
  std::optional<std::string_view> parent_id;
  std::string_view space_id;
  std::optional<std::string_view> group_id;
  std::optional<std::string_view> user_id;
  std::string_view name;
  bool locked = false;
  util::UtcTime created;
  types::NodeType type = types::NodeType::NodeTypeFolderFolder;  // the node's own type
  std::uint64_t size = 0;
  std::string_view rpath;
  std::optional<std::string_view> fpath;

  types::Node to_owned() const;
};

// An entry read in place, with the same validity as NodeView. `modified` is
// kept as stored: the time when the text was in the canonical form ("+00:00",
// as the loaders write it), otherwise the text as given.
struct TreeEntryView {
  std::size_t index = 0;  // the entry's place in the order of addition, from 0
  std::string_view key;
  std::string_view name;
  std::optional<std::string_view> id;
  std::optional<util::UtcTime> modified_time;
  std::string_view modified_text;  // only when modified_time is none
  std::uint64_t size = 0;
  types::NodeType node_type = types::NodeType::NodeTypeFolderFolder;  // as stored: File or FolderFolder
  std::optional<NodeView> node;                                       // a service node, when held
  const FileMetadata* file = nullptr;                                 // a local file's status, when held

  // The text of TreeEntry::modified.
  std::string modified() const;
  // The deep copy find() hands out.
  TreeEntry to_owned() const;
};

// An item left out of this pass, with everything below it: its key and why.
// Which folder stood at a path when the local walk listed it. An inode
// number freed by a removal is soon given to a new folder: the birth time
// tells them apart where the file system keeps one (0 where it does not).
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanos = 0;

  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;

  // The identity of the item at `path` (relative to the folder `dir_fd`, or
  // AT_FDCWD), links followed; none when it cannot be read.
  static std::optional<FolderIdentity> of(int dir_fd, const char* path);
};

// One stored row of a file.
struct SeenFile {
  std::string id;  // the row's node
  common::SeenTimes times;
};

// The stored rows of files, by their exact path
// (native form): what the comparison judges each side of a file against. A
// no-change pass holds every row of a space here at once, so a row is kept
// as 64-bit hashes of its path and of its node id beside its times (56
// bytes), not as texts. A row serves a pair only when both hashes match: to
// judge a file by another node's row at its path takes a collision of two
// node ids' 64-bit hashes, and even then both of that row's times would have
// to equal the file's. A path whose hash collides with another's loses its
// row, and its pair is judged as one without a row.
// Rows are added, then looked up; one thread at a time (find() sorts the
// rows added since the last look-up).
class SeenFiles {
 public:
  // Room for `count` rows, so that adding them never moves the others.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Adds the row at `key`; a later row at the same key replaces it.
  void insert_or_assign(std::string_view key, const SeenFile& row);
  void emplace(std::string_view key, const SeenFile& row) { insert_or_assign(key, row); }

  // The row at `key`: its times, and whether its node is `id`. None when no
  // row stands at `key`.
  struct Found {
    bool same_node;
    const common::SeenTimes* times;
  };
  std::optional<Found> find(std::string_view key, std::string_view id) const;

  std::size_t size() const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint64_t id;
    common::SeenTimes times;
  };
  void sort() const;

  mutable std::vector<Entry> entries_;  // sorted by key up to `sorted_`
  mutable std::size_t sorted_ = 0;
};

struct LeftOut {
  std::string key;
  std::string reason;
  // The node-id attribute of a local item left out for its name: that node
  // is not deleted on the service while the item stands.
  std::optional<std::string> node_id = std::nullopt;

  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// One side of a comparison pair.
struct CompareResult {
  std::string key;   // the entry's key in its tree
  TreeEntry entry;   // a copy of the entry
  bool is_local = false;  // the is_local flag of the tree it came from
};

// (service side, file-system side); at least one is present. When both are,
// their keys are equal once lower-cased.
using ComparePair = std::pair<std::optional<CompareResult>, std::optional<CompareResult>>;

class Tree;

// The pairs of a comparison, in its order. Made by Tree::differences, a
// list refers to the entries of the two trees compared (a few bytes a pair,
// since a first sync differs in every entry) and copies a pair out only
// when it is read: both trees must outlive the list, and may gain entries
// (Tree::add) but no entry may change. Made from copies, it holds them.
class Differences {
 public:
  Differences() = default;
  // The pairs as given (implicit: a list edited or made by hand).
  Differences(std::vector<ComparePair> pairs) : pairs_(std::move(pairs)) {}  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return refs_.size() + pairs_.size(); }
  bool empty() const { return size() == 0; }
  // Pair number `i` (below size()), as a copy.
  ComparePair at(std::size_t i) const;
  // True when pair `i` has exactly one side; nothing is copied.
  bool one_sided(std::size_t i) const;

 private:
  friend class TreeCompare;
  struct Ref {
    std::uint32_t remote;  // record number in the service tree, or kNoRecord
    std::uint32_t local;   // record number in the file-system tree, or kNoRecord
  };
  static constexpr std::uint32_t kNoRecord = ~std::uint32_t{0};

  const Tree* remote_ = nullptr;
  const Tree* local_ = nullptr;
  std::vector<Ref> refs_;
  std::vector<ComparePair> pairs_;
};

namespace detail {

// Handle of a text kept by a TextArena: 32 bits, since a tree keeps about a
// dozen per entry.
using TextRef = std::uint32_t;
inline constexpr TextRef kNoText = ~TextRef{0};

// Texts kept in large blocks that never move, so that a tree of a million
// entries makes a few hundred allocations instead of millions. A handle
// addresses at most kMaxBlocks blocks of at most 256 KiB (about 1 GiB of
// texts, some ten million entries): has_room() tells whether more fit.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena& other);
  TextArena& operator=(const TextArena& other);
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;

  // `text` must fit (has_room).
  TextRef add(std::string_view text);
  std::string_view get(TextRef ref) const;  // ref must not be kNoText
  // True when texts of `bytes` bytes in all (each with a few bytes of
  // length) can still be added.
  bool has_room(std::size_t bytes) const;

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<std::string>> large_;
};

// A vector in fixed chunks: growing it never moves or copies what it holds.
template <typename T>
class ChunkedVector {
 public:
  static constexpr std::size_t kChunk = 1024;

  ChunkedVector() = default;
  ChunkedVector(const ChunkedVector& other) { *this = other; }
  ChunkedVector& operator=(const ChunkedVector& other) {
    if (this == &other) return *this;
    chunks_.clear();
    size_ = 0;
    for (std::size_t i = 0; i < other.size_; ++i) push_back(other[i]);
    return *this;
  }
  ChunkedVector(ChunkedVector&&) noexcept = default;
  ChunkedVector& operator=(ChunkedVector&&) noexcept = default;

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const T& value) {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    chunks_[size_ / kChunk][size_ % kChunk] = value;
    ++size_;
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// An open-addressing index from the hash of a text (a key or a node id) to
// the number of the first entry that carries it. A slot holds the upper 32
// bits of the hash, which also choose its position, and the entry number, so
// that growing needs no texts; the caller compares the texts.
class TextIndex {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  static std::uint64_t hash(std::string_view text);

  // The first entry with this hash for which matches(entry) is true, or kNone.
  template <typename Matches>
  std::uint32_t find(std::uint64_t hash, const Matches& matches) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t tag = hash >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      const auto entry = static_cast<std::uint32_t>(slot);
      if ((slot >> 32) == tag && matches(entry)) return entry;
    }
  }
  // Starts loading the slot where a search for `hash` begins into the cache.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[(hash >> 32) & (slots_.size() - 1)]);
  }
  // Stores `entry` under `hash`; the caller has checked that its text is new.
  void insert(std::uint64_t hash, std::uint32_t entry);

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  void place(std::uint64_t slot);
  std::vector<std::uint64_t> slots_;  // power-of-two size, at most 3/4 full
  std::size_t size_ = 0;
};

}  // namespace detail

class Tree {
 public:
  // An empty tree. is_local: false for the service tree, true for the
  // file-system tree; copied into every CompareResult taken from it.
  explicit Tree(bool is_local);

  bool is_local() const { return is_local_; }

  // Adds `entry` under `key`. Fails with AddTreeEntryError "node exists at
  // path: {key}" when the key (exact bytes) is already present; the tree is
  // then unchanged. Any node type but NodeTypeFile is stored as
  // NodeTypeFolderFolder; a node held in data_type keeps its own type. When
  // the entry has an id, the key is appended to that id's keys.
  [[nodiscard]] std::expected<void, errors::TreeErrors> add(std::string_view key, const TreeEntry& entry);

  // The service tree of a space, from the node lists that bulk_get_node_trees
  // returned for its synchronised group roots, in the order given.
  //
  // A node whose rpath is not a plain relative path (an empty, "." or ".."
  // component, a leading or trailing "/", a NUL), whose last component is not
  // its name (a name holding "/"), or whose id cannot name it in a request
  // (empty, "." or "..", or holding NUL, "/", "?", "#", "%", a space or a
  // control character), is left out (left_out: the rpath, NUL written "\\0",
  // as key; the reason saying what is wrong and quoting it) with every node
  // below it (by parent id or path),
  // all their ids listed in left_out_ids(); the rest of the listing loads.
  // Below the group folders, a node with a filtered name (is_filtered_name)
  // is left out with everything below it. A path present twice fails with "node exists at
  // path: {}"; paths that differ only in letter case are left out (left_out,
  // "paths differ only in letter case: {} and {}").
  [[nodiscard]] static std::expected<Tree, errors::TreeErrors> load_from_tarvik_bulk(
      const std::vector<std::vector<types::Node>>& lists);

  // The file-system tree of the space folder `space_folder` (implemented in
  // tree_local.cpp). A missing or empty folder gives an empty tree. Files
  // (everything that is not a folder once symbolic links are followed)
  // carry their status, size, modification time and the "node_id" attribute
  // as id; folders carry size 0 and no id. Entries of the space folder itself
  // are taken unfiltered; below them is_filtered_name applies to every
  // listing. Files of size 0 are taken like any other.
  //
  // Left out (left_out(), with everything below them, each named by its
  // key and a reason that names its full path): an entry whose status
  // cannot be read ("load current path {:?} metadata error {:?}"), a folder
  // below the space folder that cannot be listed (or vanished since its
  // status was read), a file whose attribute cannot be read, a path of
  // PATH_MAX bytes or more, a symbolic link that leads back to a folder on
  // the current path (a cycle), siblings that differ only in letter
  // case ("paths differ only in letter case: {} and {}", every one of them),
  // and an entry whose name is not UTF-8 (keyed by its path with each byte
  // that is not UTF-8, and each control byte, written \xNN; the reason asks
  // the user to rename it; its group folder then holds an unreadable name,
  // group_holds_unreadable_name). Below the space folder given group names,
  // such a name is no group's and is passed over like other names.
  //
  // Errors: IOError when the space folder cannot be listed; OtherError when
  // a time cannot be written. Blocks on the file system: run it on a thread
  // that may block.
  [[nodiscard]] static std::expected<Tree, errors::TreeErrors> load_from_filesystem(std::string_view space_folder);
  // The same with only the entries of the space folder whose names (exact
  // bytes) are among `group_names`, with everything below them: the folders
  // of the groups that take part. Other entries of the space folder (kept
  // folders of groups left out of the pass) are neither walked nor listed.
  [[nodiscard]] static std::expected<Tree, errors::TreeErrors> load_from_filesystem(
      std::string_view space_folder, std::span<const std::string> group_names);

  // True for the name of a staging file that a download writes beside its
  // destination, "~$<node id>.<random part>.tarvik-download": the file
  // walk removes such a file where it finds it below a group folder (a
  // killed process left it).
  static bool is_download_leftover(std::string_view name);
  // True when the lower-cased name is ".ds_store" or "thumbs.db".
  static bool should_ignore_name(std::string_view name);
  // The filter both loaders apply below the group folders:
  // should_ignore_name, or a name that begins with "~$".
  static bool is_filtered_name(std::string_view name);
  // is_filtered_name for a caller that has lower-cased the name already.
  static bool is_filtered_lower(std::string_view name, std::string_view lower);
  // Whether the trees leave out the item at `path`, a path relative to the
  // sync root ("Space/Group/a/b.txt"): a component below the group folder
  // (the third or a later one) is a filtered name. The space and group
  // folders themselves are never filtered: the layout of the sync root
  // handles every entry there. The file-system watcher ignores a change
  // exactly when this holds for its path.
  static bool is_filtered_root_path(std::string_view path);

  // The pairs of this service tree and the file-system tree `local` that
  // differ, ordered by lower-cased key (implemented in tree_compare.cpp).
  // Keys match when equal ignoring case; among keys that are equal ignoring
  // case, an exact byte match pairs first, then the rest in byte order.
  // A matched pair differs when: two files differ in size or in name
  // (bytes), or in their times; two folders differ in name (bytes).
  // One-sided entries always give a pair. The times of two files: when
  // `seen` holds a row for the service key (else the local key) of the
  // service's node, each side is judged against that row
  // (common::is_unchanged_time) and the pair differs when either side
  // changed; otherwise the service's time is compared with the local time
  // (common::is_same_time).
  //
  // No pair is given at or below a key left out of either tree (compared
  // lower-cased, as keys match).
  //
  // A matched pair that holds a file and a folder: given `mismatched`, the
  // pair is left out with everything below it on both sides and appended to
  // it (the local key, and the reason as the error below has it); without
  // it, CompareError with code "SYNC_TREE_1" and AdditionalData {space_path,
  // skey, okey}. OtherError with the parse failure when a file's time text
  // does not parse. On an error no pairs are returned. Neither tree is
  // changed.
  // The pairs are kept as references into this tree and `local` (see
  // Differences), which must outlive them.
  [[nodiscard]] std::expected<Differences, errors::TreeErrors> differences(
      const Tree& local, std::string_view space_path, std::vector<LeftOut>* mismatched = nullptr,
      const SeenFiles* seen = nullptr) const;

  // The items left out of this tree, in the order they were found; an item
  // below another left-out one may be listed too.
  const std::vector<LeftOut>& left_out() const { return left_out_; }
  // True when `key`, or a folder above it, is left out of this tree
  // (compared lower-cased, as keys match).
  bool is_left_out(std::string_view key) const;
  // Leaves `key` (with everything below it) out of every comparison.
  void leave_out(std::string key, std::string reason) { left_out_.push_back(LeftOut{std::move(key), std::move(reason)}); }
  // The service nodes left out by their id (odd nodes and what lies below
  // them): an item elsewhere that carries one of them is not to be touched.
  const std::vector<std::string>& left_out_ids() const { return left_out_ids_; }
  void leave_out_id(std::string id) { left_out_ids_.push_back(std::move(id)); }
  // A copy of this file-system tree as a rename of the item at `from` to
  // `to` leaves it: every key at or below `from` lies below `to` instead,
  // the item itself takes the last component of `to` as its name; entries
  // keep their order, data and folder identities, and what is left out
  // moves alike. Fails as add() does when a new key is taken.
  [[nodiscard]] std::expected<Tree, errors::TreeErrors> moved(std::string_view from, std::string_view to) const;
  // True when the group folder of `key` (its first component) holds an item
  // the local walk could not take by its name (not UTF-8). Such an item may
  // be anything of the group renamed or moved there, so while it stands, no
  // absence in that group is a deletion.
  bool group_holds_unreadable_name(std::string_view key) const;

  // ---- Reading ----------------------------------------------------------

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.size() == 0; }
  // True when an entry is stored under `key` (exact bytes).
  bool contains(std::string_view key) const;
  // A copy of the entry under `key` (exact bytes); none when absent.
  std::optional<TreeEntry> find(std::string_view key) const;
  // Every key, in the order of addition.
  std::vector<std::string> keys() const;
  // True when some entry carries the node id `id`.
  bool has_id(std::string_view id) const;
  // The keys of the entries that carry `id`, in the order of addition; empty
  // when none does.
  std::vector<std::string> keys_for_id(std::string_view id) const;
  // The device and inode the local walk found for the folder under `key`
  // (links followed); none for anything else. A deletion decided from the
  // walk checks with it that the folders above it are still those it saw.
  std::optional<FolderIdentity> folder_identity(std::string_view key) const;

  // ---- Reading in place -------------------------------------------------
  // Nothing is copied: a view stays valid until the tree that holds the
  // entry is destroyed or assigned to; add() leaves views valid.

  // The entry under `key` (exact bytes); none when absent.
  std::optional<TreeEntryView> view(std::string_view key) const;
  // The entry added as number `index` (from 0); index must be below size().
  TreeEntryView view_at(std::size_t index) const { return view_of(static_cast<std::uint32_t>(index)); }
  // A hint for a visit_id(id) soon after: starts loading the memory that the
  // search reads first, so that other work overlaps the wait for it. Changes
  // nothing that can be seen.
  void prefetch_id(std::string_view id) const { by_id_.prefetch(detail::TextIndex::hash(id)); }
  // Calls visit(const TreeEntryView&) for every entry that carries `id`, in
  // the order of addition; returns how many there were.
  template <typename Visit>
  std::size_t visit_id(std::string_view id, Visit&& visit) const {
    std::size_t count = 0;
    for (std::uint32_t r = find_id(id, detail::TextIndex::hash(id)); r != detail::TextIndex::kNone;
         r = records_[r].next_same_id) {
      visit(view_of(r));
      ++count;
    }
    return count;
  }

 private:
  friend class ServiceTreeLoader;
  friend class SortedKeys;
  friend class TreeCompare;
  friend class Differences;
  friend class LocalWalk;

  // Case collisions: the first two keys (in byte order) that are equal once
  // lower-cased, if any (implemented in tree_compare.cpp).
  std::optional<std::pair<std::string, std::string>> find_case_collision() const;
  // Every key that is equal to another once lower-cased, each with the
  // first key (in byte order) it collides with.
  std::vector<std::pair<std::string, std::string>> case_collisions() const;

  // Flags of a Record.
  static constexpr std::uint8_t kModifiedIsText = 1;  // modified_seconds holds a TextRef
  static constexpr std::uint8_t kHoldsNode = 2;
  static constexpr std::uint8_t kHoldsFile = 4;

  struct Record {
    detail::TextRef key = detail::kNoText;
    detail::TextRef name = detail::kNoText;
    detail::TextRef id = detail::kNoText;
    std::uint32_t modified_nanos = 0;
    // Unix seconds of `modified`, or a TextRef when kModifiedIsText is set
    // (a text that is not in the canonical form the loaders write).
    std::int64_t modified_seconds = 0;
    std::uint32_t next_same_id = detail::TextIndex::kNone;
    std::uint64_t size = 0;
    std::uint32_t data = detail::TextIndex::kNone;  // index into nodes_ or files_
    types::NodeType node_type = types::NodeType::NodeTypeFolderFolder;
    std::uint8_t flags = 0;
  };

  // A service node, with texts shared with its Record where they are equal.
  struct NodeRecord {
    detail::TextRef id = detail::kNoText;
    detail::TextRef parent_id = detail::kNoText;
    detail::TextRef space_id = detail::kNoText;
    detail::TextRef group_id = detail::kNoText;
    detail::TextRef user_id = detail::kNoText;
    detail::TextRef name = detail::kNoText;
    detail::TextRef rpath = detail::kNoText;
    detail::TextRef fpath = detail::kNoText;
    std::int64_t created_seconds = 0;
    std::uint64_t size = 0;
    std::uint32_t created_nanos = 0;
    types::NodeType type = types::NodeType::NodeTypeFolderFolder;
    bool locked = false;
  };

  // What add() stores, with texts borrowed from the caller.
  struct NewEntry {
    std::string_view key;
    std::string_view name;
    std::optional<std::string_view> id;
    std::optional<util::UtcTime> modified_time;  // preferred form
    std::string_view modified_text;              // used when modified_time is none
    std::uint64_t size = 0;
    types::NodeType node_type = types::NodeType::NodeTypeFolderFolder;
    const types::Node* node = nullptr;
    const FileMetadata* file = nullptr;
  };

  [[nodiscard]] std::expected<void, errors::TreeErrors> add_new(const NewEntry& entry);
  void link_id(std::string_view id, std::uint32_t number);
  NodeRecord store_node(const types::Node& node, const Record& record);
  detail::TextRef intern(std::string_view value);
  std::uint32_t find_record(std::string_view key) const;
  std::uint32_t find_id(std::string_view id, std::uint64_t id_hash) const;

  std::string_view text(detail::TextRef ref) const { return texts_.get(ref); }
  // A text of `record`, which may be stored as a suffix of its key.
  std::string_view text_in(const Record& record, detail::TextRef ref) const;
  std::string_view key_of(std::uint32_t number) const { return texts_.get(records_[number].key); }
  std::string modified_text(const Record& record) const;
  TreeEntry materialize(std::uint32_t number) const { return view_of(number).to_owned(); }
  TreeEntryView view_of(std::uint32_t number) const;
  NodeView node_view(const Record& record, const NodeRecord& node) const;

  bool is_local_;
  std::vector<LeftOut> left_out_;
  std::vector<std::string> left_out_ids_;
  std::vector<std::string> unreadable_groups_;  // group folders holding a name that is not UTF-8
  detail::TextArena texts_;
  detail::ChunkedVector<Record> records_;
  detail::ChunkedVector<NodeRecord> nodes_;
  detail::ChunkedVector<FileMetadata> files_;
  detail::TextIndex by_key_;
  detail::TextIndex by_id_;
  // (record, identity) of each local folder, in the order of the records.
  std::vector<std::pair<std::uint32_t, FolderIdentity>> folder_identities_;
  // Recently stored space, group and user ids: a space's nodes share a few.
  std::vector<std::pair<std::string, detail::TextRef>> interned_;
};

// A group whose listing a ServiceTreeLoader takes: its root node lies at the
// key `folder` (the group folder's name), everything else of it below.
struct GroupRoot {
  std::string group_id;
  std::string root_node_id;
  std::string folder;
};

// The service tree of a space built node by node as the nodes arrive
// (ApiClientTrait::visit_node_trees), so that the node lists are never held
// beside the tree. The nodes are checked, filtered and left out as
// load_from_tarvik_bulk describes; the first refused node decides the
// result, and the nodes after it are passed over.
//
// Given the groups asked for, the loader also makes sure the listing covers
// exactly their folders, since the local walk looks nowhere else: a node
// that lies outside every group folder, or in the folder of another group
// than its `group_id` names, is refused ("node lies outside its group
// folder: {rpath}"), as is a listing in which a group's root node is missing
// from its folder ("the listing holds no root node {id} at {folder}"). A
// group absent from the listing would otherwise look deleted on the service.
//
// Thread-safety: a plain value owned by one thread.
class ServiceTreeLoader {
 public:
  // Nodes at any path.
  ServiceTreeLoader() = default;
  // Only the listings of `groups`, each complete with its root node. Given
  // the space folder, a node whose name is longer than NAME_MAX bytes or
  // whose local path would reach PATH_MAX is left out (Tree::left_out) with
  // everything below it.
  explicit ServiceTreeLoader(std::vector<GroupRoot> groups, std::string space_folder = {});

  // Takes what the tree keeps of `node`; the node itself is not kept.
  void add(const types::Node& node);
  // The tree, or the refusal of the first refused node; then the check of
  // the group roots. Paths that differ only in letter case are all left out
  // (Tree::left_out), with everything below them.
  [[nodiscard]] std::expected<Tree, errors::TreeErrors> finish() &&;

 private:
  std::optional<std::string> group_problem(const types::Node& node) const;
  std::optional<std::string> missing_root() const;
  std::optional<std::string> too_long(const types::Node& node) const;
  bool left_out_as_odd(const types::Node& node);

  Tree tree_{false};
  std::optional<std::vector<GroupRoot>> groups_;
  std::string space_folder_;
  std::optional<errors::TreeErrors> failure_;
  std::unordered_set<std::string> odd_ids_;  // odd nodes and the nodes below them
  std::vector<std::string> odd_keys_;        // the keys odd nodes are left out under
};

// A copy of the entry under `key` (exact bytes). Fails with CompareError
// {message "key: {} get tree_entry failed", no code, no additional data} when
// the key is missing.
[[nodiscard]] std::expected<TreeEntry, errors::TreeErrors> get_tree_entry(const Tree& tree, std::string_view key);

}  // namespace tarvik::tree
