/*
 * Checks the length, alphabet and spread of random ids, the empty answer for counts of zero or
 * less, and plain byte draws.
 */
#include "internal/sys/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Random, IdsAreLowerCaseHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (int n : {16, 6, 8, 1}) {
    for (int i = 0; i < 50; ++i) {
      std::string id = sys::NewID(n);
      ASSERT_EQ(id.size(), static_cast<std::size_t>(2 * n));
      for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
      // One byte has only 256 values, so 50 draws would probably repeat.
      if (n >= 6) {
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
      }
    }
  }
  EXPECT_EQ(sys::NewID(0), "");
  EXPECT_EQ(sys::NewID(-3), "");
  // Not all zero, and two draws differ.
  std::string a = sys::RandomBytes(32), b = sys::RandomBytes(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
}

}  // namespace
