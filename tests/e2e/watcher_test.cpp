// What the watcher of the real `tarvik-helper sync-service` lets through to
// the service: edits in folders it could not watch (fewer watches than
// folders), and edits of names the passes sync although they end with, or
// hold, the text of a name that is never synced. Each edit is made while
// the change gate is closed, so only the watcher's mark (or the lasting
// mark of an unwatched folder) can let the requested pass through.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using testing::Running;
namespace api = ::syncservice;

constexpr auto kWait = 60s;
constexpr const char* kPassEnd = "sync completed in: ";
constexpr const char* kGateClosed = "skipping sync due to no activity";

using testing::helper_binary;
using testing::read_file;

// Group "Team" (r1) of space "Space": top.txt, docs/b.txt, docs/deep/a.txt.
class Watching : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    testing::make_private_folders(dir_);
    service_.add_account("ann@example.com", "correct horse");
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    auto docs = service_.add_folder("r1", "docs");
    auto deep = service_.add_folder(docs, "deep");
    service_.add_file(deep, "a.txt", "alpha");
    b_ = service_.add_file(docs, "b.txt", "bravo");
    service_.add_file("r1", "top.txt", "top");
  }

  // The service in its own D-Bus session, with `extra` in its environment.
  void start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", path("home")},
                                              {"XDG_DATA_HOME", path("data")},
                                              {"XDG_RUNTIME_DIR", path("runtime")},
                                              {"SERVER", service_.base_url()},
                                              {"TARVIK_SOCKET", socket()},
                                              {"TARVIK_LOG", "info"},
                                              {"NOSENTRY", "1"}};
    for (const auto& [name, value] : extra) env[name] = value;
    helper_ = std::make_unique<Running>(testing::keyring_session_argv({"sync-service"}), env);
    ASSERT_TRUE(helper_->started());
    ASSERT_TRUE(helper_->wait_for("sync service start", kWait)) << log();
    client_ = std::make_unique<testing::ControlClient>(socket());
  }

  // Logs in, chooses the group and waits until it is on disk and the pass
  // that brought it has ended.
  void log_in_and_sync_the_group() {
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait)) << log();  // the first signal's pass
    api::LoginRequest login;
    login.set_username("ann@example.com");
    login.set_password("correct horse");
    auto logged_in = client_->unary<api::LoginResponse>("Login", login);
    ASSERT_TRUE(logged_in.has_value()) << logged_in.error().message << log();
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait, 2)) << log();  // the login's pass lists the groups
    const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvik-test-client";
    Running chosen({program.string(), "--socket", socket(), "--within", "20", "sync-group", "s1", "g1", "on"}, {});
    ASSERT_EQ(chosen.wait_exit(kWait), 0) << chosen.output() << log();
    ASSERT_TRUE(Running::eventually([&] { return read_file(synced("docs/deep/a.txt")) == "alpha"; }, kWait))
        << log();
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait, 3)) << log();
  }

  // Asks for a pass and waits for its end; true when its change gate was
  // closed (nothing marked since the pass before).
  bool requested_pass() {
    const auto ended = helper_->count(kPassEnd);
    const auto closed = helper_->count(kGateClosed);
    EXPECT_TRUE(client_->unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}).has_value());
    EXPECT_TRUE(helper_->wait_for(kPassEnd, kWait, ended + 1)) << log();
    return helper_->count(kGateClosed) > closed;
  }

  // Passes until one finds nothing marked: the passes' own writes are
  // changes too.
  void close_the_gate() {
    for (int i = 0; i < 5; ++i) {
      if (requested_pass()) return;
    }
    FAIL() << "every pass found a change\n" << log();
  }

  std::vector<api::SyncError> listed_errors() {
    auto stream = client_->open_stream("ListErrors", api::ListErrorsRequest{});
    std::vector<api::SyncError> out;
    while (auto e = stream.read<api::SyncError>()) out.push_back(*e);
    EXPECT_EQ(stream.finish().code, comm::StatusCode::OK);
    return out;
  }

  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  std::string socket() const { return path("control.sock"); }
  fs::path synced(const std::string& relative) const { return dir_.path() / "home/tarvik/Space/Team" / relative; }
  std::string log() const { return helper_ ? helper_->output() : std::string(); }
  std::optional<std::string> on_service(const std::string& relative) const {
    auto node = service_.node_at("s1", "Team/" + relative);
    if (!node) return std::nullopt;
    return node->content;
  }

  testing::TempDir dir_;
  testing::TestService service_;
  std::string b_;
  std::unique_ptr<Running> helper_;
  std::unique_ptr<testing::ControlClient> client_;
};

// Three watches: the sync root, "Space" and "Team". "docs" and "docs/deep"
// stay unwatched: no pass finds its gate closed, an edit there reaches the
// service with the next pass, and one sync error names the first folder,
// how many there are and the watch limit to raise.
TEST_F(Watching, AnEditInAFolderThatCouldNotBeWatchedReachesTheServiceWithTheNextPass) {
  start({{"TARVIK_WATCH_LIMIT_FOR_TESTING", "3"}});
  log_in_and_sync_the_group();
  const std::string docs = synced("docs").string();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(requested_pass()) << "the gate closed on unwatched folders\n" << log();

  auto errors = listed_errors();
  ASSERT_EQ(errors.size(), 1u) << log();
  EXPECT_EQ(errors[0].code(), "error_watching_folder");
  EXPECT_EQ(errors[0].rpath(), docs);
  EXPECT_THAT(errors[0].message(),
              HasSubstr(fmt::format("2 folders of the sync root cannot be watched for changes, the first \"{}\": "
                                    "the inotify watch limit is reached",
                                    docs)));
  EXPECT_THAT(errors[0].message(), HasSubstr("fs.inotify.max_user_watches"));

  std::ofstream(synced("docs/b.txt")) << "bravo, edited in an unwatched folder";
  EXPECT_FALSE(requested_pass()) << log();
  EXPECT_EQ(service_.node(b_)->content, "bravo, edited in an unwatched folder") << log();
  EXPECT_EQ(read_file(synced("docs/b.txt")), "bravo, edited in an unwatched folder");
  EXPECT_EQ(listed_errors().size(), 1u) << "the error lasts while the folders stay unwatched";
}

// Names that only end with, or hold, the text of a name never synced are
// synced like any other: an edit of each starts a pass of its own.
TEST_F(Watching, EditsOfNamesThePassesSyncReachTheServiceAfterSyncNow) {
  start();
  log_in_and_sync_the_group();
  for (const std::string name : {"photo_thumbs.db", "notes.ds_store", "Plan~$2.txt", "Team~$Share/inside.txt"}) {
    SCOPED_TRACE(name);
    close_the_gate();
    const std::string content = "made here: " + name;
    const auto marks = helper_->count("file system changed");
    testing::write_file(synced(name), content);
    ASSERT_TRUE(helper_->wait_for("file system changed", kWait, marks + 1)) << "the edit was not marked\n" << log();
    EXPECT_FALSE(requested_pass()) << log();
    EXPECT_EQ(on_service(name), content) << log();
    EXPECT_EQ(read_file(synced(name)), content);
  }
}

}  // namespace
}  // namespace tarvik
