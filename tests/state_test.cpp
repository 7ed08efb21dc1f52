/*
 * Checks the recording of sync errors and conflicts: the shared lists change, a change flag is
 * raised, and a status change goes out through a channel. The fixture tests drive one SyncState
 * and read each result back: the lists under the cell's lock, the flags from a snapshot, the
 * announcements by draining the receiver. Later tests put several SyncState objects over one
 * SyncCell, to check that the lists and the announcements stay in step across threads. The last
 * table checks how a failed transfer becomes a SyncingError.
 */
#include "state.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace tarvik::state {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::VariantWith;
using C = status::ServiceStatusChanges;

// The directory is the same for each conflict made here, so two with one path differ only in
// space_id. Tests use that to tell which of two duplicates was kept.
types::SyncConflict conflict(std::string rpath, std::string space = "s1") {
  types::SyncConflict c;
  c.rpath = std::move(rpath);
  c.space_id = std::move(space);
  c.space_dir = "/home/u/tarvik/Space";
  return c;
}

// Takes the path first, while SyncingError itself starts with the code. The expected values in the
// transfer table at the end are written in the struct's own order, code before path.
SyncingError error(std::optional<std::string> rpath, std::string code, std::optional<std::string> message = {},
                   std::optional<std::string> details = {}) {
  return SyncingError{std::move(code), std::move(rpath), std::move(message), std::move(details)};
}

// The announcements a SyncState sent, in a readable form.
std::string describe(const status::ServiceStatusChanges& change) {
  // A count is printed only when the change carries one: AddErrors{5} gives "AddErrors(5)",
  // AddErrors with no count gives plain "AddErrors".
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, C::AddErrors>) {
          return v.count ? fmt::format("AddErrors({})", *v.count) : "AddErrors";
        } else if constexpr (std::is_same_v<V, C::AddConflicts>) {
          return fmt::format("AddConflicts({})", v.count);
        } else if constexpr (std::is_same_v<V, C::SetConflicts>) {
          return fmt::format("SetConflicts({})", v.count);
        } else if constexpr (std::is_same_v<V, C::ResetErrors>) {
          return "ResetErrors";
        } else {
          // Every alternative not named above ends here, C::Message among them. A new kind of
          // change would also read as "other" until it gets its own branch.
          return "other";
        }
      },
      change.variant());
}

// A SyncState over its own lists and change flags, whose announcements land
// in a channel the test reads.
class SyncStateTest : public ::testing::Test {
 protected:
  // The test thread both sends and reads, so a full channel would block it for good. The room for
  // 1024 changes is well above the largest burst here, the 100 errors that fill the list before
  // anything is read.
  SyncStateTest() {
    auto [tx, rx] = util::channel<status::ServiceStatusChanges>(1024);
    rx_.emplace(std::move(rx));
    state_.emplace(status::ServiceStatusUpdater(std::move(tx)), cell_);
  }

  // Empties the channel as it reads, so a call returns only what was sent since the previous call.
  // Tests also call it and drop the result to get rid of announcements from their setup.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    while (auto c = rx_->try_recv()) out.push_back(describe(*c));
    return out;
  }
  // Returns a copy made while the lock is held, so the caller can compare it at leisure and still
  // call SyncState methods. The first star opens the result of lock(), the second reaches the Sync
  // behind the guard.
  Sync lists() {
    auto guard = cell_.lock();
    return **guard;
  }

  // The order of these members matters: flags_ is built on clock_, cell_ on flags_, and state_ is
  // given cell_. Destruction runs backwards, so nothing outlives what it refers to.
  testing::FakeClock clock_;
  change_state::ChangeStateCell flags_{clock_};
  SyncCell cell_{flags_};
  // Both are optional because the constructor body fills them once the channel exists. Resetting
  // rx_ also lets a test close the channel while state_ lives on.
  std::optional<util::Receiver<status::ServiceStatusChanges>> rx_;
  std::optional<SyncState> state_;
};

