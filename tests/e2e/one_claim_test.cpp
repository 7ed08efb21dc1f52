// One node, one holder, the built `tarvik-helper` against the test service
// in a private HOME and keyring:
//   - an editor's backup made by renaming (`f` to `f~`, or `mv f f.old`,
//     then a new `f`): the new text is a new version of the node under its
//     name, the backup a new node with the old text; both local files keep
//     their own text; a change on the service meanwhile is a conflict with
//     both kept;
//   - a download over a local file looks at the file right before it
//     replaces it: a write made after the decision keeps the user's bytes;
//   - crossed folder moves and swaps fail no space, leave one row per node
//     and converge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/test_service.hpp"
#include "util/sqlite.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Listing;
using testing::read_file;
using testing::Running;
using testing::ServiceEndpoint;
using testing::write_file;

constexpr auto kWait = 90s;

class OneClaim : public testing::OneGroupAccount {
 public:
  std::map<std::string, std::string> environment() const {
    auto env = testing::helper_env(dir_, server_);
    env["TARVIK_SOCKET"] = dir_.at("helper.sock");
    return env;
  }
  std::unique_ptr<Running> start(std::map<std::string, std::string> extra = {}) {
    auto env = environment();
    env.merge(extra);
    return std::make_unique<Running>(testing::keyring_session_argv({"sync", "g1"}), env);
  }
  // One pass that ends with `status` (1: an item of it failed).
  std::string pass(int status = 0) {
    auto running = start();
    EXPECT_EQ(running->wait_exit(kWait), status) << running->output();
    EXPECT_THAT(running->output(), Not(HasSubstr("spaces failed"))) << running->output();
    return running->output();
  }

  std::string local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  // A local write, stamped a little later so the pass sees it whatever the clock's grain.
  void write_local(const std::string& relative, const std::string& content) const {
    write_file(local(relative), content);
    fs::last_write_time(local(relative), fs::file_time_type::clock::now() + 5s);
  }
  // Node ids that more than one row of the space database names.
  std::vector<std::string> ids_in_two_rows() const {
    std::vector<std::string> out;
    auto db = util::sqlite::Connection::open(dir_.at("data/tarvik-app/dbs/s1.sqlite"));
    EXPECT_TRUE(db.has_value());
    if (!db) return out;
    auto st = db->prepare("SELECT id FROM nodes WHERE id IS NOT NULL GROUP BY id HAVING COUNT(*) > 1");
    EXPECT_TRUE(st.has_value());
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->get_text(0).value_or("?"));
    return out;
  }
  std::size_t count(ServiceEndpoint endpoint) const { return service_.requests(endpoint).size(); }
};

// ---- A backup made by renaming -------------------------------------------------

struct BackupCase {
  const char* name;
  const char* backup;        // the name the old text is renamed to
  bool backup_edited;        // the user edits the backup as well
  bool changed_on_service;   // a colleague saves the document meanwhile
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class Backup : public OneClaim, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(Backup, TheNameKeepsTheNodeAndTheBackupIsANewNode) {
  const auto& c = GetParam();
  const std::string doc = service_.add_file("r1", "report.txt", "old text");
  store_token();
  pass();
  ASSERT_EQ(read_file(local("report.txt")), "old text");

  // The editor's save: the old file renamed (keeping its attribute), a new one written.
  fs::rename(local("report.txt"), local(c.backup));
  write_file(local("report.txt"), "new text, longer than the old");
  const std::string backup_text = c.backup_edited ? "old text, and a note" : "old text";
  if (c.backup_edited) write_local(c.backup, backup_text);
  if (c.changed_on_service) testing::edit_on_service(service_, doc, "their text");
  service_.clear_requests();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("after pass {}", round));
    const auto out = pass();
    EXPECT_THAT(out, HasSubstr(fmt::format("sync state conflicts: {}", c.changed_on_service ? 1 : 0))) << out;
    // The document keeps its node under its name; the backup is a node of its own.
    EXPECT_EQ(service_.rpath(doc), "Team/report.txt") << out;
    EXPECT_EQ(service_.node(doc)->content, c.changed_on_service ? "their text" : "new text, longer than the old");
    const auto backup = service_.node_at("s1", std::string("Team/") + c.backup);
    ASSERT_TRUE(backup.has_value()) << out;
    EXPECT_NE(backup->id, doc);
    EXPECT_EQ(backup->content, backup_text);
    EXPECT_EQ(read_file(local("report.txt")), "new text, longer than the old");
    EXPECT_EQ(read_file(local(c.backup)), backup_text);
    EXPECT_THAT(trashed(), IsEmpty());
    EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
    EXPECT_EQ(count(ServiceEndpoint::NewVersion), c.changed_on_service ? 0u : 1u) << "one version more, once";
    EXPECT_THAT(ids_in_two_rows(), IsEmpty());
  }
  if (c.changed_on_service) return;

  // The user deletes the backup: the document's node stays under its name.
  fs::remove(local(c.backup));
  pass();
  EXPECT_EQ(service_.rpath(doc), "Team/report.txt");
  EXPECT_EQ(service_.node(doc)->content, "new text, longer than the old");
  EXPECT_FALSE(service_.node_at("s1", std::string("Team/") + c.backup).has_value());
  EXPECT_EQ(read_file(local("report.txt")), "new text, longer than the old");
}

const BackupCase kBackupCases[] = {
    {"tilde_backup", "report.txt~", false, false},
    {"moved_to_old", "report.txt.old", false, false},
    {"tilde_backup_edited_too", "report.txt~", true, false},
    {"moved_to_old_edited_too", "report.txt.old", true, false},
    {"tilde_backup_while_a_colleague_saves", "report.txt~", false, true},
    {"moved_to_old_while_a_colleague_saves", "report.txt.old", false, true},
};

