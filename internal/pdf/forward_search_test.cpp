#include "internal/pdf/forward_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace pdf {
namespace {

// Questions in any order get the answers of a plain search, and together search each byte about
// once: what keeps a damaged file's rebuild linear.
TEST(ForwardSearch, AnswersLikeFindAndSearchesEachByteOnce) {
  std::string data;
  std::mt19937 rnd(7);
  for (int i = 0; i < 2000; ++i) data += rnd() % 8 == 0 ? "endstream" : std::string(1 + rnd() % 40, 'x');
  data += std::string(3000, 'y');  // no match at the end

  std::vector<std::size_t> order(data.size() + 1);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::vector<std::size_t>> orders{order, order, order};
  std::reverse(orders[1].begin(), orders[1].end());
  std::shuffle(orders[2].begin(), orders[2].end(), rnd);
  for (const auto& questions : orders) {
    ForwardSearch fs;
    std::size_t searched = 0;
    auto find = [&](std::size_t lo, std::size_t hi) {
      std::size_t f = std::string_view(data).substr(0, std::min(data.size(), hi + 8)).find("endstream", lo);
      if (f >= hi) f = std::string_view::npos;
      searched += (f == std::string_view::npos ? hi : f + 9) - lo;  // what a search from lo reads
      return f;
    };
    for (std::size_t q : questions) {
      ASSERT_EQ(fs.next(q, data.size(), find), std::string_view(data).find("endstream", q)) << q;
    }
    EXPECT_LE(searched, 2 * data.size());
  }
}

}  // namespace
}  // namespace pdf
