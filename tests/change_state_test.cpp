/*
 * Checks when a sync pass has to run, from the pure time-window test up to a probe that asks a
 * fake service for update times. The record holds change flags and the time of the last sync; the
 * cell wraps it with a lock, a clock and the list of noted paths. A pass calls reset_change(),
 * which clears the flags and stamps the clock's time, and whatever is raised afterwards makes
 * should_sync() true again. That is why many tests reset first and then raise a single thing. The
 * probe tests add a service and databases that must describe the same spaces and groups.
 */
#include "change_state.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/impl.hpp"
#include "dal/tarvik.hpp"
#include "db.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik::change_state {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::VariantWith;
using E = errors::ChangeStateErrors;

// An instant on the fixed day 2025-03-01, the day used by most service stamps below, so that clock
// times and stamps can be compared by their time of day alone.
util::UtcTime at(unsigned h, unsigned m, unsigned s, std::uint32_t nanos = 0) {
  return util::UtcTime::from_civil(2025, 3, 1, h, m, s, nanos).value();
}

// The time elapsed since midnight, which is the form time_in_the_range() takes: day_time(8, 59, 0,
// 500) is half a second after 08:59.
std::chrono::nanoseconds day_time(int h, int m, int s, int ms = 0) {
  return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// ---- The automatic-sync window ----------------------------------------------

TEST(TimeInTheRange, WindowWithOneMinuteMargins) {
  // The window opens just after one minute before the start and closes one minute after the end,
  // both limits excluded. For 09:00-17:00, 08:59:00 is outside and 08:59:00.5 inside, 17:00:59.9
  // is inside and 17:01:00 outside. A range whose end is before its start runs over midnight with
  // the same margins.
  struct Case {
    std::string_view range;
    std::chrono::nanoseconds now;
    bool expected;
  };
  const Case cases[] = {
      {"09:00-17:00", day_time(12, 0, 0), true},
      {"09:00-17:00", day_time(8, 59, 0, 500), true},
      {"09:00-17:00", day_time(8, 59, 0), false},
      {"09:00-17:00", day_time(17, 0, 59, 900), true},
      {"09:00-17:00", day_time(17, 1, 0), false},
      {"09:00-17:00", day_time(3, 0, 0), false},
      // Spanning midnight.
      {"22:00-06:00", day_time(23, 30, 0), true},
      {"22:00-06:00", day_time(3, 0, 0), true},
      {"22:00-06:00", day_time(6, 0, 30), true},
      {"22:00-06:00", day_time(6, 1, 0), false},
      {"22:00-06:00", day_time(12, 0, 0), false},
      {"22:00-06:00", day_time(21, 59, 30), true},
      {"22:00-06:00", day_time(21, 59, 0), false},
      // The default range holds only during the first minute of the day.
      {"00:00-00:00", day_time(0, 0, 0), true},
      {"00:00-00:00", day_time(0, 0, 59, 999), true},
      {"00:00-00:00", day_time(0, 1, 0), false},
      {"00:00-00:00", day_time(23, 59, 30), false},
      // Parts after the second are ignored: this is 09:00-10:00.
      {"09:00-10:00-11:00", day_time(9, 30, 0), true},
      {"09:00-10:00-11:00", day_time(10, 30, 0), false},
      // Single-digit fields and blanks before a number read as chrono does.
      {"9:5-17:00", day_time(9, 4, 30), true},
      {" 09:00- 17:00", day_time(12, 0, 0), true},
  };
  for (const auto& c : cases) {
    // The debug format quotes the range, so leading blanks stay visible in a failure message.
    SCOPED_TRACE(fmt::format("range {:?} at {}ns", c.range, c.now.count()));
    auto r = time_in_the_range(c.now, std::string(c.range));
    // Must be an ASSERT: reading *r from a result that holds an error is undefined behaviour.
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, c.expected);
  }
}