INSTANTIATE_TEST_SUITE_P(Saves, Backup, ::testing::ValuesIn(kBackupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The look before a download over a local file -----------------------------

TEST_F(OneClaim, AWriteAfterTheDecisionToDownloadKeepsTheUsersBytes) {
  const std::string doc = service_.add_file("r1", "notes.txt", "first");
  store_token();
  pass();
  testing::edit_on_service(service_, doc, "their version");

  // The pass decides to bring the colleague's version down; before it
  // replaces the file, the user saves.
  const std::string fifo = dir_.at("pause.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto running = start({{"TARVIK_PAUSE_BEFORE_DOWNLOAD_FOR_TESTING", fifo}});
  const int writer = running->open_when_paused(fifo, kWait);
  ASSERT_GE(writer, 0) << "the pass never paused:\n" << running->output();
  write_local("notes.txt", "my version, saved during the pass");
  EXPECT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  EXPECT_EQ(running->wait_exit(kWait), 1) << running->output();
  EXPECT_THAT(running->output(), HasSubstr("the local file changed during the download"));
  EXPECT_EQ(read_file(local("notes.txt")), "my version, saved during the pass");
  EXPECT_EQ(service_.node(doc)->content, "their version");
  fs::remove(fifo);

  // The next pass sees both changed: a conflict, both kept.
  const auto out = pass();
  EXPECT_THAT(out, HasSubstr("sync state conflicts: 1"));
  EXPECT_EQ(read_file(local("notes.txt")), "my version, saved during the pass");
  EXPECT_EQ(service_.node(doc)->content, "their version");
  EXPECT_THAT(trashed(), IsEmpty());
}

// ---- Crossed folder moves --------------------------------------------------------

TEST_F(OneClaim, AFolderRenamedHereWhileTheServiceMovesItAwayAndBackFailsNoSpace) {
  const std::string a = service_.add_folder("r1", "A");
  const std::string s = service_.add_folder("r1", "S");
  service_.add_file(a, "x.txt", "ex");
  const std::string y = service_.add_file(a, "y.txt", "why");
  store_token();
  pass();

  // Here the folder is renamed; on the service it moves into its sibling and
  // loses a file.
  fs::rename(local("A"), local("B"));
  ASSERT_TRUE(peer().rename_node(a, s, "A").has_value());
  ASSERT_TRUE(peer().delete_node(y).has_value());
  auto out = pass();
  EXPECT_THAT(ids_in_two_rows(), IsEmpty()) << out;

  // Then the colleague moves it back.
  ASSERT_TRUE(peer().rename_node(a, "r1", "A").has_value());
  out = pass();
  EXPECT_THAT(ids_in_two_rows(), IsEmpty()) << out;

  // Settled: both sides alike, but for the file deleted on the service
  // while it moved here, which stays here in its conflict.
  out = pass();
  service_.clear_requests();
  out = pass();
  EXPECT_THAT(out, HasSubstr("sync state conflicts: 1")) << out;
  auto here = local_listing();
  const auto why = std::find_if(here.begin(), here.end(), [](const auto& item) { return item.second == "why"; });
  ASSERT_NE(why, here.end()) << out;
  here.erase(why);
  EXPECT_EQ(here, service_listing()) << out;
  EXPECT_EQ(service_.rpath(a), "Team/A");
  EXPECT_EQ(read_file(local("A/x.txt")), "ex");
  EXPECT_EQ(count(ServiceEndpoint::Download) + count(ServiceEndpoint::InitiateUpload), 0u) << out;
  EXPECT_THAT(ids_in_two_rows(), IsEmpty());
}

struct SwapCase {
  const char* name;
  // The other side's rename of A (on the service, or here when false).
  bool service_renames;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class Swap : public OneClaim, public ::testing::WithParamInterface<SwapCase> {};

// Two folders swap their names on one side while the other side renames one.
TEST_P(Swap, FailsNoSpaceAndConverges) {
  const auto& c = GetParam();
  const std::string a = service_.add_folder("r1", "A");
  const std::string b = service_.add_folder("r1", "B");
  service_.add_file(a, "a.txt", "in a");
  service_.add_file(b, "b.txt", "in b");
  store_token();
  pass();

  if (c.service_renames) {
    fs::rename(local("A"), local("T"));
    fs::rename(local("B"), local("A"));
    fs::rename(local("T"), local("B"));
    ASSERT_TRUE(peer().rename_node(a, "r1", "C").has_value());
  } else {
    ASSERT_TRUE(peer().rename_node(a, "r1", "T").has_value());
    ASSERT_TRUE(peer().rename_node(b, "r1", "A").has_value());
    ASSERT_TRUE(peer().rename_node(a, "r1", "B").has_value());
    fs::rename(local("A"), local("C"));
  }
  auto out = pass();
  EXPECT_THAT(ids_in_two_rows(), IsEmpty()) << out;
  out = pass();
  service_.clear_requests();
  out = pass();
  EXPECT_EQ(local_listing(), service_listing()) << out;
  EXPECT_EQ(count(ServiceEndpoint::Download) + count(ServiceEndpoint::InitiateUpload), 0u) << out;
  std::map<std::string, int> contents;
  for (const auto& [path, content] : local_listing()) ++contents[content];
  EXPECT_GE(contents["in a"], 1) << out;
  EXPECT_GE(contents["in b"], 1) << out;
  EXPECT_THAT(ids_in_two_rows(), IsEmpty());
}

const SwapCase kSwapCases[] = {
    {"swapped_here_renamed_on_the_service", true},
    {"swapped_on_the_service_renamed_here", false},
};

INSTANTIATE_TEST_SUITE_P(Folders, Swap, ::testing::ValuesIn(kSwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik
