/*
 * Exercises a bounded channel through its blocking, timed and immediate operations. One side often
 * runs in a std::async task while the test thread takes, closes or drops the other side, and the
 * result is collected under a deadline. The channel ends either when the last sender is gone or
 * when the receiver closes or goes away. Messages buffered before the senders leave or the
 * receiver closes can still be received, and a refused send hands its message back.
 */
#include "util/channel.hpp"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Generous limit for anything that must happen; tests never sleep on it.
constexpr auto kDeadline = 10s;

// Computed anew at each call, so a wait gets the full ten seconds however long earlier steps took.
auto soon() { return std::chrono::steady_clock::now() + kDeadline; }

// Waits for a future with a deadline so that a broken channel fails the test
// instead of hanging it.
template <typename T>
T get_or_fail(std::future<T>& f, const char* what) {
  // Tasks must be started with std::launch::async: a deferred one reports deferred, not ready, and
  // would count as stuck. Returning early would not help either, since the future's destructor
  // waits for its task.
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish in time";
    std::abort();  // the thread is stuck; a hung test helps nobody
  }
  return f.get();
}

// rx.recv() with a deadline: a broken channel fails the test instead of
// hanging it.
template <typename T>
std::optional<T> recv_or_fail(Receiver<T>& rx) {
  // recv() takes no deadline, so it runs in its own task and the future is timed instead.
  // Capturing rx by reference is sound because the task has finished before this function returns.
  auto f = std::async(std::launch::async, [&rx] { return rx.recv(); });
  return get_or_fail(f, "recv");
}

TEST(Channel, HoldsAtMostCapacityAndGivesRefusedMessagesBack) {
  auto [tx, rx] = channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").has_value());
  ASSERT_TRUE(tx.try_send("b").has_value());

  // Capacity is 2, so "a" and "b" fill the channel and "c" comes back in the error. Once "a" is
  // taken, the retry fits and arrives after "b".
  auto third = tx.try_send("c");
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().full);
  EXPECT_EQ(third.error().value, "c");
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(rx.recv_until(soon()).value(), "a");
  EXPECT_TRUE(tx.try_send("c").has_value());
  EXPECT_EQ(rx.recv_until(soon()).value(), "b");
  EXPECT_EQ(rx.recv_until(soon()).value(), "c");
}

TEST(Channel, ReceiveThatTimesOutTakesNothing) {
  auto [tx, rx] = channel<int>(1);
  auto r = rx.recv_for(1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecvError::Timeout);

  // The receive that timed out must leave no claim behind, or 7 would be lost to it.
  ASSERT_TRUE(tx.send(7).has_value());
  // A receive with a deadline already passed still takes a waiting message.
  auto past = rx.recv_until(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, 7);
}

