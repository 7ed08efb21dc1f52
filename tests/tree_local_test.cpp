#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "common.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_pairs.hpp"
#include "tree.hpp"

namespace tarvik::tree {
namespace {

using ::tarvik::testing::HasError;
using ::tarvik::testing::HasValue;
using ::tarvik::testing::pairs_of;
using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using ::testing::VariantWith;
using types::NodeType;
namespace fs = std::filesystem;

using LoadError = errors::TreeErrors::LoadFromFilesystemError;

class LoadFromFilesystem : public ::testing::Test {
 protected:
  std::string space() const { return dir_.at("Space"); }
  std::string at(const std::string& relative) const { return dir_.at("Space/" + relative); }
  void file(const std::string& relative, const std::string& contents = "x") const {
    dir_.write_file("Space/" + relative, contents);
  }
  void folder(const std::string& relative) const { fs::create_directories(at(relative)); }
  void set_node_id(const std::string& relative, const std::string& id) const {
    const std::string path = at(relative);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.network.tarvik.node_id", id.data(), id.size(), 0), 0) << path;
  }
  static std::vector<std::string> keys(const Tree& tree) { return tree.keys(); }

  testing::TempDir dir_;
};

TEST_F(LoadFromFilesystem, MissingOrEmptySpaceFolderGivesAnEmptyTree) {
  auto missing = Tree::load_from_filesystem(space());
  ASSERT_THAT(missing, HasValue(_));
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(missing->is_local());
  folder("");
  EXPECT_THAT(Tree::load_from_filesystem(space()), HasValue(::testing::Property(&Tree::is_local, true)));
  EXPECT_TRUE(Tree::load_from_filesystem(space())->empty());
}

TEST_F(LoadFromFilesystem, TakesFoldersAndFilesWithTheirStatusAndNodeId) {
  file("Team/Reports/2024.xlsx", "twelve bytes");
  set_node_id("Team/Reports/2024.xlsx", "node-2024");
  set_node_id("Team/Reports", "folder ids are not taken");
  file("Team/empty.txt", "");
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/Reports", "Team/Reports/2024.xlsx", "Team/empty.txt"));

  for (const std::string key : {"Team", "Team/Reports"}) {
    SCOPED_TRACE(key);
    auto e = tree->find(key);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->node_type, NodeType::NodeTypeFolderFolder);
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->id, std::nullopt);
    EXPECT_FALSE(e->data_type.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(at(key).c_str(), &status), 0);
    EXPECT_EQ(e->modified, common::modefied_to_rfc3339(status).value_or("?"));
  }
  auto report = tree->find("Team/Reports/2024.xlsx");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->name, "2024.xlsx");
  EXPECT_EQ(report->node_type, NodeType::NodeTypeFile);
  EXPECT_EQ(report->size, 12u);
  EXPECT_EQ(report->id, "node-2024");
  struct stat status {};
  ASSERT_EQ(::stat(at("Team/Reports/2024.xlsx").c_str(), &status), 0);
  EXPECT_EQ(report->modified, common::modefied_to_rfc3339(status).value_or("?"));
  auto held = try_from<FileMetadata>(*report);
  ASSERT_THAT(held, HasValue(_));
  EXPECT_EQ(held->st_ino, status.st_ino);
  EXPECT_EQ(held->st_size, 12);
  EXPECT_THAT(tree->keys_for_id("node-2024"), ElementsAre("Team/Reports/2024.xlsx"));
  // Empty files take part like any other file.
  EXPECT_THAT(tree->find("Team/empty.txt"), ::testing::Optional(Field(&TreeEntry::size, 0u)));
}

// The same filter as the service tree: below the group folders, system files
// and office lock files are left out with everything inside them; the group
// folders themselves are never filtered.
TEST_F(LoadFromFilesystem, LeavesOutFilteredNamesBelowTheGroupFolders) {
  for (const std::string path : {"Team/.DS_Store", "Team/THUMBS.DB", "Team/sub/thumbs.db", "Team/~$Budget.xlsx",
                                 "Team/~$", "Team/~$tmp/inner.txt", "Team/Thumbs.db/deep/x", "Team/~", "Team/$~x",
                                 "Team/Thumbs.db.txt", "Team/a~$b", "~$Group/.DS_Store", "~$top.txt", ".DS_Store"}) {
    file(path);
  }
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/sub", "Team/~", "Team/$~x", "Team/Thumbs.db.txt",
                                                "Team/a~$b", "~$Group", "~$top.txt", ".DS_Store"));
}