// A repeated path keeps its entry, its place in the list, and its first message and details. The
// number of entries stays the same, so three calls give two announcements.
TEST_F(SyncStateTest, ErrorForAListedPathOnlyReplacesItsCode) {
  ASSERT_TRUE(state_->add_error(error("a", "404", "not there", "d1")));
  ASSERT_TRUE(state_->add_error(error("b", "500")));
  // Of this error only "413" is taken over; "other message" and "d2" are dropped.
  ASSERT_TRUE(state_->add_error(error("a", "413", "other message", "d2")));

  EXPECT_THAT(lists().errors, ElementsAre(error("a", "413", "not there", "d1"), error("b", "500")));
  EXPECT_THAT(announced(), ElementsAre("AddErrors", "AddErrors"));
  EXPECT_TRUE(flags_.snapshot().errors_detected);
}

// A missing path counts as a key like any other: two errors without one are the same entry, so the
// second replaces the code and announces nothing.
TEST_F(SyncStateTest, ErrorsWithoutAPathShareOneEntry) {
  ASSERT_TRUE(state_->add_error(error(std::nullopt, "SYNC_GENERIC", "first", "one")));
  ASSERT_TRUE(state_->add_error(error(std::nullopt, "ENETUNREACH", "second", "two")));
  EXPECT_THAT(lists().errors, ElementsAre(error(std::nullopt, "ENETUNREACH", "first", "one")));
  EXPECT_THAT(announced(), ElementsAre("AddErrors"));
}

// The limit applies to new entries only. Replacing the code of a listed path needs no room, so it
// must keep working when the list is full.
TEST_F(SyncStateTest, FullListStillTakesNewCodesButDropsNewPaths) {
  for (std::size_t i = 0; i < kMaxErrors; ++i) ASSERT_TRUE(state_->add_error(error(fmt::format("p{}", i), "500")));
  // Besides checking the count, this drains the channel, so the later IsEmpty check speaks only of
  // the two calls made on the full list.
  ASSERT_EQ(announced().size(), kMaxErrors);
  // Lowers the flag raised while filling the list; otherwise the last expectation would hold even
  // if the later calls raised nothing.
  ASSERT_TRUE(flags_.reset_change());

  ASSERT_TRUE(state_->add_error(error("p7", "404")));
  // A dropped error still reports success: the caller is not told that the list was full.
  ASSERT_TRUE(state_->add_error(error("new", "500")));

  auto errors = lists().errors;
  ASSERT_EQ(errors.size(), kMaxErrors);
  // Entries keep the order of their arrival, so p7 sits at index 7 and p99 is still the last one.
  EXPECT_EQ(errors[7].code, "404");
  EXPECT_EQ(errors.back().rpath, std::optional<std::string>("p99"));
  EXPECT_THAT(announced(), IsEmpty());
  EXPECT_TRUE(flags_.snapshot().errors_detected) << "the flag is raised for every recorded error";
}

// Conflicts are matched by path alone; a different space_id does not make a second entry. Unlike a
// repeated error, a repeated conflict changes nothing in the listed record.
TEST_F(SyncStateTest, SameConflictPathTwiceKeepsTheFirstAndAnnouncesOnce) {
  auto first = conflict("dir/file.txt", "first");
  ASSERT_TRUE(state_->add_conflict(first));
  ASSERT_TRUE(state_->add_conflict(conflict("dir/file.txt", "second")));

  auto sync = lists();
  EXPECT_THAT(sync.conflicts, ElementsAre(first));
  // The path is noted once although it was reported twice.
  EXPECT_THAT(sync.seen_conflicts, ElementsAre("dir/file.txt"));
  EXPECT_THAT(announced(), ElementsAre("AddConflicts(1)"));
  EXPECT_TRUE(flags_.snapshot().conflicts_detected);
}

// Cleanup keeps the listed conflicts whose paths were seen since the previous cleanup, announces
// how many remain, and then forgets the seen paths. Here seen is {a, b, c} at first and keeps
// three, then {b} and keeps one.
TEST_F(SyncStateTest, CleanupDropsConflictsNotReportedAgain) {
  ASSERT_TRUE(state_->add_conflict(conflict("a")));
  ASSERT_TRUE(state_->add_conflict(conflict("b")));
  ASSERT_TRUE(state_->add_conflict(conflict("c")));
  ASSERT_TRUE(state_->cleanup_conflicts());  // end of the first pass: all three seen
  (void)announced();

  // Since b is still listed, this only marks it as seen and sends no AddConflicts. That is why
  // SetConflicts(1) is the sole announcement expected below.
  ASSERT_TRUE(state_->add_conflict(conflict("b")));  // the next pass reports only b
  ASSERT_TRUE(state_->cleanup_conflicts());

  auto sync = lists();
  ASSERT_EQ(sync.conflicts.size(), 1u);
  EXPECT_EQ(sync.conflicts[0].rpath, "b");
  EXPECT_THAT(sync.seen_conflicts, IsEmpty());
  EXPECT_THAT(announced(), ElementsAre("SetConflicts(1)"));

  ASSERT_TRUE(state_->cleanup_conflicts());  // a pass reporting nothing
  EXPECT_THAT(lists().conflicts, IsEmpty());
  // The list is already empty, yet the count is announced again, which gives the second
  // SetConflicts(0).
  ASSERT_TRUE(state_->cleanup_conflicts());
  EXPECT_THAT(announced(), ElementsAre("SetConflicts(0)", "SetConflicts(0)"));
}

// The seen paths have to survive an error reset: if they were cleared in the middle of a pass, the
// next cleanup would drop "c" although it had been reported.
TEST_F(SyncStateTest, ResetErrorsLeavesConflictsAndSeenPaths) {
  ASSERT_TRUE(state_->add_error(error("a", "404")));
  ASSERT_TRUE(state_->add_conflict(conflict("c")));
  (void)announced();
  ASSERT_TRUE(state_->reset_errors());

  auto sync = lists();
  EXPECT_THAT(sync.errors, IsEmpty());
  EXPECT_EQ(sync.conflicts.size(), 1u);
  EXPECT_THAT(sync.seen_conflicts, ElementsAre("c"));
  EXPECT_THAT(announced(), ElementsAre("ResetErrors"));
}

// The search runs from the list to the text: the answer is true when some listed code occurs
// anywhere inside the text, as "404" does in the first row.
TEST_F(SyncStateTest, ErrorCodeExistsLooksForListedCodesInTheText) {
  struct Case {
    std::vector<std::string> codes;
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {{"404"}, "request failed with 404 Not Found", true},
      {{}, "request failed with 404 Not Found", false},
      {{"500", "404"}, "404", true},
      {{"500"}, "404", false},
      // An empty code would match every text: it is passed over.
      {{""}, "anything at all", false},
      {{"", "404"}, "status 404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("codes {} text {:?}", fmt::join(c.codes, ","), c.text));
    // The rows share one SyncState, so codes left from the previous row have to go first.
    ASSERT_TRUE(state_->reset_errors());
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      // Each code gets its own path. With a shared path the second code would replace the first,
      // and the row {"500", "404"} would test one code only.
      ASSERT_TRUE(state_->add_error(error(fmt::format("p{}", i), c.codes[i])));
    }
    auto r = state_->error_code_exists(std::string(c.text));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
}

// The list is changed before the announcement is sent and is not rolled back when the send fails.
// The caller gets an error, but the entry stays.
TEST_F(SyncStateTest, StoppedStatusManagerFailsAfterTheListChanged) {
  rx_.reset();  // the manager is gone
  auto r = state_->add_error(error("a", "404"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().variant(), VariantWith<errors::SyncStateErrors::ServiceStatusError>(_));
  EXPECT_EQ(r.error().display(), "service status error channel closed");
  EXPECT_EQ(lists().errors.size(), 1u);

  auto c = state_->add_conflict(conflict("c"));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().variant(), VariantWith<errors::SyncStateErrors::ServiceStatusError>(_));
  EXPECT_EQ(lists().conflicts.size(), 1u);
}

// Matching is exact and case-sensitive, and one call removes one entry: a/1, b, a/2, A becomes b,
// a/2, A. A path that is not listed leaves the list alone.
TEST(SyncRecord, RemoveConflictTakesTheFirstMatchOnly) {
  Sync sync;
  sync.conflicts = {conflict("a", "1"), conflict("b"), conflict("a", "2"), conflict("A")};
  sync.remove_conflict("a");
  ASSERT_EQ(sync.conflicts.size(), 3u);
  EXPECT_EQ(sync.conflicts[0].rpath, "b");
  EXPECT_EQ(sync.conflicts[1].space_id, "2");
  EXPECT_EQ(sync.conflicts[2].rpath, "A");
  sync.remove_conflict("missing");
  EXPECT_EQ(sync.conflicts.size(), 3u);
}

// Each list addition must be announced exactly once, even when threads report the same lists at
// the same time, or the manager's counts would differ from the list sizes.
TEST(SyncStateCounts, StatusCountsMatchTheListsUnderConcurrentRecording) {
  testing::FakeClock clock;
  change_state::ChangeStateCell flags(clock);
  SyncCell cell(flags);
  auto [updater, status] = status::start_service_status_manager({});

  constexpr int kThreads = 4;
  constexpr int kEach = 40;  // 160 attempts: more than the list holds
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own SyncState and its own copy of the updater; what they share is the
    // cell, whose lock orders their changes.
    threads.emplace_back([&, t, u = updater] {
      SyncState state(u, cell);
      for (int i = 0; i < kEach; ++i) {
        // i % 30 gives 30 different paths per thread, 120 in all, so the list fills to its limit
        // of 100 and the rest are dropped. For conflicts, i % 10 gives 4 times 10 = 40 paths, each
        // reported four times.
        ASSERT_TRUE(state.add_error(error(fmt::format("t{}-{}", t, i % 30), "500")));
        ASSERT_TRUE(state.add_conflict(conflict(fmt::format("t{}-{}", t, i % 10))));
        // Flags raised and cleared concurrently by a pass.
        if (i % 7 == 0) {
          ASSERT_TRUE(flags.reset_change());
        }
      }
    });
  }
  // Destroying the jthreads joins them, so no recording is under way when the sizes are read.
  threads.clear();

  std::size_t errors = 0, conflicts = 0;
  {
    auto guard = cell.lock();
    errors = (*guard)->errors.size();
    conflicts = (*guard)->conflicts.size();
  }
  ASSERT_EQ(errors, 100u);
  ASSERT_EQ(conflicts, 40u);
  // The manager applies announcements on its own time, so the status may lag behind the lists even
  // though the recording threads have ended.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto current = status.borrow_and_update();
  while (current.error_count != errors || current.conflict_count != conflicts) {
    ASSERT_TRUE(status.changed_until(deadline).has_value())
        << "status stuck at " << current.error_count << " errors, " << current.conflict_count << " conflicts";
    current = status.borrow_and_update();
  }
}

