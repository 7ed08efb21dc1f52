// Tree::load_from_filesystem: the walk of a space folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "fs_xattr.hpp"
#include "logging.hpp"
#include "tree.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::tree {
namespace {

constexpr std::uint32_t kNoFolder = ~std::uint32_t{0};

errors::TreeErrors load_error(std::string message) {
  return errors::TreeErrors::LoadFromFilesystemError{std::move(message)};
}

std::string metadata_text(std::string_view path, const util::IoError& error) {
  return fmt::format("load current path {} metadata error {}", util::quote(path), error.debug());
}

errors::TreeErrors metadata_error(std::string_view path, const util::IoError& error) {
  return load_error(metadata_text(path, error));
}

// `parent` and `name` joined into `out`, whose memory is reused.
void join_into(std::string_view parent, std::string_view name, std::string& out) {
  out.assign(parent);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
}

std::string join(std::string_view parent, std::string_view name) {
  std::string out;
  join_into(parent, name, out);
  return out;
}

// `bytes` as text that names them: each byte that is not UTF-8, and each
// control byte, written \xNN, as the log writes them.
std::string escaped(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t valid = util::utf8_valid_up_to(bytes);
    for (const char c : bytes.substr(0, valid)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out.push_back(c);
      }
    }
    if (valid == bytes.size()) break;
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[valid]));
    bytes.remove_prefix(valid + 1);
  }
  return out;
}

}  // namespace

// One walk, depth first with an explicit stack of folders still to list, so
// the depth of the folder tree does not grow the call stack. Each folder is
// listed completely and its entries' status read through the same handle
// (one path step per read instead of the whole path), which is closed before
// the next folder is opened. Files go into the tree at once; folders go into
// the tree and onto the stack.
class LocalWalk {
 public:
  LocalWalk(std::string_view space_folder, std::optional<std::span<const std::string>> group_names)
      : root_(space_folder), group_names_(group_names), tree_(true) {}

  std::expected<Tree, errors::TreeErrors> run() {
    auto opened = util::sys::Directory::open(root_);
    // Only the space folder may be missing: it then simply holds nothing.
    if (!opened && opened.error().kind() == util::IoKind::NotFound) return std::move(tree_);
    if (!opened) return std::unexpected(std::move(opened).error());
    auto names = TK_TRY(listing(*opened));
    if (group_names_) {
      // A name that is not UTF-8 is no group's folder.
      std::erase_if(names, [&](const std::string& n) {
        return std::find(group_names_->begin(), group_names_->end(), n) == group_names_->end();
      });
    }
    if (names.empty()) return std::move(tree_);
    auto root = util::sys::stat(root_);
    if (!root) return std::unexpected(metadata_error(root_, root.error()));
    folders_.push_back(Folder{root->st_dev, root->st_ino, kNoFolder, {}});
    // The group folders directly in the space folder are taken unfiltered.
    TK_TRY(take(*opened, std::move(names), 0, Filter::None));
    while (!pending_.empty()) {
      const std::uint32_t folder = pending_.back();
      pending_.pop_back();
      // A folder that cannot be listed (or vanished since its status was
      // read) is left out with its content: that content is not known to
      // be gone.
      const std::string path = path_of(folders_[folder].key);
      auto dir = util::sys::Directory::open(path);
      auto entries = dir ? listing(*dir) : std::unexpected(dir.error());
      if (!entries) {
        tree_.leave_out(folders_[folder].key,
                        fmt::format("cannot list folder {}: {}", util::quote(path), entries.error().display()));
        continue;
      }
      TK_TRY(take(*dir, std::move(*entries), folder, Filter::Names));
    }
    return std::move(tree_);
  }

 private:
  enum class Filter { None, Names };

  // A folder taken into the tree. The chain of parents lets a symbolic link
  // back to a folder on the way down be recognised.
  struct Folder {
    dev_t device;
    ino_t inode;
    std::uint32_t parent;
    std::string key;
  };

  std::string path_of(std::string_view key) const { return key.empty() ? root_ : join(root_, key); }

  static std::expected<std::vector<std::string>, util::IoError> listing(util::sys::Directory& dir) {
    return TK_TRY(dir.names());
  }

