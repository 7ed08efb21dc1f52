// Service deletions in the real `tarvik-helper sync-service` against the
// test service: none while the disk around them still changes (an rm -rf of
// the sync root or of a group folder that a pass lands in, whether the
// watcher sees it or not), each with a reason the sync status shows until
// the deletions go; a file kept written, or the pass's own uploads, hold
// back none; and a held mass deletion goes with the next timer pass, with
// no other change to start it.
//
// The pause between the walk and the end phase is a FIFO named by
// TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING: while it does not exist the
// passes go on without pausing, so the test makes it only for the pass it
// interrupts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "fs_xattr.hpp"
#include "support/control_client.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::helper_binary;
using testing::read_file;
using testing::Running;
using testing::ServiceEndpoint;
namespace api = ::syncservice;

constexpr auto kWait = 60s;
constexpr const char* kPassEnd = "sync completed in: ";

// Group "Team" (r1) of space "Space": top.txt, folders a and b with a file
// each, docs with `docs` files.
class Stillness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    testing::make_private_folders(dir_);
    service_.add_account("ann@example.com", "correct horse");
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    top_ = service_.add_file("r1", "top.txt", "top");
    a_ = service_.add_folder("r1", "a");
    ids_.push_back(service_.add_file(a_, "x.txt", "in a"));
    b_ = service_.add_folder("r1", "b");
    ids_.push_back(service_.add_file(b_, "y.txt", "in b"));
  }

  void add_docs(int count) {
    const auto docs = service_.add_folder("r1", "docs");
    for (int i = 0; i < count; ++i) {
      docs_.push_back(service_.add_file(docs, fmt::format("f{:02}.txt", i), fmt::format("file {:02}", i)));
    }
  }

  void start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", path("home")},
                                              {"XDG_DATA_HOME", path("data")},
                                              {"XDG_RUNTIME_DIR", path("runtime")},
                                              {"SERVER", service_.base_url()},
                                              {"TARVIK_SOCKET", socket()},
                                              {"TARVIK_LOG", "info"},
                                              {"TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING", fifo()},
                                              {"NOSENTRY", "1"}};
    for (const auto& [name, value] : extra) env[name] = value;
    helper_ = std::make_unique<Running>(testing::keyring_session_argv({"sync-service"}), env);
    ASSERT_TRUE(helper_->started());
    ASSERT_TRUE(helper_->wait_for("sync service start", kWait)) << log();
    client_ = std::make_unique<testing::ControlClient>(socket());
  }

  void log_in_and_sync_the_group(const std::string& last_file) {
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait)) << log();
    api::LoginRequest login;
    login.set_username("ann@example.com");
    login.set_password("correct horse");
    auto logged_in = client_->unary<api::LoginResponse>("Login", login);
    ASSERT_TRUE(logged_in.has_value()) << logged_in.error().message << log();
    const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-client";
    ASSERT_TRUE(Running::eventually(
        [&] {
          Running chosen({program.string(), "--socket", socket(), "--within", "20", "sync-group", "s1", "g1", "on"},
                         {});
          return chosen.wait_exit(kWait) == 0;
        },
        kWait))
        << log();
    ASSERT_TRUE(Running::eventually([&] { return fs::exists(synced(last_file)); }, kWait)) << log();
    // The pass that placed the file may have ended already: waiting for one
    // more pass end would wait for the minute's timer. Wait until none runs.
    ASSERT_TRUE(Running::eventually([&] { return !status().in_progress(); }, kWait)) << log();
    service_.clear_requests();
  }

  // Waits until the watcher has marked what the test just changed, so that
  // a pass requested next walks after it.
  void wait_marked(std::size_t before) {
    ASSERT_TRUE(helper_->wait_for("file system changed", kWait, before + 1)) << log();
    std::this_thread::sleep_for(200ms);  // and the events that came with it
  }
  std::size_t marks() const { return helper_->count("file system changed"); }

  // The sync status as a new status stream gives it first.
  api::ServiceStatus status() {
    auto stream = client_->open_stream("GetServiceStatus", api::GetServiceStatusRequest{}, 30s);
    auto first = stream.read<api::ServiceStatus>();
    stream.cancel();
    EXPECT_TRUE(first.has_value());
    return first.value_or(api::ServiceStatus{});
  }

  // Requests passes until `done` holds after one of them.
  bool passes_until(const std::function<bool()>& done) {
    return Running::eventually(
        [&] {
          const auto ended = helper_->count(kPassEnd);
          sync_now();
          return helper_->wait_for(kPassEnd, kWait, ended + 1) && done();
        },
        kWait);
  }

  void sync_now() { EXPECT_TRUE(client_->unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}).has_value()); }

  // A requested pass that stops between its decisions and its deletions,
  // where `meanwhile` runs; then it goes on to its end.
  void pass_interrupted(const std::function<void()>& meanwhile) {
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    auto ended = helper_->count(kPassEnd);
    sync_now();
    int writer = -1;
    Running::eventually(
        [&] {
          writer = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0 || errno != ENXIO) return true;
          // A pass that ran before the watcher marked the change skips for
          // want of activity: ask again until one reaches its end phase.
          if (const auto now = helper_->count(kPassEnd); now > ended) {
            ended = now;
            sync_now();
          }
          return false;
        },
        kWait);
    EXPECT_GE(writer, 0) << "the pass never paused:\n" << log();
    if (writer >= 0) {
      meanwhile();
      EXPECT_EQ(::write(writer, "x", 1), 1);
      ::close(writer);
    }
    fs::remove(fifo());
    EXPECT_TRUE(helper_->wait_for(kPassEnd, kWait, ended + 1)) << log();
  }

  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  std::string socket() const { return path("control.sock"); }
  std::string fifo() const { return path("pause.fifo"); }
  std::string sync_root() const { return path("home/tarvik"); }
  std::string synced(const std::string& relative) const { return path("home/tarvik/Space/Team/" + relative); }
  std::string log() const { return helper_ ? helper_->output() : std::string(); }
  std::size_t deletions() const { return service_.requests(ServiceEndpoint::DeleteNode).size(); }
  bool on_service(const std::string& id) const { return service_.node(id).has_value(); }

  testing::TempDir dir_;
  testing::TestService service_;
  std::string top_, a_, b_;
  std::vector<std::string> ids_, docs_;
  std::unique_ptr<Running> helper_;
  std::unique_ptr<testing::ControlClient> client_;
};

