#include "host/fs_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/io_error.hpp"

namespace tarvik::fs_watcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = ChangeMarker::Clock;

// The rule itself is the trees' (tree_test.cpp); here: it is applied to the
// path below the root, whatever the root's own path holds.
TEST(ShouldIgnorePath, OnlyThePathBelowTheRootCounts) {
  struct Case {
    const char* root;
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"/home/u/tarvik", "/home/u/tarvik/S/G/a.txt", false},
      {"/home/u/tarvik", "/home/u/tarvik/S/G/.DS_Store", true},
      {"/home/u/tarvik", "/home/u/tarvik/S/G/photo_thumbs.db", false},
      {"/home/u/~$x/tarvik", "/home/u/~$x/tarvik/S/G/a.txt", false},
      {"/home/u/thumbs.db", "/home/u/thumbs.db/S/G/a.txt", false},
      {"/home/u/tarvik/", "/home/u/tarvik/S/G/~$a.txt", true},
      {"/home/u/tarvik", "/home/u/tarvik", false},
      {"/home/u/tarvik", "/home/u/tarvikx/S/G/~$a.txt", false},  // not below the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(should_ignore_path(c.root, c.path), c.ignored);
  }
}

TEST(WatcherEvent, DebugFormNamesKindAndQuotedPaths) {
  EXPECT_EQ((Event{"Modify", {"/a/b", "/c\"d"}}.debug()), R"(Event { kind: Modify, paths: ["/a/b", "/c\"d"] })");
  EXPECT_EQ((Event{"Create", {}}.debug()), "Event { kind: Create, paths: [] }");
}

// The marking rules, driven with explicit times.
class ChangeMarkerTest : public ::testing::Test {
 protected:
  // True when the flag was raised since the last call; clears it as a pass would.
  bool marked() {
    bool was = cell_.snapshot().file_system_changed;
    EXPECT_TRUE(cell_.reset_change());
    return was;
  }
  static Event change(std::string path) { return Event{"Modify", {std::move(path)}}; }

  testing::FakeClock clock_;
  change_state::ChangeStateCell cell_{clock_};
  ChangeMarker marker_{cell_, 1000ms, "/r"};
  Clock::time_point t0_ = Clock::now();
};

TEST_F(ChangeMarkerTest, FirstChangeMarksAtOnceAndIgnoredPathsNever) {
  marker_.on_event(change("/r/S/G/.DS_Store"), t0_);
  EXPECT_FALSE(marked());
  marker_.on_event(Event{"Modify", {"/r/S/G/a.txt", "/r/S/G/~$a.txt"}}, t0_);
  EXPECT_FALSE(marked()) << "one ignored path drops the whole event";
  marker_.on_event(Event{"Modify", {}}, t0_);
  EXPECT_TRUE(marked()) << "an event without paths is marked";
}

TEST_F(ChangeMarkerTest, ChangeInsideThePeriodIsMarkedWhenThePeriodEnds) {
  marker_.on_event(change("/r/a"), t0_);
  ASSERT_TRUE(marked());
  marker_.on_event(change("/r/b"), t0_ + 500ms);
  EXPECT_FALSE(marked()) << "held back inside the period";
  ASSERT_TRUE(marker_.due().has_value());
  EXPECT_EQ(*marker_.due(), t0_ + 1000ms);
  marker_.on_tick(t0_ + 999ms);
  EXPECT_FALSE(marked());
  marker_.on_tick(t0_ + 1000ms);
  EXPECT_TRUE(marked()) << "the last change of the burst counts";
  EXPECT_FALSE(marker_.due().has_value());
}

TEST_F(ChangeMarkerTest, IgnoredChangeInsideThePeriodMarksNothingLater) {
  marker_.on_event(change("/r/a"), t0_);
  ASSERT_TRUE(marked());
  marker_.on_event(change("/r/S/G/Thumbs.db"), t0_ + 200ms);
  EXPECT_FALSE(marker_.due().has_value());
  marker_.on_tick(t0_ + 2s);
  EXPECT_FALSE(marked());
}

TEST_F(ChangeMarkerTest, ChangeAfterThePeriodMarksAtOnce) {
  marker_.on_event(change("/r/a"), t0_);
  ASSERT_TRUE(marked());
  marker_.on_event(change("/r/a"), t0_ + 1500ms);
  EXPECT_TRUE(marked());
}