// A killed download leaves its staging copy beside the destination; the walk
// removes exactly those (the name a download gives them, plain files), and
// nothing that only looks similar.
TEST_F(LoadFromFilesystem, RemovesTheStagingCopiesOfKilledDownloadsOnly) {
  const std::vector<std::string> ours = {"Team/~$f-1.a1b2c3d4.tarvik-download", "Team/sub/~$N_9.zzzzzzzz.tarvik-download"};
  const std::vector<std::string> others = {"Team/~$f1.A1B2C3D4.tarvik-download", "Team/~$f1.abc.tarvik-download",
                                           "Team/~$.a1b2c3d4.tarvik-download", "Team/~$Budget.xlsx",
                                           "Team/~$f1.a1b2c3d4.tarvik-download.txt"};
  for (const auto& path : ours) file(path);
  for (const auto& path : others) file(path);
  folder("Team/~$d1.a1b2c3d4.tarvik-download");  // a folder of that name is not ours
  fs::create_symlink(at("Team/~$Budget.xlsx"), at("Team/~$l1.a1b2c3d4.tarvik-download"));
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(at(path))) << path;
  for (const auto& path : others) EXPECT_TRUE(fs::exists(at(path))) << path;
  EXPECT_TRUE(fs::is_directory(at("Team/~$d1.a1b2c3d4.tarvik-download")));
  EXPECT_TRUE(fs::is_symlink(at("Team/~$l1.a1b2c3d4.tarvik-download")));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/sub"));
}

// An item one tree keeps and the other leaves out would look deleted on the
// side that left it out. The same items on disk and on the service must
// therefore compare equal, filtered names included.
// Given the names of the groups taking part, only their folders are taken:
// the other entries of the space folder are not looked at, so one that
// differs from a group's name only in letter case fails nothing.
TEST_F(LoadFromFilesystem, TakesOnlyTheFoldersOfTheGroupsNamed) {
  file("Team/a.txt");
  file("Held/b.txt");
  file("Held two/c.txt");
  file("team");
  const std::vector<std::string> groups = {"Team", "Missing"};
  auto tree = Tree::load_from_filesystem(space(), groups);
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/a.txt"));
  auto none = Tree::load_from_filesystem(space(), std::vector<std::string>{});
  ASSERT_THAT(none, HasValue(_));
  EXPECT_TRUE(none->empty());
  // All names: "Team" and "team" collide and are left out, not the space.
  auto all = Tree::load_from_filesystem(space());
  ASSERT_THAT(all, HasValue(_));
  EXPECT_THAT(keys(*all), UnorderedElementsAre("Held", "Held/b.txt", "Held two", "Held two/c.txt"));
  EXPECT_THAT(all->left_out(), UnorderedElementsAre(Field(&LeftOut::key, "Team"), Field(&LeftOut::key, "team")));
}

TEST_F(LoadFromFilesystem, FiltersTheSameItemsAsTheServiceTree) {
  const std::vector<std::string> files = {"Team/a.txt",      "Team/.DS_Store",    "Team/~$lock.docx", "Team/~$x/in.txt",
                                          "Team/Thumbs.db/x", "Team/sub/THUMBS.DB", "Team/empty",       "~$Group/b",
                                          ".DS_Store"};
  std::vector<types::Node> nodes;
  std::set<std::string> folders;
  for (const auto& f : files) {
    file(f, f == "Team/empty" ? "" : "contents");
    for (auto slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
      folders.insert(f.substr(0, slash));
    }
  }
  auto add_node = [&](const std::string& rpath, NodeType type) {
    struct stat status {};
    ASSERT_EQ(::stat(at(rpath).c_str(), &status), 0);
    types::Node n;
    n.id = "id:" + rpath;
    std::replace(n.id.begin(), n.id.end(), '/', ':');  // ids hold no "/"
    n.name = fs::path(rpath).filename().string();
    n.rpath = rpath;
    n.type = type;
    n.size = type == NodeType::NodeTypeFile ? static_cast<std::uint64_t>(status.st_size) : 0;
    n.created = util::UtcTime::from_unix(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec))
                    .value_or(util::UtcTime());
    nodes.push_back(n);
  };
  for (const auto& f : folders) add_node(f, f.find('/') == std::string::npos ? NodeType::NodeTypeGroupFolder
                                                                            : NodeType::NodeTypeFolderFolder);
  for (const auto& f : files) add_node(f, NodeType::NodeTypeFile);

  auto local = Tree::load_from_filesystem(space());
  auto remote = Tree::load_from_tarvik_bulk({nodes});
  ASSERT_THAT(local, HasValue(_));
  ASSERT_THAT(remote, HasValue(_));
  EXPECT_THAT(keys(*local), UnorderedElementsAreArray(keys(*remote)));
  EXPECT_THAT(pairs_of(*remote, *local, space()), HasValue(IsEmpty()));
  EXPECT_TRUE(local->contains("Team/empty"));
  EXPECT_FALSE(local->contains("Team/~$x"));
}

