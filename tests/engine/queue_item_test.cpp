// Queue items over the fake client, the in-memory node state and a real
// temporary folder (uploads look at the file just before they start).

#include "engine/queue_item.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "state.hpp"
#include "support/fake_api_client.hpp"
#include "support/fake_space_node_state.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::queue {
namespace {

namespace fs = std::filesystem;
using client::ApiErrors;
using client::ExpectedDestination;
using client::FileMetadata;
using errors::QueueErrors;
using testing::FakeApiClient;
using testing::FakeSpaceNodeState;
using testing::HasError;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::VariantWith;

// A transfer and the store of its row, as the queue runs them one after
// the other: the item's result.
OperationResult execute(const QueueItem& item, const client::ApiClientTrait& client, std::string_view temp_dir) {
  // A failed transfer returns here, before the node state is touched, which is why the tests below
  // can expect no rows after a client refusal.
  auto row = item.transfer(client, temp_dir);
  if (!row) return std::unexpected(std::move(row).error());
  // The outcome of the store is not the item's result by itself. It is handed to the row, whose
  // result() also knows of a local step that failed after an upload, so one call yields the
  // failure to report.
  auto stored = row->node_state->set(row->node);
  return std::move(*row).result(std::move(stored));
}

// Builds a file node of space s1 and group g1. Without a name it takes the last part of the path,
// so "G/docs/a.txt" is named "a.txt". Tests build expected rows with it too, so its values must
// stay fixed.
types::Node node(std::string id, std::string rpath, std::string name = {}) {
  types::Node n;
  n.id = std::move(id);
  n.space_id = "s1";
  n.group_id = "g1";
  // This reads rpath and so has to come before the move of rpath below; afterwards the name would
  // be taken from a moved-from string.
  n.name = name.empty() ? fs::path(rpath).filename().string() : std::move(name);
  n.created = util::UtcTime::parse_rfc3339("2025-03-01T09:00:00Z").value();
  n.type = types::NodeType::NodeTypeFile;
  n.size = 5;
  n.rpath = std::move(rpath);
  return n;
}

// Starts from a file node and overrides only type and size, so "G" gives a folder named "G" in the
// same space and group.
types::Node folder(std::string id, std::string rpath) {
  auto n = node(std::move(id), std::move(rpath));
  n.type = types::NodeType::NodeTypeFolderFolder;
  n.size = 0;
  return n;
}

// The default size of 5 is that of the "12345" files the upload tests write. The time is fixed and
// is not the one those files get on disk, so these tests do not depend on the two being equal.
FileMetadata regular_file(std::uint64_t size = 5) {
  return FileMetadata{true, size, util::UtcTime::parse_rfc3339("2025-03-02T10:00:00Z").value()};
}

// The message of an OtherError failure, the debug form of any other.
std::string message_of(const errors::QueueErrorWrapped& e) {
  // get_if gives null for any other alternative, so an unexpected error shows up in the failed
  // comparison as its debug text instead of throwing.
  if (auto* other = std::get_if<QueueErrors::OtherError>(&e.inner.variant())) return other->inner.display();
  return e.inner.debug();
}

class QueueItemTest : public ::testing::Test {
 protected:
  std::string staging() const { return dir_.at("staging"); }
  std::string local(const std::string& name) const { return dir_.at("sync/" + name); }