TEST_F(Stillness, AnRmOfTheSyncRootThatAPassLandsInDeletesNothingOnTheService) {
  add_docs(5);
  start();
  log_in_and_sync_the_group("docs/f04.txt");
  // The rm has taken a and b when the walk reads the group; it goes on with
  // the rest while the pass waits before its end phase.
  fs::remove_all(synced("a"));
  fs::remove_all(synced("b"));
  pass_interrupted([&] {
    fs::remove_all(synced("docs"));
    fs::remove(synced("top.txt"));
  });
  EXPECT_EQ(deletions(), 0u) << log();
  for (const auto& id : {a_, b_, top_}) EXPECT_TRUE(on_service(id)) << id;

  fs::remove_all(sync_root());
  ASSERT_TRUE(Running::eventually(
      [&] {
        sync_now();
        return read_file(synced("a/x.txt")) == "in a";
      },
      kWait))
      << log();
  EXPECT_TRUE(Running::eventually([&] { return read_file(synced("docs/f04.txt")) == "file 04"; }, kWait)) << log();
  EXPECT_EQ(read_file(synced("b/y.txt")), "in b");
  EXPECT_EQ(deletions(), 0u) << log();
}

// 55 of the group's 63 files deleted here: the pass that sees it holds them;
// the next timer pass, with nothing else changed, carries them out.
TEST_F(Stillness, AHeldMassDeletionGoesWithTheNextTimerPass) {
  add_docs(60);
  start({{"TARVIK_LOOP_PERIOD_MS_FOR_TESTING", "1500"}});
  log_in_and_sync_the_group("docs/f59.txt");
  for (int i = 0; i < 55; ++i) fs::remove(synced(fmt::format("docs/f{:02}.txt", i)));
  ASSERT_TRUE(helper_->wait_for("holding the removal of 55 of 63 files of Team", kWait)) << log();
  EXPECT_TRUE(Running::eventually([&] { return deletions() == 55u; }, kWait)) << log();
  EXPECT_THAT(log(), HasSubstr("removing 55 of 63 files of Team from tarvik: missing in two passes"));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(on_service(docs_[i]), i >= 55) << i;
  EXPECT_EQ(read_file(synced("docs/f59.txt")), "file 59");
}

struct RmCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool colleague;  // a colleague's new file, downloaded into the group folder by the pass
};

void PrintTo(const RmCase& c, std::ostream* out) { *out << c.name; }

class StillnessRm : public Stillness, public ::testing::WithParamInterface<RmCase> {};

