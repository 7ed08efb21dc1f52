// Changes that meet a pass at the wrong moment, the built `tarvik-helper`
// against the test service in a private HOME and keyring:
//   - a second version of the same size, saved less than a second after the
//     first, on either side, is synchronised like any other change, and a
//     change on the other side in the same pass is a conflict with both kept,
//     never an overwrite;
//   - against a service that keeps only milliseconds or whole seconds, a
//     same-size rewrite within that unit is still one new version;
//   - a colleague's same-size save comes down however few digits the
//     stored service time has;
//   - a service time the file system clamps makes no new version;
//   - a rename after the lost answer to a new version moves the one node;
//   - a helper killed while one large download still runs has stored the
//     rows of the files it placed before, so the user's renames and
//     deletions after the restart are carried out, not undone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "util/time.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Running;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;

constexpr auto kWait = 90s;

using testing::read_file;
using testing::write_file;

struct Finished {
  std::optional<int> status;
  std::string output;
};

class Precision : public testing::OneGroupAccount {
 protected:
  std::map<std::string, std::string> environment() const {
    auto env = testing::helper_env(dir_, server_);
    env["TARVIK_SOCKET"] = dir_.at("helper.sock");
    env["TK_PIDFILE"] = dir_.at("helper.pid");
    return env;
  }
  std::unique_ptr<Running> start(const std::vector<std::string>& args) {
    fs::remove(dir_.at("helper.pid"));
    return std::make_unique<Running>(testing::keyring_session_argv(args), environment());
  }
  // A pass over group Team.
  Finished sync() {
    auto running = start({"sync", "g1"});
    auto status = running->wait_exit(kWait);
    return Finished{status, running->output()};
  }
  // A pass that must end well and leave no conflict.
  void clean_sync() {
    auto run = sync();
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_THAT(run.output, HasSubstr("sync state conflicts: 0"));
  }

  std::string local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  std::string trash() const { return dir_.at("data/Trash/files"); }
  std::vector<std::string> trashed() const {
    std::vector<std::string> out;
    if (!fs::exists(trash())) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash())) out.push_back(e.path().filename().string());
    return out;
  }
  std::size_t count(ServiceEndpoint endpoint) const { return service_.requests(endpoint).size(); }
  std::size_t files_on_service() const {
    std::size_t n = 0;
    for (const auto& node : service_.nodes()) n += node.type == testing::kFile ? 1 : 0;
    return n;
  }
  std::size_t transfers() const {
    std::size_t n = 0;
    for (auto endpoint : {ServiceEndpoint::Download, ServiceEndpoint::InitiateUpload, ServiceEndpoint::NewVersion,
                          ServiceEndpoint::CreateNode, ServiceEndpoint::RenameNode, ServiceEndpoint::DeleteNode}) {
      n += count(endpoint);
    }
    return n;
  }
};

// ---- Versions less than a second apart -------------------------------------

// 2026-01-10T08:00:00Z: the first version of every file here, with a fraction
// of a second.
constexpr std::int64_t kFirstSecond = 1768032000;

util::UtcTime at(std::int64_t seconds, std::uint32_t nanos) { return util::UtcTime::from_unix(seconds, nanos).value(); }

// Sets the file's modification time; false when the file system did not keep
// its fraction of a second.
bool set_modified(const std::string& path, const util::UtcTime& when) {
  const struct timespec times[2] = {when.to_timespec(), when.to_timespec()};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && status.st_mtim.tv_nsec == static_cast<long>(when.nanos());
}

struct SubSecondCase {
  std::string name;
  bool local_first;       // the first version is written here and uploaded (else: on the service)
  bool rewritten_here;    // the same-size second version is made here (else: on the service)
  bool other_side_edits;  // the other side changes the file as well, later, in the same pass
};

void PrintTo(const SubSecondCase& c, std::ostream* os) { *os << c.name; }

class SubSecond : public Precision, public ::testing::WithParamInterface<SubSecondCase> {};

