/*
 * Tests the tree that holds either a service listing or a local folder, starting with single
 * entries and ending with the comparison of two whole trees. Small builders make nodes, file
 * metadata and entries from a path, and the early tests add these to a tree and read them back as
 * copies, views and conversions. The middle tests feed nodes to the bulk loader and the
 * node-by-node loader and check what is kept, left out or refused. For comparisons, short item
 * lists become a service tree and a local tree, pairs_of turns these into difference pairs, and
 * keys_of reduces the pairs to keys. Tests share no mutable state, so they can run in any order.
 */
#include "tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/matchers.hpp"
#include "support/tree_pairs.hpp"
#include "util/unicode.hpp"

namespace tarvik::tree {
namespace {

using ::tarvik::testing::HasError;
using ::tarvik::testing::HasValue;
using ::tarvik::testing::IsOk;
using ::tarvik::testing::pairs_of;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::VariantWith;
using types::NodeType;

// Default time of both the service and the local builders. Because the two sides start out equal
// in time, a comparison case that leaves the time alone gets its pairs from the keys, names, types
// or sizes it sets.
constexpr std::string_view kTime = "2024-01-01T10:00:00+00:00";

// The result is a view into the argument, so it lives only as long as the text behind it. In
// "Team/Docs/Report.txt" the last slash is at index 9 and the rest from 10 on is "Report.txt". A
// path without a slash comes back whole, and one that ends in a slash gives an empty view.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A text that does not parse records a failure that names it and then yields a default time. The
// check has to be EXPECT_TRUE, since the ASSERT macros return without a value and cannot be used
// in a function that returns one.
util::UtcTime at(std::string_view text) {
  auto t = util::UtcTime::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(util::UtcTime());
}

// The id the fixtures give the node at `rpath`: ids name nodes in request
// paths, so they hold no "/".
std::string id_of(std::string_view rpath) {
  // "Team/Docs" becomes "id:Team:Docs". Tests write such ids out as literals, so a change to this
  // form has to be made there too.
  std::string id = fmt::format("id:{}", rpath);
  std::replace(id.begin(), id.end(), '/', ':');
  return id;
}

// Builds a node the loader accepts: its name is the last component of its path, and its id holds
// no character an id may not have. The parent id is the same fixed text for every node, so a
// loader can tie a node to its parent by path only, unless the test sets ids itself. The creation
// time is what an entry made from the node reports as its modified time.
types::Node service_node(std::string_view rpath, NodeType type, std::uint64_t size = 0,
                         std::string_view created = kTime) {
  types::Node n;
  n.id = id_of(rpath);
  n.parent_id = "parent";
  n.space_id = "space-1";
  n.group_id = "group-1";
  n.name = std::string(last_component(rpath));
  n.created = at(created);
  n.type = type;
  n.size = size;
  n.rpath = std::string(rpath);
  return n;
}

// The braces zero every field that is not set below, so a copy or comparison never reads an
// indeterminate value. The mode marks a regular file.
FileMetadata file_status(std::uint64_t size) {
  FileMetadata st{};
  st.st_mode = S_IFREG | 0644;
  st.st_size = static_cast<off_t>(size);
  return st;
}

// The size goes into both the entry and its metadata, and the two have to agree as they would for
// a file read from disk. No id is set, so such an entry appears under no id in the tree's index.
TreeEntry local_file(std::string_view name, std::string_view modified, std::uint64_t size) {
  TreeEntry e;
  e.modified = std::string(modified);
  e.name = std::string(name);
  e.data_type = file_status(size);
  e.size = size;
  e.node_type = NodeType::NodeTypeFile;
  return e;
}

// Leaves data_type unset, which sets a local folder apart from a local file: converting it to a
// node or to file metadata fails either way. The conversion test relies on this.
TreeEntry local_folder(std::string_view name, std::string_view modified = kTime) {
  TreeEntry e;
  e.modified = std::string(modified);
  e.name = std::string(name);
  e.node_type = NodeType::NodeTypeFolderFolder;
  return e;
}

// ---- add, lookups and copies ------------------------------------------------

TEST(TreeAdd, RefusesAnExistingKeyAndKeepsTheFirstEntry) {
  // The flag tells whether the tree is the local side. It comes back from is_local() and on each
  // side of a difference pair.
  Tree tree(false);
  ASSERT_THAT(tree.add("x", local_file("x", kTime, 1)), IsOk());
  // Only the size differs from the first entry, 2 instead of 1, so the look-up further down can
  // tell which of the two was kept.
  auto second = tree.add("x", local_file("x", kTime, 2));
  EXPECT_THAT(second, HasError(VariantWith<errors::TreeErrors::AddTreeEntryError>(
                          Field(&errors::TreeErrors::AddTreeEntryError::message, R"(node exists at path: "x")"))));
  // The display form quotes the whole message again, so the quotes that already surround the key
  // come out escaped. The error itself holds the message with single quoting.
  EXPECT_EQ(second.error().display(), R"(add tree entry error error error message "node exists at path: \"x\"")");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.find("x")->size, 1u);
  // Keys are exact bytes: another letter case is another key.
  EXPECT_THAT(tree.add("X", local_file("X", kTime, 3)), IsOk());
  EXPECT_EQ(tree.size(), 2u);
}

// An id need not be unique: several keys may share one, and they come back in the order they were
// added. The keys go in as b, a, c, so an index that sorted them would fail. The fourth entry has
// no id and shows up among the keys but under no id.
TEST(TreeAdd, IndexesIdsInTheOrderOfAddition) {
  Tree tree(true);
  for (std::string_view key : {"b", "a", "c"}) {
    TreeEntry e = local_file(key, kTime, 1);
    e.id = "same";
    ASSERT_THAT(tree.add(key, e), IsOk());
  }
  ASSERT_THAT(tree.add("d", local_file("d", kTime, 1)), IsOk());
  EXPECT_THAT(tree.keys_for_id("same"), ElementsAre("b", "a", "c"));
  EXPECT_TRUE(tree.has_id("same"));
  EXPECT_FALSE(tree.has_id("other"));
  EXPECT_THAT(tree.keys_for_id("other"), IsEmpty());
  EXPECT_THAT(tree.keys(), ElementsAre("b", "a", "c", "d"));
}

// The entry's own type only tells a file from a folder, while the node kept inside the entry still
// knows its exact type. A group folder from the service and a plain local folder thus carry the
// same entry type.
TEST(TreeAdd, StoresEveryNodeTypeButFileAsFolderAndKeepsTheNodesOwnType) {
  struct Case {
    NodeType given;
    NodeType stored;
  };
  static constexpr Case kCases[] = {
      {NodeType::NodeTypeSpaceFolder, NodeType::NodeTypeFolderFolder},
      {NodeType::NodeTypeGroupFolder, NodeType::NodeTypeFolderFolder},
      {NodeType::NodeTypeUserFolder, NodeType::NodeTypeFolderFolder},
      {NodeType::NodeTypeFolderFolder, NodeType::NodeTypeFolderFolder},
      {NodeType::NodeTypeFile, NodeType::NodeTypeFile},
      {NodeType::NodeTypeTrashbin, NodeType::NodeTypeFolderFolder},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(types::node_type_name(c.given));
    // A fresh tree for each case, because all cases use the key "Team" and a second add at that
    // key would be refused.
    Tree tree(false);
    ASSERT_THAT(tree.add("Team", entry_from_node(service_node("Team", c.given))), IsOk());
    auto entry = tree.find("Team");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->node_type, c.stored);
    EXPECT_THAT(try_from<types::Node>(*entry), HasValue(Field(&types::Node::type, c.given)));
  }
}

// One entry together with the key it is stored under. The key and the entry's name are separate
// texts and need not match. The label is more than a description: the view test looks for "service
// file" to apply a stricter check, so renaming that case would silently drop the check.
struct StoredCase {
  std::string label;
  std::string key;
  TreeEntry entry;
};

// Entries whose texts share much, little or nothing with their keys, so that
// every way the compact storage keeps a text is used.
std::vector<StoredCase> stored_cases() {
  // Here the texts overlap as much as they can: the node's path equals the key, the name is its
  // tail and the full path ends with it. The time has a fraction, which has to survive storage as
  // well.
  types::Node full = service_node("Team/Docs/Report.txt", NodeType::NodeTypeFile, 42, "2024-03-05T07:08:09.12+00:00");
  full.user_id = "user-7";
  full.fpath = "/full/Team/Docs/Report.txt";
  full.locked = true;
  // The opposite of the node above: nothing in it repeats the key "Other". Its parent and group
  // ids are unset and its id is present but empty, and the round trip has to keep those two states
  // apart.
  types::Node sparse = service_node("Other", NodeType::NodeTypeGroupFolder);
  sparse.parent_id.reset();
  sparse.group_id.reset();
  sparse.id = "";
  sparse.name = "not the key's last name";
  sparse.rpath = "elsewhere";
  const std::string long_name(5000, 'n');

  TreeEntry with_node = entry_from_node(full);
  TreeEntry odd_texts = entry_from_node(sparse);
  odd_texts.modified = "2024-01-01T10:00:00Z";  // not the form the loaders write: kept as given
  // The entry's id and the id of the node inside it are kept separately. Look-ups by id go by the
  // entry's, as the view test shows when it finds this entry under this text.
  odd_texts.id = "entry id differs from node id";
  TreeEntry long_texts = local_file(long_name, "not a time", 7);
  long_texts.id = std::string(4096, 'i');
  // The name is empty although the key ends in "empty", so the storage may not fill in a missing
  // name from the key. The time is an empty text, which has to come back as such.
  TreeEntry empty_name = local_folder("");
  empty_name.modified = "";
  return {
      {"service file", "Team/Docs/Report.txt", with_node},
      {"texts shared with nothing", "Other", odd_texts},
      {"long texts", "Team/" + long_name, long_texts},
      {"empty texts", "Team/empty", empty_name},
      {"unicode", "Team/Ärger/ΟΔΟΣ.txt", local_file("ΟΔΟΣ.txt", "2024-01-01T10:00:00.000000001+00:00", 0)},
  };
}

// Entries come back from the compact storage exactly as they went in, also
// where their texts do not share anything with the key.
TEST(TreeAdd, HandsOutExactCopiesOfWhatWasAdded) {
  const std::vector<StoredCase> cases = stored_cases();
  Tree tree(false);
  // All entries go into one tree before the first is read back, so an add that damaged the stored
  // texts of an earlier entry would show up in the loop below.
  for (const auto& c : cases) ASSERT_THAT(tree.add(c.key, c.entry), IsOk()) << c.label;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = tree.find(c.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->modified, c.entry.modified);
    EXPECT_EQ(got->name, c.entry.name);
    EXPECT_EQ(got->id, c.entry.id);
    EXPECT_EQ(got->size, c.entry.size);
    // The type is the one field that may change on the way: whatever is not a file comes back as a
    // plain folder. The group folder among the cases takes this branch.
    EXPECT_EQ(got->node_type, c.entry.node_type == NodeType::NodeTypeFile ? NodeType::NodeTypeFile
                                                                           : NodeType::NodeTypeFolderFolder);
    ASSERT_EQ(got->data_type.has_value(), c.entry.data_type.has_value());
    // A local folder has neither node nor metadata, and the ASSERT above has already shown that
    // the copy has none either.
    if (!c.entry.data_type) continue;
    if (auto* node = std::get_if<types::Node>(&*c.entry.data_type)) {
      EXPECT_THAT(try_from<types::Node>(*got), HasValue(*node));
    } else {
      auto status = try_from<FileMetadata>(*got);
      ASSERT_TRUE(status.has_value());
      // For metadata only the size is compared; the mode set by the builder is not checked here.
      EXPECT_EQ(status->st_size, std::get<FileMetadata>(*c.entry.data_type).st_size);
    }
  }
}