  // Declared first, so it is destroyed last, after the client and the node state. Each test gets
  // its own set of the three.
  TempDir dir_;
  FakeApiClient client_;
  std::shared_ptr<FakeSpaceNodeState> node_state_ = std::make_shared<FakeSpaceNodeState>();
};

// These texts are also the tail of the missing-property messages, as in "node missing for download
// operation", so a change here changes those too.
TEST(QueueItemKindTest, TextOfEachKind) {
  EXPECT_EQ(kind_text(QueueItemKind::Download), "download operation");
  EXPECT_EQ(kind_text(QueueItemKind::NewFile), "upload operation");
  EXPECT_EQ(kind_text(QueueItemKind::NewFileVersion), "upload version operation");
}

TEST_F(QueueItemTest, ConstructorsCopyWhatTheyAreGiven) {
  // The size of a download comes from its node, 5 by the helper. Finfo and parent belong to
  // uploads and stay empty.
  auto download = QueueItem::download(node("n1", "G/a"), node_state_, "/l/a", ExpectedDestination::absent());
  EXPECT_EQ(download.kind, QueueItemKind::Download);
  EXPECT_EQ(download.size, 5u);
  EXPECT_FALSE(download.finfo || download.parent);

  // An upload has no service node yet, so its size is that of the local metadata, 9, and the
  // folder's own size of 0 plays no part.
  auto upload = QueueItem::new_file(folder("f1", "G"), "/l/b", regular_file(9), node_state_);
  EXPECT_EQ(upload.kind, QueueItemKind::NewFile);
  EXPECT_EQ(upload.size, 9u);
  EXPECT_EQ(upload.parent, folder("f1", "G"));
  EXPECT_FALSE(upload.node);

  // Here both a node of size 5 and metadata of size 7 are given, and 7 must win, since the local
  // content is what will be sent.
  auto version = QueueItem::new_file_version(node("n2", "G/c"), regular_file(7), node_state_, "/l/c");
  EXPECT_EQ(version.kind, QueueItemKind::NewFileVersion);
  EXPECT_EQ(version.size, 7u);
  EXPECT_EQ(version.local_path, "/l/c");
  EXPECT_FALSE(version.parent);
}

// An item without what its kind needs fails naming the first missing
// property, and touches neither the service nor the node state.
TEST_F(QueueItemTest, MissingPropertiesAreNamedInOrder) {
  struct Case {
    std::string name;
    std::function<void(QueueItem&)> strip;
    QueueItem item;
    std::string message;
  };
  // No file is written at this path, so the upload cases also fix the order of checks: looking at
  // the file first would give a file system error instead of the missing property.
  const std::string path = local("x");
  const Case cases[] = {
      {"download_without_node", [](QueueItem& i) { i.node.reset(); },
       QueueItem::download(node("n1", "G/x"), node_state_, path, ExpectedDestination::absent()),
       "node missing for download operation"},
      {"new_file_without_parent", [](QueueItem& i) { i.parent.reset(); },
       QueueItem::new_file(folder("f1", "G"), path, regular_file(), node_state_),
       "parent missing for upload operation"},
      {"new_file_without_finfo", [](QueueItem& i) { i.finfo.reset(); },
       QueueItem::new_file(folder("f1", "G"), path, regular_file(), node_state_),
       "finfo missing for upload operation"},
      {"new_version_without_node_and_finfo", [](QueueItem& i) { i.node.reset(), i.finfo.reset(); },
       QueueItem::new_file_version(node("n1", "G/x"), regular_file(), node_state_, path),
       "node missing for upload version operation"},
      {"new_version_without_finfo", [](QueueItem& i) { i.finfo.reset(); },
       QueueItem::new_file_version(node("n1", "G/x"), regular_file(), node_state_, path),
       "finfo missing for upload version operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the property is stripped from a copy.
    QueueItem item = c.item;
    c.strip(item);
    auto result = execute(item, client_, staging());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<QueueErrors::OtherError>(result.error().inner.variant()));
    EXPECT_EQ(message_of(result.error()), c.message);
    EXPECT_EQ(result.error().rpath, path);
    // The error maker is also called directly, to show that it takes the local path from the item
    // whatever property is named.
    EXPECT_EQ(item.property_not_defined("node").rpath, path);
  }
  // Checked once after the loop, since the client and the node state are shared by all cases and
  // one stray call in any of them would show.
  EXPECT_THAT(client_.calls(), IsEmpty());
  EXPECT_EQ(node_state_->calls(), 0);
}

// ---- Downloads ----------------------------------------------------------------

// The destination's expected state goes to the client as given: absent for
// a file the service adds, the local file's size and time when replacing.
TEST_F(QueueItemTest, DownloadPassesItsDestinationCheckAndStoresTheNodeWithThePlacedFilesTime) {
  const ExpectedDestination expectations[] = {
      ExpectedDestination::absent(),
      ExpectedDestination::file(12, util::UtcTime::parse_rfc3339("2025-02-01T08:00:00Z").value()),
  };
  for (const auto& expected : expectations) {
    SCOPED_TRACE(expected.kind == ExpectedDestination::Kind::Absent ? "absent" : "file");
    // Each round has its own client and node state, because the exact list of rows is compared
    // below and a row of the first round would spoil the second.
    FakeApiClient client;
    std::vector<std::string> seen;
    std::optional<ExpectedDestination> passed;
    client.on_download_node = [&](std::string_view temp_dir, std::string_view id, std::string_view destination,
                                  std::uint64_t size, const std::optional<std::string>& created,
                                  const ExpectedDestination& e) -> client::ApiResult<void> {
      // The views are copied into strings, since the comparison happens after the call has
      // returned.
      seen = {std::string(temp_dir), std::string(id), std::string(destination), std::to_string(size),
              created.value_or("<none>")};
      passed = e;
      return {};
    };
    auto state = std::make_shared<FakeSpaceNodeState>();
    auto item = QueueItem::download(node("n1", "G/docs/a.txt"), state, local("docs/a.txt"), expected);
    ASSERT_THAT(execute(item, client, staging()), testing::IsOk());
    // The size and the creation time come from the queued node. The time was parsed from a text
    // ending in "Z" and reaches the client as the same moment written with "+00:00".
    EXPECT_THAT(seen, ElementsAre(staging(), "n1", local("docs/a.txt"), "5", "2025-03-01T09:00:00+00:00"));
    EXPECT_EQ(passed, expected);
    // The row is the node, with the time the placed file has.
    auto stored = node("n1", "G/docs/a.txt");
    // The fake places no file, so this time can only come from the node: the creation time handed
    // to the client is also what the row records as the local time.
    stored.local_modified = util::UtcTime::parse_rfc3339("2025-03-01T09:00:00+00:00").value();
    EXPECT_THAT(state->rows(), ElementsAre(stored));
  }
}

// The two ways a download can fail: the client refuses, so storing is not tried, or the transfer
// succeeds and its row is refused. Both leave no row and name the local path, but the kind of
// error tells them apart.
TEST_F(QueueItemTest, DownloadFailures) {
  struct Case {
    std::string name;
    client::ApiResult<void> answer;
    std::optional<errors::SpaceNodeStateErrors> row_failure;
    std::size_t rows;
  };
  const Case cases[] = {
      {"client_refuses", std::unexpected(ApiErrors(ApiErrors::DownloadNodeError{"error_file_download_invalid", "x"})),
       std::nullopt, 0},
      {"row_cannot_be_stored", {}, errors::SpaceNodeStateErrors::GetGroupRootsError{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiClient client;
    client.on_download_node = [&](auto&&...) { return c.answer; };
    auto state = std::make_shared<FakeSpaceNodeState>();
    // This arms one failure in the node state, which the store in execute() then meets.
    if (c.row_failure) state->fail_next(*c.row_failure);
    auto result = execute(QueueItem::download(node("n1", "G/a"), state, local("a"), ExpectedDestination::absent()),
                          client, staging());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rpath, local("a"));
    if (c.row_failure) {
      EXPECT_TRUE(std::holds_alternative<QueueErrors::SpaceNodeStateError>(result.error().inner.variant()));
    } else {
      // The client's error must arrive wrapped but intact, so its display text still holds the "x"
      // that the case put into it.
      EXPECT_THAT(result.error().inner.variant(),
                  VariantWith<QueueErrors::ClientError>(Field(&QueueErrors::ClientError::inner,
                                                              ::testing::Property(&ApiErrors::display,
                                                                                  ::testing::HasSubstr("x")))));
    }
    EXPECT_EQ(state->rows().size(), c.rows);
  }
}

// ---- Uploads ------------------------------------------------------------------

TEST_F(QueueItemTest, NewFileRowLiesUnderTheParentUnderAPlainName) {
  struct Case {
    std::string parent_rpath;
    std::string service_name;
    std::string row;
  };
  // The first three cases are about joining: a parent ending in a slash must not give
  // "G/docs//report.pdf", and an empty parent must not give "/report.pdf".
  const Case cases[] = {
      {"G/docs/2024", "report.pdf", "G/docs/2024/report.pdf"},
      {"G/docs/", "report.pdf", "G/docs/report.pdf"},
      {"", "report.pdf", "report.pdf"},
      {"G/docs", "Report (1).pdf", "G/docs/Report (1).pdf"},
      // A name that is not one plain name never makes the path: the row
      // goes where the file is.
      {"G/docs", "../../escape.pdf", "G/docs/report.pdf"},
      {"G/docs", "sub/report.pdf", "G/docs/report.pdf"},
      {"G/docs", "..", "G/docs/report.pdf"},
  };
  // One local file serves every case, so the name used in place of an unusable service name is
  // "report.pdf" throughout.
  dir_.write_file("sync/report.pdf", "12345");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent_rpath + " + " + c.service_name);
    FakeApiClient client;
    std::vector<std::string> args;
    client.on_new_file = [&](std::string_view space, std::string_view parent, std::string_view path,
                             const FileMetadata&) -> client::ApiResult<client::UploadedNode> {
      args = {std::string(space), std::string(parent), std::string(path)};
      // The path in this answer must have no effect; only the name c.service_name may shape the
      // row's path.
      return client::UploadedNode{node("new", "ignored/by/the/queue", c.service_name), std::nullopt};
    };
    auto state = std::make_shared<FakeSpaceNodeState>();
    auto item = QueueItem::new_file(folder("f1", c.parent_rpath), local("report.pdf"), regular_file(), state);
    ASSERT_THAT(execute(item, client, staging()), testing::IsOk());
    // The space is taken from the parent folder's node, as the item has no node of its own.
    EXPECT_THAT(args, ElementsAre("s1", "f1", local("report.pdf")));
    ASSERT_EQ(state->rows().size(), 1u);
    EXPECT_EQ(state->rows()[0].rpath, c.row);
    EXPECT_EQ(state->rows()[0].id, "new");
  }
}

