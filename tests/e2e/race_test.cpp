// Deletions against what the user does while a pass runs, the built
// `tarvik-helper` against the test service in a private HOME: a sync root
// removed between the walk and the end phase deletes nothing on the service,
// a folder the user deleted still goes in one pass, a mass deletion waits
// for a second pass, and a deletion refused on one side holds back nothing
// else on either side.
//
// The helper pauses between its decisions and its deletions on a FIFO named
// by TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING: the test changes the disk
// while the pass waits there, and only then lets it go on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::Running;
using testing::ServiceEndpoint;
using testing::write_file;

constexpr auto kWait = 90s;

class Race : public testing::OneGroupAccount {
 protected:
  void SetUp() override {
    OneGroupAccount::SetUp();
    if (HasFatalFailure()) return;
    docs_ = service_.add_folder("r1", "docs");
    top_ = service_.add_file("r1", "top.txt", "top");
  }

  // `count` files docs/f00.txt... with the content "file NN".
  void add_docs(int count) {
    for (int i = 0; i < count; ++i) {
      ids_.push_back(service_.add_file(docs_, fmt::format("f{:02}.txt", i), fmt::format("file {:02}", i)));
    }
  }

  std::map<std::string, std::string> environment() const {
    auto env = testing::helper_env(dir_, server_);
    env["TARVIK_SOCKET"] = dir_.at("data.sock");
    return env;
  }
  std::unique_ptr<Running> start(std::map<std::string, std::string> extra = {}) {
    auto env = environment();
    env.merge(extra);
    return std::make_unique<Running>(testing::keyring_session_argv({"sync", "g1"}), env);
  }
  // One whole pass that ends with `status`: 0, or 1 when an item of it
  // failed (the pass then says so).
  std::string pass(std::map<std::string, std::string> extra = {}, int status = 0) {
    auto running = start(std::move(extra));
    EXPECT_EQ(running->wait_exit(kWait), status) << running->output();
    return running->output();
  }
  void first_pass(int docs) {
    add_docs(docs);
    store_token();
    pass();
    ASSERT_EQ(read_file(local("docs/f00.txt")), "file 00");
    service_.clear_requests();
  }

  // A pass that stops between its decisions and its deletions, where
  // `meanwhile` runs; then it goes on to its end.
  std::string pass_interrupted(const std::function<void()>& meanwhile) {
    const std::string fifo = dir_.at("pause.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto running = start({{"TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING", fifo}});
    const int writer = running->open_when_paused(fifo, kWait);
    EXPECT_GE(writer, 0) << "the pass never paused:\n" << running->output();
    if (writer >= 0) {
      meanwhile();
      EXPECT_EQ(::write(writer, "x", 1), 1);
      ::close(writer);
    }
    EXPECT_EQ(running->wait_exit(kWait), 0) << running->output();
    fs::remove(fifo);
    return running->output();
  }

  std::string local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  std::string sync_root() const { return dir_.at("home/tarvik"); }
  std::string trash() const { return dir_.at("data/Trash/files"); }
  std::set<std::string> trashed_contents() const {
    std::set<std::string> out;
    if (!fs::exists(trash())) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash())) {
      if (e.is_regular_file()) out.insert(read_file(e.path().string()));
    }
    return out;
  }
  std::size_t deletions() const { return service_.requests(ServiceEndpoint::DeleteNode).size(); }
  bool on_service(const std::string& id) const { return service_.node(id).has_value(); }

  std::string docs_, top_;
  std::vector<std::string> ids_;  // docs/fNN.txt
};

