#include "core/runtime/chan.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "support/wait.h"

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

// Close lands between a sender's wake-up and its turn to run: each sender was woken (room was
// made, or a receiver arrived at a rendezvous queue) but has not run yet. Whatever woke it, the
// queue is closed when it runs, so its value must stay out and every receiver must still end.
TEST(ChanTest, CloseBetweenASendersWakeUpAndItsTurnKeepsItsValueOut) {
  struct Case {
    std::string name;
    size_t capacity;
    int receivers;  // receivers waiting before the close (a rendezvous sender needs one)
  };
  const std::vector<Case> cases = {
      {"room made by a receive", 1, 0},
      {"room made on a larger queue", 3, 0},
      {"a receiver at a rendezvous", 0, 1},
      {"two receivers at a rendezvous", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    for (size_t i = 0; i < c.capacity; ++i) {
      ASSERT_TRUE(ch.TrySend(static_cast<int>(i)));
    }
    std::vector<std::optional<bool>> sent(2);
    for (size_t i = 0; i < sent.size(); ++i) {
      Spawn("sender", [](Chan<int>* q, int v, std::optional<bool>* result) -> Task<void> {
        *result = co_await q->Send(v);
      }(&ch, 100 + static_cast<int>(i), &sent[i]));
    }
    std::vector<std::vector<int>> received(static_cast<size_t>(c.receivers));
    BlockOn(
        [](Chan<int>* q, const Case* tc, std::vector<std::vector<int>>* receivers) -> Task<void> {
          // The senders run and find no room.
          co_await Yield();
          co_await Yield();
          EXPECT_TRUE(q->Writable().HasWaiters());
          if (tc->capacity > 0) {
            // Makes room: the senders are woken, their turns queued behind this task's.
            EXPECT_EQ(q->TryRecv(), 0);
          }
          for (auto& r : *receivers) {
            Spawn("receiver", drainAll(q, &r));
          }
          if (tc->receivers > 0) {
            // The receivers start waiting, and a receiver arriving at a rendezvous queue wakes the
            // senders; one turn, so that the senders' turns still come after this task's.
            co_await Yield();
          }
          q->Close();
        }(&ch, &c, &received));
    EXPECT_TRUE(qb::testing::NoTasksLeft());
    for (const std::optional<bool>& s : sent) {
      EXPECT_EQ(s, false);
    }
    std::vector<int> rest;
    while (std::optional<int> v = ch.TryRecv()) {
      rest.push_back(*v);
    }
    for (const auto& r : received) {
      rest.insert(rest.end(), r.begin(), r.end());
    }
    std::vector<int> want;
    for (size_t i = 1; i < c.capacity; ++i) {
      want.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(rest, want);
    EXPECT_FALSE(ch.Readable().HasWaiters());
    EXPECT_FALSE(ch.Writable().HasWaiters());
  }
}

// The same race through a select: a task waiting for room or a deadline is woken by the room,
// and the close comes before it runs. It must see the close, not the room.
TEST(ChanTest, ASelectWokenForRoomSeesACloseThatCameFirst) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Timer deadline;
  deadline.ExpiresAfter(std::chrono::hours(1));
  std::optional<bool> sent;
  Spawn("select sender", [](Chan<int>* q, Timer* limit, std::optional<bool>* result) -> Task<void> {
    size_t which = co_await WaitAny(&q->Writable(), limit);
    EXPECT_EQ(which, 0u);
    *result = q->TrySend(2);
  }(&ch, &deadline, &sent));
  BlockOn([](Chan<int>* q) -> Task<void> {
    co_await Yield();
    EXPECT_EQ(q->TryRecv(), 1);
    q->Close();
  }(&ch));
  EXPECT_TRUE(qb::testing::RunLoopUntil([&] { return sent.has_value(); }));
  EXPECT_EQ(sent, false);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

}  // namespace
}  // namespace qb::core::runtime
