// The catalogue rows, read by New.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace apperr {

struct entry {
  std::string msg;               // message, possibly with %s / %d verbs
  std::vector<std::string> fix;  // steps, possibly with {hotline} and {website}
};

const std::map<std::string, entry, std::less<>>& catalogue();

}  // namespace apperr
