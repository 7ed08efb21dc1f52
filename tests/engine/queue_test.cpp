// The operation queue, driven step by step: every transfer of the fake client
// waits at a gate until the script opens it, and the queue thread's steps are
// followed through its trace, so each script runs the same way every time.

#include "engine/queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_api_client.hpp"
#include "support/fake_space_node_state.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeApiClient;
using testing::FakeSpaceNodeState;
using testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every wait of these tests gives up after this long and fails the test.
constexpr auto kDeadline = 20s;

// Transfers of the fake client wait here until the test lets them finish,
// with the result the test chose. A gate never opened fails the transfer at
// the deadline, so a broken script ends instead of hanging.
class Gates {
 public:
  client::ApiResult<void> pass(const std::string& key) {
    std::unique_lock lock(mu_);
    bool opened = cv_.wait_until(lock, std::chrono::steady_clock::now() + kDeadline,
                                 [&] { return outcomes_.contains(key); });
    if (!opened) return std::unexpected(client::ApiErrors(util::GeneralError("gate never opened: " + key)));
    return outcomes_.at(key);
  }
  void open(const std::string& key, client::ApiResult<void> outcome) {
    std::lock_guard lock(mu_);
    outcomes_.insert_or_assign(key, std::move(outcome));
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, client::ApiResult<void>> outcomes_;  // guarded by mu_
};

// The queue thread's steps as short texts: "+a" a transfer of the file a
// started, "-a" its result was handled, "close" and "end".
class TraceLog {
 public:
  explicit TraceLog(std::string root) : root_(std::move(root)) {}

  QueueTrace hooks() {
    return {[this](QueueTrace::Step step, std::string_view path) {
      std::lock_guard lock(mu_);
      std::string name(path.substr(std::min(path.size(), root_.size() + 1)));
      switch (step) {
        case QueueTrace::Step::Started: events_.push_back("+" + name); break;
        case QueueTrace::Step::ReceivedResult: events_.push_back("-" + name); ++results_; break;
        case QueueTrace::Step::ReceivedClose: events_.push_back("close"); break;
        case QueueTrace::Step::Complete: events_.push_back("end"); break;
      }
      cv_.notify_all();
    }};
  }
  bool wait_results(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + kDeadline, [&] { return results_ >= n; });
  }
  bool wait_close() {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + kDeadline, [&] {
      return std::find(events_.begin(), events_.end(), "close") != events_.end();
    });
  }
  std::size_t results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
  std::size_t results_ = 0;          // guarded by mu_
};

types::Node file_node(const std::string& id) {
  types::Node node;
  node.id = id;
  node.space_id = "s1";
  node.group_id = "g1";
  node.name = id;
  node.type = types::NodeType::NodeTypeFile;
  node.size = 3;
  node.rpath = "G/" + id;
  return node;
}

// What a queue test is wired to: a sync root, the data folder for staging,
// a fake client whose downloads wait at gates, the status channel and the
// sync-error lists of this test alone.
class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture() : trace_(sync_root()) {
    // The fake places nothing, but the queue flushes each download's folder.
    fs::create_directories(sync_root());
    client_->on_download_node = [this](std::string_view, std::string_view node_id, std::string_view,
                                       std::uint64_t, const std::optional<std::string>&,
                                       const client::ExpectedDestination&) {
      return gates_.pass(std::string(node_id));
    };
  }

  std::string sync_root() const { return dir_.at("sync"); }
  std::string data_dir() const { return dir_.at("data"); }

  QueueManager make_queue(std::chrono::milliseconds row_delay = kRowDelay) {
    auto queue = QueueManager::create(client_, updater_, data_dir(), errors_, trace_.hooks(), row_delay);
    if (!queue) ADD_FAILURE() << queue.error().debug();
    return std::move(queue).value();
  }

  QueueItem download(const std::string& key, const std::string& path) {
    return QueueItem::download(file_node(key), node_state_, sync_root() + "/" + path,
                               client::ExpectedDestination::absent());
  }

  // Every PendingOperations value and the number of AddErrors published.
  std::pair<std::vector<std::uint32_t>, int> published() {
    std::vector<std::uint32_t> pending;
    int add_errors = 0;
    while (auto change = status_rx_.try_recv()) {
      const auto& v = change->variant();
      if (auto* p = std::get_if<status::ServiceStatusChanges::PendingOperations>(&v)) pending.push_back(p->count);
      if (std::holds_alternative<status::ServiceStatusChanges::AddErrors>(v)) ++add_errors;
    }
    return {pending, add_errors};
  }

  std::vector<std::string> listed_error_paths() {
    std::vector<std::string> paths;
    auto guard = errors_.lock();
    for (const auto& e : (*guard)->errors) paths.push_back(e.rpath.value_or("<none>"));
    return paths;
  }

  TempDir dir_;
  std::shared_ptr<FakeApiClient> client_ = std::make_shared<FakeApiClient>();
  std::shared_ptr<FakeSpaceNodeState> node_state_ = std::make_shared<FakeSpaceNodeState>();
  Gates gates_;
  TraceLog trace_;
  std::pair<util::Sender<status::ServiceStatusChanges>, util::Receiver<status::ServiceStatusChanges>> status_ =
      util::channel<status::ServiceStatusChanges>(4096);
  status::ServiceStatusUpdater updater_{status_.first};
  util::Receiver<status::ServiceStatusChanges>& status_rx_ = status_.second;
  change_state::ChangeStateCell flags_;
  state::SyncCell errors_{flags_};
};

