// The end phase and the seams before every look that guards an act against a
// change made during the pass: a test changes the disk at exactly that
// moment, through the in-process pause hook, and the act must not go.
#include "engine/end_phase.hpp"
#include "engine/placed.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/operator.hpp"
#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"
#include "test_settings.hpp"

namespace tarvik::end_phase {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using Scenario = testing::SpaceScenario;
using test_settings::Pause;

// Runs `act` once, at the first pause `pause` whose item ends with `item`.
class PauseOnce {
 public:
  PauseOnce(Pause pause, std::string item, std::function<void()> act) {
    test_settings::set_pause_hook([this, pause, item = std::move(item), act = std::move(act)](Pause at,
                                                                                             std::string_view what) {
      if (at != pause || !what.ends_with(item) || done_.exchange(true)) return;
      act();
    });
  }
  ~PauseOnce() { test_settings::set_pause_hook({}); }
  PauseOnce(const PauseOnce&) = delete;
  PauseOnce& operator=(const PauseOnce&) = delete;
  bool done() const { return done_; }

 private:
  // Read by every thread that reaches a pause (the queue's too).
  std::atomic<bool> done_ = false;
};

void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

std::vector<std::string> renames(Scenario& s) {
  std::vector<std::string> out;
  for (const auto& call : s.client().calls("rename_node")) out.push_back(call.args.at(0));
  return out;
}

struct SeamCase {
  const char* name;
  std::function<void(Scenario&)> arrange;
  Pause pause;
  const char* item;
  std::function<void(Scenario&)> meanwhile;
  std::function<void(Scenario&)> check;
};

void PrintTo(const SeamCase& c, std::ostream* out) { *out << c.name; }

// "g/y.txt" deleted here before the pass: to delete on the service.
void deleted_here(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_file("g/keep.txt", "K", "k");
  s.row(s.remote_file("g/y.txt", "Y", "y"));
}

// "g/sub/l.txt" deleted on the service: to move to the Trash here.
void deleted_there(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_folder("g/sub", "SUB");
  s.row(s.file_node("g/sub/l.txt", "L", "l"));
  s.local_file("g/sub/l.txt", "l", Scenario::kT0, "L");
}

void nothing_deleted_on_service(Scenario& s) {
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_TRUE(s.stored("g/y.txt"));
  EXPECT_TRUE(s.flags().snapshot().file_system_changed) << "the next pass must run";
  EXPECT_THAT(s.flags().waiting_note().value_or(""), HasSubstr("1 deletions wait: "));
  EXPECT_THAT(s.errors(), IsEmpty()) << "a wait is no sync error";
}

// The wait names the folder that changed, in the sync status.
std::function<void(Scenario&)> waits_for(std::string folder) {
  return [folder = std::move(folder)](Scenario& s) {
    nothing_deleted_on_service(s);
    EXPECT_EQ(s.flags().waiting_note(), fmt::format("1 deletions wait: {} is still changing", s.full(folder)));
  };
}

// As deleted_here, beside a folder "g/c" of two files.
void deleted_here_beside_a_folder(Scenario& s) {
  deleted_here(s);
  s.synced_folder("g/c", "C");
  s.synced_file("g/c/1.txt", "C1", "1");
  s.synced_file("g/c/2.txt", "C2", "2");
}

// As deleted_here_beside_a_folder, and a colleague's new file "g/new.txt"
// that the pass downloads into the group folder.
void deleted_here_with_a_download(Scenario& s) {
  deleted_here_beside_a_folder(s);
  s.remote_file("g/new.txt", "N", "new");
}

// Waits until the pass's download has ended: its row is stored after the
// file took its place.
void downloaded(Scenario& s) {
  ASSERT_TRUE(s.node_state().wait_for_row("g/new.txt", std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

// "g/sub" with "g/sub/l.txt" deleted on the service: to move to the Trash.
void folder_deleted_there(Scenario& s) {
  s.synced_folder("g", "G");
  auto folder = s.file_node("g/sub", "SUB", "");
  folder.type = types::NodeType::NodeTypeFolderFolder;
  s.row(folder);
  s.local_folder("g/sub");
  s.row(s.file_node("g/sub/l.txt", "L", "l"));
  s.local_file("g/sub/l.txt", "l", Scenario::kT0, "L");
}

// The service lists node A as "g/docs/a.txt"; here it stands, without a
// row, as "g/docs/b.txt".
void node_elsewhere_without_row(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_folder("g/docs", "D");
  s.remote_file("g/docs/a.txt", "A", "alpha");
  s.local_file("g/docs/b.txt", "alpha", Scenario::kT0, "A");
}

const SeamCase kSeams[] = {
    {"ServiceDeletionFileBackRightBefore", deleted_here, Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) { s.local_file("g/y.txt", "y", Scenario::kT0, "Y"); }, nothing_deleted_on_service},
    {"ServiceDeletionGroupFolderEmptiedRightBefore", deleted_here, Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) { fs::remove(s.full("g/keep.txt")); }, nothing_deleted_on_service},
    {"ServiceDeletionWatcherSawAChangeInTheGroup", deleted_here, Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) { s.flags().note_change(s.full("g/elsewhere/z.txt")); }, nothing_deleted_on_service},
    {"ServiceDeletionWatcherSawTheSyncRootGo", deleted_here, Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) { s.flags().note_change(fs::path(s.full("")).parent_path().string()); },
     nothing_deleted_on_service},
    // The pass makes a folder in the group: only that folder is its own
    // write, not the group folder it already found there.
    {"ServiceDeletionWatcherSawAChangeInAGroupThatGotANewFolder",
     [](Scenario& s) {
       deleted_here(s);
       s.remote_folder("g/new", "NEW");
     },
     Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) {
       ASSERT_TRUE(s.exists("g/new")) << "made before the end phase";
       s.flags().note_change(s.full("g/photos/z.txt"));
     },
     nothing_deleted_on_service},
    // An rm -r at work in a sibling of the item: the folders above the
    // item are still, the group is not.
    {"ServiceDeletionSiblingFolderEmptiedRightBefore", deleted_here_beside_a_folder, Pause::BeforeServiceDeletion,
     "g/y.txt", [](Scenario& s) { fs::remove(s.full("g/c/1.txt")); }, waits_for("g/c")},
    // The pass wrote into the group folder itself: the folder is compared
    // with its time after that write, not let through.
    {"ServiceDeletionFolderThePassDownloadedIntoChangedAfter", deleted_here_with_a_download,
     Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) {
       downloaded(s);
       fs::remove(s.full("g/keep.txt"));
     },
     waits_for("g")},
    // The pass's own download is seen by the watcher and changes the group
    // folder's time: neither holds the user's deletion.
    {"ServiceDeletionAfterThePassesOwnDownloadGoes", deleted_here_with_a_download, Pause::BeforeServiceDeletion,
     "g/y.txt",
     [](Scenario& s) {
       downloaded(s);
       s.flags().note_change(s.full("g/new.txt"));
     },
     [](Scenario& s) {
       EXPECT_THAT(s.deleted_ids(), ElementsAre("Y"));
       EXPECT_EQ(s.flags().waiting_note(), std::nullopt);
     }},
    {"ServiceDeletionWatcherSawAChangeInAnotherGroupOnly", deleted_here, Pause::BeforeServiceDeletion, "g/y.txt",
     [](Scenario& s) { s.flags().note_change(s.full("h/z.txt")); },
     [](Scenario& s) { EXPECT_THAT(s.deleted_ids(), ElementsAre("Y")); }},
    {"LocalDeletionFileEditedRightBefore", deleted_there, Pause::BeforeLocalDeletion, "g/sub/l.txt",
     [](Scenario& s) { write(s.full("g/sub/l.txt"), "edited"); },
     [](Scenario& s) {
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
       EXPECT_TRUE(s.stored("g/sub/l.txt"));
     }},
    {"LocalDeletionFolderAboveBecameAFile", deleted_there, Pause::BeforeLocalDeletion, "g/sub/l.txt",
     [](Scenario& s) {
       fs::rename(s.full("g/sub"), s.full("g/away"));
       write(s.full("g/sub"), "a file now");
     },
     [](Scenario& s) {
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
       EXPECT_THAT(s.errors(), IsEmpty()) << "a folder that became a file is gone, no error";
     }},
    // A name the walk could not read, and that begins as the names the
    // trees pass over: the folder holds something the service never had.
    {"LocalDeletionFolderGotAnUnreadableNameRightBefore", folder_deleted_there, Pause::BeforeLocalDeletion, "g/sub",
     [](Scenario& s) { write(s.full("g/sub/~$caf\xe9.txt"), "latin"); },
     [](Scenario& s) {
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
       EXPECT_TRUE(s.stored("g/sub"));
     }},
    // Nothing shows this computer moved it: the local item follows the
    // service's place, unless another item took its place meanwhile.
    {"UnrowedFollowItemReplacedRightBefore", node_elsewhere_without_row, Pause::BeforeUnrowedMove, "g/docs/b.txt",
     [](Scenario& s) {
       fs::rename(s.full("g/docs/b.txt"), s.full("g/docs/c.txt"));
       write(s.full("g/docs/b.txt"), "beta");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/docs/b.txt"), "beta");
       EXPECT_EQ(s.read("g/docs/c.txt"), "alpha");
       EXPECT_THAT(renames(s), IsEmpty());
     }},
    {"UnrowedMoveItemMovedAgainRightBefore",
     [](Scenario& s) {
       node_elsewhere_without_row(s);
       // Placed here by a download whose row was lost: the evidence that the
       // user moved it, so the node is to be moved on the service.
       ASSERT_TRUE(placed::PlacedRecord(s.placed_file()).add("A", s.full("g/docs/a.txt")).has_value());
     },
     Pause::BeforeUnrowedMove, "g/docs/b.txt",
     [](Scenario& s) { fs::rename(s.full("g/docs/b.txt"), s.full("g/docs/c.txt")); },
     [](Scenario& s) { EXPECT_THAT(renames(s), IsEmpty()); }},
    {"DownloadFolderBecameAFileBeforeItsRow",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.synced_folder("g/sub", "SUB");
       s.remote_file("g/sub/new.txt", "N", "n");
     },
     Pause::BeforeRowStored, "g/sub",
     [](Scenario& s) {
       fs::rename(s.full("g/sub"), s.full("g/away"));
       write(s.full("g/sub"), "a file now");
     },
     [](Scenario& s) { EXPECT_FALSE(s.stored("g/sub/new.txt")) << "no row for a file that is not there"; }},
};