TEST_F(LoadFromFilesystem, FollowsSymbolicLinksToFilesAndFolders) {
  file("Elsewhere/target.txt", "1234567");
  file("Elsewhere/folder/inner.txt");
  file("Team/keep");
  fs::create_symlink(dir_.at("Space/Elsewhere/target.txt"), at("Team/link.txt"));
  fs::create_symlink(dir_.at("Space/Elsewhere/folder"), at("Team/linked"));
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  auto link = tree->find("Team/link.txt");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->node_type, NodeType::NodeTypeFile);
  EXPECT_EQ(link->size, 7u);
  EXPECT_THAT(tree->find("Team/linked"), ::testing::Optional(Field(&TreeEntry::node_type, NodeType::NodeTypeFolderFolder)));
  EXPECT_TRUE(tree->contains("Team/linked/inner.txt"));
}

// A link back to a folder on the current path would make the walk endless:
// the link is left out, the rest is walked.
TEST_F(LoadFromFilesystem, LeavesOutAFolderCycleThroughASymbolicLink) {
  struct Case {
    std::string label;
    std::string link;
    std::string target;  // relative to the temporary folder
  };
  const Case cases[] = {
      {"to the parent folder", "Team/a/up", "Space/Team"},
      {"to the folder itself", "Team/self", "Space/Team"},
      {"to the space folder", "Team/space", "Space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(space());
    file("Team/a/file.txt");
    fs::create_directory_symlink(dir_.at(c.target), at(c.link));
    auto tree = Tree::load_from_filesystem(space());
    ASSERT_THAT(tree, HasValue(_));
    EXPECT_TRUE(tree->contains("Team/a/file.txt"));
    EXPECT_FALSE(tree->contains(c.link));
    EXPECT_THAT(tree->left_out(), ElementsAre(AllOf(Field(&LeftOut::key, c.link),
                                                    Field(&LeftOut::reason, HasSubstr("folder cycle")),
                                                    Field(&LeftOut::reason, HasSubstr(at(c.link))))));
  }
}

// Either pairing of A.txt and a.txt with the other side could overwrite one
// with the other, so both are left out, with everything below them; the
// rest of the space is walked.
TEST_F(LoadFromFilesystem, LeavesOutSiblingsThatDifferOnlyInLetterCase) {
  struct Case {
    std::string label;
    std::vector<std::string> files;
    std::vector<std::string> left_out;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"files", {"Team/A.txt", "Team/a.txt"}, {"Team/A.txt", "Team/a.txt"},
       R"(paths differ only in letter case: "Team/A.txt" and "Team/a.txt")"},
      {"folders deeper down", {"Team/x/Docs/1", "Team/x/docs/2"}, {"Team/x/Docs", "Team/x/docs"},
       R"(paths differ only in letter case: "Team/x/Docs" and "Team/x/docs")"},
      {"group folders", {"Team/1", "TEAM/2"}, {"TEAM", "Team"}, R"(paths differ only in letter case: "TEAM" and "Team")"},
      {"unicode", {"Team/ÄRGER", "Team/ärger"}, {"Team/ÄRGER", "Team/ärger"},
       R"(paths differ only in letter case: "Team/ÄRGER" and "Team/ärger")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(space());
    for (const auto& f : c.files) file(f);
    file("Team/other.txt");
    auto tree = Tree::load_from_filesystem(space());
    ASSERT_THAT(tree, HasValue(_));
    EXPECT_THAT(tree->left_out(), UnorderedElementsAre(LeftOut{c.left_out[0], c.message}, LeftOut{c.left_out[1], c.message}));
    for (const auto& f : c.files) EXPECT_FALSE(tree->contains(f)) << f;
    if (c.label != "group folders") {
      EXPECT_TRUE(tree->contains("Team/other.txt"));
    }
  }
  // Filtered names do not collide: they are not in the tree.
  fs::remove_all(space());
  file("Team/Thumbs.db");
  file("Team/thumbs.db");
  auto filtered = Tree::load_from_filesystem(space());
  ASSERT_THAT(filtered, HasValue(_));
  EXPECT_THAT(filtered->left_out(), IsEmpty());
}

// An entry whose status cannot be read is left out, named by its path.
TEST_F(LoadFromFilesystem, LeavesOutAnEntryWhoseStatusCannotBeRead) {
  file("Team/keep");
  fs::create_symlink(at("Team/missing-target"), at("Team/dangling"));
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/keep"));
  const std::string expected = fmt::format("load current path {} metadata error ", util::quote(at("Team/dangling")));
  ASSERT_THAT(tree->left_out(), ElementsAre(Field(&LeftOut::key, "Team/dangling")));
  EXPECT_THAT(tree->left_out()[0].reason, HasSubstr(expected));
  EXPECT_THAT(tree->left_out()[0].reason, HasSubstr("kind: NotFound"));
}

// A name that is not UTF-8 is left out with a reason naming it (its bytes
// escaped) and asking for a new name, and marks its group: silently passed
// over, whatever was renamed to it would look deleted.
TEST_F(LoadFromFilesystem, LeavesOutANameThatIsNotUtf8AndMarksItsGroup) {
  file("Team/Caf\xe9/inside.txt");
  file("Team/deep/x\xff\x01.txt");
  file("Team/good.txt");
  file("Other/fine.txt");
  const std::vector<std::string> groups = {"Team", "Other"};
  auto tree = Tree::load_from_filesystem(space(), groups);
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(keys(*tree), UnorderedElementsAre("Team", "Team/deep", "Team/good.txt", "Other", "Other/fine.txt"));
  EXPECT_THAT(tree->left_out(),
              UnorderedElementsAre(
                  LeftOut{"Team/Caf\\xe9",
                          fmt::format("the name of \"{}/Team/Caf\\xe9\" is not UTF-8 and cannot be synced: rename it",
                                      space())},
                  LeftOut{"Team/deep/x\\xff\\x01.txt",
                          fmt::format("the name of \"{}/Team/deep/x\\xff\\x01.txt\" is not UTF-8 and cannot be "
                                      "synced: rename it",
                                      space())}));
  EXPECT_TRUE(tree->group_holds_unreadable_name("Team/anything/below"));
  EXPECT_TRUE(tree->group_holds_unreadable_name("Team"));
  EXPECT_FALSE(tree->group_holds_unreadable_name("Other/fine.txt"));
  // In the space folder such a name is no group's folder.
  folder("Gr\xfcn");
  auto again = Tree::load_from_filesystem(space(), groups);
  ASSERT_THAT(again, HasValue(_));
  EXPECT_EQ(again->left_out().size(), 2u);
}

// A rename on the local side, as the tree shows it afterwards: keys, name,
// file status and folder identity follow; nothing else moves.
TEST_F(LoadFromFilesystem, MovedGivesTheTreeOfARenamedFolder) {
  file("Team/a/x.txt", "12345");
  file("Team/ab.txt");
  set_node_id("Team/a/x.txt", "n1");
  auto tree = Tree::load_from_filesystem(space());
  ASSERT_THAT(tree, HasValue(_));
  auto moved = tree->moved("Team/a", "Team/b");
  ASSERT_THAT(moved, HasValue(_));
  EXPECT_THAT(keys(*moved), UnorderedElementsAre("Team", "Team/b", "Team/b/x.txt", "Team/ab.txt"));
  EXPECT_EQ(moved->find("Team/b")->name, "b");
  EXPECT_EQ(moved->find("Team/b/x.txt")->size, 5u);
  EXPECT_THAT(moved->keys_for_id("n1"), ElementsAre("Team/b/x.txt"));
  EXPECT_EQ(moved->folder_identity("Team/b"), tree->folder_identity("Team/a"));
  EXPECT_EQ(moved->folder_identity("Team"), tree->folder_identity("Team"));
  EXPECT_THAT(moved->moved("Team/ab.txt", "Team/b/x.txt"), Not(HasValue(_))) << "a key taken fails";
}

TEST_F(LoadFromFilesystem, FailsWhenTheSpaceFolderCannotBeListed) {
  dir_.write_file("Space", "a file, not a folder");
  EXPECT_THAT(Tree::load_from_filesystem(space()), HasError(VariantWith<errors::TreeErrors::IOError>(_)));
}

}  // namespace
}  // namespace tarvik::tree
