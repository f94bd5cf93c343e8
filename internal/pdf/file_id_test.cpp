/*
 * Checks that an identifier is the MD5 of exactly 16 source bytes, that leaving a scope restores
 * the earlier source, and that equal seeds give equal sequences.
 */
#include "internal/pdf/file_id.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/sys/hash.h"

namespace pdf {
namespace {

TEST(FileID, IsMD5OfSixteenRandomBytes) {
  std::string a = newID(), b = newID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);

  std::string seen;
  {
    ScopedRandomSource fixed([&](void* out, std::size_t n) {
      seen.assign(n, '\x5a');
      std::memcpy(out, seen.data(), n);
    });
    EXPECT_EQ(newID(), sys::MD5(std::string(16, '\x5a')));
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_NE(newID(), sys::MD5(std::string(16, '\x5a')));  // restored
}

TEST(FileID, CountingSourceRepeats) {
  std::string first, second;
  {
    ScopedRandomSource fixed(CountingRandomSource(7));
    first = newID() + newID();
  }
  {
    ScopedRandomSource fixed(CountingRandomSource(7));
    second = newID() + newID();
  }
  EXPECT_EQ(first, second);
  // The second identifier differs from the first only if the state advances across newID's copies
  // of the source.
  EXPECT_NE(first.substr(0, 16), first.substr(16));
}

}  // namespace
}  // namespace pdf
