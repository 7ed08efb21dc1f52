// What the desktop application is shown of a pass that went wrong: the
// records of ListErrors and ListConflicts of the real `tarvik-helper
// sync-service` against the test service, in a private HOME with its own
// unlocked keyring. Each failure is one record, naming the item where there
// is one; a failed space keeps its open conflicts; a kept folder says why it
// is kept. Nothing is lost on either side meanwhile.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/control_client.hpp"
#include "support/helper_session.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
namespace api = ::syncservice;
using namespace std::chrono_literals;
using testing::ControlClient;
using testing::read_file;
using testing::Running;
using testing::ServiceEndpoint;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = 90s;
constexpr const char* kPassEnd = "sync completed in: ";

// Group "Team" (docs/a.txt, top.txt) synced by a first `sync`; group "Other"
// of the same space listed but not chosen. Then `sync-service` serves the
// socket, and each test runs passes through SyncNow.
class ErrorRecords : public testing::OneGroupAccount {
 protected:
  void SetUp() override {
    OneGroupAccount::SetUp();
    if (HasFatalFailure()) return;
    docs_ = service_.add_folder("r1", "docs");
    a_ = service_.add_file(docs_, "a.txt", "alpha");
    top_ = service_.add_file("r1", "top.txt", "top");
    service_.add_group(testing::make_group("g2", "Other", "r2", "s1"));
    store_token();
    Running first(testing::keyring_session_argv({"sync", "g1"}), env());
    ASSERT_EQ(first.wait_exit(kWait), 0) << first.output();
    ASSERT_EQ(read_file(team("top.txt")), "top");

    helper_ = std::make_unique<Running>(testing::keyring_session_argv({"sync-service"}), env());
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait)) << log();  // the pass of the start
    client_ = std::make_unique<ControlClient>(dir_.at("control.sock"));
    service_.clear_requests();
  }

  std::map<std::string, std::string> env() const {
    auto env = testing::helper_env(dir_, server_);
    env["TARVIK_SOCKET"] = dir_.at("control.sock");
    env["TARVIK_LOG"] = "info";
    return env;
  }
  std::string log() const { return helper_ ? helper_->output() : std::string(); }

  // One pass through SyncNow. A new update time of the group opens the
  // pass's change gate, whatever the watcher saw.
  void pass() {
    const auto done = helper_->count(kPassEnd);
    service_.set_group_last_updated("g1", fmt::format("2026-01-01T00:00:{:02}Z", ++passes_));
    auto asked = client_->unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{});
    ASSERT_TRUE(asked.has_value()) << asked.error().message;
    ASSERT_TRUE(helper_->wait_for(kPassEnd, kWait, done + 1)) << log();
  }

  template <typename Item, typename Request>
  std::vector<Item> listed(std::string_view procedure) {
    auto stream = client_->open_stream(procedure, Request{});
    std::vector<Item> items;
    while (auto item = stream.template read<Item>()) items.push_back(std::move(*item));
    EXPECT_EQ(stream.finish().code, comm::StatusCode::OK) << procedure;
    return items;
  }
  std::vector<api::SyncError> errors() { return listed<api::SyncError, api::ListErrorsRequest>("ListErrors"); }
  std::vector<api::Conflict> conflicts() { return listed<api::Conflict, api::ListConflictsRequest>("ListConflicts"); }

  std::string space_folder() const { return dir_.at("home/tarvik/Space"); }
  fs::path team(const std::string& relative = {}) const { return fs::path(space_folder()) / "Team" / relative; }
  bool trash_empty() const {
    return !fs::exists(dir_.at("data/Trash/files")) || fs::is_empty(dir_.at("data/Trash/files"));
  }
  // Nothing deleted on the service, nothing moved to the Trash.
  void expect_nothing_removed() {
    EXPECT_THAT(service_.requests(ServiceEndpoint::DeleteNode), IsEmpty());
    EXPECT_TRUE(trash_empty());
    EXPECT_TRUE(service_.node(a_).has_value());
    EXPECT_EQ(read_file(team("docs/a.txt")), "alpha");
  }

  std::string docs_, a_, top_;
  std::unique_ptr<Running> helper_;
  std::unique_ptr<ControlClient> client_;
  int passes_ = 0;
};

// A listing refused for an item's name is one record that names the item
// below the space folder; a path from the service that is not a plain
// relative path names the space folder instead. The pass failed: its
// summary is in the log, but there is no second, pathless record.
TEST_F(ErrorRecords, ARefusedNameIsOneRecordNamingTheItem) {
  struct Case {
    std::string name;
    std::string service_rpath;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a name ending in a blank", "Team/docs/bad. ", space_folder() + "/Team/docs/bad. "},
      {"a path that climbs out", "../../outside", space_folder()},
      {"an absolute path", "/etc/passwd", space_folder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = fmt::format(R"({{"code":"error_filename_with_end_space_period","extra":{{"rpath":"{}"}}}})",
                                  c.service_rpath);
    service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, body), {}, 1);
    constexpr std::string_view kSummary = "sync error: other error 1 of 1 spaces failed: Space";
    const auto failures = helper_->count(kSummary);
    pass();
    auto recorded = errors();
    ASSERT_EQ(recorded.size(), 1u) << log();
    EXPECT_EQ(recorded[0].code(), "error_filename_with_end_space_period");
    EXPECT_EQ(recorded[0].rpath(), c.shown);
    EXPECT_EQ(recorded[0].message(), "Please fix the invalid file/folder name in Tarvik");
    EXPECT_EQ(helper_->count(kSummary), failures + 1) << log();
    expect_nothing_removed();
  }
  EXPECT_THAT(log(), HasSubstr(space_folder() + "/Team/docs/bad. "));
  EXPECT_THAT(log(), Not(HasSubstr("SyncErrors: ")));
}