TEST_P(SubSecond, ASameSizeVersionLessThanASecondLaterIsSyncedAndNeverOverwritten) {
  const auto& c = GetParam();
  const std::string first = "first version";
  const std::string second = "later version";  // same size
  ASSERT_EQ(first.size(), second.size());
  store_token();

  // The first version, synchronised: uploaded from here (nanoseconds) or
  // downloaded from the service (milliseconds).
  std::string id;
  if (c.local_first) {
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    write_file(local("notes.txt"), first);
    if (!set_modified(local("notes.txt"), at(kFirstSecond, 123'456'789))) {
      GTEST_SKIP() << "this file system keeps no fraction of a second";
    }
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    auto uploaded = service_.node_at("s1", "Team/notes.txt");
    ASSERT_TRUE(uploaded.has_value());
    id = uploaded->id;
  } else {
    id = service_.add_file("r1", "notes.txt", first, "2026-01-10T08:00:00.250Z");
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    struct stat status{};
    ASSERT_EQ(::stat(local("notes.txt").c_str(), &status), 0);
    if (status.st_mtim.tv_nsec != 250'000'000) GTEST_SKIP() << "this file system keeps no fraction of a second";
  }
  ASSERT_EQ(read_file(local("notes.txt")), first);
  ASSERT_EQ(service_.node(id)->content, first);

  // The second version, 0.3 s (here) or 0.4 s (on the service) after the first.
  if (c.rewritten_here) {
    const auto before = at(kFirstSecond, c.local_first ? 123'456'789 : 250'000'000);
    write_file(local("notes.txt"), second);
    ASSERT_TRUE(set_modified(local("notes.txt"), at(kFirstSecond, before.nanos() + 300'000'000)));
  } else {
    auto node = service_.node(id).value();
    node.content = second;
    node.created = c.local_first ? "2026-01-10T08:00:00.523456789Z" : "2026-01-10T08:00:00.650Z";
    service_.add_node(node);
  }
  // A later change on the other side, in the same pass.
  const std::string elsewhere = "edited on the other side";
  if (c.other_side_edits && c.rewritten_here) testing::edit_on_service(service_, id, elsewhere);
  if (c.other_side_edits && !c.rewritten_here) write_file(local("notes.txt"), elsewhere);
  service_.clear_requests();

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.output;
  if (!c.other_side_edits) {
    EXPECT_THAT(run.output, HasSubstr("sync state conflicts: 0"));
    EXPECT_EQ(service_.node(id)->content, second) << run.output;
    EXPECT_EQ(read_file(local("notes.txt")), second) << run.output;
    EXPECT_EQ(count(c.rewritten_here ? ServiceEndpoint::NewVersion : ServiceEndpoint::Download), 1u);
  } else {
    // Both changed since the last pass: both versions kept, where they are.
    EXPECT_THAT(run.output, HasSubstr("sync state conflicts: 1"));
    EXPECT_EQ(service_.node(id)->content, c.rewritten_here ? elsewhere : second) << run.output;
    EXPECT_EQ(read_file(local("notes.txt")), c.rewritten_here ? second : elsewhere) << run.output;
    EXPECT_EQ(count(ServiceEndpoint::NewVersion), 0u);
    EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
  }
  EXPECT_EQ(count(ServiceEndpoint::DeleteNode), 0u);
  EXPECT_EQ(files_on_service(), 1u) << "no copy";
  EXPECT_THAT(trashed(), ::testing::IsEmpty());

  if (c.other_side_edits) return;
  // Settled: the next pass moves nothing back and forth.
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(transfers(), 0u);
  EXPECT_EQ(service_.node(id)->content, second);
  EXPECT_EQ(read_file(local("notes.txt")), second);
}

