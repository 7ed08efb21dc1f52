/*
 * Works out which spaces and groups of a pass may become folders, which folders need renaming and
 * which paths are not to be kept. Only the read of the synchronised ids touches the database; the
 * rest works on lists handed in. select_folder_spaces first counts the names of all spaces, then
 * judges each space, and within a kept one its synchronised groups, collecting errors and reserved
 * names on the way.
 */
#include "engine/selections.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common.hpp"

namespace tarvik::sync {

namespace {

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The slash is added whatever `base` ends with, so `base` comes without one: "/sync" and "a" give
// "/sync/a".
std::string joined(std::string_view base, std::string_view name) {
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base);
  path.push_back('/');
  path.append(name);
  return path;
}

// Why `name` cannot be a folder name, or nothing when it can.
std::optional<std::string> name_problem(std::string_view name) {
  if (!common::is_plain_component(name)) return "is not a plain folder name";
  // Counts bytes, not letters: 128 two-byte letters make 256 bytes and are refused.
  if (name.size() > kMaxNameBytes) return fmt::format("is longer than {} bytes", kMaxNameBytes);
  return std::nullopt;
}

// How many times each name occurs.
template <typename Items, typename Name>
std::map<std::string, int, std::less<>> name_counts(const Items& items, Name name_of) {
  // std::less<> lets left_out_reason look a name up by string_view without building a string.
  std::map<std::string, int, std::less<>> counts;
  for (const auto& item : items) ++counts[name_of(item)];
  return counts;
}

state::SyncingError name_error(std::string rpath, std::string message) {
  return state::SyncingError{std::string(kNameErrorCode), std::move(rpath), std::move(message), std::nullopt};
}

// Why a space or group is left out, or nothing. `counts` holds the names of
// its kind (spaces, or the synchronised groups of one space).
std::optional<std::string> left_out_reason(std::string_view name, const std::map<std::string, int, std::less<>>& counts,
                                           std::string_view kind) {
  if (auto problem = name_problem(name)) return *problem;
  // The lookup is dereferenced unchecked, so `counts` must have been built from a list that holds
  // `name`. A malformed name has already returned above, even if it is shared as well.
  if (counts.find(name)->second > 1) return fmt::format("is the name of another {} too", kind);
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, util::SqlError> read_synced_group_ids(util::sqlite::Connection& connection) {
  auto statement = TK_TRY(connection.prepare("SELECT id FROM groups WHERE sync = :sync"));
  TK_TRY(statement.bind_bool(":sync", true));
  std::vector<std::string> ids;
  while (TK_TRY(statement.step())) ids.push_back(TK_TRY(statement.get_text(0)));
  return ids;
}

std::vector<types::Group> select_synced_groups(std::span<const types::Group> groups,
                                               std::span<const std::string> synced_ids) {
  std::vector<types::Group> selected;
  for (const auto& g : groups) {
    if (contains(synced_ids, g.id)) selected.push_back(g);
  }
  return selected;
}

std::vector<RemanedGroup> find_groups_to_rename(std::span<const types::Group> groups,
                                                std::span<const NameEntry> entries) {
  std::vector<RemanedGroup> result;
  for (const auto& g : groups) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const NameEntry& e) { return e.node_id == g.root_node_id; });
    // The end test must come first, as a group without a folder has no entry to compare.
    if (entry != entries.end() && entry->name != g.name) result.push_back({g, *entry});
  }
  return result;
}

std::vector<std::string> paths_not_listed(std::span<const std::string> names, std::span<const std::string> keep,
                                          std::string_view base) {
  std::vector<std::string> paths;
  for (const auto& name : names) {
    // With "photos" in `keep`, a listed "Photos" still counts as not kept and its path is
    // returned.
    if (!contains(keep, name)) paths.push_back(joined(base, name));
  }
  return paths;
}

bool is_folder_name(std::string_view name) { return !name_problem(name).has_value(); }

FolderSelection select_folder_spaces(std::vector<types::SpaceWithGroups> spaces,
                                     std::span<const std::string> synced_ids, std::string_view root,
                                     std::span<const types::Space> without_groups) {
  FolderSelection selection;
  // Counting is finished before any space is judged, so both holders of a shared name see a count
  // of 2 and neither wins by coming first.
  auto space_counts = name_counts(spaces, [](const auto& s) -> const std::string& { return s.space.name; });
  for (const auto& s : without_groups) {
    // One space "Team" with groups and one without bring the count to 2, which leaves out the one
    // with groups.
    ++space_counts[s.name];
    if (is_folder_name(s.name) && !contains(selection.reserved_space_names, s.name)) {
      selection.reserved_space_names.push_back(s.name);
    }
  }
  for (auto& s : spaces) {
    const std::string space_path = joined(root, s.space.name);
    if (auto reason = left_out_reason(s.space.name, space_counts, "space")) {
      selection.errors.push_back(name_error(
          space_path, fmt::format("space {} left out: its name {}", util::quote(s.space.name), *reason)));
      // A name that passes this test was left out for being shared, so a folder of that name may
      // exist. A malformed name can have no folder and needs no reserving.
      if (is_folder_name(s.space.name)) selection.reserved_space_names.push_back(s.space.name);
      continue;
    }

    const auto synced = select_synced_groups(s.groups, synced_ids);
    // Only synchronised groups are counted: a synchronised "Plans" beside an unsynchronised
    // "Plans" has a count of 1 and is kept.
    const auto group_counts = name_counts(synced, [](const auto& g) -> const std::string& { return g.name; });
    std::vector<std::string> reserved;
    std::vector<std::string> left_out_ids;
    for (const auto& g : synced) {
      auto reason = left_out_reason(g.name, group_counts, "synchronised group of the space");
      if (!reason) continue;
      selection.errors.push_back(name_error(
          joined(space_path, g.name), fmt::format("group {} of space {} left out: its name {}",
                                                  util::quote(g.name), util::quote(s.space.name), *reason)));
      if (is_folder_name(g.name) && !contains(reserved, g.name)) reserved.push_back(g.name);
      left_out_ids.push_back(g.id);
    }
    // Removal goes by id, not by name, so that an unsynchronised group with the same name as a
    // refused one stays in the space.
    std::erase_if(s.groups, [&](const types::Group& g) { return contains(left_out_ids, g.id); });
    selection.spaces.push_back(std::move(s));
    // Pushed together with the space, even when empty, so that index i means the same space in
    // both lists; a space left out skips both.
    selection.reserved_group_names.push_back(std::move(reserved));
  }
  return selection;
}

}  // namespace tarvik::sync