class EndPhaseSeams : public ::testing::TestWithParam<SeamCase> {};

TEST_P(EndPhaseSeams, AChangeAtTheSeamStopsTheAct) {
  const auto& c = GetParam();
  Scenario s;
  c.arrange(s);
  PauseOnce once(c.pause, c.item, [&] { c.meanwhile(s); });
  ASSERT_THAT(s.run(), IsOk());
  ASSERT_TRUE(once.done()) << "the pass never paused there";
  c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Table, EndPhaseSeams, ::testing::ValuesIn(kSeams),
                         [](const ::testing::TestParamInfo<SeamCase>& info) { return std::string(info.param.name); });

// Without a change at the seam, each act goes: the rows above test the
// looks, not a pass that never acts.
TEST(EndPhase, WithoutAChangeEachActGoes) {
  {
    Scenario s;
    deleted_here(s);
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.deleted_ids(), ElementsAre("Y"));
  }
  {
    Scenario s;
    deleted_there(s);
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/sub/l.txt")));
  }
}

// The mass-deletion rule alone: counts by group, carries a hold seen before.
TEST(EndPhase, MassDeletionRuleHoldsByGroupAndCarriesAHoldSeenBefore) {
  tree::Tree service(false);
  auto add = [&](const std::string& key, const std::string& id, types::NodeType type) {
    types::Node node;
    node.id = id;
    node.rpath = key;
    node.name = fs::path(key).filename().string();
    node.type = type;
    node.created = Scenario::kT0;
    ASSERT_TRUE(service.add(key, tree::entry_from_node(node)));
  };
  add("g", "G", types::NodeType::NodeTypeFolderFolder);
  add("h", "H", types::NodeType::NodeTypeFolderFolder);
  std::vector<std::string> deletions;
  std::set<std::string> all_g;
  for (int i = 0; i < 60; ++i) {
    add(fmt::format("g/f{:02}", i), fmt::format("G{:02}", i), types::NodeType::NodeTypeFile);
    add(fmt::format("h/f{:02}", i), fmt::format("H{:02}", i), types::NodeType::NodeTypeFile);
    deletions.push_back(fmt::format("g/f{:02}", i));
    all_g.insert(fmt::format("G{:02}", i));
  }
  deletions.push_back("h/f00");
  const auto first = judge_mass_deletions(service, deletions, {});
  EXPECT_THAT(first.go_now, ElementsAre("h/f00"));
  EXPECT_EQ(first.hold, all_g);
  ASSERT_EQ(first.groups.size(), 1u);
  EXPECT_EQ(first.groups[0].going, 60u);
  EXPECT_FALSE(first.groups[0].carried);
  const auto second = judge_mass_deletions(service, deletions, first.hold);
  EXPECT_EQ(second.go_now.size(), 61u);
  EXPECT_THAT(second.hold, IsEmpty());
}

}  // namespace
}  // namespace tarvik::end_phase
