#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using base::Context;
using base::FakeClock;
using base::kMillisecond;
using base::kSecond;

TEST(Context, CancelReachesChildrenNotParents) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.DeadlineNanos(), -1);
  auto [parent, cancelParent] = bg.WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  auto [grandchild, cancelGrandchild] = child.WithCancel();
  auto [sibling, cancelSibling] = parent.WithCancel();

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(base::Canceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(sibling.Err().Is(base::Canceled()));
  EXPECT_EQ(sibling.Err().Message(), "thao tác đã dừng");
  // A child made from an ended parent is born ended.
  auto [late, cancelLate] = parent.WithCancel();
  EXPECT_TRUE(late.Err().Is(base::Canceled()));
  cancelLate();
  cancelParent();  // again: nothing happens
  EXPECT_TRUE(parent.Err().Is(base::Canceled()));
}

TEST(Context, DeadlineOnFakeClockTellsTimedOutFromCancelled) {
  auto clock = std::make_shared<FakeClock>(base::Time::FromUnix(1700000000));
  Context bg;
  auto [ctx, cancel] = bg.WithTimeout(2 * kSecond, clock);
  auto [child, cancelChild] = ctx.WithCancel();
  auto [longer, cancelLonger] = ctx.WithTimeout(10 * kSecond, clock);  // the parent's 2 s stays
  int fired = 0;
  auto handle = child.OnDone([&] { ++fired; });

  EXPECT_EQ(ctx.Remaining(), 2 * kSecond);
  EXPECT_EQ(longer.DeadlineNanos(), ctx.DeadlineNanos());
  clock->Advance(1999 * kMillisecond);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(fired, 0);
  clock->Advance(1 * kMillisecond);
  EXPECT_TRUE(ctx.Err().Is(base::DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "quá thời gian chờ");
  EXPECT_TRUE(child.Err().Is(base::DeadlineExceeded()));
  EXPECT_TRUE(longer.Err().Is(base::DeadlineExceeded()));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(ctx.Remaining(), 0);
  cancel();  // after the timeout: the reason stays "deadline exceeded"
  EXPECT_TRUE(ctx.Err().Is(base::DeadlineExceeded()));
  EXPECT_FALSE(ctx.Err().Is(base::Canceled()));

  auto [gone, cancelGone] = bg.WithTimeout(0, clock);
  EXPECT_TRUE(gone.Err().Is(base::DeadlineExceeded()));
  auto [c2, cancel2] = bg.WithTimeout(kSecond, clock);
  cancel2();
  clock->Advance(2 * kSecond);
  EXPECT_TRUE(c2.Err().Is(base::Canceled()));
}

TEST(Context, SystemClockDeadlineEndsWaiters) {
  auto [ctx, cancel] = Context().WithTimeout(30 * kMillisecond);
  std::atomic<bool> called{false};
  auto handle = ctx.OnDone([&] { called = true; });
  EXPECT_TRUE(ctx.WaitFor(10 * kSecond));
  EXPECT_TRUE(ctx.Err().Is(base::DeadlineExceeded()));
  // The callback runs on the timer thread, just after the waiters were woken.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!called && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(called);
  auto [other, cancelOther] = Context().WithCancel();
  EXPECT_FALSE(other.WaitFor(1 * kMillisecond));
  std::thread t([c = cancelOther] { c(); });
  EXPECT_TRUE(other.WaitFor(10 * kSecond));
  t.join();

  // A deadline that saturates is a deadline far away, not one already passed: waiting for it
  // waits (here until cancelled) instead of returning at once.
  auto [far, cancelFar] = Context().WithTimeout(INT64_MAX);
  EXPECT_FALSE(far.Done());
  std::atomic<bool> cancelled{false};
  std::thread c([&, cf = cancelFar] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled = true;
    cf();
  });
  EXPECT_TRUE(far.WaitFor(INT64_MAX));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(far.Err().Is(base::Canceled()));
  c.join();
}

