#include "internal/base/log_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Held {
  std::vector<std::string> lines;
  RelayHold hold{[this](const std::string& l) { lines.push_back(l); }};
};

// Lines from before a log exists wait for it in order; a flood stays bounded and the log is told
// how many it lost. A hold taken over by a later one, or ended, never gets another line.
TEST(LogRelay, WaitsCountsAndFollowsTheHolder) {
  { Held drain; }  // what earlier tests left waiting
  for (int i = 0; i < 40; ++i) RelayLine("early " + std::to_string(i));
  Held first;
  ASSERT_EQ(first.lines.size(), 33u);
  EXPECT_EQ(first.lines.front(), "early 0");
  EXPECT_EQ(first.lines[31], "early 31");
  EXPECT_EQ(first.lines.back(), "(8 dòng nhật ký ghi khi nhật ký chưa mở đã bị bỏ, chỉ giữ 32 dòng đầu)");
  RelayLine("late");
  EXPECT_EQ(first.lines.back(), "late");
  {
    Held second;
    RelayLine("to the second");
    EXPECT_EQ(second.lines, std::vector<std::string>{"to the second"});
    EXPECT_EQ(first.lines.back(), "late");
  }
  // The second's end left the relay waiting, not to the first.
  RelayLine("after both");
  EXPECT_EQ(first.lines.back(), "late");
  Held third;
  EXPECT_EQ(third.lines, std::vector<std::string>{"after both"});
}

}  // namespace
}  // namespace base