const SubSecondCase kSubSecondCases[] = {
    {"uploaded_then_rewritten_here", true, true, false},
    {"downloaded_then_rewritten_here", false, true, false},
    {"downloaded_then_saved_again_on_the_service", false, false, false},
    {"uploaded_then_saved_again_on_the_service", true, false, false},
    {"rewritten_here_and_edited_on_the_service", true, true, true},
    {"saved_again_on_the_service_and_edited_here", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Versions, SubSecond, ::testing::ValuesIn(kSubSecondCases),
                         [](const auto& info) { return info.param.name; });

// ---- A service that keeps milliseconds or whole seconds ---------------------

constexpr auto kMillisecondsKept = testing::TestService::TimePrecision::Milliseconds;

struct CoarseCase {
  std::string name;
  testing::TestService::TimePrecision precision;
  std::uint32_t first_nanos;  // the fraction of the first version's time
  std::uint32_t later_ms;     // the same-size rewrite, this long after it
};

void PrintTo(const CoarseCase& c, std::ostream* os) { *os << c.name; }

class CoarseService : public Precision, public ::testing::WithParamInterface<CoarseCase> {};

// The service answers and lists the first version's time cut to its own
// precision (".100", ".000" or none); the rewrite lies within what such a
// time seems to allow. It is still a change here: one new version, and the
// colleague's later edit comes down as a plain download, never over it.
TEST_P(CoarseService, ASameSizeRewriteIsOneNewVersionWhateverTheServiceKeeps) {
  const auto& c = GetParam();
  const std::string first = "first version";
  const std::string second = "later version";  // same size
  service_.set_time_precision(c.precision);
  store_token();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  write_file(local("notes.txt"), first);
  const auto first_time = at(kFirstSecond, c.first_nanos);
  if (!set_modified(local("notes.txt"), first_time)) GTEST_SKIP() << "this file system keeps no fraction of a second";
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  auto uploaded = service_.node_at("s1", "Team/notes.txt");
  ASSERT_TRUE(uploaded.has_value());
  const std::string id = uploaded->id;
  const auto dot = uploaded->created.find('.');
  const std::size_t digits =
      dot == std::string::npos ? 0 : uploaded->created.find_first_not_of("0123456789", dot + 1) - dot - 1;
  ASSERT_EQ(digits, c.precision == kMillisecondsKept ? 3u : 0u) << uploaded->created;

  write_file(local("notes.txt"), second);
  const std::int64_t later = static_cast<std::int64_t>(c.first_nanos) + std::int64_t{c.later_ms} * 1'000'000;
  ASSERT_TRUE(set_modified(local("notes.txt"), at(kFirstSecond + later / 1'000'000'000,
                                                  static_cast<std::uint32_t>(later % 1'000'000'000))));
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(count(ServiceEndpoint::NewVersion), 1u);
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 1u);
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
  EXPECT_EQ(service_.node(id)->content, second);
  EXPECT_EQ(read_file(local("notes.txt")), second);

  // Settled: nothing moves back and forth.
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(transfers(), 0u);

  // A colleague's later edit replaces the rewrite only because the rewrite
  // is on the service: nothing is lost, nothing in the Trash.
  const std::string elsewhere = "edited by a colleague";
  testing::edit_on_service(service_, id, elsewhere);
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(read_file(local("notes.txt")), elsewhere);
  EXPECT_EQ(files_on_service(), 1u);
  EXPECT_THAT(trashed(), ::testing::IsEmpty());
}

constexpr auto kMillis = testing::TestService::TimePrecision::Milliseconds;
constexpr auto kSeconds = testing::TestService::TimePrecision::Seconds;

const CoarseCase kCoarseCases[] = {
    {"millis_at_100_rewritten_50ms_later", kMillis, 100'123'456, 50},
    {"millis_at_100_rewritten_600ms_later", kMillis, 100'123'456, 600},
    {"millis_at_000_rewritten_50ms_later", kMillis, 345'678, 50},
    {"millis_at_000_rewritten_600ms_later", kMillis, 345'678, 600},
    {"millis_at_a_plain_fraction_rewritten_50ms_later", kMillis, 250'456'789, 50},
    {"millis_at_a_plain_fraction_rewritten_600ms_later", kMillis, 250'456'789, 600},
    {"seconds_at_100_rewritten_50ms_later", kSeconds, 100'123'456, 50},
    {"seconds_at_100_rewritten_600ms_later", kSeconds, 100'123'456, 600},
    {"seconds_at_000_rewritten_50ms_later", kSeconds, 345'678, 50},
    {"seconds_at_000_rewritten_600ms_later", kSeconds, 345'678, 600},
    {"seconds_at_a_plain_fraction_rewritten_50ms_later", kSeconds, 250'456'789, 50},
    {"seconds_at_a_plain_fraction_rewritten_600ms_later", kSeconds, 250'456'789, 600},
};

INSTANTIATE_TEST_SUITE_P(Versions, CoarseService, ::testing::ValuesIn(kCoarseCases),
                         [](const auto& info) { return info.param.name; });

// A colleague's same-size save whose time lies within what the stored time's
// digits seem to allow (".100" read as a tenth of a second, a whole second)
// is a change of the service's side: it comes down.
TEST_F(Precision, AColleaguesSameSizeSaveWithinTheStoredTimesDigitsComesDown) {
  struct Case {
    std::string name;
    std::string first;
    std::string saved;
  };
  const Case cases[] = {
      {"tenth.txt", "2026-01-10T08:00:00.100Z", "2026-01-10T08:00:00.150Z"},
      {"second.txt", "2026-01-10T08:00:00Z", "2026-01-10T08:00:00.600Z"},
  };
  store_token();
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(service_.add_file("r1", c.name, "first version", c.first));
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto node = service_.node(ids[i]).value();
    node.content = "later version";  // same size
    node.size.reset();
    node.created = cases[i].saved;
    service_.add_node(node);
  }
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(count(ServiceEndpoint::Download), ids.size());
  EXPECT_EQ(count(ServiceEndpoint::NewVersion), 0u);
  for (const auto& c : cases) EXPECT_EQ(read_file(local(c.name)), "later version") << c.name;
}

// Both sides saved a version of the same size in one second: the service's
// time is near the local one but is not the local time as a service keeps
// what it is sent, so nothing says they are one version. Both are kept.
TEST_F(Precision, SameSizeSavesOnBothSidesWithinOneSecondAreAConflict) {
  const auto id = service_.add_file("r1", "notes.txt", "first version", "2026-01-10T07:00:00.250Z");
  store_token();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  write_file(local("notes.txt"), "local version");
  ASSERT_TRUE(set_modified(local("notes.txt"), at(kFirstSecond, 0)));
  auto node = service_.node(id).value();
  node.content = "their version";  // same size
  node.size.reset();
  node.created = "2026-01-10T08:00:00.700Z";
  service_.add_node(node);
  service_.clear_requests();

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("sync state conflicts: 1"));
  EXPECT_EQ(read_file(local("notes.txt")), "local version");
  EXPECT_EQ(service_.node(id)->content, "their version");
  EXPECT_EQ(count(ServiceEndpoint::NewVersion), 0u);
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
}

// Both sides saved a version of the same size in one second, and the
// service's time is the local time cut to what the service keeps: as likely
// our own version whose answer was lost as a colleague's save. The bytes
// decide: the same bytes are one version (stored, nothing sent, no
// conflict); others are a conflict with both kept.
struct CutTimeCase {
  std::string name;
  testing::TestService::TimePrecision precision;
  std::string listed;  // the service's time: 2026-01-10T08:00:00.400123456Z as it keeps it
  bool same_bytes;
};

void PrintTo(const CutTimeCase& c, std::ostream* os) { *os << c.name; }

class CutTime : public Precision, public ::testing::WithParamInterface<CutTimeCase> {};

TEST_P(CutTime, SavesOnBothSidesWhoseTimesAgreeOnlyWhenCutAreToldApartByTheirBytes) {
  const auto& c = GetParam();
  service_.set_time_precision(c.precision);
  const auto id = service_.add_file("r1", "notes.txt", "first version", "2026-01-10T07:00:00Z");
  store_token();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  write_file(local("notes.txt"), "local version");
  if (!set_modified(local("notes.txt"), at(kFirstSecond, 400'123'456))) {
    GTEST_SKIP() << "this file system keeps no fraction of a second";
  }
  auto node = service_.node(id).value();
  node.content = c.same_bytes ? "local version" : "their version";  // same size
  node.size.reset();
  node.created = c.listed;
  service_.add_node(node);
  service_.clear_requests();

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(fmt::format("sync state conflicts: {}", c.same_bytes ? 0 : 1)));
  EXPECT_EQ(read_file(local("notes.txt")), "local version");
  EXPECT_EQ(service_.node(id)->content, c.same_bytes ? "local version" : "their version");
  EXPECT_EQ(count(ServiceEndpoint::Download), 1u) << "the service's version fetched to be compared";
  EXPECT_EQ(count(ServiceEndpoint::NewVersion), 0u);
  EXPECT_EQ(files_on_service(), 1u);
  EXPECT_THAT(trashed(), ::testing::IsEmpty());
  if (!c.same_bytes) return;

  // One version, stored: nothing more moves, and a later edit here is a
  // plain new version.
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(transfers(), 0u);
  write_file(local("notes.txt"), "a third version");
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(service_.node(id)->content, "a third version");
}

const CutTimeCase kCutTimeCases[] = {
    {"whole_seconds_other_bytes", kSeconds, "2026-01-10T08:00:00Z", false},
    {"whole_seconds_same_bytes", kSeconds, "2026-01-10T08:00:00Z", true},
    {"milliseconds_other_bytes", kMillis, "2026-01-10T08:00:00.400Z", false},
    {"milliseconds_same_bytes", kMillis, "2026-01-10T08:00:00.400Z", true},
};

INSTANTIATE_TEST_SUITE_P(Versions, CutTime, ::testing::ValuesIn(kCutTimeCases),
                         [](const auto& info) { return info.param.name; });

// ---- A time the file system cannot keep ------------------------------------

// A service time beyond what this file system keeps (ext4: 1901 to 2446) is
// clamped when the file is placed. The row keeps what the file system kept:
// the next passes make no new version and leave the service's time alone.
TEST_F(Precision, AServiceTimeTheFileSystemCannotKeepMakesNoNewVersion) {
  for (const std::string created : {"2500-01-01T00:00:00Z", "1850-06-01T12:00:00Z"}) {
    SCOPED_TRACE(created);
    const std::string name = created.substr(0, 4) + ".txt";
    const auto id = service_.add_file("r1", name, "far away in time", created);
    store_token();
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    ASSERT_EQ(read_file(local(name)), "far away in time");
    struct stat status{};
    ASSERT_EQ(::stat(local(name).c_str(), &status), 0);
    const auto service_time = util::UtcTime::parse_rfc3339(created).value();
    if (status.st_mtim.tv_sec == service_time.unix_seconds()) GTEST_SKIP() << "this file system keeps the time";

    service_.clear_requests();
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    ASSERT_NO_FATAL_FAILURE(clean_sync());
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(service_.node(id)->created, created);
    EXPECT_EQ(read_file(local(name)), "far away in time");
  }
}

// ---- A lost answer to a new version ----------------------------------------

// An editor saves by writing a new file and renaming it over the old one:
// the new file has no node-id attribute. Its new version reaches the service
// but the answer is lost; the user then renames the file. The rename moves
// the one node: one file on the service, no conflict.
TEST_F(Precision, ARenameAfterALostAnswerToANewVersionMovesTheOneNode) {
  const auto id = service_.add_file("r1", "notes.txt", "first version", "2026-01-10T08:00:00.250Z");
  store_token();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  ASSERT_EQ(read_file(local("notes.txt")), "first version");

  write_file(local("notes.txt.saving"), "second version, saved by rename");
  fs::rename(local("notes.txt.saving"), local("notes.txt"));
  service_.inject(ServiceEndpoint::NewVersion, testing::truncate_body(0), id, 1);
  auto lost = sync();
  ASSERT_TRUE(lost.status.has_value()) << lost.output;
  ASSERT_EQ(count(ServiceEndpoint::NewVersion), 1u) << lost.output;
  ASSERT_EQ(service_.node(id)->content, "second version, saved by rename") << "the version was committed";
  service_.clear_faults();

  fs::rename(local("notes.txt"), local("renamed.txt"));
  service_.clear_requests();
  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("sync state conflicts: 0"));
  EXPECT_EQ(files_on_service(), 1u) << run.output;
  EXPECT_EQ(service_.rpath(id), "Team/renamed.txt");
  EXPECT_EQ(service_.node(id)->content, "second version, saved by rename");
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 0u);
  EXPECT_EQ(count(ServiceEndpoint::Download), 0u);
  EXPECT_FALSE(fs::exists(local("notes.txt")));
  EXPECT_EQ(read_file(local("renamed.txt")), "second version, saved by rename");
  EXPECT_THAT(trashed(), ::testing::IsEmpty());

  // Settled.
  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(transfers(), 0u);
}

// Without the rename: the next pass finds one version on both sides and
// stores it, with no conflict and nothing sent again.
TEST_F(Precision, ALostAnswerToANewVersionIsSettledWithoutAConflict) {
  const auto id = service_.add_file("r1", "notes.txt", "first version", "2026-01-10T08:00:00.250Z");
  store_token();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  write_file(local("notes.txt.saving"), "second version, saved by rename");
  fs::rename(local("notes.txt.saving"), local("notes.txt"));
  service_.inject(ServiceEndpoint::NewVersion, testing::truncate_body(0), id, 1);
  auto lost = sync();
  ASSERT_TRUE(lost.status.has_value()) << lost.output;
  ASSERT_EQ(service_.node(id)->content, "second version, saved by rename") << lost.output;
  service_.clear_faults();

  service_.clear_requests();
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(transfers(), 0u);
  EXPECT_EQ(files_on_service(), 1u);
  EXPECT_EQ(read_file(local("notes.txt")), "second version, saved by rename");
  // Stored: a later rewrite here is a new version again.
  write_file(local("notes.txt"), "third version, written in place");
  ASSERT_NO_FATAL_FAILURE(clean_sync());
  EXPECT_EQ(service_.node(id)->content, "third version, written in place");
}

// ---- A kill while a large download still runs ------------------------------

// The rows stored in the space database at paths starting with `prefix`;
// 0 while the database cannot be read.
std::size_t stored_rows(const std::string& db_path, const std::string& prefix) {
  if (!fs::exists(db_path)) return 0;
  auto db = util::sqlite::Connection::open(db_path);
  if (!db) return 0;
  auto st = db->prepare("SELECT COUNT(*) FROM nodes WHERE substr(rpath, 1, length(:p)) = :p");
  if (!st || !st->bind_text(":p", prefix)) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return static_cast<std::size_t>(st->get_int(0).value_or(0));
}

TEST_F(Precision, AKillWhileALargeDownloadRunsKeepsTheRowsOfThePlacedFiles) {
  constexpr int kSmall = 120;
  const auto batch = service_.add_folder("r1", "batch");
  std::vector<std::string> ids;
  for (int i = 0; i < kSmall; ++i) {
    ids.push_back(service_.add_file(batch, fmt::format("f{:03}.txt", i), fmt::format("small file {:03}", i),
                                    "2026-01-10T08:00:00.250Z"));
  }
  // Large enough that no time limit of the client ends its download early.
  const std::string big_content(16 << 20, 'b');
  const auto big = service_.add_file("r1", "big.bin", big_content);
  // The large download keeps delivering a little, slowly enough to run for
  // an hour and fast enough for every time limit of the client.
  service_.inject(ServiceEndpoint::Download, testing::trickle_body(3s, 2048), big);
  store_token();

  auto first = start({"sync", "g1"});
  const pid_t pid = testing::noted_pid(dir_.at("helper.pid"), kWait);
  ASSERT_GT(pid, 0) << first->output();
  ASSERT_TRUE(Running::eventually(
      [&] {
        for (int i = 0; i < kSmall; ++i) {
          if (!fs::exists(local(fmt::format("batch/f{:03}.txt", i)))) return false;
        }
        return true;
      },
      kWait))
      << first->output();
  // The rows of the placed files come about a second after them; while the
  // large download runs, nothing else would store them.
  const std::string db = dir_.at("data/tarvik-app/dbs/s1.sqlite");
  ASSERT_TRUE(Running::eventually([&] { return stored_rows(db, "Team/batch/") >= kSmall; }, kWait))
      << stored_rows(db, "Team/batch/") << " rows\n"
      << first->output();
  ASSERT_FALSE(fs::exists(local("big.bin"))) << "the large download must still run";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(first->wait_exit(kWait).has_value());

  // The user renames, moves and deletes some of the placed files.
  fs::rename(local("batch/f001.txt"), local("batch/renamed.txt"));
  fs::rename(local("batch/f002.txt"), local("moved.txt"));
  fs::remove(local("batch/f003.txt"));
  fs::remove(local("batch/f004.txt"));
  service_.clear_faults();
  service_.clear_requests();

  auto run = sync();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("sync state conflicts: 0"));
  // The service: the same nodes renamed and moved, the deleted ones gone,
  // nothing uploaded anew.
  EXPECT_EQ(service_.rpath(ids[1]), "Team/batch/renamed.txt");
  EXPECT_EQ(service_.rpath(ids[2]), "Team/moved.txt");
  EXPECT_FALSE(service_.node(ids[3]).has_value());
  EXPECT_FALSE(service_.node(ids[4]).has_value());
  EXPECT_FALSE(service_.node_at("s1", "Team/batch/f001.txt").has_value());
  EXPECT_FALSE(service_.node_at("s1", "Team/batch/f002.txt").has_value());
  EXPECT_EQ(count(ServiceEndpoint::InitiateUpload), 0u);
  EXPECT_EQ(files_on_service(), static_cast<std::size_t>(kSmall - 2 + 1)) << "the small files left and big.bin";
  // This computer: no file back, no second copy, the large file complete.
  EXPECT_FALSE(fs::exists(local("batch/f001.txt")));
  EXPECT_FALSE(fs::exists(local("batch/f002.txt")));
  EXPECT_FALSE(fs::exists(local("batch/f003.txt")));
  EXPECT_FALSE(fs::exists(local("batch/f004.txt")));
  EXPECT_EQ(read_file(local("batch/renamed.txt")), "small file 001");
  EXPECT_EQ(read_file(local("moved.txt")), "small file 002");
  EXPECT_EQ(read_file(local("batch/f005.txt")), "small file 005");
  EXPECT_EQ(read_file(local("big.bin")), big_content);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(local(""))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, static_cast<std::size_t>(kSmall - 2 + 1));
  EXPECT_EQ(count(ServiceEndpoint::Download), 1u) << "only the large file";
  EXPECT_THAT(trashed(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarvik
