// The queue with the real service client against the in-process test
// service, a real sync root and the space's SQLite node state: what a pass
// leaves on disk, in the database and in the sync-error list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/impl.hpp"
#include "db.hpp"
#include "engine/queue.hpp"
#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "util/sqlite.hpp"

namespace tarvik::queue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kCreated = "2025-03-01T09:00:00Z";

// Wires a queue to a service, a sync root and a database that agree on one space s1 with one
// group, Team. The constructor fills the service first, then the folder and the database, and only
// then makes the client, which needs the service's address.
class QueueServiceTest : public ::testing::Test {
 protected:
  QueueServiceTest() {
    service_.add_token(testing::make_service_token("tok", "secret"));
    service_.add_space({"s1", "Space One", "S1"});
    service_.add_group(testing::make_group("g1", "Team", "root-g1", "s1"));
    fs::create_directories(space_dir() + "/Team");

    db::DB manager(dir_.at("data"));
    db_path_ = manager.space("s1").value();
    auto connection = util::sqlite::Connection::open(db_path_).value();
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. The row repeats the group given to the service above, and its table has to
    // exist once space() has returned.
    EXPECT_THAT(connection.execute_batch("INSERT INTO groups VALUES ('g1','Team','root-g1',0,'s1',NULL,1)"),
                testing::IsOk());
    node_state_ = std::make_shared<space_node_state::SpaceNodeState>(space_dir(), "s1", db_path_);

    types::Token token;
    token.id = "tok";
    // Id and secret must match the token added to the service at the top.
    token.secret = util::Secret::from_text("secret");
    client_ = std::make_shared<client::ApiClient>(client::ApiClient::create(token, service_.base_url()).value());
  }

  std::string space_dir() const { return dir_.at("sync/Space One"); }

  // The service node of `id` as the service tree gives it.
  types::Node service_node(const std::string& id) {
    auto n = service_.node(id).value();
    types::Node node;
    node.id = n.id;
    node.space_id = n.space_id;
    node.group_id = n.group_id;
    node.name = n.name;
    node.created = util::UtcTime::parse_rfc3339(n.created).value();
    // A plain cast, so the service's numbers for node types have to agree with the values of
    // types::NodeType.
    node.type = static_cast<types::NodeType>(n.type);
    // A file without a stated size counts by its content, so "content 0" gives 9.
    node.size = n.size.value_or(n.content.size());
    // The path starts at the group, as in "Team/f0.txt", so space_dir() + "/" + rpath is the local
    // file.
    node.rpath = service_.rpath(id).value();
    return node;
  }

  QueueManager make_queue() {
    return QueueManager::create(client_, updater_, dir_.at("data"), errors_).value();
  }

  std::vector<state::SyncingError> listed_errors() {
    // The list is copied while the guard is held, so callers can go through it without the lock.
    auto guard = errors_.lock();
    return (*guard)->errors;
  }

  TempDir dir_;
  TestService service_;
  std::string db_path_;
  std::shared_ptr<space_node_state::SpaceNodeState> node_state_;
  std::shared_ptr<client::ApiClient> client_;
  // The order of these members matters: updater_ is built from the sender and errors_ from flags_,
  // so each must follow what it uses. Nothing here reads the receiver; it is kept so that the
  // channel stays open.
  std::pair<util::Sender<status::ServiceStatusChanges>, util::Receiver<status::ServiceStatusChanges>> status_ =
      util::channel<status::ServiceStatusChanges>(4096);
  status::ServiceStatusUpdater updater_{status_.first};
  change_state::ChangeStateCell flags_;
  state::SyncCell errors_{flags_};
};