TEST(Context, DroppedOnDoneHandleNeverRuns) {
  auto [ctx, cancel] = Context().WithCancel();
  int a = 0, b = 0;
  auto ha = ctx.OnDone([&] { ++a; });
  auto hb = ctx.OnDone([&] { ++b; });
  hb.reset();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  auto hc = ctx.OnDone([&] { ++c; });  // already ended: at once
  EXPECT_EQ(c, 1);
  cancel();
  EXPECT_EQ(a, 1);
}

// Dropping a handle while its callback runs on another thread returns only after the run, and
// what the callback held is gone by then; a callback may drop its own handle.
TEST(Context, DroppingAHandleWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context().WithCancel();
  std::promise<void> entered, release;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> finished{false};
  std::shared_ptr<void> h = ctx.OnDone([&, held = std::move(held)] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread runner([stop = cancel] { stop(); });
  entered.get_future().wait();
  auto dropped = std::async(std::launch::async, [&] {
    h.reset();
    return finished.load() && watch.expired();
  });
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(dropped.get());
  runner.join();

  auto [ctx2, cancel2] = Context().WithCancel();
  std::shared_ptr<void> self;
  bool ran = false;
  self = ctx2.OnDone([&] {
    self.reset();  // withdraws the running callback from inside: must not wait for itself
    ran = true;
  });
  cancel2();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(self);
}

TEST(FakeClock, SleepReturnsWhenFakeTimePassesOrContextEnds) {
  auto clock = std::make_shared<FakeClock>(base::Time::FromUnix(1700000000, 0, 7 * 3600));
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<int> woke{0};
  std::atomic<bool> result{false};
  std::thread sleeper([&, c = ctx] {
    result = clock->Sleep(c, 1500 * kMillisecond);
    woke = 1;
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1499 * kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke, 0);
  clock->Advance(1 * kMillisecond);
  sleeper.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock->Now().Unix(), 1700000001);
  EXPECT_EQ(clock->Now().Offset(), 7 * 3600);
  EXPECT_EQ(clock->MonotonicNanos(), 1500 * kMillisecond);

  // Cancelled while asleep: returns false at once, without fake time passing.
  std::thread second([&, c = ctx] { result = clock->Sleep(c, 3600 * kSecond); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  second.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock->Sleepers(), 0);
  EXPECT_FALSE(clock->Sleep(ctx, kSecond));  // already ended

  // A deadline on the same fake clock ends a longer sleep.
  auto [timed, cancelTimed] = Context().WithTimeout(5 * kSecond, clock);
  std::thread third([&, c = timed] { result = clock->Sleep(c, 3600 * kSecond); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(5 * kSecond);
  third.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(timed.Err().Is(base::DeadlineExceeded()));

  // A loop that sleeps again after each wake: Advance, then WaitForSleepers(1), waits for the
  // next sleep, not the one that just ended.
  std::atomic<int> rounds{0};
  auto [loopCtx, stopLoop] = Context().WithCancel();
  std::thread loop([&, c = loopCtx] {
    while (clock->Sleep(c, kSecond)) ++rounds;
  });
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(rounds, i - 1);
    clock->Advance(kSecond);
  }
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(rounds, 50);
  stopLoop();
  loop.join();
  EXPECT_EQ(clock->Sleepers(), 0);

  clock->Set(base::Time::FromUnix(42));
  EXPECT_EQ(clock->Now().Unix(), 42);
  EXPECT_EQ(clock->MonotonicNanos(), 56500 * kMillisecond);
}

TEST(SystemClock, NowIsLocalAndSleepHonoursContext) {
  auto clock = base::SystemClock();
  base::Time now = clock->Now();
  EXPECT_GT(now.Unix(), 1700000000);
  EXPECT_EQ(now.Offset(), base::LocalOffsetAt(now.Unix()));
  std::int64_t m0 = clock->MonotonicNanos();
  EXPECT_TRUE(clock->Sleep(Context(), 5 * kMillisecond));
  EXPECT_GE(clock->MonotonicNanos() - m0, 5 * kMillisecond);
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  EXPECT_FALSE(clock->Sleep(ctx, 3600 * kSecond));
}

}  // namespace