// Covers both kinds of failure. "09:00" parses but has no end, so it is a range error, while "-"
// has two empty parts and fails on reading the first. A blank is accepted before a number but not
// after one, so "09:00 -17:00" ends as trailing input.
TEST(TimeInTheRange, MalformedRangesAreErrors) {
  struct Case {
    std::string_view range;
    bool limit_range_error;  // else a date-time parse error
    std::string_view display;
  };
  const Case cases[] = {
      {"09:00", true, "defined limit time range error"},
      {"0900", false, "date time parse error input contains invalid characters"},
      {"", false, "date time parse error premature end of input"},
      {"-", false, "date time parse error premature end of input"},
      {"09:00-", false, "date time parse error premature end of input"},
      {"09:00-1700", false, "date time parse error input contains invalid characters"},
      {"09:00 -17:00", false, "date time parse error trailing input"},
      {"25:00-26:00", false, "date time parse error input is out of range"},
      {"09:60-10:00", false, "date time parse error input is out of range"},
      {"x-09:00", false, "date time parse error input contains invalid characters"},
      // The start is read before the parts are counted.
      {"nine", false, "date time parse error input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("range {:?}", c.range));
    auto r = time_in_the_range(day_time(12, 0, 0), std::string(c.range));
    ASSERT_FALSE(r.has_value());
    // The matcher checks only which alternative the error holds; its content is pinned by the
    // display text compared below.
    if (c.limit_range_error) {
      EXPECT_THAT(r.error().variant(), VariantWith<E::LimitRangeError>(_));
    } else {
      EXPECT_THAT(r.error().variant(), VariantWith<E::DateTimeParseError>(_));
    }
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// ---- The record ----------------------------------------------------------------

TEST(ChangeStateRecord, TarvikChangedOnlyForAnUpdateAWholeSecondAfterLastSync) {
  struct Case {
    std::optional<util::UtcTime> last_sync;
    std::string_view updated;
    bool expected;
  };
  const auto t0 = at(9, 0, 0);
  const Case cases[] = {
      {t0, "2025-03-01T09:00:00.9Z", false},
      {t0, "2025-03-01T09:00:01Z", true},
      {t0, "2025-03-01T09:00:01.5Z", true},
      {t0, "2025-03-01T09:00:00Z", false},
      {t0, "2025-03-01T08:59:58Z", false},
      // 11:00:01 at +02:00 is 09:00:01 UTC; 10:00:00.9 at +01:00 is 09:00:00.9 UTC.
      {t0, "2025-03-01T11:00:01+02:00", true},
      {t0, "2025-03-01T10:00:00.9+01:00", false},
      {std::nullopt, "2030-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("updated {}", c.updated));
    ChangeState record;
    record.last_sync = c.last_sync;
    auto r = record.check_if_tarvik_changed(c.updated);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, c.expected);
    // The answer is stored in the record as well as returned, and the two must agree, since later
    // decisions read the flag.
    EXPECT_EQ(record.tarvik_changed, c.expected);
  }
}

TEST(ChangeStateRecord, UnparsableUpdateTimeFailsAndChangesNothing) {
  // The third text is a valid date and time but has no offset, so it names no definite instant and
  // is refused like the others.
  for (std::string_view text : {"yesterday", "", "2025-03-01T09:00:01"}) {
    SCOPED_TRACE(text);
    ChangeState record;
    record.last_sync = at(9, 0, 0);
    // A full copy lets the comparison below catch a change to any field the record's equality
    // covers, not just to tarvik_changed.
    const auto before = record;
    auto r = record.check_if_tarvik_changed(text);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(record, before);
  }
}

// Pins the exact layout, including the comma after the last field. An absent last_sync stays on
// one line, while a present one spreads over three with its value indented once more.
TEST(ChangeStateRecord, PrettyDebugListsEveryFieldOnItsOwnLine) {
  ChangeState record;
  record.groups_changed = true;
  EXPECT_EQ(record.pretty_debug(),
            "ChangeState {\n"
            "    file_system_changed: false,\n"
            "    tarvik_changed: false,\n"
            "    groups_changed: true,\n"
            "    spaces_changed: false,\n"
            "    conflicts_detected: false,\n"
            "    errors_detected: false,\n"
            "    last_sync: None,\n"
            "}");
  // 120'000'000 nanoseconds is 120 milliseconds, which must print as .120 with its trailing zero
  // kept.
  record.last_sync = at(9, 15, 2, 120'000'000);
  EXPECT_THAT(record.pretty_debug(), ::testing::HasSubstr("    last_sync: Some(\n"
                                                           "        2025-03-01T09:15:02.120Z,\n"
                                                           "    ),\n"
                                                           "}"));
}

// ---- The cell ------------------------------------------------------------------------

class ChangeStateCellTest : public ::testing::Test {
 protected:
  // Declared before cell_ because members are built in this order and the cell is constructed from
  // the clock. Moving the clock later with set() changes the time the cell stamps.
  testing::FakeClock clock_{at(9, 0, 0)};
  ChangeStateCell cell_{clock_};

  // ASSERT macros cannot be used in a function that returns a value, so a failed call is recorded
  // by EXPECT and then reported as false.
  bool should_sync() {
    auto r = cell_.should_sync();
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
};

// The watcher's record answers for the folder asked about: a change at it,
// below it or at a folder above it counts, a sibling's does not, nor one
// the caller claims as its own; the first that counts is named.
TEST_F(ChangeStateCellTest, ChangesSinceAMarkCountAtBelowAndAboveTheFolder) {
  struct Case {
    const char* path;
    bool counts;
  };
  // "/r/S/Gx" begins with the same characters as the folder "/r/S/G" but is a sibling, so a plain
  // prefix comparison would give the wrong answer here. "own.txt" lies below the folder and is
  // left out only because the predicate claims it.
  const Case cases[] = {{"/r/S/G", true},   {"/r/S/G/a/b.txt", true}, {"/r/S", true},
                        {"/r/S/Gx", false}, {"/r/S/H/a.txt", false},  {"/r/S/G/own.txt", false}};
  const auto own = [](std::string_view path) { return path == "/r/S/G/own.txt"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new mark for each row keeps the paths noted by earlier rows out of the answer.
    const auto mark = cell_.change_mark();
    cell_.note_change(c.path);
    EXPECT_EQ(cell_.first_change_since(mark, "/r/S/G", own),
              c.counts ? std::optional<std::string>(c.path) : std::nullopt);
    EXPECT_EQ(cell_.first_change_since(cell_.change_mark(), "/r/S/G", own), std::nullopt) << "nothing since";
  }
}

// A mark older than the changes kept cannot tell what happened in between:
// that is a change anywhere, never "nothing changed".
TEST_F(ChangeStateCellTest, AMarkOlderThanTheChangesKeptIsAChangeAnywhere) {
  // The noted paths are siblings of the folder, so they do not count by themselves; a change can
  // be reported only because the list has overflowed.
  const auto mark = cell_.change_mark();
  for (std::size_t i = 0; i < ChangeStateCell::kChangesKept; ++i) cell_.note_change("/r/S/H/x");
  EXPECT_EQ(cell_.first_change_since(mark, "/r/S/G"), std::nullopt) << "all kept, none around the folder";
  // One more than the list can hold pushes out the first change after the mark. The empty path in
  // the result means that something changed but its place is unknown.
  cell_.note_change("/r/S/H/y");
  EXPECT_EQ(cell_.first_change_since(mark, "/r/S/G"), std::optional<std::string>(""));
  // Marks advance by one with each noted change. The dropped change came before mark + 1, so
  // nothing is missing for that mark and the answer can again be exact.
  EXPECT_EQ(cell_.first_change_since(mark + 1, "/r/S/G"), std::nullopt) << "the oldest kept is after this mark";
}

TEST_F(ChangeStateCellTest, FreshProcessSyncsWithNoFlagSet) {
  EXPECT_EQ(cell_.snapshot(), ChangeState{});
  // All flags are clear here, so the reason to sync is the absent last_sync. The next test has the
  // same clear flags with a stamp, and there no sync is due.
  EXPECT_TRUE(should_sync());
}

TEST_F(ChangeStateCellTest, ResetClearsEveryFlagAndStampsThePassStart) {
  ASSERT_TRUE(cell_.file_system_change());
  ASSERT_TRUE(cell_.error_detected());
  ASSERT_TRUE(cell_.reset_change());
  ChangeState expected;
  expected.last_sync = at(9, 0, 0);
  EXPECT_EQ(cell_.snapshot(), expected);
  EXPECT_FALSE(should_sync());
}

TEST_F(ChangeStateCellTest, AnySetterMakesTheNextPassSync) {
  // Each row pairs a setter with the flag it must raise, both as member pointers, so one loop can
  // drive them all.
  struct Case {
    std::string_view name;
    std::expected<void, E> (ChangeStateCell::*set)();
    bool ChangeState::*flag;
  };
  const Case cases[] = {
      {"file_system_change", &ChangeStateCell::file_system_change, &ChangeState::file_system_changed},
      {"set_groups_changed", &ChangeStateCell::set_groups_changed, &ChangeState::groups_changed},
      {"conflicts_detected", &ChangeStateCell::conflicts_detected, &ChangeState::conflicts_detected},
      {"error_detected", &ChangeStateCell::error_detected, &ChangeState::errors_detected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cell_.reset_change());
    // Proves that the reset left no reason to sync, so the flag raised next is the sole cause of
    // the result below.
    ASSERT_FALSE(should_sync());
    ASSERT_TRUE((cell_.*c.set)());
    EXPECT_TRUE(cell_.snapshot().*c.flag);
    EXPECT_TRUE(should_sync());
  }
}

// A change in a folder the watcher cannot watch raises nothing: while any
// is unwatched every pass must run, and once all are watched again the
// pass after that returns to syncing on change only.
TEST_F(ChangeStateCellTest, UnwatchedFoldersKeepEveryPassSyncingUntilTheyAreWatched) {
  ASSERT_TRUE(cell_.reset_change());
  ASSERT_FALSE(should_sync());
  const UnwatchedFolders folders{"/home/u/tarvik/S/G/a", 3, UnwatchedFolders::Cause::WatchLimit, "no space"};
  cell_.set_unwatched(folders);
  EXPECT_EQ(cell_.unwatched(), folders);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(should_sync());
    ASSERT_TRUE(cell_.reset_change());
    // The reset does not leave this flag clear as it normally would: while folders are unwatched
    // it is raised again, which is what keeps each following pass running.
    EXPECT_TRUE(cell_.snapshot().file_system_changed);
  }
  // The last reset in the loop left file_system_changed raised, and clearing the unwatched folders
  // does not take it back. Only the next reset does, hence one more full pass.
  cell_.set_unwatched(std::nullopt);
  EXPECT_FALSE(cell_.unwatched().has_value());
  EXPECT_TRUE(should_sync()) << "the pass right after still looks at everything";
  ASSERT_TRUE(cell_.reset_change());
  EXPECT_FALSE(should_sync());
}

TEST_F(ChangeStateCellTest, EndOfPassStampNeverMovesPastThePassStart) {
  // Before any pass cleared the flags there is nothing to compare against.
  ASSERT_TRUE(cell_.set_last_sync(at(9, 0, 30)));
  EXPECT_EQ(cell_.snapshot().last_sync, std::nullopt);
  EXPECT_TRUE(should_sync());

  ASSERT_TRUE(cell_.reset_change());  // a pass starts at 09:00:00
  ASSERT_TRUE(cell_.set_last_sync(at(9, 5, 0)));  // ... and ends at 09:05:00
  // The stamp given at the end is later than the start, so the start is kept. Had it moved to
  // 09:05, the change made at 09:02 would look older than the last sync and be missed.
  EXPECT_EQ(cell_.snapshot().last_sync, at(9, 0, 0));

  // The service changed at 09:02, while the pass ran: the next probe sees it.
  auto guard = cell_.get_mutex();
  // The guard gives direct access to the record and keeps it locked until the test ends, so calls
  // on the cell that need the lock belong before this point.
  ASSERT_TRUE(guard.has_value());
  auto changed = (*guard)->check_if_tarvik_changed("2025-03-01T09:02:00Z");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
}

// The counterpart of the test above: the pass starts at 10:00 and the stamp is 09:59, so the stamp
// replaces the start. Of the two times the earlier one is kept, which may repeat work but does not
// skip a change.
TEST_F(ChangeStateCellTest, EarlierStampIsTaken) {
  clock_.set(at(10, 0, 0));
  ASSERT_TRUE(cell_.reset_change());
  ASSERT_TRUE(cell_.set_last_sync(at(9, 59, 0)));
  EXPECT_EQ(cell_.snapshot().last_sync, at(9, 59, 0));
}

// A group in which only the id and the sync flag vary, so that a test changing one more field
// knows that this field alone made the difference.
types::DBGroup group(std::string id, bool sync = true) {
  return types::DBGroup{std::move(id), "name", "root", false, "space", std::nullopt, sync};
}

TEST_F(ChangeStateCellTest, DetectGroupsChangedComparesSynchronisedGroupsOnly) {
  auto renamed = group("a");
  renamed.name = "other";
  auto rerooted = group("a");
  rerooted.root_node_id = "root2";
  auto read_only = group("a");
  read_only.read_only = true;
  auto moved = group("a");
  moved.space_id = "space2";
  // An empty logo id is a value and differs from no logo at all, which is what group() sets.
  auto empty_logo = group("a");
  empty_logo.logo_object_id = "";
  auto unsynced_renamed = group("b", false);
  unsynced_renamed.name = "other";

  struct Case {
    std::string_view name;
    std::vector<types::DBGroup> before;
    std::vector<types::DBGroup> after;
    bool expected;
  };
  // Groups are matched by id and unsynchronised ones are left out first. Turning on the sync flag
  // of "b" therefore compares {a} with {a, b} and is a change, while renaming "b" with its flag
  // off compares {a} with {a}. Of two entries with the same id the later one stands.
  const Case cases[] = {
      {"two empty lists", {}, {}, false},
      {"same groups in another order", {group("a"), group("b")}, {group("b"), group("a")}, false},
      {"a group added", {group("a")}, {group("a"), group("b")}, true},
      {"sync flag turned on", {group("a"), group("b", false)}, {group("a"), group("b")}, true},
      {"sync flag turned off", {group("a"), group("b")}, {group("a"), group("b", false)}, true},
      {"same count, other id", {group("a")}, {group("c")}, true},
      {"renamed", {group("a")}, {renamed}, true},
      {"root node changed", {group("a")}, {rerooted}, true},
      {"read-only changed", {group("a")}, {read_only}, true},
      {"space changed", {group("a")}, {moved}, true},
      {"logo absent vs empty", {group("a")}, {empty_logo}, true},
      {"unsynced group changed", {group("a"), group("b", false)}, {group("a"), unsynced_renamed}, false},
      {"later duplicate replaces earlier", {group("a"), renamed}, {renamed}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each row, because detection does not clear a flag raised by the row before it.
    ASSERT_TRUE(cell_.reset_change());
    ASSERT_TRUE(cell_.detect_groups_changed(c.before, c.after));
    EXPECT_EQ(cell_.snapshot().groups_changed, c.expected);
  }
}

TEST_F(ChangeStateCellTest, DetectGroupsChangedNeverClearsTheFlag) {
  ASSERT_TRUE(cell_.set_groups_changed());
  std::vector<types::DBGroup> same{group("a")};
  ASSERT_TRUE(cell_.detect_groups_changed(same, same));
  EXPECT_TRUE(cell_.snapshot().groups_changed);
}

// Unlike groups, spaces are compared by index, so the same two in swapped order are a change. The
// last row has an equal first position and differs only in the second, so a comparison that stops
// early would miss it.
TEST_F(ChangeStateCellTest, DetectSpacesChangedComparesPositionByPosition) {
  const types::Space a{"1", "Alpha", "A"};
  const types::Space b{"2", "Beta", "B"};
  const types::Space a_lower{"1", "alpha", "A"};
  const types::Space a_short{"1", "Alpha", "AA"};
  struct Case {
    std::string_view name;
    std::vector<types::Space> before;
    std::vector<types::Space> after;
    bool expected;
  };
  const Case cases[] = {
      {"two empty lists", {}, {}, false},
      {"same spaces", {a, b}, {a, b}, false},
      {"same spaces in another order", {a, b}, {b, a}, true},
      {"a space added", {a}, {a, b}, true},
      {"name differs in case only", {a, b}, {a_lower, b}, true},
      {"short name differs", {a, b}, {a_short, b}, true},
      {"last position differs", {a, b}, {a, a}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cell_.reset_change());
    ASSERT_TRUE(cell_.detect_spaces_changed(c.before, c.after));
    EXPECT_EQ(cell_.snapshot().spaces_changed, c.expected);
  }
}

TEST_F(ChangeStateCellTest, DetectSpacesChangedKeepsAFlagAlreadySet) {
  const types::Space a{"1", "Alpha", "A"};
  std::vector<types::Space> one{a};
  std::vector<types::Space> two{a, a};
  ASSERT_TRUE(cell_.detect_spaces_changed(one, two));
  ASSERT_TRUE(cell_.snapshot().spaces_changed);
  // Equal lists would set the flag to false if they were compared.
  ASSERT_TRUE(cell_.detect_spaces_changed(one, one));
  EXPECT_TRUE(cell_.snapshot().spaces_changed);
}

// ---- Concurrency ------------------------------------------------------------------------

TEST_F(ChangeStateCellTest, SetterWaitsForAHeldLockInsteadOfFailing) {
  auto locked = cell_.get_mutex();
  ASSERT_TRUE(locked.has_value());
  // Held in an optional so that the lock can be released in the middle of the test by reset()
  // instead of at the end of the scope.
  std::optional<ChangeStateCell::Guard> guard(std::move(*locked));
  // The watcher raises its flag while a pass holds the record.
  auto watcher = std::async(std::launch::async, [this] { return cell_.file_system_change().has_value(); });
  // Holds however far the other thread has got, as its setter cannot write while this guard has
  // the lock. If the thread starts late, it simply finds the lock free and the checks below still
  // pass.
  EXPECT_FALSE((*guard)->file_system_changed);
  // The pass resets under the lock; the watcher's flag comes after it.
  **guard = ChangeState{};
  guard.reset();  // releases the lock

  // The wait has a limit so that a setter still blocked after the release is reported here, before
  // get() would wait on it without end.
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready) << "the setter never got the lock";
  EXPECT_TRUE(watcher.get()) << "setting a flag must not fail";
  EXPECT_TRUE(cell_.snapshot().file_system_changed) << "the flag raised after the reset was lost";
}

// A reset may rightly wipe a flag raised just before it, so during the race only failed calls are
// counted. That a flag survives can be checked only once the resetting thread has ended.
TEST_F(ChangeStateCellTest, SettersRacingPassResetsNeverFailOrLoseTheLastFlag) {
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // A pass that resets over and over, as fast as it can.
  std::jthread pass([&] {
    // The loop watches this atomic and not the jthread's own stop token, so it ends only when the
    // flag is stored.
    while (!stop.load()) {
      if (!cell_.should_sync() || !cell_.reset_change()) failures.fetch_add(1);
    }
  });
  // The sync state recording errors at the same time.
  std::jthread recorder([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!cell_.error_detected()) failures.fetch_add(1);
    }
  });
  // The watcher.
  for (int i = 0; i < kRounds; ++i) {
    if (!cell_.file_system_change()) failures.fetch_add(1);
  }
  // The recorder is joined while the pass still runs, so all its rounds race with resets. The stop
  // flag must be stored before pass.join(), which would otherwise not return.
  recorder.join();
  stop.store(true);
  pass.join();

  EXPECT_EQ(failures.load(), 0);
  // With the pass gone, one more change must survive for the next pass.
  ASSERT_TRUE(cell_.file_system_change());
  EXPECT_TRUE(should_sync());
}

// The flag set here stays raised in the shared record after the test. The fixtures are not
// affected, because each of them has a cell of its own.
TEST(ChangeStateProcessWide, FreeFunctionsWorkOnOneRecord) {
  ASSERT_TRUE(set_groups_changed());
  EXPECT_TRUE(CHANGE_STATE().snapshot().groups_changed);
  auto guard = get_mutex();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE((*guard)->groups_changed);
}

// ---- The change probe --------------------------------------------------------------------

using testing::ServiceEndpoint;

// Two spaces on the service and in the databases: s1 with the groups g1
// (synchronised) and g2 (not), s2 with g3; and s3, stored without groups.
class ChangeProbeTest : public ::testing::Test {
 protected:
  // The service and the databases must agree on ids, since the probe takes the spaces and groups
  // from the databases and asks the service for their times. All groups start with the same time,
  // 08:00:00Z.
  void SetUp() override {
    service_.add_token({"tok", "secret-bytes", "ann@example.com"});
    for (auto id : {"s1", "s2", "s3"}) service_.add_space({id, fmt::format("Space {}", id), id});
    service_.add_group({"g1", "One", "r1", false, "s1", std::nullopt, "2025-03-01T08:00:00Z"});
    service_.add_group({"g2", "Two", "r2", false, "s1", std::nullopt, "2025-03-01T08:00:00Z"});
    service_.add_group({"g3", "Three", "r3", false, "s2", std::nullopt, "2025-03-01T08:00:00Z"});

    db::DB db(dir_.str());
    auto app = db.tarvik_app();
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    exec(*app,
         "INSERT INTO spaces VALUES ('s1','Space s1','s1'),('s2','Space s2','s2'),('s3','Space s3','s3');");
    // The last column is the sync flag: g1 is synchronised and g2 is not.
    exec(db.space("s1").value(),
         "INSERT INTO groups VALUES ('g1','One','r1',0,'s1',NULL,1),('g2','Two','r2',0,'s1',NULL,0);");
    exec(db.space("s2").value(), "INSERT INTO groups VALUES ('g3','Three','r3',0,'s2',NULL,1);");
    // Opened without inserting a row, so s3 is a known space with no stored group.
    ASSERT_TRUE(db.space("s3").has_value());

    auto base = client::ApiClient::with_server(service_.base_url());
    ASSERT_TRUE(base.has_value()) << base.error().debug();
    // The id and the secret must match the token given to the service above.
    types::Token token{"tok", util::Secret::from_text("secret-bytes"), at(9, 0, 0), "ann@example.com", false, false};
    client_.emplace(base->clone_with_token(token).value());
  }

  // A failed ASSERT returns from this helper only, not from its caller. When the caller is SetUp,
  // GoogleTest sees the fatal failure and does not run the test body.
  static void exec(const std::string& path, std::string_view sql) {
    auto connection = dal::TarvikDB::open(path);
    ASSERT_TRUE(connection.has_value()) << connection.error().debug();
    auto done = connection->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
  }

  std::expected<void, E> probe() { return check_if_tarvik_changed(*client_, dir_.str(), cell_); }
  // Counts the requests for update times since the last clear_requests(), or since the start of
  // the test.
  std::size_t asked() { return service_.requests(ServiceEndpoint::LastUpdated).size(); }

  testing::TempDir dir_;
  testing::TestService service_;
  std::optional<client::ApiClient> client_;
  testing::FakeClock clock_{at(9, 0, 0)};
  ChangeStateCell cell_{clock_};
};

// After a first probe and pass, a later probe flags exactly the groups whose
// reported time is not the one the previous probe saw, whatever the local
// clock says.
TEST_F(ChangeProbeTest, FlagsAGroupWhoseTimeDiffersFromThePreviousProbe) {
  struct Case {
    std::string_view name;
    std::string_view group;
    std::string_view stamp;
    bool expected;
  };
  // Times are compared as instants: 10:00 at +02:00 is 08:00 UTC and so is no change. Any other
  // difference counts, even 0.9 s or a step back, unlike the whole-second rule of the record's own
  // check.
  const Case cases[] = {
      {"nothing new", "g1", "2025-03-01T08:00:00Z", false},
      {"the same instant at another offset", "g1", "2025-03-01T10:00:00+02:00", false},
      {"0.9 s later", "g3", "2025-03-01T08:00:00.9Z", true},
      {"earlier than before", "g3", "2025-03-01T07:59:59Z", true},
      {"an unsynchronised group counts too", "g2", "2025-03-01T08:00:01Z", true},
  };
  // The first probe learns the times; the first pass clears the flags.
  ASSERT_TRUE(probe());
  ASSERT_TRUE(cell_.reset_change());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.set_group_last_updated(c.group, std::string(c.stamp));
    auto r = probe();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(cell_.snapshot().tarvik_changed, c.expected);
    // Back to the first time, seen by one more probe, for the next row.
    service_.set_group_last_updated(c.group, "2025-03-01T08:00:00Z");
    ASSERT_TRUE(probe());
    // Going back to the first time is itself a difference and raises the flag, so it must be
    // cleared before the next row.
    ASSERT_TRUE(cell_.reset_change());
  }
}

