/*
 * Exercises the single-value watch channel: a sender publishes numbered values, and each receiver
 * remembers which version it has seen last. The tests follow that version through reading,
 * waiting, copying and subscribing, then through the loss of either end. Moving an end into a
 * block-scoped variable destroys it at the closing brace, which is how closure is triggered.
 */
#include "util/watch.hpp"

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvik::util {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that should end early, so a lost wake-up shows as a failed check; a
// passing run does not spend this time.
constexpr auto kDeadline = 10s;
auto soon() { return std::chrono::steady_clock::now() + kDeadline; }
auto now() { return std::chrono::steady_clock::now(); }

TEST(Watch, StartsWithTheInitialValueAsSeenVersionZero) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_until(now() + 1ms).error(), WatchError::Timeout);
}

TEST(Watch, ReaderSeesOnlyTheNewestValueOnce) {
  auto [tx, rx] = watch<int>(0);
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  ASSERT_TRUE(tx.send(3).has_value());
  // Each send raises the version by one, even though the two earlier values are overwritten
  // unread.
  EXPECT_EQ(rx.version(), 3u);

  ASSERT_TRUE(rx.changed_until(soon()).has_value());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_TRUE(rx.has_changed()) << "borrow() must not mark the value seen";
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_until(now() + 1ms).error(), WatchError::Timeout);
}

TEST(Watch, WaitingReaderWakesOnAPublication) {
  auto [tx, rx] = watch<int>(0);
  // Passes whichever thread runs first: if send wins, version 1 is already unseen when the wait
  // begins. A result of -1 means the wait failed.
  auto waiting = std::async(std::launch::async, [&rx] {
    auto r = rx.changed_until(soon());
    return r.has_value() ? rx.borrow_and_update() : -1;
  });
  ASSERT_TRUE(tx.send(42).has_value());
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 42);
}

TEST(Watch, CopiesKeepTheirSeenVersionAndSubscribersStartUpToDate) {
  auto [tx, rx] = watch<int>(0);
  ASSERT_TRUE(tx.send(1).has_value());

  WatchReceiver<int> copy = rx;  // has not seen version 1 either
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.borrow_and_update(), 1);
  EXPECT_TRUE(rx.has_changed()) << "a copy's reading is its own";

  // A subscriber starts with the current version marked as seen, unlike a copy, which inherits its
  // source's position.
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(fresh.borrow_and_update(), 1);
}

TEST(Watch, WriterGoneStillDeliversTheLastUnseenValue) {
  auto [tx, rx] = watch<int>(0);
  ASSERT_TRUE(tx.send(5).has_value());
  { auto drop = std::move(tx); }
  // An unseen value takes precedence over closure; Closed is reported only once 5 has been marked
  // seen.
  ASSERT_TRUE(rx.changed_until(soon()).has_value());
  EXPECT_EQ(rx.borrow_and_update(), 5);
  EXPECT_EQ(rx.changed_until(soon()).error(), WatchError::Closed);
  auto unbounded = std::async(std::launch::async, [&rx] { return rx.changed(); });
  ASSERT_EQ(unbounded.wait_for(kDeadline), std::future_status::ready) << "changed() hung on a closed watch";
  EXPECT_EQ(unbounded.get().error(), WatchError::Closed);
}

TEST(Watch, WriterLeavingWakesAWaitingReader) {
  auto [tx, rx] = watch<int>(0);
  auto waiting = std::async(std::launch::async, [&rx] { return rx.changed(); });
  { auto drop = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), WatchError::Closed);
}

TEST(Watch, SendWithoutReadersFailsButStoresTheValue) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(tx.reader_count(), 1u);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.reader_count(), 0u);
  // The error reports that nobody is listening, yet 9 is kept, so a later subscriber reads it.
  auto r = tx.send(9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()), "channel closed");
  EXPECT_EQ(tx.subscribe().borrow(), 9);
}

}  // namespace
}  // namespace tarvik::util