TEST_F(QueueItemTest, NewVersionKeepsTheQueuedPath) {
  dir_.write_file("sync/a.txt", "12345");
  std::vector<std::string> args;
  client_.on_new_file_version = [&](std::string_view id, std::string_view space, std::string_view path,
                                    const FileMetadata&) -> client::ApiResult<client::UploadedNode> {
    args = {std::string(id), std::string(space), std::string(path)};
    auto answer = node("n1", "Elsewhere/b.txt");
    // A size that differs from the queued 5 shows which side each field comes from: the row has
    // the path of the queued node and the rest as the service answered, here 99.
    answer.size = 99;
    return client::UploadedNode{answer, std::nullopt};
  };
  auto item = QueueItem::new_file_version(node("n1", "G/a.txt"), regular_file(), node_state_, local("a.txt"));
  ASSERT_THAT(execute(item, client_, staging()), testing::IsOk());
  EXPECT_THAT(args, ElementsAre("n1", "s1", local("a.txt")));
  ASSERT_EQ(node_state_->rows().size(), 1u);
  EXPECT_EQ(node_state_->rows()[0].rpath, "G/a.txt");
  EXPECT_EQ(node_state_->rows()[0].size, 99u);
}

// The service has the node even when a local step after the upload failed:
// its row is stored (so the file is never uploaded again as new) and the
// local failure is the item's failure (so the user sees it).
TEST_F(QueueItemTest, UploadWhoseLocalStepFailedStillStoresTheNode) {
  dir_.write_file("sync/a.txt", "12345");
  // Kept outside the lambdas because its debug text is compared with the reported error further
  // down.
  const ApiErrors local_failure(util::IoError::from_errno(EACCES, "setxattr", local("a.txt")));
  client_.on_new_file = [&](auto&&...) -> client::ApiResult<client::UploadedNode> {
    return client::UploadedNode{node("new", "x", "a.txt"), local_failure};
  };
  client_.on_new_file_version = [&](auto&&...) -> client::ApiResult<client::UploadedNode> {
    // This node is named "x", yet the row must lie at "G/a.txt": a new version takes its path from
    // the queued node and not from the answer.
    return client::UploadedNode{node("n1", "x"), local_failure};
  };
  const QueueItem items[] = {
      QueueItem::new_file(folder("f1", "G"), local("a.txt"), regular_file(), node_state_),
      QueueItem::new_file_version(node("n1", "G/a.txt"), regular_file(), node_state_, local("a.txt")),
  };
  for (const auto& item : items) {
    SCOPED_TRACE(kind_text(item.kind));
    // Both items write the row "G/a.txt" into the same node state. Removing it first makes sure
    // the row found at the end of a round was stored in that round; in the first round there is
    // nothing to remove, which must succeed too.
    ASSERT_THAT(node_state_->remove("G/a.txt"), testing::IsOk());
    auto result = execute(item, client_, staging());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rpath, local("a.txt"));
    EXPECT_THAT(result.error().inner.variant(),
                VariantWith<QueueErrors::ClientError>(Field(&QueueErrors::ClientError::inner,
                                                            ::testing::Property(&ApiErrors::debug,
                                                                                local_failure.debug()))));
    // The code the user sees comes from the errno in the wrapped I/O error, EACCES, and is not
    // lost on the way through client and queue errors.
    EXPECT_EQ(state::SyncingError::from_queue_error(result.error()).code, "Permission denied");
    ASSERT_EQ(node_state_->rows().size(), 1u);
    EXPECT_EQ(node_state_->rows()[0].rpath, "G/a.txt");
  }
}