  // An entry whose name is not UTF-8 cannot be sent to the service, and
  // passing it over silently would make whatever was renamed to it look
  // deleted: it is left out with a reason that asks for a new name, and its
  // group folder is marked, so that nothing in that group is deleted on the
  // service while it stands.
  void leave_out_unreadable(std::string_view parent_key, std::string_view name) {
    const std::string key = join(parent_key, escaped(name));
    const std::string group = key.substr(0, key.find('/'));
    if (std::find(tree_.unreadable_groups_.begin(), tree_.unreadable_groups_.end(), group) ==
        tree_.unreadable_groups_.end()) {
      tree_.unreadable_groups_.push_back(group);
    }
    // Read by its raw name: the node it carries may be one moved here from
    // anywhere in the space, and is not to be deleted while it stands.
    const std::string raw = join(path_of(parent_key), name);
    auto id = fs_xattr::get(raw, "node_id");
    std::optional<std::string> node_id = id && *id ? std::move(*id) : std::nullopt;
    std::string reason = fmt::format("the name of \"{}\" is not UTF-8 and cannot be synced: rename it",
                                     escaped(join(root_, join(parent_key, name))));
    if (node_id) reason += fmt::format("; it holds the node {}, which stays on tarvik while it stands", *node_id);
    tree_.left_out_.push_back(LeftOut{key, std::move(reason), std::move(node_id)});
  }