// Where an entry changed is noted for the end phase's look; a write to a
// file's content or attributes raises the flag but notes nothing.
TEST_F(ChangeMarkerTest, OnlyChangesOfEntriesAreNotedWhereTheyHappened) {
  struct Case {
    const char* kind;
    bool noted;
  };
  const Case cases[] = {{"Create", true}, {"Remove", true}, {"Rename", true}, {"Modify", false}, {"Metadata", false}};
  auto at = t0_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto mark = cell_.change_mark();
    at += 2s;
    marker_.on_event(Event{c.kind, {"/r/S/G/a.txt"}}, at);
    EXPECT_TRUE(marked());
    EXPECT_EQ(cell_.first_change_since(mark, "/r/S/G"), c.noted ? std::optional<std::string>("/r/S/G/a.txt")
                                                                 : std::nullopt);
  }
}

// Waits until the flag is raised, then clears it; false at the deadline.
bool wait_marked(change_state::ChangeStateCell& cell, std::chrono::milliseconds limit = 10s) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (cell.snapshot().file_system_changed) {
      EXPECT_TRUE(cell.reset_change());
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until `done` holds; false at the deadline.
bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "tarvik";
    fs::create_directories(root_ / "S/G/deep");
  }
  std::unique_ptr<Watcher> start(Options options = {10ms, 20ms}) {
    auto w = watch(root_.string(), cell_, options);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().debug());
    return w ? std::move(*w) : nullptr;
  }

  testing::TempDir dir_;
  fs::path root_;
  testing::FakeClock clock_;
  change_state::ChangeStateCell cell_{clock_};
};

TEST_F(WatcherTest, MissingRootFailsWithItsPath) {
  auto w = watch((dir_.path() / "missing").string(), cell_);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().display().find("missing"), std::string::npos) << w.error().display();
}

TEST_F(WatcherTest, ChangesAnywhereBelowTheRootAreMarked) {
  auto w = start();
  ASSERT_TRUE(w);
  std::ofstream(root_ / "S/G/deep/a.txt") << "x";
  EXPECT_TRUE(wait_marked(cell_));
  // A folder made after the start is watched too.
  fs::create_directories(root_ / "S/G/new/inner");
  ASSERT_TRUE(wait_marked(cell_));
  const auto give_up = Clock::now() + 10s;
  while (w->watched_folders_for_testing() < 6 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(w->watched_folders_for_testing(), 6u);  // root, S, G, deep, new, inner
  std::ofstream(root_ / "S/G/new/inner/b.txt") << "y";
  EXPECT_TRUE(wait_marked(cell_));
}

// What inotify reports as a write to a file (appended to, its times and
// attributes set back, as an upload does) is no entry change; creating,
// renaming and removing a file are.
TEST_F(WatcherTest, WritesToAFileAreMarkedButNotNotedAsEntryChanges) {
  const fs::path file = root_ / "S/G/deep/log.txt";
  std::ofstream(file) << "first";
  auto w = start();
  ASSERT_TRUE(w);
  const auto mark = cell_.change_mark();
  std::ofstream(file, std::ios::app) << "appended";
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);
  ASSERT_TRUE(wait_marked(cell_));
  std::this_thread::sleep_for(50ms);  // every event of the writes has come
  EXPECT_EQ(cell_.first_change_since(mark, root_.string()), std::nullopt);
  for (const auto& act : std::vector<std::function<void()>>{
           [&] { std::ofstream(root_ / "S/G/deep/new.txt") << "n"; },
           [&] { fs::rename(root_ / "S/G/deep/new.txt", root_ / "S/G/renamed.txt"); },
           [&] { fs::remove(root_ / "S/G/renamed.txt"); }}) {
    const auto before = cell_.change_mark();
    act();
    EXPECT_TRUE(until([&] { return cell_.first_change_since(before, (root_ / "S/G").string()).has_value(); }, 10s));
  }
}