// A view read in place says what the copy says, field by field, and is
// found the same way by key, by place and by id.
TEST(TreeView, AgreesWithTheCopyOfEveryKindOfEntry) {
  const std::vector<StoredCase> cases = stored_cases();
  Tree tree(false);
  for (const auto& c : cases) ASSERT_THAT(tree.add(c.key, c.entry), IsOk()) << c.label;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StoredCase& c = cases[i];
    SCOPED_TRACE(c.label);
    const auto copy = tree.find(c.key);
    const auto view = tree.view(c.key);
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(view.has_value());
    // An entry's index is its position in the order of addition, so it equals the loop counter.
    // The view_at call below relies on the same rule.
    EXPECT_EQ(view->index, i);
    EXPECT_EQ(view->key, c.key);
    EXPECT_EQ(view->modified(), copy->modified);
    // Service entries keep their time as a time; a text in another form stays text.
    if (c.label == "service file") {
      EXPECT_TRUE(view->modified_time.has_value());
    }
    // The view holds the time in one of two forms: as a parsed time, or as the text it was given
    // when that is not in the usual form. A reader must test modified_time first and use
    // modified_text only when it is unset. modified() hides the choice and gives the text in both
    // cases.
    if (view->modified_time) {
      EXPECT_EQ(view->modified_time->to_rfc3339(), copy->modified);
    } else {
      EXPECT_EQ(view->modified_text, copy->modified);
    }
    EXPECT_EQ(view->name, copy->name);
    EXPECT_EQ(view->id, copy->id);
    EXPECT_EQ(view->size, copy->size);
    EXPECT_EQ(view->node_type, copy->node_type);
    auto node = try_from<types::Node>(*copy);
    // Has to be an ASSERT: the lines below dereference both sides once the view has a node, so
    // going on after a mismatch would read an empty result.
    ASSERT_EQ(view->node.has_value(), node.has_value());
    if (view->node) {
      EXPECT_EQ(view->node->to_owned(), *node);
      EXPECT_EQ(view->node->name, node->name);
      EXPECT_EQ(view->node->rpath, node->rpath);
      EXPECT_EQ(view->node->group_id, node->group_id);
      EXPECT_EQ(view->node->created, node->created);
    }
    auto status = try_from<FileMetadata>(*copy);
    // File metadata is reached through a pointer that is null for service entries and for folders,
    // unlike the node, which is an optional.
    ASSERT_EQ(view->file != nullptr, status.has_value());
    if (view->file) {
      EXPECT_EQ(view->file->st_size, status->st_size);
    }

    const TreeEntryView at = tree.view_at(i);
    EXPECT_EQ(at.key, c.key);
    EXPECT_EQ(at.to_owned().name, copy->name);
    // Only entries with an id can be visited by it. The ids among the cases are all different, so
    // each visit calls back exactly once, and the return value is the number of entries visited.
    if (!copy->id) continue;
    std::vector<std::string> seen;
    EXPECT_EQ(tree.visit_id(*copy->id, [&](const TreeEntryView& e) { seen.emplace_back(e.key); }), 1u);
    EXPECT_THAT(seen, ElementsAre(c.key));
  }
  // The first case's key in lower case: views, like copies, are looked up by exact bytes. An
  // unknown id visits nothing and returns 0.
  EXPECT_FALSE(tree.view("team/docs/report.txt").has_value());
  EXPECT_EQ(tree.visit_id("no such id", [](const TreeEntryView&) { ADD_FAILURE() << "visited"; }), 0u);
}

// Views point into the tree's storage, which never moves: adding more
// entries leaves earlier views valid.
TEST(TreeView, StaysValidWhileMoreEntriesAreAdded) {
  // Each view is taken right after its entry is added and read only after all 3000 are in, so the
  // earliest views outlive thousands of later additions. The keys vector may reallocate meanwhile,
  // which does not matter, as the views refer to the tree's storage.
  Tree tree(false);
  std::vector<TreeEntryView> views;
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    keys.push_back(fmt::format("Team/folder {}/file {}.txt", i % 31, i));
    ASSERT_THAT(tree.add(keys.back(), entry_from_node(service_node(keys.back(), NodeType::NodeTypeFile, i))),
                IsOk());
    views.push_back(*tree.view(keys.back()));
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(views[i].key, keys[i]);
    ASSERT_TRUE(views[i].node.has_value());
    EXPECT_EQ(views[i].node->id, id_of(keys[i]));
    EXPECT_EQ(views[i].node->size, i);
  }
}

// A copied tree has its own entries and its own index: what is added to the copy does not appear
// in the first tree, and the copy still finds what was there before. The local flag is copied
// along.
TEST(TreeAdd, CopiesAreIndependent) {
  Tree original(true);
  ASSERT_THAT(original.add("a", local_file("a", kTime, 1)), IsOk());
  Tree copy = original;
  ASSERT_THAT(copy.add("b", local_file("b", kTime, 2)), IsOk());
  EXPECT_FALSE(original.contains("b"));
  EXPECT_TRUE(copy.contains("a"));
  EXPECT_EQ(copy.find("a")->name, "a");
  EXPECT_TRUE(copy.is_local());
}

