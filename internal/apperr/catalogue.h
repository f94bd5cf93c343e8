// The catalogue rows, read by New.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace apperr {

struct Entry {
  std::string msg;               // message, possibly with %s / %d verbs
  std::vector<std::string> fix;  // steps, possibly with {hotline} and {website}
};

const std::map<std::string, Entry, std::less<>>& catalogue();

// Rows of codes whose catalogue text tells what stops a signing, as the verification screen says
// them ("verify"): the same codes, in the words of checking signatures. Empty for other screens.
const std::map<std::string, Entry, std::less<>>& screenRows(std::string_view screen);

}  // namespace apperr