// ---- Scripts -----------------------------------------------------------------

struct Step {
  enum class Op : std::uint8_t {
    Add,      // add a download of `key` to the file `path` (default: key)
    Succeed,  // let `key` finish successfully; wait until its result is handled
    Fail,     // let `key` fail; wait until its result is handled
    Close,    // close() on another thread (it returns when the queue has ended)
    Drop,     // drop the manager on another thread without close()
    AwaitClose,  // wait until the queue thread has received Close
  };
  Op op;
  std::string key = {};
  std::string path = {};
};

struct Script {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> events;     // the queue thread's steps, in order
  std::vector<std::uint32_t> pending;  // every PendingOperations published
  std::vector<std::string> errors = {};  // sync errors listed (paths under the sync root)
  int add_errors = 0;
  bool status_stopped = false;  // the status manager is gone from the start
};

void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

Step add(std::string key, std::string path = {}) { return {Step::Op::Add, std::move(key), std::move(path)}; }
Step ok(std::string key) { return {Step::Op::Succeed, std::move(key)}; }
Step fail(std::string key) { return {Step::Op::Fail, std::move(key)}; }
const Step kClose{Step::Op::Close};
const Step kDrop{Step::Op::Drop};
const Step kAwaitClose{Step::Op::AwaitClose};

const Script kScripts[] = {
    {"five_items_into_an_idle_queue",
     {add("a"), add("b"), add("c"), add("d"), add("e"), ok("a"), ok("b"), ok("c"), ok("d"), ok("e"), kClose},
     {"+a", "+b", "+c", "+d", "-a", "+e", "-b", "-c", "-d", "-e", "close", "end"},
     {1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 0}},
    {"waiting_items_start_last_in_first_out",
     {add("r1"), add("r2"), add("r3"), add("r4"), add("x"), add("y"), add("z"), ok("r1"), ok("r2"), ok("r3"),
      ok("r4"), ok("z"), ok("y"), ok("x"), kClose},
     {"+r1", "+r2", "+r3", "+r4", "-r1", "+z", "-r2", "+y", "-r3", "+x", "-r4", "-z", "-y", "-x", "close", "end"},
     {1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 0}},
    {"close_of_a_queue_that_never_had_an_item", {kClose}, {"close", "end"}, {0}},
    {"close_while_four_run_and_two_wait_publishes_nothing_itself",
     {add("a"), add("b"), add("c"), add("d"), add("e"), add("f"), kClose, kAwaitClose, ok("a"), ok("b"), ok("c"),
      ok("d"), ok("f"), ok("e")},
     {"+a", "+b", "+c", "+d", "close", "-a", "+f", "-b", "+e", "-c", "-d", "-f", "-e", "end"},
     {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0}},
    {"two_failures_of_one_path_list_one_error",
     {add("k1", "p"), add("k2", "p"), fail("k1"), fail("k2"), kClose},
     {"+p", "+p", "-p", "-p", "close", "end"},
     {1, 2, 1, 0, 0},
     {"p"},
     1},
    {"failures_of_two_paths_list_two_errors_and_the_others_go_on",
     {add("a"), add("b"), add("c"), fail("a"), ok("b"), fail("c"), kClose},
     {"+a", "+b", "+c", "-a", "-b", "-c", "close", "end"},
     {1, 2, 3, 2, 1, 0, 0},
     {"a", "c"},
     2},
    {"a_stopped_status_manager_stops_nothing",
     {add("a"), add("b"), fail("a"), ok("b"), kClose},
     {"+a", "+b", "-a", "-b", "close", "end"},
     {},
     {"a"},
     0,
     true},
    {"a_dropped_manager_lets_every_transfer_finish",
     {add("a"), add("b"), add("c"), add("d"), add("e"), add("f"), kDrop, kAwaitClose, ok("a"), ok("b"), ok("c"),
      ok("d"), ok("f"), ok("e")},
     {"+a", "+b", "+c", "+d", "close", "-a", "+f", "-b", "+e", "-c", "-d", "-f", "-e", "end"},
     {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0}},
};