// A space whose listing fails is one record under its folder; its open
// conflict stays listed through that pass and can still be resolved.
TEST_F(ErrorRecords, AFailedSpaceIsOneRecordAndKeepsItsConflicts) {
  write_file(team("top.txt"), "mine");
  testing::edit_on_service(service_, top_, "theirs");
  pass();
  auto before = conflicts();
  ASSERT_EQ(before.size(), 1u) << log();
  const std::string rpath = before[0].rpath();
  EXPECT_THAT(errors(), IsEmpty()) << log();

  service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(500, R"({"code":"error_internal"})"), {}, 1);
  pass();
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u) << log();
  EXPECT_EQ(recorded[0].rpath(), space_folder());
  EXPECT_EQ(recorded[0].code(), "error_internal");
  EXPECT_THAT(log(), HasSubstr("sync error: other error 1 of 1 spaces failed: Space"));
  auto during = conflicts();
  ASSERT_EQ(during.size(), 1u) << "the failed pass dropped the conflict\n" << log();
  EXPECT_EQ(during[0].rpath(), rpath);
  EXPECT_EQ(read_file(team("top.txt")), "mine");
  EXPECT_EQ(service_.node(top_)->content, "theirs");

  api::ResolveConflictRequest resolve;
  resolve.set_rpath(rpath);
  resolve.set_approach(api::KEEP_BOTH);
  auto resolved = client_->unary<api::ResolveConflictResponse>("ResolveConflict", resolve);
  EXPECT_TRUE(resolved.has_value()) << resolved.error().message;
  expect_nothing_removed();
}

// A local rename that the service refuses is one record, with the full path
// of the renamed file; the file stays where the user put it.
TEST_F(ErrorRecords, ARefusedLocalMoveIsOneRecordWithItsFullPath) {
  fs::rename(team("top.txt"), team("moved.txt"));
  service_.inject(ServiceEndpoint::RenameNode, testing::fail_with(403, R"({"code":"error_forbidden"})"), top_, 1);
  pass();
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u) << log();
  EXPECT_EQ(recorded[0].rpath(), team("moved.txt").string());
  // One line, the refused step's own.
  EXPECT_EQ(helper_->count("sync.operator.moveTarvikNode: "), 1u) << log();
  EXPECT_EQ(helper_->count("leaving Team/moved.txt for the next pass"), 0u) << log();
  EXPECT_EQ(read_file(team("moved.txt")), "top");
  EXPECT_TRUE(service_.node(top_).has_value());
  expect_nothing_removed();
}

// A group folder kept because one listing left its group out says so, not
// that it holds changes (it holds none); listed again, the group syncs.
TEST_F(ErrorRecords, AFolderKeptForAGroupNotListedSaysWhy) {
  service_.inject(ServiceEndpoint::Groups, testing::leave_out("g1"), std::nullopt, 1);
  pass();
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u) << log();
  EXPECT_EQ(recorded[0].rpath(), space_folder() + "/Team");
  EXPECT_EQ(recorded[0].message(), "kept: its group was not listed by the service: " + space_folder() + "/Team");
  EXPECT_EQ(read_file(team("top.txt")), "top");
  expect_nothing_removed();

  service_.add_file(docs_, "new.txt", "new");
  pass();
  EXPECT_THAT(errors(), IsEmpty()) << log();
  EXPECT_EQ(read_file(team("docs/new.txt")), "new");
  expect_nothing_removed();
}

// The automatic-sync window is stored as the application gives it, and read
// back the same; passes asked for still run.
TEST_F(ErrorRecords, TheAutoSyncRangeIsStoredUnchanged) {
  for (std::string range : {"9:00-17:00", "22:30-06:00", "whenever"}) {
    SCOPED_TRACE(range);
    api::AutoSyncLimitSetting setting;
    setting.set_enabled(true);
    setting.set_range(range);
    auto echoed = client_->unary<api::AutoSyncLimitSetting>("SetAutoSyncLimit", setting);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_TRUE(echoed->enabled());
    EXPECT_EQ(echoed->range(), range);
    auto read = client_->unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", api::GetAutoSyncLimitSettingRequest{});
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read->enabled());
    EXPECT_EQ(read->range(), range);
    pass();
  }
  EXPECT_THAT(errors(), IsEmpty()) << log();
}

}  // namespace
}  // namespace tarvik