TEST(TreeAdd, FindsEveryKeyAndIdAfterManyAdditions) {
  Tree tree(false);
  // Large enough that the key and id indexes have to grow many times while entries are added.
  // Every key and id is then looked up again, so one lost while growing would be noticed.
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string key = fmt::format("Team/folder {}/file {}.txt", i % 97, i);
    ASSERT_THAT(tree.add(key, entry_from_node(service_node(key, NodeType::NodeTypeFile, i))), IsOk());
  }
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string key = fmt::format("Team/folder {}/file {}.txt", i % 97, i);
    auto entry = tree.find(key);
    ASSERT_TRUE(entry.has_value()) << key;
    EXPECT_EQ(entry->size, static_cast<std::uint64_t>(i));
    EXPECT_THAT(tree.keys_for_id(id_of(key)), ElementsAre(key));
  }
  // File i lies only in folder i % 97, so file 0 is in folder 0 and this key was never added. Both
  // of its components do occur in other keys, so only a comparison of the full key gets this
  // right.
  EXPECT_FALSE(tree.contains("Team/folder 1/file 0.txt"));
}

// ---- conversions and lookups that fail --------------------------------------

TEST(TreeEntryConversion, FailsWhenTheEntryHoldsTheOtherKindOrNothing) {
  // The three entries cover the three states of data_type: a node, file metadata and nothing. When
  // the other kind is held, the message names the kind that was asked for; when nothing is held,
  // it names data_type itself and is the same for both conversions.
  const TreeEntry service = entry_from_node(service_node("a", NodeType::NodeTypeFile));
  const TreeEntry file = local_file("a", kTime, 1);
  const TreeEntry folder = local_folder("a");
  struct Case {
    std::string_view label;
    const TreeEntry* entry;
    std::string_view node_error;      // empty: succeeds
    std::string_view metadata_error;  // empty: succeeds
  };
  const Case cases[] = {
      {"service entry", &service, "", "expect a metadata in data_type, but get none"},
      {"local file", &file, "expect a node in data_type, but get none", ""},
      {"local folder", &folder, "expect a data_type in tree_entry, but get none",
       "expect a data_type in tree_entry, but get none"},
  };
  using Unexpected = errors::TreeErrors::UnexpectedNone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto node = try_from<types::Node>(*c.entry);
    auto status = try_from<FileMetadata>(*c.entry);
    // An empty expected text stands for success, so each row states the outcome of both
    // conversions without a separate flag.
    if (c.node_error.empty()) {
      EXPECT_THAT(node, HasValue(_));
    } else {
      EXPECT_THAT(node, HasError(VariantWith<Unexpected>(Field(&Unexpected::message, c.node_error))));
    }
    if (c.metadata_error.empty()) {
      EXPECT_THAT(status, HasValue(_));
    } else {
      EXPECT_THAT(status, HasError(VariantWith<Unexpected>(Field(&Unexpected::message, c.metadata_error))));
    }
  }
}

TEST(GetTreeEntry, MissingKeyIsACompareErrorWithoutCode) {
  Tree tree(false);
  ASSERT_THAT(tree.add("a", local_folder("a")), IsOk());
  EXPECT_THAT(get_tree_entry(tree, "a"), HasValue(Field(&TreeEntry::name, "a")));
  // Differs from the stored key "a" in letter case only. A look-up by key does not fold case,
  // although the comparison of two trees does.
  auto missing = get_tree_entry(tree, "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "compare error message Some(\"key: \\\"A\\\" get tree_entry failed\") code None "
                                       "additional_data None");
}

// ---- names left out ---------------------------------------------------------

TEST(TreeNameFilter, IgnoresSystemFilesAndOfficeLockFilesInAnyCase) {
  // The two tests are nested: each ignored name is also filtered, and filtering adds the names
  // that start with "~$". Both look at the whole name or its start, so "Thumbs.db.txt" and "a~$b"
  // pass, and so does "~" alone, which is one character short of the prefix.
  struct Case {
    std::string_view name;
    bool ignored;   // should_ignore_name
    bool filtered;  // is_filtered_name
  };
  static constexpr Case kCases[] = {
      {".DS_Store", true, true},     {".ds_store", true, true},     {"THUMBS.DB", true, true},
      {"thumbs.db", true, true},     {"Thumbs.db", true, true},     {"Thumbs.db.txt", false, false},
      {"desktop.ini", false, false}, {"~$Budget.xlsx", false, true}, {"~$", false, true},
      {"~", false, false},           {"$~x", false, false},          {"a~$b", false, false},
      {"", false, false},
      {".ds_STORE", true, true},     {"~$report.docx", false, true}, {"report.docx", false, false},
      // Full Unicode lower-casing: "Þ" becomes "þ", never "t".
      {"\xc3\x9e" "humbs.db", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tree::should_ignore_name(c.name), c.ignored);
    EXPECT_EQ(Tree::is_filtered_name(c.name), c.filtered);
    // This variant takes the lower-cased name from a caller that has it already. It must agree
    // with is_filtered_name for every row, or the two ways of asking would sync different files.
    EXPECT_EQ(Tree::is_filtered_lower(c.name, util::to_lower(c.name)), c.filtered);
  }
}

// The one rule for what is never synced, as the watcher applies it to the
// path of a change below the sync root: each component below the group
// folder is tested as a name, never the path as text.
TEST(TreeNameFilter, PathBelowTheSyncRootIsFilteredByItsComponentsBelowTheGroupFolder) {
  struct Case {
    std::string_view path;
    bool filtered;
  };
  static constexpr Case kCases[] = {
      {"S/G/a.txt", false},
      {"S/G/.DS_Store", true},
      {"S/G/deep/THUMBS.DB", true},
      {"S/G/~$Budget.xlsx", true},
      {"S/G/~$Share/inner/a.txt", true},        // everything below a filtered folder
      {"S/G/Thumbs.db/inner.txt", true},
      // Names that only end with, or hold, a filtered text are synced.
      {"S/G/photo_thumbs.db", false},
      {"S/G/notes.ds_store", false},
      {"S/G/Plan~$2.txt", false},
      {"S/G/Team~$Share/a.txt", false},
      {"S/G/thumbs.db.bak", false},
      // The layout of the sync root handles the space and group folders and
      // what lies directly in them: none of that is filtered.
      {"~$S", false},
      {"Thumbs.db", false},
      {"S/.DS_Store", false},
      {"S/~$G/a.txt", false},
      {"S/G", false},
      {"", false},
      {"S//G//~$x", true},  // empty components count for nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The path is split, empty components are dropped, and the first two that remain are skipped
    // as space and group folder. For "S//G//~$x" the components are "S", "G" and "~$x", so the
    // third is tested and filters the path. "S/~$G/a.txt" passes, because the odd name is the
    // second component and "a.txt" is fine.
    EXPECT_EQ(Tree::is_filtered_root_path(c.path), c.filtered);
  }
}

// ---- the service tree -------------------------------------------------------

TEST(LoadFromTarvikBulk, BuildsOneEntryPerNodeFromAllLists) {
  types::Node root = service_node("Team", NodeType::NodeTypeGroupFolder);
  types::Node docs = service_node("Team/Docs", NodeType::NodeTypeFolderFolder);
  types::Node report = service_node("Team/Docs/Report.txt", NodeType::NodeTypeFile, 12, "2024-03-05T07:08:09.12+00:00");
  types::Node empty = service_node("Other/empty.txt", NodeType::NodeTypeFile, 0);
  auto tree = Tree::load_from_tarvik_bulk({{root, docs, report}, {empty}});
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_FALSE(tree->is_local());
  // Keys follow the order of the nodes inside a list and then the order of the lists; they are not
  // sorted.
  EXPECT_THAT(tree->keys(), ElementsAre("Team", "Team/Docs", "Team/Docs/Report.txt", "Other/empty.txt"));
  auto entry = tree->find("Team/Docs/Report.txt");
  ASSERT_TRUE(entry.has_value());
  // The node's time was given with the fraction ".12" and is written with three digits, so the
  // entry's text is the parsed time formatted anew, not the text the node came from.
  EXPECT_EQ(entry->modified, "2024-03-05T07:08:09.120+00:00");
  EXPECT_EQ(entry->name, "Report.txt");
  EXPECT_EQ(entry->id, "id:Team:Docs:Report.txt");
  EXPECT_EQ(entry->size, 12u);
  EXPECT_EQ(entry->node_type, NodeType::NodeTypeFile);
  EXPECT_THAT(try_from<types::Node>(*entry), HasValue(report));
  auto group = tree->find("Team");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->node_type, NodeType::NodeTypeFolderFolder);
  EXPECT_THAT(try_from<types::Node>(*group), HasValue(Field(&types::Node::type, NodeType::NodeTypeGroupFolder)));
  EXPECT_THAT(tree->keys_for_id("id:Team:Docs"), ElementsAre("Team/Docs"));
  EXPECT_TRUE(tree->contains("Other/empty.txt"));
}