TEST_F(QueueServiceTest, DownloadsAndAnUploadLandInTheSyncRootAndTheNodeState) {
  std::vector<std::string> ids;
  // Six downloads and one upload are more than the four transfers the queue runs at once, so some
  // items have to wait for a free place.
  for (int i = 0; i < 6; ++i) {
    ids.push_back(service_.add_file("root-g1", fmt::format("f{}.txt", i), fmt::format("content {}", i),
                                    std::string(kCreated)));
  }
  dir_.write_file("sync/Space One/Team/new.txt", "a new local file");
  // Taken after the file is written, so the metadata given to the upload describes the content
  // that will be sent.
  struct stat status {};
  ASSERT_EQ(::stat((space_dir() + "/Team/new.txt").c_str(), &status), 0);

  auto queue = make_queue();
  for (const auto& id : ids) {
    auto node = service_node(id);
    ASSERT_THAT(queue.add_item(QueueItem::download(node, node_state_, space_dir() + "/" + node.rpath,
                                                   client::ExpectedDestination::absent())),
                testing::IsOk());
  }
  ASSERT_THAT(queue.add_item(QueueItem::new_file(service_node("root-g1"), space_dir() + "/Team/new.txt",
                                                 client::FileMetadata::from_stat(status), node_state_)),
              testing::IsOk());
  // Asked for before close(), while the queue is still running; the path is needed afterwards to
  // see that the folder has gone.
  const std::string staging = queue.staging_dir();
  // close() returns once every transfer has finished and its row is stored, so the checks below
  // need no waiting.
  ASSERT_THAT(queue.close(), testing::IsOk());

  EXPECT_THAT(listed_errors(), IsEmpty());
  EXPECT_FALSE(fs::exists(staging));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string rpath = fmt::format("Team/f{}.txt", i);
    EXPECT_EQ(dir_.read_file("sync/Space One/" + rpath), fmt::format("content {}", i));
    // The placed file carries the service's id in an extended attribute, and it must agree with
    // the id in the database row.
    EXPECT_EQ(fs_xattr::get(space_dir() + "/" + rpath, "node_id").value(), ids[i]);
    auto row = node_state_->get(rpath).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->id, ids[i]);
  }
  // The service chooses the id of an uploaded file, so it is looked up by path and then compared
  // with the row and the attribute.
  auto uploaded = service_.node_at("s1", "Team/new.txt");
  ASSERT_TRUE(uploaded.has_value());
  EXPECT_EQ(uploaded->content, "a new local file");
  auto row = node_state_->get("Team/new.txt").value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, uploaded->id);
  EXPECT_EQ(fs_xattr::get(space_dir() + "/Team/new.txt", "node_id").value(), uploaded->id);
}

// The executor saw the local file with one size and time; the user edits it
// while the service's version downloads. The edit stays, the path is listed
// as a sync error and no row claims the download happened.
TEST_F(QueueServiceTest, AFileEditedLocallyDuringItsDownloadIsNotOverwritten) {
  const std::string id = service_.add_file("root-g1", "a.txt", "service version", std::string(kCreated));
  dir_.write_file("sync/Space One/Team/a.txt", "edited by the user since the walk");
  // The walk is said to have seen 3 bytes, while the file now holds 33 and has a newer time, so
  // the destination no longer matches what the download expects.
  const auto seen_by_walk =
      client::ExpectedDestination::file(3, util::UtcTime::parse_rfc3339("2025-02-01T08:00:00Z").value());

  auto queue = make_queue();
  ASSERT_THAT(queue.add_item(QueueItem::download(service_node(id), node_state_, space_dir() + "/Team/a.txt",
                                                 seen_by_walk)),
              testing::IsOk());
  // A failed item does not make close() fail; it appears only in the list of sync errors.
  ASSERT_THAT(queue.close(), testing::IsOk());

  EXPECT_EQ(dir_.read_file("sync/Space One/Team/a.txt"), "edited by the user since the walk");
  auto errors = listed_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rpath, space_dir() + "/Team/a.txt");
  EXPECT_EQ(errors[0].code, "error_file_download_invalid");
  // The lookup itself succeeds and finds no row, which is different from an error of the database.
  EXPECT_EQ(node_state_->get("Team/a.txt").value(), std::nullopt);
}

// A file the service adds is never written over a local file that appeared
// at its path after the walk.
TEST_F(QueueServiceTest, ADownloadOfANewFileNeverReplacesALocalFileThatAppeared) {
  const std::string id = service_.add_file("root-g1", "b.txt", "service version", std::string(kCreated));
  dir_.write_file("sync/Space One/Team/b.txt", "made locally meanwhile");

  auto queue = make_queue();
  // "Absent" is the state the walk saw. The file written above breaks that expectation before the
  // download is even queued, so the outcome does not hang on timing.
  ASSERT_THAT(queue.add_item(QueueItem::download(service_node(id), node_state_, space_dir() + "/Team/b.txt",
                                                 client::ExpectedDestination::absent())),
              testing::IsOk());
  ASSERT_THAT(queue.close(), testing::IsOk());

  EXPECT_EQ(dir_.read_file("sync/Space One/Team/b.txt"), "made locally meanwhile");
  EXPECT_THAT(listed_errors(), ElementsAre(::testing::Field(&state::SyncingError::rpath,
                                                            space_dir() + "/Team/b.txt")));
}

}  // namespace
}  // namespace tarvik::queue