TEST_F(Race, ASyncRootRemovedBeforeTheEndPhaseDeletesNothingAndTheNextPassRestoresIt) {
  first_pass(20);
  // The user's own deletion: decided by the walk, then the whole sync root
  // goes before it is carried out.
  fs::remove(local("docs/f00.txt"));

  const auto output = pass_interrupted([&] { fs::remove_all(sync_root()); });
  EXPECT_EQ(deletions(), 0u) << output;
  for (const auto& id : ids_) EXPECT_TRUE(on_service(id)) << id;
  EXPECT_TRUE(on_service(docs_));
  EXPECT_TRUE(on_service(top_));

  const auto again = pass();
  EXPECT_EQ(deletions(), 0u) << again;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read_file(local(fmt::format("docs/f{:02}.txt", i))), fmt::format("file {:02}", i));
  }
  EXPECT_EQ(read_file(local("top.txt")), "top");
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

// An rm -rf of the sync root that the walk lands in: two folders already
// gone, the group folder still emptied while the pass waits before its end
// phase. The group folder is the same folder, but not still: nothing is
// deleted on the service; once the rm has ended, the next pass fetches the
// whole group again.
TEST_F(Race, AnRmStillAtWorkInTheGroupFolderDeletesNothingOnTheService) {
  const auto a = service_.add_folder("r1", "a");
  const auto b = service_.add_folder("r1", "b");
  const auto in_a = service_.add_file(a, "x.txt", "in a");
  const auto in_b = service_.add_file(b, "y.txt", "in b");
  first_pass(5);
  fs::remove_all(local("a"));
  fs::remove_all(local("b"));

  const auto output = pass_interrupted([&] {
    fs::remove_all(local("docs"));
    fs::remove(local("top.txt"));
  });
  EXPECT_EQ(deletions(), 0u) << output;
  for (const auto& id : {a, b, in_a, in_b, docs_, top_}) EXPECT_TRUE(on_service(id)) << id;

  fs::remove_all(sync_root());
  const auto again = pass();
  EXPECT_EQ(deletions(), 0u) << again;
  EXPECT_EQ(read_file(local("a/x.txt")), "in a");
  EXPECT_EQ(read_file(local("b/y.txt")), "in b");
  EXPECT_EQ(read_file(local("docs/f04.txt")), "file 04");
  EXPECT_EQ(read_file(local("top.txt")), "top");
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

// A group of folders a and b (10 files each), docs (`docs` files) and
// top.txt, synced; `colleague` adds a file the next pass downloads into the
// group folder.
class RaceRm : public Race, public ::testing::WithParamInterface<bool> {
 protected:
  void synced_group(int docs) {
    for (const char* name : {"a", "b"}) {
      const auto folder = service_.add_folder("r1", name);
      for (int i = 0; i < 10; ++i) service_.add_file(folder, fmt::format("{}{}.txt", name, i), "small");
    }
    first_pass(docs);
  }
  void expect_all_back() {
    EXPECT_EQ(read_file(local("a/a0.txt")), "small");
    EXPECT_EQ(read_file(local("b/b9.txt")), "small");
    EXPECT_EQ(read_file(local(fmt::format("docs/f{:02}.txt", ids_.size() - 1))),
              fmt::format("file {:02}", ids_.size() - 1));
    EXPECT_EQ(read_file(local("top.txt")), "top");
  }
};

// An rm -rf of the group folder that a pass lands in: a and b are gone at
// the walk; while the pass waits before its end phase the rm works inside
// docs, a sibling of what the walk found missing, and then in the group
// folder itself (right after the pass downloaded a colleague's file there).
// Nothing is deleted on the service; the next pass fetches the group again.
TEST_P(RaceRm, AnRmOfTheGroupFolderAtWorkInASiblingDeletesNothingOnTheService) {
  const bool colleague = GetParam();
  synced_group(200);
  if (colleague) service_.add_file("r1", "news.txt", "from a colleague");
  fs::remove_all(local("a"));
  fs::remove_all(local("b"));
  const auto output = pass_interrupted([&] {
    if (colleague) {
      ASSERT_TRUE(Running::eventually([&] { return read_file(local("news.txt")) == "from a colleague"; }, kWait));
      std::this_thread::sleep_for(1500ms);  // its row is stored
      fs::remove(local("top.txt"));
    }
    for (int i = 0; i < 120; ++i) fs::remove(local(fmt::format("docs/f{:02}.txt", i)));
  });
  EXPECT_EQ(deletions(), 0u) << output;
  EXPECT_THAT(output, HasSubstr("changed since the walk"));

  fs::remove_all(local(""));
  const auto again = pass();
  EXPECT_EQ(deletions(), 0u) << again;
  expect_all_back();
  if (colleague) {
    EXPECT_EQ(read_file(local("news.txt")), "from a colleague");
  }
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RaceRm, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AfterAColleaguesDownload" : "Plain");
});