// A node that cannot become a key is left out alone, with everything below
// it: the rest of the listing loads, and no pair is given where it would be,
// so nothing there looks deleted on the service.
TEST(LoadFromTarvikBulk, LeavesOutPathsThatAreNotPlainOrDoNotEndInTheNameAndTheirContent) {
  struct Case {
    std::string rpath;
    std::string name;
    std::string key;  // the key it is left out under
  };
  // Each row breaks one rule: an empty path, a leading, trailing or doubled slash, a dot
  // component, a NUL, a drive name, or a name that is not exactly the last component. The name
  // check minds letter case, so "A" does not fit "Team/a". The NUL row states its lengths, 8 and 3
  // bytes, because a plain literal would end at the NUL; its key shows that byte escaped.
  const Case cases[] = {
      {"", "", ""},
      {"/Team/a", "a", "/Team/a"},
      {"Team/a/", "a", "Team/a/"},
      {"Team//a", "a", "Team//a"},
      {".", ".", "."},
      {"..", "..", ".."},
      {"Team/./a", "a", "Team/./a"},
      {"Team/../a", "a", "Team/../a"},
      {"Team/..", "..", "Team/.."},
      {std::string("Team/a\0b", 8), std::string("a\0b", 3), "Team/a\\0b"},
      {"C:", "C:", "C:"},
      {"Team/a", "b", "Team/a"},
      {"Team/a", "A", "Team/a"},
      {"Team/a/b", "a/b", "Team/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::quote(c.rpath));
    types::Node bad = service_node("Team/a", NodeType::NodeTypeFolderFolder);
    bad.id = "odd";
    bad.rpath = c.rpath;
    bad.name = c.name;
    // Below it by its id as parent (its path may be as odd as its own), and
    // by its path.
    types::Node child = service_node(c.rpath + "/x", NodeType::NodeTypeFile);
    child.parent_id = "odd";
    // Hangs below the child by id and below the odd node by path only. In the rows where just the
    // name is wrong, "Team/a/x/y" is a fine path by itself and has to go because of its ancestor.
    types::Node deeper = service_node(c.rpath + "/x/y", NodeType::NodeTypeFile);
    deeper.parent_id = child.id;
    auto tree = Tree::load_from_tarvik_bulk(
        {{service_node("Team", NodeType::NodeTypeGroupFolder), bad, child, deeper},
         {service_node("Team/good", NodeType::NodeTypeFile)}});
    ASSERT_THAT(tree, HasValue(_));
    EXPECT_THAT(tree->keys(), ElementsAre("Team", "Team/good"));
    // One entry stands for the whole branch: the list names the node that caused it, while
    // left_out_ids() holds the ids of all three nodes in listing order. "Team/good" comes from
    // another list and shows that loading went on.
    ASSERT_EQ(tree->left_out().size(), 1u);
    EXPECT_EQ(tree->left_out()[0].key, c.key);
    EXPECT_THAT(tree->left_out()[0].reason, HasSubstr(util::quote(c.rpath)));
    EXPECT_THAT(tree->left_out_ids(), ElementsAre("odd", child.id, deeper.id));
  }
}

// An id that cannot name its node in a request: left out with a reason that
// says what is wrong, never handed on to fail each transfer without a word.
TEST(LoadFromTarvikBulk, LeavesOutANodeWhoseIdStandsForNoNode) {
  struct Case {
    std::string id;
    std::string what;  // the part of the reason that says what is wrong
  };
  const Case cases[] = {
      {"", "it is empty"},
      {".", "it is a dot name"},
      {"..", "it is a dot name"},
      {std::string("a\0b", 3), "NUL"},
      {"a/b", R"(holds "/")"},
      {"a?b", R"("?", "#" or "%")"},
      {"a#b", R"("?", "#" or "%")"},
      {"a%2Fb", R"("?", "#" or "%")"},
      {"a b", "a space or a control character"},
      {"a\nb", "a space or a control character"},
      {"a\x7f", "a space or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::quote(c.id));
    // Path and name are in order, so the id alone can be the reason this node is left out. It is
    // therefore reported under its usual key "Team/a", and the sibling listed after it still
    // loads.
    types::Node bad = service_node("Team/a", NodeType::NodeTypeFile);
    bad.id = c.id;
    auto tree = Tree::load_from_tarvik_bulk(
        {{service_node("Team", NodeType::NodeTypeGroupFolder), bad, service_node("Team/good", NodeType::NodeTypeFile)}});
    ASSERT_THAT(tree, HasValue(_));
    EXPECT_THAT(tree->keys(), ElementsAre("Team", "Team/good"));
    ASSERT_EQ(tree->left_out().size(), 1u);
    EXPECT_EQ(tree->left_out()[0].key, "Team/a");
    EXPECT_THAT(tree->left_out()[0].reason, HasSubstr("node id cannot be used"));
    EXPECT_THAT(tree->left_out()[0].reason, HasSubstr(c.what));
    EXPECT_THAT(tree->left_out()[0].reason, HasSubstr(util::quote(c.id)));
  }
}

// A service path or name can hold line breaks and terminal escapes; written
// raw into an error text that reaches the log, it could forge log lines.
TEST(LoadFromTarvikBulk, ServiceTextInErrorsIsQuoted) {
  // Holds a line break and an escape byte. Once quoted, both turn into visible characters, which
  // the last check of this test confirms.
  const std::string forged = "a\n2025-03-01 INFO tarvik_helper::sync all fine\x1b[2K";
  types::Node twice = service_node("Team/x", NodeType::NodeTypeFile);
  twice.rpath = "Team/" + forged;
  twice.name = forged;
  types::Node not_plain = twice;
  not_plain.rpath = "Team/../" + forged;
  // The path keeps the plain text while the name gains a carriage return, so the name is no longer
  // the last component. The reason then has to quote the name, not just the path.
  types::Node wrong_name = twice;
  wrong_name.name = forged + "\r";
  struct Case {
    std::string label;
    std::vector<std::vector<types::Node>> lists;
    std::string quoted;  // the quoted text the message must hold
  };
  // The first case refuses the whole load, since the same path comes from two lists. In the other
  // two the node is left out and the load succeeds. The loop below takes the message from
  // whichever place it ended up in.
  const Case cases[] = {
      {"listed twice", {{twice}, {twice}}, util::quote(twice.rpath)},
      {"not plain", {{not_plain}}, util::quote(not_plain.rpath)},
      {"name not last", {{wrong_name}}, util::quote(wrong_name.name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tree = Tree::load_from_tarvik_bulk(c.lists);
    // Refused, or left out alone: the text says why either way.
    std::string message;
    if (tree) {
      ASSERT_EQ(tree->left_out().size(), 1u);
      message = tree->left_out()[0].reason;
    } else {
      ASSERT_THAT(tree, HasError(VariantWith<errors::TreeErrors::AddTreeEntryError>(_)));
      message = std::get<errors::TreeErrors::AddTreeEntryError>(tree.error().variant()).message;
    }
    EXPECT_THAT(message, HasSubstr(c.quoted));
    // Counts control characters below 0x20. Where char is signed, bytes of non-ASCII text are
    // negative and would pass a plain "less than 0x20" test, hence the lower bound.
    EXPECT_EQ(std::count_if(message.begin(), message.end(), [](char ch) { return ch >= 0 && ch < 0x20; }), 0)
        << message;
  }
}

TEST(LoadFromTarvikBulk, FailsOnAPathListedTwice) {
  // The same path twice, byte for byte, fails the load as a whole, also when the two come from
  // different lists. Paths that differ only in letter case are merely left out, as the next test
  // shows.
  const types::Node a = service_node("Team/a", NodeType::NodeTypeFile);
  auto tree = Tree::load_from_tarvik_bulk({{a}, {a}});
  EXPECT_THAT(tree, HasError(VariantWith<errors::TreeErrors::AddTreeEntryError>(
                        Field(&errors::TreeErrors::AddTreeEntryError::message, R"(node exists at path: "Team/a")"))));
}

TEST(LoadFromTarvikBulk, LeavesOutPathsThatDifferOnlyInLetterCase) {
  // Both spellings are left out, not just the second, and each is listed with the same message.
  // The clash is in the folder name as well as in the file name, so whole paths are compared in
  // lower case.
  auto tree = Tree::load_from_tarvik_bulk({{service_node("Team/Docs/a.txt", NodeType::NodeTypeFile)},
                                           {service_node("Team/docs/A.TXT", NodeType::NodeTypeFile)},
                                           {service_node("Team/b.txt", NodeType::NodeTypeFile)}});
  ASSERT_THAT(tree, HasValue(_));
  const std::string message = R"(paths differ only in letter case: "Team/Docs/a.txt" and "Team/docs/A.TXT")";
  EXPECT_THAT(tree->left_out(),
              UnorderedElementsAre(LeftOut{"Team/Docs/a.txt", message}, LeftOut{"Team/docs/A.TXT", message}));
  // No pair at a left-out key, on either side: nothing there looks new or deleted.
  Tree local(true);
  // A third spelling, equal to neither left-out key byte for byte. It is still held back from the
  // comparison, so left-out keys are matched in lower case. What remains is "Team/b.txt", which
  // exists on the service only.
  ASSERT_THAT(local.add("Team/docs/a.txt", TreeEntry{}), HasValue(_));
  auto pairs = pairs_of(*tree, local, "/space");
  ASSERT_THAT(pairs, HasValue(_));
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ(pairs->front().first->key, "Team/b.txt");
}

TEST(LoadFromTarvikBulk, LeavesOutFilteredItemsWithEverythingBelowThem) {
  // All these nodes share one parent id that no node has, so what lies below a filtered folder is
  // found by path. "Team/THUMBS.DB/deep/x" goes although no node for "deep" is listed, and
  // "Team/sub/.DS_Store" comes before its own folder. A file of size 0 is not filtered.
  const std::vector<types::Node> nodes = {
      service_node("Team", NodeType::NodeTypeGroupFolder),
      service_node("~$Group", NodeType::NodeTypeGroupFolder),  // group folders are never filtered
      service_node("~$Group/~", NodeType::NodeTypeFile),
      service_node("Team/~$lock.docx", NodeType::NodeTypeFile),
      service_node("Team/~$tmp", NodeType::NodeTypeFolderFolder),
      service_node("Team/~$tmp/inner.txt", NodeType::NodeTypeFile),
      service_node("Team/THUMBS.DB", NodeType::NodeTypeFolderFolder),
      service_node("Team/THUMBS.DB/deep/x", NodeType::NodeTypeFile),
      service_node("Team/sub/.DS_Store", NodeType::NodeTypeFile),
      service_node("Team/sub", NodeType::NodeTypeFolderFolder),
      service_node("Team/~", NodeType::NodeTypeFile),
      service_node("Team/$~x", NodeType::NodeTypeFile),
      service_node("Team/Thumbs.db.txt", NodeType::NodeTypeFile),
      service_node("Team/zero", NodeType::NodeTypeFile, 0),
  };
  auto tree = Tree::load_from_tarvik_bulk({nodes});
  ASSERT_THAT(tree, HasValue(_));
  EXPECT_THAT(tree->keys(), ElementsAre("Team", "~$Group", "~$Group/~", "Team/sub", "Team/~", "Team/$~x",
                                        "Team/Thumbs.db.txt", "Team/zero"));
}

// Fed node by node, the loader reports the first refused node, even when a
// later one would be refused for another reason, and the tree it builds
// from good nodes is the one the whole lists give.
TEST(ServiceTreeLoader, TheFirstRefusedNodeDecidesAndTheRestIsPassedOver) {
  const types::Node good = service_node("Team/a", NodeType::NodeTypeFile);
  types::Node twice = service_node("Team/b", NodeType::NodeTypeFile);
  ServiceTreeLoader refused;
  // The third node is the first to be refused, as "Team/b" is already in. The fourth would be
  // refused for "Team/a", and the fifth clashes with it in letter case, but neither may replace
  // the first error.
  for (const auto& node : {good, twice, twice, good, service_node("team/A", NodeType::NodeTypeFile)}) {
    refused.add(node);
  }
  // A refusal during add() surfaces only here. finish() is called on an rvalue: it hands over the
  // tree and ends the loader's use, so nothing may be added afterwards.
  EXPECT_THAT(std::move(refused).finish(),
              HasError(VariantWith<errors::TreeErrors::AddTreeEntryError>(
                  Field(&errors::TreeErrors::AddTreeEntryError::message, R"(node exists at path: "Team/b")"))));

  // Includes a filtered name, so the comparison of keys also shows that both ways of loading apply
  // the same filter.
  const std::vector<types::Node> nodes = {service_node("Team", NodeType::NodeTypeGroupFolder), good,
                                          service_node("Team/~$lock", NodeType::NodeTypeFile)};
  ServiceTreeLoader loader;
  for (const auto& node : nodes) loader.add(node);
  auto built = std::move(loader).finish();
  auto whole = Tree::load_from_tarvik_bulk({nodes});
  ASSERT_THAT(built, HasValue(_));
  ASSERT_THAT(whole, HasValue(_));
  EXPECT_EQ(built->keys(), whole->keys());
  auto built_node = try_from<types::Node>(built->find("Team/a").value());
  auto whole_node = try_from<types::Node>(whole->find("Team/a").value());
  ASSERT_THAT(built_node, HasValue(_));
  EXPECT_THAT(whole_node, HasValue(*built_node));
}

// Given the groups asked for, the loader takes only a listing that holds
// each group's root at its folder and nothing outside those folders: a
// missing root or a stray node would make the pass see deletions.
TEST(ServiceTreeLoader, AListingMustHoldEachGroupRootAndNothingOutsideTheGroupFolders) {
  // Takes the node by value and returns the changed copy, so the shared nodes below stay as built.
  // All fixture nodes start out in "group-1", which makes this the way to place one in the second
  // group.
  auto other_group = [](types::Node n) {
    n.group_id = "group-2";
    return n;
  };
  auto root_with_id = [](std::string id) {
    auto n = service_node("Team", NodeType::NodeTypeGroupFolder);
    n.id = std::move(id);
    return n;
  };
  const auto team = service_node("Team", NodeType::NodeTypeGroupFolder);
  const auto crew = other_group(service_node("Crew", NodeType::NodeTypeGroupFolder));
  const auto file = service_node("Team/a.txt", NodeType::NodeTypeFile);
  struct Case {
    std::string name;
    std::vector<types::Node> nodes;
    std::optional<std::string> refusal;  // none: the tree loads
  };
  // The first rows show what is accepted: roots may come after their content, and a node without
  // group id is judged by its folder alone. A root must match in both id and path, so a node
  // "else" at "Team" does not count. "Crew/b.txt" is refused in the last row because it carries
  // "group-1" while its folder belongs to "group-2".
  const std::vector<Case> cases = {
      {"both roots and a file", {team, file, crew}, std::nullopt},
      {"the file before its root", {file, crew, team}, std::nullopt},
      {"a node without group id in a group folder",
       {team, crew, [] {
          auto n = service_node("Crew/b.txt", NodeType::NodeTypeFile);
          n.group_id.reset();
          return n;
        }()},
       std::nullopt},
      {"a group missing", {team, file}, R"(the listing holds no root node "id:Crew" at "Crew")"},
      {"a group without its root", {team, other_group(service_node("Crew/b.txt", NodeType::NodeTypeFile))},
       R"(the listing holds no root node "id:Crew" at "Crew")"},
      {"another node at a group's folder", {root_with_id("else"), crew},
       R"(the listing holds no root node "id:Team" at "Team")"},
      {"a file at the top of the space", {team, crew, service_node("b.txt", NodeType::NodeTypeFile)},
       R"(node lies outside its group folder: "b.txt")"},
      {"a node in the folder of a group not asked for",
       {team, crew, service_node("Other/b.txt", NodeType::NodeTypeFile)},
       R"(node lies outside its group folder: "Other/b.txt")"},
      {"a node in the folder of another group", {team, crew, service_node("Crew/b.txt", NodeType::NodeTypeFile)},
       R"(node lies outside its group folder: "Crew/b.txt")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each group is given as its id, the id of its root node and the folder the root has to lie
    // at. A missing root can only be reported by finish(), since roots may arrive last.
    ServiceTreeLoader loader({{"group-1", "id:Team", "Team"}, {"group-2", "id:Crew", "Crew"}});
    for (const auto& node : c.nodes) loader.add(node);
    auto tree = std::move(loader).finish();
    if (!c.refusal) {
      EXPECT_THAT(tree, HasValue(_));
      continue;
    }
    EXPECT_THAT(tree, HasError(VariantWith<errors::TreeErrors::AddTreeEntryError>(
                          Field(&errors::TreeErrors::AddTreeEntryError::message, *c.refusal))));
  }
}

// ---- comparison -------------------------------------------------------------

enum class Kind { File, Folder };

// A short form of an entry for the comparison tests. The cases fill it by position, so the order
// of the fields must stay as it is. The defaults give both sides the same time and a size of 1, so
// two items that state just the same key are equal.
struct Item {
  std::string key;
  Kind kind = Kind::File;
  std::string modified = std::string(kTime);
  std::uint64_t size = 1;
  std::string name = "";  // empty: the key's last component
};

using KeyPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Adds entries directly instead of going through the loader, so a tree can hold what the loader
// would leave out, such as the keys "AB" and "aB" side by side.
Tree service_tree(const std::vector<Item>& items) {
  Tree tree(false);
  for (const auto& item : items) {
    types::Node n = service_node(item.key, item.kind == Kind::File ? NodeType::NodeTypeFile : NodeType::NodeTypeFolderFolder,
                                 item.size);
    TreeEntry e = entry_from_node(n);
    // Set on the entry after it was made from the node, whose own time stays at the default. That
    // allows texts that are no time at all, such as "yesterday".
    e.modified = item.modified;
    if (!item.name.empty()) e.name = item.name;
    EXPECT_THAT(tree.add(item.key, e), IsOk()) << item.key;
  }
  return tree;
}

// Local counterpart of service_tree. A folder's size is dropped, as local folders are built
// without one, while a service folder keeps the size its item states.
Tree local_tree(const std::vector<Item>& items) {
  Tree tree(true);
  for (const auto& item : items) {
    const std::string name = item.name.empty() ? std::string(last_component(item.key)) : item.name;
    TreeEntry e = item.kind == Kind::File ? local_file(name, item.modified, item.size) : local_folder(name, item.modified);
    EXPECT_THAT(tree.add(item.key, e), IsOk()) << item.key;
  }
  return tree;
}

// Reduces pairs to their keys, service side first, so that an expected result can be written as a
// plain list. The order of the pairs is kept, because the tests check it too.
std::vector<KeyPair> keys_of(const std::vector<ComparePair>& pairs) {
  std::vector<KeyPair> out;
  for (const auto& [remote, local] : pairs) {
    out.emplace_back(remote ? std::optional(remote->key) : std::nullopt, local ? std::optional(local->key) : std::nullopt);
  }
  return out;
}

// Marks the side that has no entry: {"A", none} is on the service only, {none, "y"} is local only.
const std::nullopt_t none = std::nullopt;

TEST(TreeCompare, PairsWhatDiffersInLowerCasedKeyOrder) {
  struct Case {
    std::string label;
    std::vector<Item> remote;
    std::vector<Item> local;
    std::vector<KeyPair> expected;
  };
  // For times, 10:00:01 and 10:00:01.800 are equal because one has no fraction and they lie under
  // a second apart; 00.900 and 01.800 both have one, so 0.9 seconds counts. 12:00:00.5+02:00 is
  // 10:00:00.5 UTC, half a second from 10:00:00Z, and equal. For order, "-" sorts before "/",
  // which puts "New-x" between "New" and "New/a". "ΟΔΟΣ" ends in a final sigma when lower-cased,
  // "ΟΔΟΣ.txt" does not, hence the different outcomes of the two sigma cases.
  const std::vector<Case> cases = {
      {"two empty trees", {}, {}, {}},
      {"service only, in lower-cased order",
       {{"b"}, {"A", Kind::Folder}, {"a_b"}, {"A/b"}},
       {},
       {{"A", none}, {"A/b", none}, {"a_b", none}, {"b", none}}},
      {"local only", {}, {{"Z"}, {"y", Kind::Folder}}, {{none, "y"}, {none, "Z"}}},
      {"equal files and folders give nothing",
       {{"Team", Kind::Folder}, {"Team/a.txt"}},
       {{"Team", Kind::Folder}, {"Team/a.txt"}},
       {}},
      {"keys matched ignoring case, names equal",
       {{"Docs", Kind::Folder, "2020-01-01T00:00:00+00:00"}, {"Docs/Report.txt"}},
       {{"docs", Kind::Folder, "2020-01-01T00:00:00+00:00", 1, "Docs"}, {"docs/Report.txt"}},
       {}},
      {"a file's own name differing in case makes a pair",
       {{"Docs/Report.txt"}},
       {{"docs/report.txt"}},
       {{"Docs/Report.txt", "docs/report.txt"}}},
      {"a folder's name differing in case makes a pair",
       {{"Docs", Kind::Folder}},
       {{"docs", Kind::Folder}},
       {{"Docs", "docs"}}},
      {"folders ignore time and size",
       {{"Docs", Kind::Folder, "2020-01-01T00:00:00+00:00", 5}},
       {{"Docs", Kind::Folder, "2024-01-01T00:00:00+00:00", 0}},
       {}},
      {"within the second of a time in whole seconds is the same time",
       {{"a", Kind::File, "2024-01-01T10:00:01+00:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:01.800+00:00"}},
       {}},
      {"both with a fraction, less than a second apart differs",
       {{"a", Kind::File, "2024-01-01T10:00:00.900+00:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:01.800+00:00"}},
       {{"a", "a"}}},
      {"nanoseconds match the milliseconds they were cut to",
       {{"a", Kind::File, "2024-01-01T10:00:00.123+00:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:00.123456789+00:00"}},
       {}},
      {"one second apart differs",
       {{"a", Kind::File, "2024-01-01T10:00:00+00:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:01+00:00"}},
       {{"a", "a"}}},
      {"one second apart differs the other way round",
       {{"a", Kind::File, "2024-01-01T10:00:01.5+00:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:00.5+00:00"}},
       {{"a", "a"}}},
      {"times in other forms are compared as instants",
       {{"a", Kind::File, "2024-01-01T12:00:00.5+02:00"}},
       {{"a", Kind::File, "2024-01-01T10:00:00Z"}},
       {}},
      {"sizes differ", {{"a", Kind::File, std::string(kTime), 1}}, {{"a", Kind::File, std::string(kTime), 2}}, {{"a", "a"}}},
      {"an exact match pairs first, the other key stands alone",
       {{"A"}, {"a"}},
       {{"a"}},
       {{"A", none}}},
      {"without exact match, keys pair in byte order",
       {{"AB"}, {"aB"}},
       {{"Ab"}, {"ab"}, {"x"}},
       {{"AB", "Ab"}, {"aB", "ab"}, {none, "x"}}},
      {"unicode lower-casing matches keys",
       {{"Ärger/ΟΔΟΣ.txt", Kind::File, std::string(kTime), 1, "ΟΔΟΣ.txt"}},
       {{"ärger/οδοσ.txt", Kind::File, std::string(kTime), 1, "ΟΔΟΣ.txt"}},
       {}},
      {"a medial sigma is another key", {{"ΟΔΟΣ"}}, {{"οδοσ"}}, {{"ΟΔΟΣ", none}, {none, "οδοσ"}}},
      {"a folder's pair comes before its content",
       {{"New", Kind::Folder}, {"New/a"}, {"New/b/c"}, {"New/b", Kind::Folder}, {"New-x"}},
       {},
       {{"New", none}, {"New-x", none}, {"New/a", none}, {"New/b", none}, {"New/b/c", none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Tree remote = service_tree(c.remote);
    const Tree local = local_tree(c.local);
    auto pairs = pairs_of(remote, local, "/space");
    ASSERT_THAT(pairs, HasValue(_));
    EXPECT_EQ(keys_of(*pairs), c.expected);
  }
}

// With a row that keeps the local time, each side of a file pair is judged
// against the row, not against the other side; without one (or with a row
// of another node) the two sides are compared with each other.
TEST(TreeCompare, FilesWithARowAreJudgedAgainstItSideBySide) {
  struct Case {
    std::string label;
    std::string service;
    std::string local;
    std::optional<SeenFile> row;
    bool differs;
  };
  // Builds a row from the node's id and the two times last seen, service first and local second.
  // Swapping them would still compile, as both are texts.
  const auto seen = [](std::string id, std::string_view service, std::string_view local) {
    return SeenFile{std::move(id), common::SeenTimes{at(service), at(local)}};
  };
  // In the first case the service time is unchanged, but the local one moved from .000345678 to
  // .600345678. Against the row that is a change, while side against side it would vanish in the
  // whole-second rule. The clamped case is the reverse: the sides are decades apart, yet each
  // equals its own seen time, so there is no pair.
  const std::vector<Case> cases = {
      {"a rewrite 600 ms later hides in the service's whole second no more", "2026-01-10T08:00:00Z",
       "2026-01-10T08:00:00.600345678Z",
       seen("id:a.txt", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.000345678Z"), true},
      {"a rewrite 50 ms later against a millisecond service", "2026-01-10T08:00:00.100Z",
       "2026-01-10T08:00:00.150123456Z",
       seen("id:a.txt", "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100123456Z"), true},
      {"both sides as the row saw them", "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100123456Z",
       seen("id:a.txt", "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.100123456Z"), false},
      {"a time the file system clamped", "2500-01-01T00:00:00Z", "2446-05-10T22:38:55Z",
       seen("id:a.txt", "2500-01-01T00:00:00Z", "2446-05-10T22:38:55Z"), false},
      {"a new time on the service", "2026-01-10T08:00:05Z", "2026-01-10T08:00:00.000345678Z",
       seen("id:a.txt", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.000345678Z"), true},
      {"no row: the two sides against each other", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.600345678Z",
       std::nullopt, false},
      {"a row of another node: the two sides against each other", "2026-01-10T08:00:00Z",
       "2026-01-10T08:00:00.600345678Z",
       seen("id:other", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.000345678Z"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Name and size are the same on both sides, so only the time rule can produce a pair. The
    // fixture gives this node the id "id:a.txt", which a row has to carry to count.
    const Tree remote = service_tree({{"a.txt", Kind::File, c.service, 5}});
    const Tree local = local_tree({{"a.txt", Kind::File, c.local, 5}});
    SeenFiles rows;
    if (c.row) rows.emplace("a.txt", *c.row);
    auto pairs = pairs_of(remote, local, "/space", nullptr, &rows);
    ASSERT_THAT(pairs, HasValue(_));
    EXPECT_EQ(pairs->size(), c.differs ? 1u : 0u);
  }
}

// The rows are held as hashes: a look-up still tells no row, another node's
// row and this node's row apart, and a later row at one path replaces the
// earlier, also when rows come after a look-up.
TEST(SeenFiles, FindsTheRowAtAPathAndTellsWhetherItHoldsTheNode) {
  // Makes times from whole seconds and leaves the local time unset, which a row may do.
  const auto times = [](std::int64_t s) { return common::SeenTimes{util::UtcTime::from_unix(s, 0).value(), std::nullopt}; };
  SeenFiles rows;
  rows.insert_or_assign("a.txt", SeenFile{"A", times(1)});
  rows.insert_or_assign("b.txt", SeenFile{"B", times(2)});
  // Replaces the first row at "a.txt" along with its node id, so the size stays 2. A look-up with
  // the old id "A" still finds a row but says it belongs to another node, which differs from
  // finding no row at all.
  rows.insert_or_assign("a.txt", SeenFile{"A2", times(3)});
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.find("c.txt", "A").has_value());
  ASSERT_TRUE(rows.find("a.txt", "A2").has_value());
  EXPECT_TRUE(rows.find("a.txt", "A2")->same_node);
  EXPECT_EQ(rows.find("a.txt", "A2")->times->service, times(3).service);
  EXPECT_FALSE(rows.find("a.txt", "A")->same_node);
  // Comes after several look-ups on purpose: a row added now must be found just like the ones
  // added before.
  rows.insert_or_assign("b.txt", SeenFile{"B", times(4)});
  EXPECT_EQ(rows.find("b.txt", "B")->times->service, times(4).service);
  EXPECT_EQ(rows.size(), 2u);
}

TEST(TreeCompare, PairsCarryCopiesOfBothEntriesAndTheirSides) {
  // The sizes 3 and 4 make the pair, since the file names are equal and the folder's letter case
  // does not count. Each side keeps its own spelling of the key.
  const Tree remote = service_tree({{"Docs/Report.txt", Kind::File, std::string(kTime), 3}});
  const Tree local = local_tree({{"docs/Report.txt", Kind::File, std::string(kTime), 4}});
  auto pairs = pairs_of(remote, local, "/space");
  ASSERT_THAT(pairs, HasValue(_));
  ASSERT_EQ(pairs->size(), 1u);
  const auto& [r, l] = pairs->front();
  ASSERT_TRUE(r && l);
  EXPECT_EQ(r->key, "Docs/Report.txt");
  EXPECT_FALSE(r->is_local);
  EXPECT_EQ(r->entry.size, 3u);
  EXPECT_THAT(try_from<types::Node>(r->entry), HasValue(Field(&types::Node::rpath, "Docs/Report.txt")));
  EXPECT_EQ(l->key, "docs/Report.txt");
  EXPECT_TRUE(l->is_local);
  EXPECT_EQ(l->entry.size, 4u);
  EXPECT_THAT(try_from<FileMetadata>(l->entry), HasValue(Field(&FileMetadata::st_size, 4)));
}

// The executor reads the pairs from references into the trees while it adds
// the folders it creates to the service tree: every pair reads as its copy
// taken at once did, before and after the tree grew.
TEST(TreeCompare, DifferencesReadAsTheCopiesDoWhileTheServiceTreeGrows) {
  // Together the two trees give all three shapes of pair: service only, both sides, and local
  // only. The service tree is not const because it grows below.
  Tree remote = service_tree({{"A", Kind::Folder}, {"A/new.txt"}, {"b.txt", Kind::File, std::string(kTime), 3}});
  const Tree local = local_tree({{"b.txt", Kind::File, std::string(kTime), 4}, {"c", Kind::Folder}, {"c/d.txt"}});
  auto copies = pairs_of(remote, local, "/space");
  // Holds references into both trees, so both have to outlive it. The copies taken one line
  // earlier are the yardstick it is measured against.
  auto refs = remote.differences(local, "/space");
  ASSERT_THAT(copies, HasValue(_));
  ASSERT_THAT(refs, HasValue(_));
  ASSERT_EQ(refs->size(), copies->size());
  auto same_as_copies = [&] {
    for (std::size_t i = 0; i < refs->size(); ++i) {
      const auto pair = refs->at(i);
      const auto& copy = (*copies)[i];
      // The inequality is true when exactly one side has an entry, which is what one_sided()
      // reports.
      EXPECT_EQ(refs->one_sided(i), copy.first.has_value() != copy.second.has_value()) << i;
      // Checks the service side and then the local side with one body. The pointers avoid copying
      // the entries just to loop over them.
      for (const auto& [got, want] : {std::pair{&pair.first, &copy.first}, std::pair{&pair.second, &copy.second}}) {
        ASSERT_EQ(got->has_value(), want->has_value()) << i;
        if (!*got) continue;
        EXPECT_EQ((*got)->key, (*want)->key);
        EXPECT_EQ((*got)->is_local, (*want)->is_local);
        EXPECT_EQ((*got)->entry.size, (*want)->entry.size);
        EXPECT_EQ((*got)->entry.id, (*want)->entry.id);
        EXPECT_EQ((*got)->entry.modified, (*want)->entry.modified);
      }
    }
  };
  same_as_copies();
  for (int i = 0; i < 3000; ++i) {  // past a chunk of records and a block of texts
    ASSERT_THAT(remote.add(fmt::format("c/made-{}", i), entry_from_node(service_node(fmt::format("c/made-{}", i),
                                                                                     NodeType::NodeTypeFolderFolder, 0))),
                IsOk());
  }
  same_as_copies();
  // Pairs given as copies read as given.
  const Differences given(*copies);
  ASSERT_EQ(given.size(), copies->size());
  EXPECT_EQ(keys_of({given.at(0)}), keys_of({copies->front()}));
}

TEST(TreeCompare, FileAgainstFolderFailsTheWholeComparison) {
  // The service's folder "Team" meets the local file "team". The files "a", "b" and "z" would give
  // pairs by themselves, but without a list for mismatches none of them is returned.
  const Tree remote = service_tree({{"a"}, {"Team", Kind::Folder}, {"z"}});
  const Tree local = local_tree({{"b"}, {"team"}});
  auto pairs = pairs_of(remote, local, "/s");
  using CompareError = errors::TreeErrors::CompareError;
  ASSERT_THAT(pairs, HasError(VariantWith<CompareError>(_)));
  const auto& e = std::get<CompareError>(pairs.error().variant());
  EXPECT_EQ(e.message, R"(can't handle nodes of inequal type, server key: "Team", type: NodeTypeFolderFolder , )"
                       R"(local okey: "team", type: NodeTypeFile)");
  EXPECT_EQ(e.code, "SYNC_TREE_1");
  ASSERT_TRUE(e.additional_data.has_value());
  // The third argument of pairs_of plays no part in matching here; it is carried into the error
  // together with both keys, so the report can say which space was compared.
  EXPECT_EQ(e.additional_data->space_path, "/s");
  EXPECT_EQ(e.additional_data->skey, "Team");
  EXPECT_EQ(e.additional_data->okey, "team");
}

// Given a list for them, a file against a folder is left out with
// everything below it on both sides, and the rest is compared.
TEST(TreeCompare, FileAgainstFolderIsLeftOutWithEverythingBelowIt) {
  // "Team-2" sorts between "Team" and "Team/in.txt", since "-" comes before "/". The content of a
  // left-out folder thus does not follow it directly, and "Team/in.txt" must still be dropped. It
  // would otherwise appear as a service-only pair.
  const Tree remote = service_tree({{"a"}, {"Team", Kind::Folder}, {"Team/in.txt"}, {"Team-2"}, {"z"}});
  const Tree local = local_tree({{"b"}, {"team"}, {"Team-2"}});
  std::vector<LeftOut> mismatched;
  auto pairs = pairs_of(remote, local, "/s", &mismatched);
  ASSERT_THAT(pairs, HasValue(_));
  std::vector<std::string> keys;
  for (const auto& [r, l] : *pairs) keys.push_back(r ? r->key : l->key);
  EXPECT_THAT(keys, ElementsAre("a", "b", "z"));
  ASSERT_EQ(mismatched.size(), 1u);
  // The mismatch is listed once and under the local key, although the service spells it "Team".
  EXPECT_EQ(mismatched[0].key, "team");
  EXPECT_THAT(mismatched[0].reason, HasSubstr("can't handle nodes of inequal type"));
}

TEST(TreeCompare, TimeThatDoesNotParseFailsTheWholeComparison) {
  const Tree remote = service_tree({{"a", Kind::File, "yesterday"}});
  // The sizes differ as well, 1 and 2, which would be enough for a pair. The time is still parsed,
  // and its failure wins over the difference in size.
  const Tree local = local_tree({{"a", Kind::File, std::string(kTime), 2}});
  EXPECT_THAT(pairs_of(remote, local, "/s"), HasError(VariantWith<errors::TreeErrors::OtherError>(_)));
  // Folders do not look at their times.
  const Tree remote_folder = service_tree({{"a", Kind::Folder, "yesterday"}});
  const Tree local_folder_tree = local_tree({{"a", Kind::Folder}});
  EXPECT_THAT(pairs_of(remote_folder, local_folder_tree, "/s"), HasValue(IsEmpty()));
}

// Random trees with keys that collide in letter case: every key takes part in
// exactly one pair or one equal match, the pairs come in lower-cased order
// with matching keys, and a local tree brought in line with the pairs
// compares equal. Replays with --gtest_random_seed.
TEST(TreeCompare, RandomTreesKeepTheComparisonInvariants) {
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  // Chosen to collide: most parts have a partner with the same lower-cased form, and "ΟΔΟΣ" meets
  // "οδος" through the final sigma. "a_b" and "a-b" sort on either side of "a/b", which strains
  // the ordering check.
  const std::vector<std::string> parts = {"a", "A", "b", "B", "ä", "Ä", "a_b", "a-b", "ΟΔΟΣ", "οδος"};
  auto random_key = [&] {
    std::string key = parts[rng() % parts.size()];
    // Adds up to two further components, so keys have one to three. The folders above a key need
    // not exist as entries.
    const int depth = static_cast<int>(rng() % 3);
    for (int d = 0; d < depth; ++d) key += "/" + parts[rng() % parts.size()];
    return key;
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::map<std::string, Item> remote_items;
    std::map<std::string, Item> local_items;
    for (int n = static_cast<int>(rng() % 60); n > 0; --n) {
      // About one item in four is a folder, and the size is 0 or 1, so files at one key differ now
      // and then.
      Item item{random_key(), rng() % 4 == 0 ? Kind::Folder : Kind::File, std::string(kTime), rng() % 2};
      const bool on_remote = rng() % 3 != 0;
      const bool on_local = rng() % 3 != 0;
      // emplace keeps the item already stored when a key is drawn again. The sides can then
      // differ: if "a" was drawn with size 0 for the service only and later with size 1 for both,
      // the service keeps 0 and the local side gets 1.
      if (on_remote) remote_items.emplace(item.key, item);
      if (on_local) local_items.emplace(item.key, item);
    }
    // Equal lower-cased keys must have one type on both sides; otherwise the
    // comparison fails, which the test above covers.
    std::map<std::string, Kind> kind_of;
    // The first type met for a lower-cased key wins, because emplace returns the existing element
    // on later calls. The service items go first, so theirs decides wherever both sides have such
    // a key.
    for (auto* items : {&remote_items, &local_items}) {
      for (auto& [key, item] : *items) item.kind = kind_of.emplace(util::to_lower(key), item.kind).first->second;
    }
    std::vector<Item> remote_list;
    std::vector<Item> local_list;
    for (auto& [key, item] : remote_items) remote_list.push_back(item);
    for (auto& [key, item] : local_items) local_list.push_back(item);
    // Entries would otherwise be added in the sorted order of the map, and a comparison that
    // forgot to sort might pass unnoticed.
    std::shuffle(remote_list.begin(), remote_list.end(), rng);
    const Tree remote = service_tree(remote_list);
    const Tree local = local_tree(local_list);
    auto pairs = pairs_of(remote, local, "/s");
    ASSERT_THAT(pairs, HasValue(_));

    std::map<std::string, int> remote_seen;
    std::map<std::string, int> local_seen;
    std::string previous;
    for (const auto& [r, l] : *pairs) {
      ASSERT_TRUE(r || l);
      const std::string lower = util::to_lower(r ? r->key : l->key);
      // Not a strict order: several pairs may share one lower-cased key, for example when "AB"
      // pairs with "Ab" and "aB" with "ab".
      EXPECT_LE(previous, lower);
      previous = lower;
      if (r) ++remote_seen[r->key];
      if (l) ++local_seen[l->key];
      if (r && l) {
        EXPECT_EQ(util::to_lower(r->key), util::to_lower(l->key));
      }
    }
    // Each key is in at most one pair, and per lower-cased key as many keys
    // stand alone as one side has more than the other.
    std::map<std::string, int> balance;
    std::map<std::string, int> alone;
    for (const auto& [key, item] : remote_items) {
      EXPECT_LE(remote_seen[key], 1) << key;
      ++balance[util::to_lower(key)];
    }
    for (const auto& [key, item] : local_items) {
      EXPECT_LE(local_seen[key], 1) << key;
      --balance[util::to_lower(key)];
    }
    for (const auto& [r, l] : *pairs) {
      if (!r || !l) ++alone[util::to_lower(r ? r->key : l->key)];
    }
    // Reading alone[lower] for a key with no lone entry inserts a 0, which is the value wanted
    // there.
    for (const auto& [lower, difference] : balance) EXPECT_EQ(alone[lower], std::abs(difference)) << lower;

    // Bring the local side in line: the service's entry wins every pair.
    std::map<std::string, Item> fixed = local_items;
    for (const auto& [r, l] : *pairs) {
      // The erase has to come before the assignment. When both sides spell the key alike, the
      // other order would delete the entry just written. A local-only pair is simply erased, and a
      // service-only pair is simply added.
      if (l) fixed.erase(l->key);
      if (r) fixed[r->key] = remote_items.at(r->key);
    }
    std::vector<Item> fixed_list;
    for (auto& [key, item] : fixed) fixed_list.push_back(item);
    // The local tree is a temporary that is gone after this statement. The result can still be
    // read on the next line because pairs_of returns copies of the entries, not references into
    // the trees.
    auto again = pairs_of(remote, local_tree(fixed_list), "/s");
    EXPECT_THAT(again, HasValue(IsEmpty()));
  }
}

}  // namespace
}  // namespace tarvik::tree
