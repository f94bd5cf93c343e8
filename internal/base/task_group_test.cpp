#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

TEST(TaskGroup, JoinAllWaitsForEveryTaskAndThoseTheyStart) {
  base::TaskGroup group;
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    group.Start([&] {
      gate.Wait();
      // Started while JoinAll already waits for this one.
      group.Start([&] {
        std::this_thread::yield();
        ++finished;
      });
      ++finished;
    });
  }
  EXPECT_EQ(group.Running(), 4u);
  auto joined = std::async(std::launch::async, [&] { group.JoinAll(); });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  gate.open.set_value();
  joined.get();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, ASecondJoinAllWaitsForTheThreadsTheFirstTookOut) {
  base::TaskGroup group;
  Gate gate;
  std::atomic<bool> done{false};
  group.Start([&] {
    gate.Wait();
    done = true;
  });
  auto first = std::async(std::launch::async, [&] { group.JoinAll(); });
  // The first has taken the thread out once the second is seen waiting too; either way the
  // second may not return before the task ended.
  auto second = std::async(std::launch::async, [&] {
    group.JoinAll();
    return done.load();
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  gate.open.set_value();
  EXPECT_TRUE(second.get());
  first.get();
}

TEST(TaskGroup, ReapAndStartJoinOnlyTheEndedOnes) {
  base::TaskGroup group;
  Gate gate;
  std::promise<void> quickDone;
  group.Start([&] { gate.Wait(); });
  group.Start([&] { quickDone.set_value(); });
  quickDone.get_future().wait();
  // The quick one's end is noted after its function returned: wait for that, not for a time.
  while (group.Running() != 1) std::this_thread::yield();
  group.Reap();  // returns although a task still waits at the gate
  group.Start([] {});
  EXPECT_GE(group.Running(), 1u);
  EXPECT_FALSE(group.WaitIdle(20ms));
  gate.open.set_value();
  EXPECT_TRUE(group.WaitIdle(60s));
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, TheDestructorJoins) {
  std::atomic<bool> done{false};
  {
    base::TaskGroup group;
    group.Start([&] {
      std::this_thread::sleep_for(10ms);
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
