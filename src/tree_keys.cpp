/*
 * Cuts and compares keys as views; a view returned here points into the caller's text and lives no
 * longer than it.
 */
#include "tree_keys.hpp"

namespace tarvik::tree_keys {

std::string_view parent_of(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

std::string_view group_of(std::string_view key) { return key.substr(0, key.find('/')); }

bool below(std::string_view key, std::string_view folder) {
  // The size test keeps the index in range; "g/ab" fails against "g/a" because position 3 holds
  // "b".
  return key.size() > folder.size() && key[folder.size()] == '/' && key.starts_with(folder);
}

bool at_or_below(std::string_view key, std::string_view folder) { return key == folder || below(key, folder); }

bool at_or_below_nocase(std::string_view key, std::string_view folder) {
  return at_or_below(util::to_lower(key), util::to_lower(folder));
}

}  // namespace tarvik::tree_keys
