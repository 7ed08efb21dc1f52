// Service deletions in the real `tarvik-helper sync-service` against the
// test service: none while the disk around them still changes (an rm -rf of
// the sync root that a pass lands in), and a held mass deletion goes with
// the next timer pass, with no other change to start it.
//
// The pause between the walk and the end phase is a FIFO named by
// TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING: while it does not exist the
// passes go on without pausing, so the test makes it only for the pass it
// interrupts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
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
    const auto ended = helper_->count(kPassEnd);
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait, ended + 1)) << log();
    service_.clear_requests();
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

}  // namespace
}  // namespace tarvik
