// Tree::load_from_filesystem: the walk of a space folder.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "fs_xattr.hpp"
#include "tree.hpp"
#include "util/unicode.hpp"

namespace tarvik::tree {
namespace {

constexpr std::uint32_t kNoFolder = ~std::uint32_t{0};

errors::TreeErrors load_error(std::string message) {
  return errors::TreeErrors::LoadFromFilesystemError{std::move(message)};
}

std::string_view last_component(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

// One walk: depth first with an explicit stack, so the depth of the folder
// tree does not grow the call stack. Each folder is listed completely before
// its entries are visited; no directory handle stays open.
class LocalWalk {
 public:
  explicit LocalWalk(std::string_view space_folder) : root_(space_folder), tree_(true) {}

  std::expected<Tree, errors::TreeErrors> run() {
    auto names = TK_TRY(common::readdir(root_));
    if (names.empty()) return std::move(tree_);
    struct stat status {};
    if (::stat(root_.c_str(), &status) != 0) return std::unexpected(metadata_error(root_, errno));
    folders_.push_back(Folder{status.st_dev, status.st_ino, kNoFolder, root_});
    // The group folders directly in the space folder are taken unfiltered.
    TK_TRY(push_listing(std::move(names), 0, {}, Filter::None));
    while (!pending_.empty()) {
      Pending item = std::move(pending_.back());
      pending_.pop_back();
      TK_TRY(visit(std::move(item)));
    }
    return std::move(tree_);
  }

 private:
  enum class Filter { None, Names };

  struct Pending {
    std::string key;
    std::uint32_t parent;  // index into folders_
  };
  // A folder on the way down, to recognise a symbolic link back to it.
  struct Folder {
    dev_t device;
    ino_t inode;
    std::uint32_t parent;
    std::string path;
  };

  std::string path_of(std::string_view key) const {
    if (root_.ends_with('/')) return fmt::format("{}{}", root_, key);
    return fmt::format("{}/{}", root_, key);
  }

  static errors::TreeErrors metadata_error(std::string_view path, int code) {
    return load_error(fmt::format("load current path {} metadata error {}", util::quote(path),
                                  util::IoError::from_errno(code, "stat", path).debug()));
  }

  std::expected<void, errors::TreeErrors> visit(Pending item) {
    const std::string path = path_of(item.key);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(metadata_error(path, errno));
    auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
    if (!modified) return std::unexpected(util::GeneralError("parse modified time failed"));
    Tree::NewEntry entry;
    entry.key = item.key;
    entry.name = last_component(item.key);
    entry.modified_time = *modified;
    if (!S_ISDIR(status.st_mode)) {
      // Anything that is not a folder once links are followed is a file.
      auto id = TK_TRY(fs_xattr::get(path, "node_id"));
      if (id) entry.id = *id;
      entry.size = static_cast<std::uint64_t>(status.st_size);
      entry.node_type = types::NodeType::NodeTypeFile;
      entry.file = &status;
      return tree_.add_new(entry);
    }
    TK_TRY(check_cycle(status, item.parent, path));
    TK_TRY(tree_.add_new(entry));
    folders_.push_back(Folder{status.st_dev, status.st_ino, item.parent, path});
    auto names = TK_TRY(common::readdir(path));
    return push_listing(std::move(names), static_cast<std::uint32_t>(folders_.size() - 1), item.key, Filter::Names);
  }

  // A folder that is the same as one on the way down from the space folder
  // can only be reached through a symbolic link, and walking it would never
  // end.
  std::expected<void, errors::TreeErrors> check_cycle(const struct stat& status, std::uint32_t parent,
                                                      std::string_view path) const {
    for (std::uint32_t f = parent; f != kNoFolder; f = folders_[f].parent) {
      if (folders_[f].device == status.st_dev && folders_[f].inode == status.st_ino) {
        return std::unexpected(load_error(
            fmt::format("folder cycle through a symbolic link: {} leads back to {}", path, folders_[f].path)));
      }
    }
    return {};
  }

  // Filters the names of one folder, refuses two that differ only in letter
  // case, and queues the rest in listing order.
  std::expected<void, errors::TreeErrors> push_listing(std::vector<std::string> names, std::uint32_t folder,
                                                       std::string_view key, Filter filter) {
    std::vector<std::pair<std::string, std::size_t>> lowered;
    lowered.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (filter == Filter::Names && Tree::is_filtered_name(names[i])) continue;
      lowered.emplace_back(util::to_lower(names[i]), i);
    }
    std::sort(lowered.begin(), lowered.end());
    for (std::size_t k = 1; k < lowered.size(); ++k) {
      if (lowered[k].first == lowered[k - 1].first) {
        auto [a, b] = std::minmax(names[lowered[k - 1].second], names[lowered[k].second]);
        return std::unexpected(load_error(
            fmt::format("paths differ only in letter case: {} and {}", join_key(key, a), join_key(key, b))));
      }
    }
    std::sort(lowered.begin(), lowered.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    for (const auto& [lower, index] : lowered) pending_.push_back(Pending{join_key(key, names[index]), folder});
    return {};
  }

  static std::string join_key(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    return fmt::format("{}/{}", parent, name);
  }

  std::string root_;
  Tree tree_;
  std::vector<Pending> pending_;
  std::vector<Folder> folders_;
};

std::expected<Tree, errors::TreeErrors> Tree::load_from_filesystem(std::string_view space_folder) {
  return LocalWalk(space_folder).run();
}

}  // namespace tarvik::tree