class QueueScriptTest : public QueueFixture, public ::testing::WithParamInterface<Script> {};

TEST_P(QueueScriptTest, RunsAsScripted) {
  const Script& script = GetParam();
  if (script.status_stopped) {
    auto gone = std::move(status_rx_);  // the manager's end: every send now fails
  }
  std::optional<QueueManager> queue(make_queue());
  const std::string staging = queue->staging_dir();
  std::jthread ender;
  std::expected<void, util::GeneralError> closed;
  std::size_t results_when_dropped = 0;
  std::size_t finished = 0;
  std::size_t items = 0;

  for (const Step& step : script.steps) {
    switch (step.op) {
      case Step::Op::Add:
        ++items;
        ASSERT_THAT(queue->add_item(download(step.key, step.path.empty() ? step.key : step.path)),
                    testing::IsOk());
        break;
      case Step::Op::Succeed:
      case Step::Op::Fail:
        gates_.open(step.key, step.op == Step::Op::Succeed
                                  ? client::ApiResult<void>()
                                  : std::unexpected(client::ApiErrors(client::ApiErrors::DownloadNodeError{
                                        "error_filesize_invalid", "File size downloaded does not match"})));
        ASSERT_TRUE(trace_.wait_results(++finished)) << "no result for " << step.key;
        break;
      case Step::Op::Close:
        ender = std::jthread([&] { closed = queue->close(); });
        break;
      case Step::Op::Drop:
        ender = std::jthread([&] {
          queue.reset();
          results_when_dropped = trace_.results();
        });
        break;
      case Step::Op::AwaitClose:
        ASSERT_TRUE(trace_.wait_close());
        break;
    }
  }
  ender.join();

  EXPECT_THAT(closed, testing::IsOk());
  auto has = [&](Step::Op op) {
    return std::any_of(script.steps.begin(), script.steps.end(), [&](const Step& s) { return s.op == op; });
  };
  if (!has(Step::Op::Close) && !has(Step::Op::Drop)) ADD_FAILURE() << "a script ends with close or drop";
  if (has(Step::Op::Drop)) {
    EXPECT_EQ(results_when_dropped, items) << "the drop returned before every transfer had finished";
  }
  EXPECT_THAT(trace_.events(), ElementsAreArray(script.events));
  EXPECT_FALSE(fs::exists(staging)) << staging;
  if (!script.status_stopped) {
    auto [pending, add_errors] = published();
    EXPECT_THAT(pending, ElementsAreArray(script.pending));
    EXPECT_EQ(add_errors, script.add_errors);
  }
  std::vector<std::string> expected_errors;
  for (const auto& p : script.errors) expected_errors.push_back(sync_root() + "/" + p);
  EXPECT_THAT(listed_error_paths(), ElementsAreArray(expected_errors));
}

INSTANTIATE_TEST_SUITE_P(Scripts, QueueScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return info.param.name; });

// ---- Staging folder, errors of the manager ------------------------------------

