// "Where does the next match start?" asked many times over one file, in any order, at the cost
// of searching each byte about once: every answer is remembered as an interval of positions that
// share it. Damaged files ask it for every object (the next "endstream", the next object header),
// and without the memory a file of many unterminated objects costs time quadratic in its size.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <string_view>

namespace pdf {

class ForwardSearch {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // The first match at or after `from` (npos when none). find(lo, hi) must give the first match
  // starting in [lo, hi), or npos; hi is never beyond `size`.
  template <class Find>
  std::size_t next(std::size_t from, std::size_t size, const Find& find) {
    auto after = known_.upper_bound(from);
    if (after != known_.begin()) {
      auto at = std::prev(after);
      if (at->second == npos || at->second >= from) return at->second;
    }
    // Only the stretch up to the next remembered interval is new; beyond it the answer is known.
    std::size_t stop = after == known_.end() ? size : after->first;
    std::size_t found = find(from, stop);
    if (found == npos && after != known_.end()) {
      found = after->second;
      known_.erase(after);
    }
    known_[from] = found;
    return found;
  }

 private:
  std::map<std::size_t, std::size_t> known_;  // from every position in [key, value] the next match is value
};

}  // namespace pdf
