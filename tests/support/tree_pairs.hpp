// The pairs of Tree::differences copied out into one list, for tests that
// look at the whole list or edit it before the executor takes it.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "tree.hpp"
#include "util/error.hpp"

namespace tarvik::testing {

// The pairs of `remote` (a service tree) and `local`, in their order; fails
// as Tree::differences does.
inline std::expected<std::vector<tree::ComparePair>, errors::TreeErrors> pairs_of(
    const tree::Tree& remote, const tree::Tree& local, std::string_view space_path,
    std::vector<tree::LeftOut>* mismatched = nullptr, const tree::SeenFiles* seen = nullptr) {
  const auto found = TK_TRY(remote.differences(local, space_path, mismatched, seen));
  std::vector<tree::ComparePair> pairs;
  pairs.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) pairs.push_back(found.at(i));
  return pairs;
}

}  // namespace tarvik::testing