TEST_F(QueueFixture, StagingFolderLiesInTheDataFolderAndGoesWithWhatFailedDownloadsLeft) {
  client_->on_download_node = [](std::string_view temp_dir, std::string_view node_id, std::string_view,
                                 std::uint64_t, const std::optional<std::string>&,
                                 const client::ExpectedDestination&) -> client::ApiResult<void> {
    std::ofstream(fmt::format("{}/{}.part", temp_dir, node_id)) << "par";
    return std::unexpected(client::ApiErrors(client::ApiErrors::DownloadNodeError{"timeout", std::nullopt}));
  };
  auto queue = make_queue();
  const std::string staging = queue.staging_dir();
  EXPECT_EQ(fs::path(staging).parent_path(), fs::path(data_dir()));
  EXPECT_TRUE(std::regex_match(fs::path(staging).filename().string(),
                               std::regex("tarvik-app-queue-[A-Za-z0-9]{6}")))
      << staging;
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_THAT(queue.add_item(download("n1", "n1")), testing::IsOk());
  ASSERT_TRUE(trace_.wait_results(1));
  EXPECT_TRUE(fs::exists(staging + "/n1.part"));
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::is_directory(data_dir())) << "only the staging folder goes";
}

// A first sync downloads hundreds of thousands of files: all of them are
// staged in the queue's own folder, which goes at the end, and every count
// the status is offered is taken as it comes.
TEST_F(QueueFixture, ManyDownloadsAreStagedInTheQueuesOwnFolder) {
  std::mutex mu;
  std::map<std::string, std::size_t> used;  // staging folder -> downloads; guarded by mu
  client_->on_download_node = [&](std::string_view temp_dir, std::string_view, std::string_view, std::uint64_t,
                                  const std::optional<std::string>&,
                                  const client::ExpectedDestination&) -> client::ApiResult<void> {
    fs::create_directories(std::string(temp_dir));
    std::lock_guard lock(mu);
    ++used[std::string(temp_dir)];
    return {};
  };
  constexpr std::size_t kItems = 12'295;
  // More counts than the status channel holds: they are taken as they come.
  std::jthread status_reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) (void)status_rx_.recv_for(std::chrono::milliseconds(5));
  });
  auto queue = make_queue();
  const std::string staging = queue.staging_dir();
  for (std::size_t i = 0; i < kItems; ++i) {
    ASSERT_THAT(queue.add_item(download(fmt::format("n{}", i), fmt::format("f{}", i))), testing::IsOk());
  }
  ASSERT_THAT(queue.close(), testing::IsOk());
  std::lock_guard lock(mu);
  const std::map<std::string, std::size_t> expected = {{staging, kItems}};
  EXPECT_EQ(used, expected);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(node_state_->rows().size(), kItems);
  EXPECT_THAT(listed_error_paths(), IsEmpty());
}

TEST_F(QueueFixture, TwoQueuesNeverShareAStagingFolder) {
  auto first = make_queue();
  auto second = make_queue();
  EXPECT_NE(first.staging_dir(), second.staging_dir());
}

TEST_F(QueueFixture, CreationFailsWithoutThreadWhenTheStagingFolderCannotBeMade) {
  dir_.write_file("data", "a file where the data folder should be");
  auto queue = QueueManager::create(client_, updater_, data_dir(), errors_, trace_.hooks());
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().kind(), util::IoKind::NotADirectory) << queue.error().debug();
}

TEST_F(QueueFixture, NothingIsAddedOrClosedAfterClose) {
  auto queue = make_queue();
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_EQ(testing::error_text(queue.add_item(download("late", "late"))),
            "failed to send queue instruction to add an item");
  EXPECT_EQ(testing::error_text(queue.close()), "failed to send queue instruction to close queue");
  EXPECT_EQ(client_->count("download_node"), 0u);
}

TEST_F(QueueFixture, AFaultInsideATransferIsThatTransfersFailure) {
  client_->on_download_node = [](std::string_view, std::string_view, std::string_view, std::uint64_t,
                                 const std::optional<std::string>&,
                                 const client::ExpectedDestination&) -> client::ApiResult<void> {
    throw std::runtime_error("boom");
  };
  auto queue = make_queue();
  ASSERT_THAT(queue.add_item(download("a", "a")), testing::IsOk());
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_THAT(listed_error_paths(), ElementsAreArray({sync_root() + "/a"}));
}