TEST_F(QueueItemTest, UploadWhoseRowCannotBeStoredFailsWithTheNodeStateError) {
  dir_.write_file("sync/a.txt", "12345");
  client_.on_new_file = [&](auto&&...) -> client::ApiResult<client::UploadedNode> {
    return client::UploadedNode{node("new", "x", "a.txt"), std::nullopt};
  };
  // The upload itself reports no local failure here, so the refused row is the only thing that can
  // make the item fail.
  node_state_->fail_next(errors::SpaceNodeStateErrors::GetGroupRootsError{});
  auto result =
      execute(QueueItem::new_file(folder("f1", "G"), local("a.txt"), regular_file(), node_state_), client_, staging());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<QueueErrors::SpaceNodeStateError>(result.error().inner.variant()));
}

// Anything but a regular file is refused before the client is asked, so a
// FIFO is never opened (opening one for reading blocks until a writer
// comes) and a link is never followed.
TEST_F(QueueItemTest, UploadsReadOnlyRegularFiles) {
  fs::create_directories(local(""));
  dir_.write_file("sync/plain.txt", "12345");
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0600), 0);
  fs::create_directory(local("folder"));
  // The target is a regular file, so a check that follows links would accept this one. The refusal
  // shows that the link itself is looked at.
  fs::create_symlink(local("plain.txt"), local("link"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = local("sock");
  // A Unix socket address holds only a short path, and the temporary folder may be too deep for
  // it. The socket case is then left out instead of failing the test.
  bool have_socket = socket_path.size() < sizeof(address.sun_path);
  if (have_socket) {
    // The address was zeroed above and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket's entry in the folder, and closing the descriptor does not remove
    // it. If no socket could be made, bind fails on the bad descriptor and the case is dropped.
    have_socket = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ::close(sock);

  struct Case {
    std::string name;
    bool finfo_regular;
  };
  // The flag is what the walk claimed. For the special files it says regular, so only a fresh look
  // at the disk can refuse them; for plain.txt it says not regular, and that alone must be enough
  // although the file on disk is fine.
  std::vector<Case> cases = {{"fifo", true}, {"folder", true}, {"link", true}, {"plain.txt", false}};
  if (have_socket) cases.push_back({"sock", true});
  // The fake would answer with success, so an upload that got past the check would fail the test
  // at once.
  client_.on_new_file = [](auto&&...) -> client::ApiResult<client::UploadedNode> { return client::UploadedNode{}; };
  client_.on_new_file_version = client_.on_new_file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = regular_file();
    metadata.is_regular = c.finfo_regular;
    const QueueItem items[] = {
        QueueItem::new_file(folder("f1", "G"), local(c.name), metadata, node_state_),
        QueueItem::new_file_version(node("n1", "G/" + c.name), metadata, node_state_, local(c.name)),
    };
    for (const auto& item : items) {
      auto result = execute(item, client_, staging());
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().rpath, local(c.name));
      auto error = state::SyncingError::from_queue_error(result.error());
      EXPECT_EQ(error.rpath, local(c.name));
      EXPECT_EQ(error.message, "can only upload files");
    }
  }
  EXPECT_THAT(client_.calls(), IsEmpty());
  EXPECT_EQ(node_state_->calls(), 0);
}

// The metadata still says regular file, but nothing is at the path. The result must be the file
// system's own error, not "can only upload files", and the client is not asked.
TEST_F(QueueItemTest, UploadOfAFileGoneSinceTheWalkFailsWithItsFileSystemError) {
  auto result = execute(QueueItem::new_file(folder("f1", "G"), local("gone.txt"), regular_file(), node_state_),
                        client_, staging());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(state::SyncingError::from_queue_error(result.error()).code, "entity not found");
  EXPECT_THAT(client_.calls(), IsEmpty());
}

}  // namespace
}  // namespace tarvik::queue
