// Tree::differences and the case-collision check: both walk the keys of a tree in
// lower-cased order.

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "common.hpp"
#include "tree.hpp"
#include "util/unicode.hpp"

namespace tarvik::tree {

// The keys of one tree, sorted by their lower-cased form, ties broken by
// the keys' own bytes. Keys are unique, so the order is total and the same
// from run to run.
//
// A key is not copied to be sorted when its lower-cased form differs from it
// in ASCII letters only (every ASCII key does): the comparison lowers ASCII
// letters as it reads, which the full lower-casing does too. Only a key whose
// other characters change (a capital with an accent, say) keeps its
// lower-cased copy here.
class SortedKeys {
 public:
  explicit SortedKeys(const Tree& tree) : tree_(tree) {
    const std::size_t n = tree.records_.size();
    items_.reserve(n);
    std::vector<std::pair<std::size_t, std::size_t>> copies;  // item, offset in lowered_
    std::string lowered;
    for (std::size_t r = 0; r < n; ++r) {
      const std::string_view key = tree.key_of(static_cast<std::uint32_t>(r));
      const auto record = static_cast<std::uint32_t>(r);
      if (!is_ascii(key)) {
        lowered.clear();
        util::append_lower(key, lowered);
        if (!is_ascii_folding(lowered, key)) {
          copies.emplace_back(items_.size(), lowered_.size());
          lowered_.append(lowered);
          items_.push_back(Item{nullptr, static_cast<std::uint32_t>(lowered.size()), record});
          continue;
        }
      }
      items_.push_back(Item{key.data(), static_cast<std::uint32_t>(key.size()), record});
    }
    for (const auto& [item, offset] : copies) items_[item].text = lowered_.data() + offset;
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
      const int c = compare_lower(lower(a), lower(b));
      if (c != 0) return c < 0;
      return tree_.key_of(a.record) < tree_.key_of(b.record);
    });
  }

  std::size_t size() const { return items_.size(); }
  // Compares key i of `a` with key j of `b` by their lower-cased forms.
  static int compare(const SortedKeys& a, std::size_t i, const SortedKeys& b, std::size_t j) {
    return compare_lower(a.lower(a.items_[i]), b.lower(b.items_[j]));
  }
  bool same_lower(std::size_t i, std::size_t j) const { return compare(*this, i, *this, j) == 0; }
  std::uint32_t record(std::size_t i) const { return items_[i].record; }
  std::string_view key(std::size_t i) const { return tree_.key_of(items_[i].record); }
  // The end of the run of keys equal to key i once lower-cased.
  std::size_t run_end(std::size_t i) const {
    std::size_t end = i + 1;
    while (end < items_.size() && same_lower(end, i)) ++end;
    return end;
  }

 private:
  struct Item {
    const char* text;  // the key, or its lower-cased copy
    std::uint32_t length;
    std::uint32_t record;
  };

  static bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
  static unsigned char fold(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
  }
  // True when `lowered` is `key` with its ASCII letters lowered.
  static bool is_ascii_folding(std::string_view lowered, std::string_view key) {
    if (lowered.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (static_cast<unsigned char>(lowered[i]) != fold(key[i])) return false;
    }
    return true;
  }
  // The byte order of the two texts with their ASCII letters lowered.
  static int compare_lower(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      const unsigned char x = fold(a[i]);
      const unsigned char y = fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }
  std::string_view lower(const Item& item) const { return {item.text, item.length}; }

  const Tree& tree_;
  std::string lowered_;
  std::vector<Item> items_;
};

// One comparison: the service tree, the file-system tree and the pairs so far.
class TreeCompare {
 public:
  TreeCompare(const Tree& remote, const Tree& local, std::string_view space_path, std::vector<LeftOut>* mismatched,
              const SeenFiles* seen)
      : remote_(remote),
        local_(local),
        space_path_(space_path),
        mismatched_(mismatched),
        seen_(seen),
        r_(remote),
        l_(local) {
    for (const auto* tree : {&remote, &local}) {
      for (const auto& item : tree->left_out()) left_out_.insert(util::to_lower(item.key));
    }
  }

  std::expected<Differences, errors::TreeErrors> run() {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < r_.size() || j < l_.size()) {
      const int order = i == r_.size() ? 1 : j == l_.size() ? -1 : SortedKeys::compare(r_, i, l_, j);
      if (order < 0) {
        if (!is_left_out(r_.key(i))) remote_only(r_.record(i));
        ++i;
      } else if (order > 0) {
        if (!is_left_out(l_.key(j))) local_only(l_.record(j));
        ++j;
      } else if (is_left_out(r_.key(i))) {
        i = r_.run_end(i);
        j = l_.run_end(j);
      } else {
        const std::size_t i_end = r_.run_end(i);
        const std::size_t j_end = l_.run_end(j);
        if (i_end - i == 1 && j_end - j == 1) {
          TK_TRY(matched(r_.record(i), l_.record(j)));
        } else {
          TK_TRY(matched_run(i, i_end, j, j_end));
        }
        i = i_end;
        j = j_end;
      }
    }
    pairs_.remote_ = &remote_;
    pairs_.local_ = &local_;
    return std::move(pairs_);
  }

 private:
  // Record numbers only: a first sync differs in every entry, and copies of
  // them all would outweigh the trees.
  void remote_only(std::uint32_t r) { pairs_.refs_.push_back({r, Differences::kNoRecord}); }
  void local_only(std::uint32_t l) { pairs_.refs_.push_back({Differences::kNoRecord, l}); }

  // Keys equal once lower-cased but more than one on a side (only trees
  // built with add() can hold such keys): exact byte matches pair first,
  // then the rest in byte order; what is left over stands alone.
  std::expected<void, errors::TreeErrors> matched_run(std::size_t i, std::size_t i_end, std::size_t j,
                                                      std::size_t j_end) {
    std::vector<std::uint32_t> rest_r;
    std::vector<std::uint32_t> rest_l;
    while (i < i_end || j < j_end) {
      const int order = i == i_end ? 1 : j == j_end ? -1 : r_.key(i).compare(l_.key(j));
      if (order == 0) {
        TK_TRY(matched(r_.record(i++), l_.record(j++)));
      } else if (order < 0) {
        rest_r.push_back(r_.record(i++));
      } else {
        rest_l.push_back(l_.record(j++));
      }
    }
    const std::size_t both = std::min(rest_r.size(), rest_l.size());
    for (std::size_t k = 0; k < both; ++k) TK_TRY(matched(rest_r[k], rest_l[k]));
    for (std::size_t k = both; k < rest_r.size(); ++k) remote_only(rest_r[k]);
    for (std::size_t k = both; k < rest_l.size(); ++k) local_only(rest_l[k]);
    return {};
  }

  std::expected<void, errors::TreeErrors> matched(std::uint32_t r, std::uint32_t l) {
    const Tree::Record& a = remote_.records_[r];
    const Tree::Record& b = local_.records_[l];
    if (a.node_type != b.node_type) {
      if (!mismatched_) return std::unexpected(type_mismatch(r, l));
      // Left out with everything below it: parents sort before their content.
      std::string key(local_.key_of(l));
      left_out_.insert(util::to_lower(key));
      mismatched_->push_back(LeftOut{std::move(key), type_mismatch(r, l).display()});
      return {};
    }
    bool equal = true;
    if (a.node_type == types::NodeType::NodeTypeFile) {
      equal = TK_TRY(unchanged_times(r, l)) && a.size == b.size && name(remote_, a) == name(local_, b);
    } else if (a.node_type == types::NodeType::NodeTypeFolderFolder) {
      equal = name(remote_, a) == name(local_, b);
    }
    if (!equal) pairs_.refs_.push_back({r, l});
    return {};
  }

  static std::string_view name(const Tree& tree, const Tree::Record& record) {
    return tree.text_in(record, record.name);
  }

  // The row of the service's node at either key, when there is one.
  const common::SeenTimes* seen_row(std::uint32_t r, std::uint32_t l) const {
    if (!seen_ || seen_->empty()) return nullptr;
    const Tree::Record& a = remote_.records_[r];
    if (a.id == detail::kNoText) return nullptr;
    const std::string_view id = remote_.text_in(a, a.id);
    for (const std::string_view key : {remote_.key_of(r), local_.key_of(l)}) {
      if (const auto found = seen_->find(key, id)) return found->same_node ? found->times : nullptr;
    }
    return nullptr;
  }

  static std::expected<util::UtcTime, errors::TreeErrors> time_of(const Tree& tree, const Tree::Record& record) {
    if (!(record.flags & Tree::kModifiedIsText)) {
      if (auto time = util::UtcTime::from_unix(record.modified_seconds, record.modified_nanos)) return *time;
    }
    const std::string text = tree.modified_text(record);
    auto time = util::UtcTime::parse_rfc3339(text);
    if (!time) return std::unexpected(util::GeneralError::from(time.error()));
    return *time;
  }

  // Each side against its row when there is one; else the two sides against
  // each other.
  std::expected<bool, errors::TreeErrors> unchanged_times(std::uint32_t r, std::uint32_t l) const {
    const Tree::Record& a = remote_.records_[r];
    const Tree::Record& b = local_.records_[l];
    if (const common::SeenTimes* row = seen_row(r, l)) {
      return common::is_unchanged_time(common::TimeSide::Service, TK_TRY(time_of(remote_, a)), *row) &&
             common::is_unchanged_time(common::TimeSide::Local, TK_TRY(time_of(local_, b)), *row);
    }
    return same_second(a, b);
  }

  // Unchanged times, as common::is_same_time decides it.
  std::expected<bool, errors::TreeErrors> same_second(const Tree::Record& a, const Tree::Record& b) const {
    if ((a.flags | b.flags) & Tree::kModifiedIsText) {
      return TK_TRY(common::is_same_time(remote_.modified_text(a), local_.modified_text(b)));
    }
    return common::is_same_time(a.modified_seconds, a.modified_nanos, b.modified_seconds, b.modified_nanos);
  }

  errors::TreeErrors type_mismatch(std::uint32_t r, std::uint32_t l) const {
    const std::string skey(remote_.key_of(r));
    const std::string okey(local_.key_of(l));
    return errors::TreeErrors::CompareError{
        fmt::format("can't handle nodes of inequal type, server key: {}, type: {} , local okey: {}, type: {}",
                    util::quote(skey), types::node_type_name(remote_.records_[r].node_type), util::quote(okey),
                    types::node_type_name(local_.records_[l].node_type)),
        std::string("SYNC_TREE_1"), errors::AdditionalData{std::string(space_path_), skey, okey}};
  }

  // True when the key, or a folder above it, is left out (compared
  // lower-cased).
  bool is_left_out(std::string_view key) const {
    if (left_out_.empty()) return false;
    const std::string lowered = util::to_lower(key);
    const std::string_view lower = lowered;
    for (auto slash = lower.find('/'); slash != std::string_view::npos; slash = lower.find('/', slash + 1)) {
      if (left_out_.contains(std::string(lower.substr(0, slash)))) return true;
    }
    return left_out_.contains(std::string(lower));
  }

  const Tree& remote_;
  const Tree& local_;
  std::string_view space_path_;
  std::vector<LeftOut>* mismatched_;
  const SeenFiles* seen_;
  std::unordered_set<std::string> left_out_;  // lower-cased keys
  SortedKeys r_;
  SortedKeys l_;
  Differences pairs_;
};