// A transfer thread runs one transfer after another: it keeps its
// connection to the service between them, asked of the client interface.
TEST_F(QueueFixture, EveryTransferRunsOnAThreadThatKeepsItsConnection) {
  auto queue = make_queue();
  for (const std::string key : {"a", "b", "c", "d", "e", "f"}) {
    gates_.open(key, {});
    ASSERT_THAT(queue.add_item(download(key, key)), testing::IsOk());
  }
  ASSERT_THAT(queue.close(), testing::IsOk());
  const auto calls = client_->calls("download_node");
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) EXPECT_TRUE(call.connection_kept) << call.args.at(1);
}

// The row of a placed file: the node, with the time the file was given.
types::Node placed_row(types::Node node) {
  node.local_modified = node.created;
  return node;
}

TEST_F(QueueFixture, ASuccessfulDownloadStoresItsRowAndListsNoError) {
  gates_.open("a", {});
  auto queue = make_queue();
  ASSERT_THAT(queue.add_item(download("a", "a")), testing::IsOk());
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_THAT(node_state_->rows(), ElementsAreArray({placed_row(file_node("a"))}));
  EXPECT_THAT(listed_error_paths(), IsEmpty());
}

TEST_F(QueueFixture, ADownloadWhoseFolderCannotBeFlushedFailsWithoutItsRow) {
  // The queue flushes the folders its downloads moved files into before it
  // stores their rows. One that cannot be flushed (here: it is gone) is the
  // failure of its downloads, whose rows are not stored; others go on.
  fs::create_directories(sync_root() + "/kept");
  gates_.open("a", {});
  gates_.open("b", {});
  auto queue = make_queue();
  ASSERT_THAT(queue.add_item(download("a", "kept/a")), testing::IsOk());
  ASSERT_THAT(queue.add_item(download("b", "gone/b")), testing::IsOk());
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_THAT(node_state_->rows(), ElementsAreArray({placed_row(file_node("a"))}));
  EXPECT_THAT(listed_error_paths(), ElementsAreArray({sync_root() + "/gone/b"}));
}

TEST_F(QueueFixture, ARowThatCannotBeStoredIsListedAndTheQueueEndsOnlyWhenEveryRowIsStored) {
  // Rows are stored after their transfers, in batches: close() must still
  // return only once each row is stored, and a refused row must still be
  // its item's failure, listed for its path.
  constexpr int kItems = 300;
  node_state_->fail_next(errors::SpaceNodeStateErrors(util::GeneralError("disk full")));
  auto queue = make_queue();
  for (int i = 0; i < kItems; ++i) {
    const std::string key = fmt::format("f{:03}", i);
    gates_.open(key, {});
    ASSERT_THAT(queue.add_item(download(key, key)), testing::IsOk());
  }
  ASSERT_THAT(queue.close(), testing::IsOk());
  EXPECT_EQ(node_state_->rows().size(), static_cast<std::size_t>(kItems - 1));
  EXPECT_EQ(listed_error_paths().size(), 1u);
}

TEST_F(QueueFixture, FinishedRowsAreStoredOnceTheRowDelayPassesWhileAnotherTransferStillRuns) {
  // A long download must not hold back the rows of the files placed beside
  // it: a kill would lose them, and the next pass would take the placed
  // files for new ones. With no delay the rows go at once with the result;
  // with a short one, when the queue wakes for them with nothing else
  // arriving.
  for (auto delay : {0ms, 50ms}) {
    SCOPED_TRACE(delay.count());
    const std::string slow = fmt::format("slow{}", delay.count());
    const std::string quick = fmt::format("quick{}", delay.count());
    auto queue = make_queue(delay);
    ASSERT_THAT(queue.add_item(download(slow, slow)), testing::IsOk());
    gates_.open(quick, {});
    ASSERT_THAT(queue.add_item(download(quick, quick)), testing::IsOk());
    EXPECT_TRUE(node_state_->wait_for_row("G/" + quick, std::chrono::steady_clock::now() + kDeadline));
    EXPECT_THAT(trace_.events(), ::testing::Not(::testing::Contains("-" + slow))) << "the long download still runs";
    gates_.open(slow, {});
    ASSERT_THAT(queue.close(), testing::IsOk());
    EXPECT_TRUE(node_state_->get("G/" + slow).value().has_value());
  }
  EXPECT_THAT(listed_error_paths(), IsEmpty());
}

}  // namespace
}  // namespace tarvik::queue