// Folders beyond the watch limit are listed with the folders below them;
// while the list is not empty the flag survives every reset, and a retry
// after watches were freed takes them and lets the flag go.
TEST_F(WatcherTest, UnwatchedFoldersKeepTheFlagRaisedUntilARetryWatchesThem) {
  fs::create_directories(root_ / "X/Y");
  Options options{10ms, 20ms};
  options.max_watches_for_testing = 6;  // root, S, G, deep, X, Y
  auto w = start(options);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->watched_folders_for_testing(), 6u);
  EXPECT_FALSE(cell_.unwatched().has_value());
  ASSERT_TRUE(cell_.reset_change());

  // Two folders at once, by one rename: no watch is left for either.
  fs::create_directories(dir_.path() / "outside/late/inner");
  fs::rename(dir_.path() / "outside/late", root_ / "S/G/deep/late");
  ASSERT_TRUE(until([&] { return cell_.unwatched().has_value(); }, 10s));
  const auto late = (root_ / "S/G/deep/late").string();
  using Cause = change_state::UnwatchedFolders::Cause;
  EXPECT_EQ(*cell_.unwatched(),
            (change_state::UnwatchedFolders{late, 2, Cause::WatchLimit, util::IoError::from_errno(ENOSPC).display()}));
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(cell_.reset_change());
    EXPECT_TRUE(cell_.snapshot().file_system_changed) << "pass " << pass;
    w->retry_unwatched();  // no watch is free: nothing changes
    EXPECT_EQ(cell_.unwatched()->count, 2u);
  }

  fs::remove_all(root_ / "X");
  ASSERT_TRUE(until([&] { return w->watched_folders_for_testing() == 4; }, 10s));
  w->retry_unwatched();
  EXPECT_FALSE(cell_.unwatched().has_value());
  EXPECT_EQ(w->watched_folders_for_testing(), 6u) << "late and inner are watched now";
}

TEST_F(WatcherTest, LastChangeOfABurstIsMarkedAfterThePeriod) {
  auto w = start(Options{2000ms, 20ms});
  ASSERT_TRUE(w);
  std::ofstream(root_ / "S/G/a.txt") << "1";
  ASSERT_TRUE(wait_marked(cell_));
  // Within the two-second period after that mark:
  std::ofstream(root_ / "S/G/a.txt") << "2";
  EXPECT_TRUE(wait_marked(cell_)) << "a change inside the period was lost";
}

TEST_F(WatcherTest, RootRemovedAndMadeAgainIsWatchedAgain) {
  auto w = start();
  ASSERT_TRUE(w);
  fs::remove_all(root_);
  ASSERT_TRUE(wait_marked(cell_));
  fs::create_directories(root_ / "S");
  ASSERT_TRUE(wait_marked(cell_)) << "the root's return is a change";
  std::this_thread::sleep_for(50ms);  // let the root's own creation settle past the period
  ASSERT_TRUE(cell_.reset_change());
  std::ofstream(root_ / "S/c.txt") << "z";
  EXPECT_TRUE(wait_marked(cell_));
}


TEST_F(WatcherTest, FailedPollIsLoggedAndWatchingGoesOn) {
  std::atomic<int> failures_left = 3;
  Options options{10ms, 20ms};
  options.poll_failure_pause = 5ms;
  options.poll_for_testing = [&](pollfd* fds, nfds_t count, int timeout_ms) {
    if (failures_left.fetch_sub(1) > 0) {
      errno = ENOMEM;
      return -1;
    }
    return ::poll(fds, count, timeout_ms);
  };
  testing::LogCapture log("tarvik_helper::fs_watcher=error");
  auto w = start(options);
  ASSERT_TRUE(w);
  const auto give_up = Clock::now() + 10s;
  while (failures_left > 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  std::ofstream(root_ / "S/G/after.txt") << "x";
  EXPECT_TRUE(wait_marked(cell_)) << "watching ended with the failed poll";
  w.reset();
  EXPECT_THAT(log.records(), ::testing::Contains(::testing::StartsWith(
                                 "ERROR tarvik_helper::fs_watcher: watch error: ")));
}

TEST_F(WatcherTest, PollThatKeepsFailingStillLetsTheWatcherStop) {
  Options options{10ms, 20ms};
  options.poll_failure_pause = 5ms;
  options.poll_for_testing = [](pollfd*, nfds_t, int) {
    errno = EINVAL;
    return -1;
  };
  auto w = start(options);
  ASSERT_TRUE(w);
  std::this_thread::sleep_for(20ms);
  w.reset();  // joins the thread; a hang here fails the test by its time limit
}

}  // namespace
}  // namespace tarvik::fs_watcher