// Waits (with a deadline) until `done` holds.
template <typename F>
bool eventually(F done) {
  // The condition is tested before the clock, so one that already holds succeeds at once. Giving
  // up returns false instead of hanging, which lets the caller assert on it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A change of the lists and its announcement are one step: while an
// announcement waits for room in the status channel, no other change of the
// lists can come in between (or a reset could be announced before the error
// it clears, and the shown count would drift from the list).
TEST(SyncStateCounts, AnnouncementWaitingForRoomKeepsOtherChangesOut) {
  testing::FakeClock clock;
  change_state::ChangeStateCell flags(clock);
  SyncCell cell(flags);
  auto [tx, rx] = util::channel<status::ServiceStatusChanges>(1);
  // Takes the only slot, so the next send has to wait until the test receives something.
  ASSERT_TRUE(tx.send(C::Message{"fills the channel"}));
  SyncState recorder(status::ServiceStatusUpdater(tx), cell);
  SyncState resetter(status::ServiceStatusUpdater(tx), cell);

  // add_error will block in its send, so it needs a thread of its own. std::launch::async ensures
  // that; a deferred call would not start before get().
  auto adding = std::async(std::launch::async, [&] { return recorder.add_error(error("a", "500")).has_value(); });
  // The reset may start only once the error's send is waiting. Started earlier, it could take the
  // lock first, and the order checked at the end would be down to chance.
  ASSERT_TRUE(eventually([&] { return rx.sends_waiting_for_testing() == 1; }));
  auto resetting = std::async(std::launch::async, [&] { return resetter.reset_errors().has_value(); });
  // The reset either waits for the lists, or (the fault) changed them and
  // waits to announce.
  ASSERT_TRUE(eventually(
      [&] { return cell.lock_waiters_for_testing() == 1 || rx.sends_waiting_for_testing() == 2; }));
  EXPECT_EQ(rx.sends_waiting_for_testing(), 1u) << "the reset changed the lists before the error was announced";

  std::vector<std::string> seen;
  // Each receive frees the single slot for the next sender: first the filler comes out, then the
  // error, then the reset. The futures are read after this loop because both calls need that room
  // to finish.
  for (int i = 0; i < 3; ++i) {
    auto change = rx.recv_for(10s);
    ASSERT_TRUE(change.has_value());
    seen.push_back(describe(*change));
  }
  EXPECT_TRUE(adding.get());
  EXPECT_TRUE(resetting.get());
  EXPECT_THAT(seen, ElementsAre("other", "AddErrors", "ResetErrors"));
}

// The table fixes which part of a failure becomes the code, the message or the details. A missing
// code or status gives "SYNC_GENERIC", and so do error kinds that have no code of their own here.
TEST(SyncingErrorOfTransfer, FollowsTheTransferError) {
  using A = client::ApiErrors;
  // Attaches the same path to each client error, so a row built with it expects that path back
  // unchanged.
  auto wrap = [](client::ApiErrors e) {
    return errors::QueueErrorWrapped{errors::QueueErrors::ClientError{std::move(e)}, "/home/u/tarvik/S/G/f.txt"};
  };
  struct Case {
    std::string_view name;
    errors::QueueErrorWrapped failed;
    SyncingError expected;
  };
  const std::optional<std::string> path = "/home/u/tarvik/S/G/f.txt";
  // Some rows guard less obvious rules: an HTTP status of 0 counts as missing, a status is padded
  // to three digits (99 gives "099"), and EACCES and EPERM share one text. The second value of
  // InitiateUploadError goes to the details, that of DownloadNodeError to the message.
  const Case cases[] = {
      {"refused upload with a limit", wrap(A::InitiateUploadError{"413", "1048576"}),
       {"413", path, std::nullopt, "1048576"}},
      {"refused upload without a code", wrap(A::InitiateUploadError{}), {"SYNC_GENERIC", path, {}, {}}},
      {"download with message", wrap(A::DownloadNodeError{"error_filesize_invalid", "size differs"}),
       {"error_filesize_invalid", path, "size differs", std::nullopt}},
      {"download without code", wrap(A::DownloadNodeError{}), {"SYNC_GENERIC", path, {}, {}}},
      {"upload data", wrap(A::UploadDataError{"500"}), {"500", path, {}, {}}},
      {"new file 413", wrap(A::NewFileError{413, "too big", std::nullopt}), {"413", path, "too big", {}}},
      {"new file without status", wrap(A::NewFileError{}), {"SYNC_GENERIC", path, {}, {}}},
      {"new file status 0", wrap(A::NewFileError{0, std::nullopt, std::nullopt}), {"SYNC_GENERIC", path, {}, {}}},
      {"new version 404", wrap(A::NewFileVersionError{404, "gone", std::nullopt}), {"404", path, "gone", {}}},
      {"status of two digits", wrap(A::NewFileVersionError{99, std::nullopt, std::nullopt}), {"099", path, {}, {}}},
      {"write refused", wrap(A::IOError{util::IoError::from_errno(EACCES)}), {"Permission denied", path, {}, {}}},
      {"operation not permitted", wrap(A::IOError{util::IoError::from_errno(EPERM)}),
       {"Permission denied", path, {}, {}}},
      {"disk full", wrap(A::IOError{util::IoError::from_errno(ENOSPC)}), {"no storage space", path, {}, {}}},
      {"missing file", wrap(A::IOError{util::IoError::from_errno(ENOENT)}), {"entity not found", path, {}, {}}},
      {"unknown error number", wrap(A::IOError{util::IoError::from_errno(ENOLINK)}),
       {"uncategorized error", path, {}, {}}},
      {"raised by the process", wrap(A::IOError{util::IoError::custom(util::IoKind::UnexpectedEof, "short")}),
       {"unexpected end of file", path, {}, {}}},
      {"other client error", wrap(A::DeleteNodeError{404}), {"SYNC_GENERIC", path, {}, {}}},
      {"time limit", wrap(A::Elapsed{}), {"SYNC_GENERIC", path, {}, {}}},
      {"sync state error", {errors::QueueErrors::SyncStateError{errors::SyncStateErrors::MutexLockError{}}, path},
       {"SYNC_GENERIC", path, {}, {}}},
      {"other error without path", {errors::QueueErrors::OtherError{util::GeneralError("x")}, std::nullopt},
       {"SYNC_GENERIC", std::nullopt, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncingError::from_queue_error(c.failed), c.expected);
  }
}

}  // namespace
}  // namespace tarvik::state