// An rm -rf of the group folder under way when a pass starts: a and b are
// gone at the walk, the rm is still emptying the large sibling docs (and
// the group folder itself) while the pass waits before its end phase.
// Nothing is deleted on the service; once the rm has ended, the next pass
// fetches the whole group again.
TEST_P(StillnessRm, AnRmOfTheGroupFolderAtWorkInASiblingDeletesNothingOnTheService) {
  const auto& c = GetParam();
  add_docs(200);
  start(c.env);
  log_in_and_sync_the_group("docs/f199.txt");
  if (c.colleague) service_.add_file("r1", "news.txt", "from a colleague");
  fs::remove_all(synced("a"));
  fs::remove_all(synced("b"));
  pass_interrupted([&] {
    if (c.colleague) {
      ASSERT_TRUE(Running::eventually([&] { return read_file(synced("news.txt")) == "from a colleague"; }, kWait));
      std::this_thread::sleep_for(1500ms);  // its row is stored
      fs::remove(synced("top.txt"));
    }
    for (int i = 0; i < 120; ++i) fs::remove(synced(fmt::format("docs/f{:02}.txt", i)));
  });
  EXPECT_EQ(deletions(), 0u) << log();
  for (const auto& id : {a_, b_, top_}) EXPECT_TRUE(on_service(id)) << id;

  fs::remove_all(synced(""));
  ASSERT_TRUE(passes_until([&] { return read_file(synced("docs/f199.txt")) == "file 199"; })) << log();
  EXPECT_EQ(read_file(synced("a/x.txt")), "in a");
  EXPECT_EQ(read_file(synced("docs/f00.txt")), "file 00");
  if (c.colleague) {
    EXPECT_EQ(read_file(synced("news.txt")), "from a colleague");
  }
  EXPECT_EQ(deletions(), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StillnessRm,
    ::testing::Values(RmCase{"EveryFolderWatched", {}, false},
                      RmCase{"WatchLimitReached", {{"TARVIK_WATCH_LIMIT_FOR_TESTING", "3"}}, false},
                      RmCase{"ColleaguesFileDownloadedIntoTheGroupFolder", {{"TARVIK_WATCH_LIMIT_FOR_TESTING", "3"}},
                             true}),
    [](const ::testing::TestParamInfo<RmCase>& info) { return std::string(info.param.name); });

// A log kept written in the group while the user deletes another file of
// it: the writes change no entry, and the deletion goes with the next pass.
TEST_F(Stillness, AFileKeptWrittenHoldsBackNoDeletion) {
  start();
  log_in_and_sync_the_group("b/y.txt");
  std::atomic<bool> stop = false;
  std::ofstream(synced("log.txt")) << "start\n";
  std::thread writer([&] {
    std::ofstream log_file(synced("log.txt"), std::ios::app);
    for (int i = 0; !stop; ++i) {
      log_file << "line " << i << "\n" << std::flush;
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto before = marks();
  fs::remove(synced("b/y.txt"));
  wait_marked(before);
  const auto ended = helper_->count(kPassEnd);
  sync_now();
  EXPECT_TRUE(helper_->wait_for(kPassEnd, kWait, ended + 1)) << log();
  EXPECT_FALSE(on_service(ids_[1])) << log();
  stop = true;
  writer.join();
  EXPECT_TRUE(on_service(ids_[0]));
  EXPECT_EQ(read_file(synced("a/x.txt")), "in a");
}

// A new file uploaded and another deleted in one pass: the upload's own
// write-back (the node-id attribute and the times) is no change by the
// user, and the deletion goes in that same pass.
TEST_F(Stillness, ThePassesOwnUploadHoldsBackNoDeletion) {
  start();
  log_in_and_sync_the_group("b/y.txt");
  const auto before = marks();
  std::ofstream(synced("a/new.txt")) << "new";
  fs::remove(synced("b/y.txt"));
  wait_marked(before);
  pass_interrupted([&] {
    ASSERT_TRUE(Running::eventually(
        [&] {
          auto id = fs_xattr::get(synced("a/new.txt"), "node_id");
          return id && id->has_value();
        },
        kWait))
        << "the upload wrote its node id back\n"
        << log();
    std::this_thread::sleep_for(200ms);  // and its times
  });
  EXPECT_FALSE(on_service(ids_[1])) << log();
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("not removing"))) << log();
}

// A deletion held for a folder still changing shows in the sync status,
// never as a sync error; with the folder still, the next pass carries it
// out and the message goes.
TEST_F(Stillness, AHeldDeletionShowsUntilItGoes) {
  add_docs(3);
  start();
  log_in_and_sync_the_group("docs/f02.txt");
  const auto before = marks();
  fs::remove(synced("b/y.txt"));
  wait_marked(before);
  pass_interrupted([&] { std::ofstream(synced("docs/more.txt")) << "more"; });
  EXPECT_TRUE(on_service(ids_[1])) << log();
  EXPECT_THAT(log(), HasSubstr("not removing Team/b/y.txt from tarvik: " + synced("docs") + " changed since the walk"));
  // The loop publishes the wait once the pass has ended.
  const std::string waits = "1 deletions wait: " + synced("docs") + " is still changing";
  EXPECT_TRUE(Running::eventually([&] { return status().message() == waits; }, kWait)) << status().message();
  EXPECT_EQ(status().error_count(), 0u);

  ASSERT_TRUE(passes_until([&] { return !on_service(ids_[1]); })) << log();
  EXPECT_TRUE(Running::eventually([&] { return status().message().empty(); }, kWait)) << status().message();
  EXPECT_EQ(read_file(synced("docs/more.txt")), "more");
}

}  // namespace
}  // namespace tarvik