// The same rm without a pause: it removes a and b, then empties docs at a
// steady pace while a one-shot pass starts, and ends with the group folder.
// Whatever the pass saw, nothing is deleted on the service.
TEST_F(RaceRm, AnRmOfTheGroupFolderRacingASyncDeletesNothingOnTheService) {
  synced_group(300);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    std::thread rm([&] {
      fs::remove_all(local("a"));
      fs::remove_all(local("b"));
      for (int i = 0; i < 300; ++i) {
        fs::remove(local(fmt::format("docs/f{:02}.txt", i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + run));
      }
      fs::remove_all(local(""));
    });
    while (fs::exists(local("b"))) std::this_thread::sleep_for(1ms);
    // A folder that vanished while the walk read it is that item's error.
    auto running = start();
    const auto status = running->wait_exit(kWait);
    EXPECT_TRUE(status == 0 || status == 1) << running->output();
    const auto racing = running->output();
    rm.join();
    EXPECT_EQ(deletions(), 0u) << racing;
    const auto again = pass();
    EXPECT_EQ(deletions(), 0u) << again;
    expect_all_back();
  }
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

// A one-shot pass holds the sync root: a helper with another data folder
// (sync or sync-service) is refused while it runs.
TEST_F(Race, ASyncHoldsTheSyncRootAgainstAHelperWithAnotherDataFolder) {
  first_pass(2);
  fs::create_directories(dir_.at("data2"));
  fs::remove(local("docs/f00.txt"));  // work for the pass: it pauses in its executor
  pass_interrupted([&] {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, {"sync-service"}}) {
      auto env = testing::helper_env(dir_, server_, "data2");
      env["TARVIK_SOCKET"] = dir_.at("data2.sock");
      Running second(testing::keyring_session_argv(args), env);
      EXPECT_EQ(second.wait_exit(kWait), 1) << second.output();
      EXPECT_THAT(second.output(), HasSubstr("another tarvik-helper is already running for this user"));
    }
  });
  EXPECT_FALSE(fs::exists(dir_.at("data2/tarvik-app/dbs")));
}