ComparePair Differences::at(std::size_t i) const {
  if (i >= refs_.size()) return pairs_.at(i - refs_.size());
  const Ref ref = refs_[i];
  const auto side = [](const Tree* tree, std::uint32_t record) -> std::optional<CompareResult> {
    if (record == kNoRecord) return std::nullopt;
    return CompareResult{std::string(tree->key_of(record)), tree->materialize(record), tree->is_local_};
  };
  return ComparePair{side(remote_, ref.remote), side(local_, ref.local)};
}

bool Differences::one_sided(std::size_t i) const {
  if (i >= refs_.size()) {
    const auto& pair = pairs_.at(i - refs_.size());
    return pair.first.has_value() != pair.second.has_value();
  }
  return (refs_[i].remote == kNoRecord) != (refs_[i].local == kNoRecord);
}

namespace {

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

void SeenFiles::insert_or_assign(std::string_view key, const SeenFile& row) {
  entries_.push_back(Entry{hash_of(key), hash_of(row.id), row.times});
}

void SeenFiles::sort() const {
  if (sorted_ == entries_.size()) return;
  // Stable, so that of two rows at one key the later one comes last and wins.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
  const auto last_of_each = std::unique(entries_.rbegin(), entries_.rend(),
                                        [](const Entry& x, const Entry& y) { return x.key == y.key; });
  entries_.erase(entries_.begin(), last_of_each.base());
  sorted_ = entries_.size();
}

std::optional<SeenFiles::Found> SeenFiles::find(std::string_view key, std::string_view id) const {
  sort();
  const std::uint64_t wanted = hash_of(key);
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                   [](const Entry& entry, std::uint64_t k) { return entry.key < k; });
  if (at == entries_.end() || at->key != wanted) return std::nullopt;
  return Found{at->id == hash_of(id), &at->times};
}

std::size_t SeenFiles::size() const {
  sort();
  return entries_.size();
}

std::expected<Differences, errors::TreeErrors> Tree::differences(const Tree& local, std::string_view space_path,
                                                                 std::vector<LeftOut>* mismatched,
                                                                 const SeenFiles* seen) const {
  return TreeCompare(*this, local, space_path, mismatched, seen).run();
}

std::optional<std::pair<std::string, std::string>> Tree::find_case_collision() const {
  const SortedKeys sorted(*this);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted.same_lower(i, i - 1)) {
      return std::pair{std::string(sorted.key(i - 1)), std::string(sorted.key(i))};
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Tree::case_collisions() const {
  const SortedKeys sorted(*this);
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::size_t end = sorted.run_end(i);
    for (std::size_t k = i; end - i > 1 && k < end; ++k) {
      found.emplace_back(std::string(sorted.key(k)), std::string(sorted.key(k == i ? i + 1 : i)));
    }
    i = end;
  }
  return found;
}

}  // namespace tarvik::tree