// The service's clock may run ahead of ours, and a change may land in the
// second a pass started: the times are compared with each other, never with
// the local clock.
TEST_F(ChangeProbeTest, TheLocalClockPlaysNoPart) {
  clock_.set(at(8, 0, 0, 200'000'000));
  service_.set_group_last_updated("g1", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(probe());
  ASSERT_TRUE(cell_.reset_change());  // last_sync 08:00:00.2

  ASSERT_TRUE(probe());
  EXPECT_FALSE(cell_.snapshot().tarvik_changed) << "a time ahead of ours that did not change is no change";

  // Half a second after the last_sync of 08:00:00.2. Measured against that stamp with the
  // whole-second rule it would be lost; against g3's previous time of 08:00:00 it is plainly
  // different.
  service_.set_group_last_updated("g3", "2025-03-01T08:00:00.7Z");
  ASSERT_TRUE(probe());
  EXPECT_TRUE(cell_.snapshot().tarvik_changed) << "a change in the second the pass started is seen";
}

TEST_F(ChangeProbeTest, AsksEverySpaceWithGroupsUntilTheFirstChange) {
  ASSERT_TRUE(probe());
  ASSERT_TRUE(cell_.reset_change());
  service_.clear_requests();
  ASSERT_TRUE(probe());
  EXPECT_FALSE(cell_.snapshot().tarvik_changed);
  EXPECT_EQ(asked(), 2u) << "s1 and s2 are asked; s3 has no stored group";
  for (const auto& request : service_.requests(ServiceEndpoint::LastUpdated)) {
    EXPECT_THAT(request.target, Not(HasSubstr("s3")));
  }

  service_.clear_requests();
  // Both spaces now have a change, so a single request is enough whichever of them is asked first.
  service_.set_group_last_updated("g1", "2025-03-01T10:00:00Z");
  service_.set_group_last_updated("g3", "2025-03-01T10:00:00Z");
  ASSERT_TRUE(probe());
  EXPECT_TRUE(cell_.snapshot().tarvik_changed);
  EXPECT_EQ(asked(), 1u) << "one change is enough";
}

// A group the probe has never seen (added on the service since) counts as a
// change once a pass has run.
TEST_F(ChangeProbeTest, AGroupNotSeenBeforeCountsAsAChange) {
  ASSERT_TRUE(probe());
  ASSERT_TRUE(cell_.reset_change());
  // The new group has the same time as the others and is stored unsynchronised, so the only thing
  // that can raise the flag is that no earlier probe has seen it.
  service_.add_group({"g4", "Four", "r4", false, "s2", std::nullopt, "2025-03-01T08:00:00Z"});
  db::DB db(dir_.str());
  exec(db.space("s2").value(), "INSERT INTO groups VALUES ('g4','Four','r4',0,'s2',NULL,0);");
  ASSERT_TRUE(probe());
  EXPECT_TRUE(cell_.snapshot().tarvik_changed);
}

// No reset has run, so there is no last sync to compare with. The requests are still made, because
// the times learned now are what the next probe compares against.
TEST_F(ChangeProbeTest, FirstPassOfTheProcessAsksButFlagsNothing) {
  service_.set_group_last_updated("g1", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(probe());
  EXPECT_FALSE(cell_.snapshot().tarvik_changed);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(ChangeProbeTest, FailuresAreReportedByKind) {
  ASSERT_TRUE(cell_.reset_change());
  // The failure applies to one request only; the next probe gets a normal answer and can reach the
  // parsing step.
  service_.inject(ServiceEndpoint::LastUpdated, testing::fail_with(500), std::nullopt, 1);
  auto refused = probe();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().variant(), VariantWith<E::ClientError>(_));

  service_.set_group_last_updated("g3", "yesterday");
  // Both spaces get a bad time. No earlier probe has succeeded, so a readable group would count as
  // not seen before and could end the probe before the bad time is read.
  service_.set_group_last_updated("g1", "yesterday");
  auto unparsable = probe();
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_THAT(unparsable.error().variant(), VariantWith<E::OtherError>(_));
  // A probe that fails must leave the flag as it was.
  EXPECT_FALSE(cell_.snapshot().tarvik_changed);

  testing::TempDir file_root;
  file_root.write_file("root", "a file, not a folder");
  // The root is a regular file, so no database can be opened below it. The error is local and
  // therefore not of the client kind.
  auto unreadable = check_if_tarvik_changed(*client_, file_root.at("root"), cell_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().variant(), VariantWith<E::OtherError>(_));
}

}  // namespace
}  // namespace tarvik::change_state