TEST(Channel, MessagesOutliveTheirSendersAndThenTheChannelEnds) {
  auto [tx, rx] = channel<int>(3);
  {
    // Both copy and gone are destroyed at the end of this block, and tx has been moved from, so no
    // sender remains when the receiving starts.
    auto copy = tx;
    ASSERT_TRUE(copy.send(1).has_value());
    ASSERT_TRUE(tx.send(2).has_value());
    auto gone = std::move(tx);  // moved-from senders do not count
    ASSERT_TRUE(gone.send(3).has_value());
  }
  EXPECT_EQ(recv_or_fail(rx), std::optional(1));
  EXPECT_EQ(rx.recv_until(soon()).value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  // With the buffer empty and the senders gone, recv() reports the end as nullopt, the other two
  // as Closed.
  EXPECT_EQ(recv_or_fail(rx), std::nullopt);
  EXPECT_EQ(rx.recv_until(soon()).error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, StaysOpenWhileAnyCopyOfTheSenderLives) {
  auto [tx, rx] = channel<int>(1);
  // The optional lets the test destroy this second sender at a chosen moment with reset().
  auto copy = std::optional(tx);
  { auto drop = std::move(tx); }
  // Timeout rather than Closed shows that the remaining copy keeps the channel open.
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  copy.reset();
  EXPECT_EQ(rx.recv_until(soon()).error(), RecvError::Closed);
}

TEST(Channel, LastSenderLeavingWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>(1);
  // The task may start waiting before or after the sender is dropped; either order must end in
  // nullopt.
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto drop = std::move(tx); }
  EXPECT_EQ(get_or_fail(waiting, "recv"), std::nullopt);
}

TEST(Channel, CloseWakesAReceiveAlreadyWaitingWhileSendersLive) {
  for (bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "recv_until" : "recv");
    auto [tx, rx] = channel<int>(1);
    auto waiting = std::async(std::launch::async, [&rx = rx, with_deadline] {
      if (with_deadline) return rx.recv_until(soon()).has_value();
      return rx.recv().has_value();
    });
    const auto give_up = soon();
    // Spins until the receive is registered as waiting, so that close() has to wake it rather than
    // merely be seen by a receive that starts later.
    while (rx.receives_waiting_for_testing() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_EQ(rx.receives_waiting_for_testing(), 1u);
    rx.close();
    EXPECT_FALSE(get_or_fail(waiting, "receive after close"));
    EXPECT_FALSE(tx.send(1));  // the sender is still alive, and refused
  }
}

TEST(Channel, FullChannelMakesSendWaitUntilTheReceiverTakes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  // With one slot, held by 1, this send cannot complete until the receive below frees it.
  auto second = std::async(std::launch::async, [&tx] { return tx.send(2).has_value(); });

  EXPECT_EQ(rx.recv_until(soon()).value(), 1);
  EXPECT_TRUE(get_or_fail(second, "blocked send"));
  EXPECT_EQ(rx.recv_until(soon()).value(), 2);
}

TEST(Channel, SendUntilGivesUpOnAFullChannel) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  auto r = tx.send_until(2, std::chrono::steady_clock::now() + 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_EQ(r.error().value, 2);
  // The size is still 1, so the abandoned 2 was not queued.
  EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.send("kept").has_value());
  // "kept" occupies the single slot, so this send cannot succeed, whether it is already waiting
  // when the receiver goes or starts afterwards.
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send("waiting"); });
  { auto drop = std::move(rx); }

  auto waiting = get_or_fail(blocked, "send blocked on a full channel");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().value, "waiting");

  auto later = tx.send("later");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().value, "later");
  EXPECT_EQ(fmt::format("{}", later.error()), "channel closed");
  EXPECT_EQ(fmt::format("{:?}", later.error()), "SendError { .. }");
  EXPECT_TRUE(tx.is_closed());

  auto tried = tx.try_send("tried");
  ASSERT_FALSE(tried.has_value());
  // A closed channel is told apart from a full or slow one: full and timed_out both stay false.
  EXPECT_FALSE(tried.error().full);
  auto timed = tx.send_until("timed", soon());
  ASSERT_FALSE(timed.has_value());
  EXPECT_FALSE(timed.error().timed_out);
}

TEST(Channel, CloseRefusesSendsButKeepsWhatIsBuffered) {
  // Two slots leave one free after the first send, so the refusal of 2 can come from close()
  // alone, not from lack of room.
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1).has_value());
  rx.close();
  EXPECT_FALSE(tx.send(2).has_value());
  EXPECT_EQ(rx.recv_until(soon()).value(), 1);
  // Senders are still alive, yet nothing more can arrive: no hang.
  EXPECT_EQ(recv_or_fail(rx), std::nullopt);
  EXPECT_EQ(rx.recv_until(soon()).error(), RecvError::Closed);
}

TEST(Channel, ManySendersLoseNothingAndKeepTheirOwnOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  // A capacity of 1 makes the four senders compete for one slot and wait often.
  auto [tx, rx] = channel<std::pair<int, int>>(1);
  std::vector<std::jthread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns its own copy of the sender. The test's own tx is dropped after the loop; if
    // it stayed alive, the receiver would time out instead of seeing Closed.
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }

  std::map<int, std::vector<int>> got;
  for (;;) {
    auto r = rx.recv_until(soon());
    if (!r) {
      // Closed is the normal way out, once the threads have finished and the buffer is drained; a
      // Timeout means something stalled.
      ASSERT_EQ(r.error(), RecvError::Closed) << "receiver waited too long";
      break;
    }
    got[r->first].push_back(r->second);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders));
  for (auto& [sender, values] : got) {
    SCOPED_TRACE(fmt::format("sender {}", sender));
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kEach));
    // With 500 values per sender, values[i] == i rules out loss, duplicates and reordering. How
    // different senders interleave is left open.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(values[i], i);
  }
}

}  // namespace
}  // namespace tarvik::util