  // Filters the names of one folder, refuses two that differ only in letter
  // case, and takes the rest in listing order.
  std::expected<void, errors::TreeErrors> take(const util::sys::Directory& dir, std::vector<std::string> names,
                                               std::uint32_t folder, Filter filter) {
    // Each name is lower-cased once, for the filter and the case check, into
    // one buffer that every folder reuses.
    lowered_.clear();
    order_.clear();
    order_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!util::is_utf8(names[i])) {
        leave_out_unreadable(folders_[folder].key, names[i]);
        continue;
      }
      const std::size_t offset = lowered_.size();
      util::append_lower(names[i], lowered_);
      const std::string_view lowered = std::string_view(lowered_).substr(offset);
      if (filter == Filter::Names && Tree::is_filtered_lower(names[i], lowered)) {
        if (Tree::is_download_leftover(names[i])) remove_leftover(dir, names[i]);
        lowered_.resize(offset);
        continue;
      }
      order_.push_back(Lowered{offset, lowered.size(), i});
    }
    leave_out_case_clashes(names, folders_[folder].key);
    // Back to listing order, so the walk takes entries as the folder lists them.
    std::sort(order_.begin(), order_.end(), [](const Lowered& a, const Lowered& b) { return a.index < b.index; });
    for (const Lowered& item : order_) TK_TRY(take_one(dir, names[item.index], folder));
    return {};
  }

  // A staging copy that a killed download left beside its destination: ours,
  // never the user's, and never synced. Removed when it is a plain file; a
  // failure only leaves it for the next walk.
  void remove_leftover(const util::sys::Directory& dir, const std::string& name) const {
    auto status = util::sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW);
    if (!status || !S_ISREG(status->st_mode)) return;
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) {
      TK_LOG_INFO("tarvik_helper::tree", "removed {} left by an interrupted download", join(dir.path(), name));
    }
  }

  // Sorts order_ by lower-cased name, then by listing order, and leaves out
  // every name that is equal to another once lower-cased.
  void leave_out_case_clashes(const std::vector<std::string>& names, std::string_view parent_key) {
    std::sort(order_.begin(), order_.end(), [this](const Lowered& a, const Lowered& b) {
      const int c = lower(a).compare(lower(b));
      return c != 0 ? c < 0 : a.index < b.index;
    });
    std::vector<Lowered> kept;
    for (std::size_t k = 0; k < order_.size();) {
      std::size_t end = k + 1;
      while (end < order_.size() && lower(order_[end]) == lower(order_[k])) ++end;
      if (end - k == 1) kept.push_back(order_[k]);
      for (std::size_t m = k; end - k > 1 && m < end; ++m) {
        const std::string& other = names[order_[m == k ? k + 1 : k].index];
        auto [a, b] = std::minmax(names[order_[m].index], other);
        tree_.leave_out(join(parent_key, names[order_[m].index]),
                        fmt::format("paths differ only in letter case: {} and {}", util::quote(join(parent_key, a)),
                                    util::quote(join(parent_key, b))));
      }
      k = end;
    }
    order_ = std::move(kept);
  }

  std::expected<void, errors::TreeErrors> take_one(const util::sys::Directory& dir, const std::string& name,
                                                   std::uint32_t folder) {
    // key_ and path_ keep their memory from entry to entry.
    join_into(folders_[folder].key, name, key_);
    join_into(root_, key_, path_);
    if (path_.size() >= PATH_MAX) {
      tree_.leave_out(key_, fmt::format("path longer than {} bytes: {}", PATH_MAX - 1, util::quote(path_)));
      return {};
    }
    auto read = util::sys::fstatat(dir, name, 0);  // follows symbolic links
    if (!read) {
      tree_.leave_out(key_, metadata_text(path_, read.error()));
      return {};
    }
    const struct stat& status = *read;
    auto modified = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
    if (!modified) return std::unexpected(util::GeneralError("parse modified time failed"));
    Tree::NewEntry entry;
    entry.key = key_;
    entry.name = name;
    entry.modified_time = *modified;
    if (!S_ISDIR(status.st_mode)) {
      // Anything that is not a folder once links are followed is a file.
      auto id = fs_xattr::get(path_, "node_id");
      if (!id) {
        tree_.leave_out(key_, fmt::format("cannot read the attributes of {}: {}", util::quote(path_),
                                          id.error().display()));
        return {};
      }
      if (*id) entry.id = **id;
      entry.size = static_cast<std::uint64_t>(status.st_size);
      entry.node_type = types::NodeType::NodeTypeFile;
      const FileMetadata kept(status);
      entry.file = &kept;
      return tree_.add_new(entry);
    }
    if (auto cycle = cycle_through_link(status, folder, path_)) {
      tree_.leave_out(key_, std::move(*cycle));
      return {};
    }
    TK_TRY(tree_.add_new(entry));
    // The birth time needs a call of its own; without it the inode alone.
    tree_.folder_identities_.emplace_back(
        static_cast<std::uint32_t>(tree_.size() - 1),
        FolderIdentity::of(dir.fd(), name.c_str()).value_or(FolderIdentity{status.st_dev, status.st_ino}));
    folders_.push_back(Folder{status.st_dev, status.st_ino, folder, key_});
    pending_.push_back(static_cast<std::uint32_t>(folders_.size() - 1));
    return {};
  }

  // A folder that is the same as one on the way down from the space folder
  // can only be reached through a symbolic link, and walking it would never
  // end.
  std::optional<std::string> cycle_through_link(const struct stat& status, std::uint32_t parent,
                                                std::string_view path) const {
    for (std::uint32_t f = parent; f != kNoFolder; f = folders_[f].parent) {
      if (folders_[f].device == status.st_dev && folders_[f].inode == status.st_ino) {
        return fmt::format("folder cycle through a symbolic link: {} leads back to {}", util::quote(path),
                           util::quote(path_of(folders_[f].key)));
      }
    }
    return std::nullopt;
  }

  // A name of the folder being taken: its lower-cased form in lowered_ and
  // its place in the listing.
  struct Lowered {
    std::size_t offset;
    std::size_t length;
    std::size_t index;
  };
  std::string_view lower(const Lowered& item) const {
    return std::string_view(lowered_).substr(item.offset, item.length);
  }

  std::string root_;
  std::optional<std::span<const std::string>> group_names_;  // none: every entry of the space folder
  Tree tree_;
  std::string lowered_;
  std::vector<Lowered> order_;
  std::string key_;
  std::string path_;
  std::vector<Folder> folders_;
  std::vector<std::uint32_t> pending_;  // folders still to list, into folders_
};

std::expected<Tree, errors::TreeErrors> Tree::load_from_filesystem(std::string_view space_folder) {
  return LocalWalk(space_folder, std::nullopt).run();
}

std::expected<Tree, errors::TreeErrors> Tree::load_from_filesystem(std::string_view space_folder,
                                                                  std::span<const std::string> group_names) {
  return LocalWalk(space_folder, group_names).run();
}

}  // namespace tarvik::tree
