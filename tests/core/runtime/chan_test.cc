#include "core/runtime/chan.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"

namespace qb::core::runtime {
namespace {

using std::chrono::milliseconds;

Task<void> drainAll(Chan<int>* in, std::vector<int>* out) {
  while (std::optional<int> v = co_await in->Recv()) {
    out->push_back(*v);
  }
}

TEST(ChanTest, TrySendRespectsCapacityAndKeepsOrder) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  int third = 3;
  EXPECT_FALSE(ch.TrySend(std::move(third)));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWhileFullStillDrainsEveryValue) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch.TrySend(int{i}));
  }
  ch.Close();
  EXPECT_FALSE(ch.TrySend(9));
  std::vector<int> got;
  BlockOn(drainAll(&ch, &got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(BlockOn(ch.Recv()), std::nullopt);
}

TEST(ChanTest, SenderWaitingOnAFullQueueIsReleasedByClose) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::optional<bool> sent;
  Spawn("sender", [](Chan<int>* c, std::optional<bool>* result) -> Task<void> {
    *result = co_await c->Send(2);
  }(&ch, &sent));
  BlockOn([](Chan<int>* c) -> Task<void> {
    co_await Yield();
    co_await Yield();
    c->Close();
  }(&ch));
  BlockOn([](std::optional<bool>* s) -> Task<void> {
    while (!s->has_value()) {
      co_await Yield();
    }
  }(&sent));
  EXPECT_EQ(sent, false);
  // The released sender's value never entered the queue.
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, SenderWaitsForRoomThenDelivers) {
  Chan<int> ch(1);
  std::vector<int> got;
  Spawn("sender", [](Chan<int>* c) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await c->Send(i));
    }
    c->Close();
  }(&ch));
  BlockOn(drainAll(&ch, &got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChanTest, RendezvousHandsOverOnlyToAWaitingReceiver) {
  Chan<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend(std::string("early")));
  std::optional<std::string> got;
  Spawn("receiver", [](Chan<std::string>* c, std::optional<std::string>* out) -> Task<void> {
    *out = co_await c->Recv();
  }(&ch, &got));
  BlockOn([](Chan<std::string>* c) -> Task<void> { EXPECT_TRUE(co_await c->Send("hello")); }(&ch));
  BlockOn([](std::optional<std::string>* g) -> Task<void> {
    while (!g->has_value()) {
      co_await Yield();
    }
  }(&got));
  EXPECT_EQ(got, "hello");
}

TEST(ChanTest, SelectSeesBothReadyQueuesAndLosesNothing) {
  Chan<int> a(4);
  Chan<int> b(4);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  ASSERT_TRUE(a.TrySend(3));
  std::vector<int> got;
  BlockOn([](Chan<int>* x, Chan<int>* y, std::vector<int>* out) -> Task<void> {
    while (out->size() < 3) {
      co_await WaitAny(&x->Readable(), &y->Readable());
      // Take from every ready queue, so none is starved and nothing stays behind.
      if (auto v = x->TryRecv()) {
        out->push_back(*v);
      }
      if (auto v = y->TryRecv()) {
        out->push_back(*v);
      }
    }
  }(&a, &b, &got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(ChanTest, SelectWakesForTheQueueThatBecomesReadyLater) {
  Chan<int> a(1);
  Chan<int> b(1);
  Timer never;
  Spawn("late", [](Chan<int>* c) -> Task<void> {
    co_await SleepFor(milliseconds(5));
    c->TrySend(7);
  }(&b));
  size_t which = BlockOn(WaitAny(&a.Readable(), &never, &b.Readable()));
  EXPECT_EQ(which, 2u);
  EXPECT_EQ(b.TryRecv(), 7);
  EXPECT_FALSE(a.Readable().HasWaiters());
  EXPECT_FALSE(b.Readable().HasWaiters());
}

TEST(ChanTest, SelectOnATimerAndAQueue) {
  Chan<int> idle(1);
  Timer t;
  t.ExpiresAfter(milliseconds(2));
  EXPECT_EQ(BlockOn(WaitAny(&idle.Readable(), &t)), 1u);
  EXPECT_TRUE(t.Ready());
  t.Cancel();
  EXPECT_FALSE(t.Ready());
}

}  // namespace
}  // namespace qb::core::runtime
