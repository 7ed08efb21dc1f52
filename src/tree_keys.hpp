// Helpers on tree keys: relative paths below the space folder, their steps
// joined by "/" ("g/a/b.txt"), never with a leading, trailing or doubled "/".
// A key is "below" a folder's key when it continues it past a "/"; "at or
// below" includes the folder itself. "g/ab" is neither at nor below "g/a".
// The _nocase forms compare the full Unicode lower-cased forms (util/unicode),
// as the trees match keys; sets given to them hold lower-cased keys.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace tarvik::tree_keys {

// "g/a/b" -> "g/a"; a top-level key ("g") has none: "".
std::string_view parent_of(std::string_view key);
// The group folder's key of a key: its first step.
std::string_view group_of(std::string_view key);

bool at_or_below(std::string_view key, std::string_view folder);
bool below(std::string_view key, std::string_view folder);
bool at_or_below_nocase(std::string_view key, std::string_view folder);

// True when a folder above `key` ("g", "g/a" of "g/a/b") is in `set`: one
// lookup per level, however large the set.
template <typename Set>
bool below_one_of(std::string_view key, const Set& set) {
  if (set.empty()) return false;
  for (auto slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    if (set.contains(typename Set::key_type(key.substr(0, slash)))) return true;
  }
  return false;
}

// As below_one_of, or `key` itself is in `set`.
template <typename Set>
bool at_or_below_one_of(std::string_view key, const Set& set) {
  if (set.empty()) return false;
  return set.contains(typename Set::key_type(key)) || below_one_of(key, set);
}

// The same on the lower-cased key; `set` holds lower-cased keys.
template <typename Set>
bool below_one_of_nocase(std::string_view key, const Set& set) {
  if (set.empty()) return false;
  return below_one_of(std::string_view(util::to_lower(key)), set);
}

template <typename Set>
bool at_or_below_one_of_nocase(std::string_view key, const Set& set) {
  if (set.empty()) return false;
  return at_or_below_one_of(std::string_view(util::to_lower(key)), set);
}

}  // namespace tarvik::tree_keys