// The user's rm -rf of one folder, not of the sync root: the walk's
// decision holds at the end phase and goes in that same pass.
TEST_F(Race, AFolderTheUserDeletedIsDeletedOnTheServiceInOnePass) {
  first_pass(5);
  fs::remove_all(local("docs"));

  const auto output = pass_interrupted([] {});
  EXPECT_FALSE(on_service(docs_)) << output;
  for (const auto& id : ids_) EXPECT_FALSE(on_service(id)) << id;
  EXPECT_TRUE(on_service(top_));
  EXPECT_FALSE(fs::exists(local("docs")));
  EXPECT_EQ(read_file(local("top.txt")), "top");
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

// 55 of the group's 61 files missing: the first pass holds them and says
// so; the second, seeing the same, deletes them. Nothing comes back between.
TEST_F(Race, AMassDeletionWaitsOnePassThenGoes) {
  first_pass(60);
  for (int i = 0; i < 55; ++i) fs::remove(local(fmt::format("docs/f{:02}.txt", i)));

  const auto held = pass();
  EXPECT_THAT(held, HasSubstr("holding the removal of 55 of 61 files of Team"));
  EXPECT_EQ(deletions(), 0u);
  for (const auto& id : ids_) EXPECT_TRUE(on_service(id)) << id;
  EXPECT_FALSE(fs::exists(local("docs/f00.txt")));

  const auto confirmed = pass();
  EXPECT_EQ(deletions(), 55u) << confirmed;
  for (int i = 0; i < 60; ++i) EXPECT_EQ(on_service(ids_[i]), i >= 55) << i;
  EXPECT_EQ(read_file(local("docs/f59.txt")), "file 59");
  EXPECT_FALSE(fs::exists(local("docs/f00.txt")));
  EXPECT_TRUE(on_service(top_));
  EXPECT_THAT(trashed_contents(), IsEmpty());
}

// The service refuses one node's deletion (a read-only file): that file
// fails with an error naming it; the user's other deletion and the
// service's deletion of another file still happen in the same pass.
TEST_F(Race, AServiceRefusalFailsOnlyItsOwnFile) {
  first_pass(3);
  service_.inject(ServiceEndpoint::DeleteNode, testing::fail_with(403), ids_[0]);
  fs::remove(local("docs/f00.txt"));
  fs::remove(local("docs/f01.txt"));
  ASSERT_TRUE(peer().delete_node(top_).has_value());
  service_.clear_requests();

  const auto output = pass({}, 1);
  EXPECT_THAT(output, HasSubstr("leaving Team/docs/f00.txt for the next pass"));
  EXPECT_THAT(output, HasSubstr("sync state  errors: 1"));
  EXPECT_TRUE(on_service(ids_[0]));
  EXPECT_FALSE(on_service(ids_[1]));
  EXPECT_TRUE(on_service(ids_[2]));
  EXPECT_FALSE(fs::exists(local("docs/f00.txt")));
  EXPECT_EQ(read_file(local("docs/f02.txt")), "file 02");
  EXPECT_FALSE(fs::exists(local("top.txt")));
  EXPECT_EQ(trashed_contents(), std::set<std::string>{"top"});
}

// An immutable file cannot go to the Trash: it stays with an error naming
// it; the service's other deletion goes to the Trash and the user's deletion
// reaches the service in the same pass.
TEST_F(Race, ALocalDeletionThatFailsFailsOnlyItsOwnFile) {
  first_pass(3);
  const std::string stuck = local("docs/f00.txt");
  if (std::system(fmt::format("chattr +i '{}' 2>/dev/null", stuck).c_str()) != 0) {
    GTEST_SKIP() << "the file system cannot make a file immutable";
  }
  struct Unstick {
    std::string path;
    ~Unstick() { (void)std::system(fmt::format("chattr -i '{}' 2>/dev/null", path).c_str()); }
  } unstick{stuck};
  ASSERT_TRUE(peer().delete_node(ids_[0]).has_value());
  ASSERT_TRUE(peer().delete_node(ids_[1]).has_value());
  fs::remove(local("top.txt"));
  service_.clear_requests();

  // GLib's refused trash keeps two small strings; a full unwind lets the
  // leak check see that they are GLib's, as its suppressions say.
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  const auto output =
      pass({{"LSAN_OPTIONS", fmt::format("{}:fast_unwind_on_malloc=0", leak_options ? leak_options : "")}}, 1);
  EXPECT_THAT(output, HasSubstr("leaving Team/docs/f00.txt for the next pass"));
  EXPECT_THAT(output, HasSubstr("sync state  errors: 1"));
  EXPECT_EQ(read_file(stuck), "file 00");
  EXPECT_FALSE(fs::exists(local("docs/f01.txt")));
  EXPECT_EQ(trashed_contents(), std::set<std::string>{"file 01"});
  EXPECT_FALSE(on_service(top_));
  EXPECT_EQ(read_file(local("docs/f02.txt")), "file 02");
  EXPECT_TRUE(on_service(ids_[2]));
}

}  // namespace
}  // namespace tarvik
