// What changed in a PDF after one of its signatures: the file cut at the end of the signed range
// compared object by object with the whole file, each difference judged as a problem, a harmless
// note, or an overlay drawn on top of a page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace pdf {

struct ChangeReport {
  bool Allowed = true;                // no problems
  std::vector<std::string> Problems;  // changes the signer did not allow, in the order found
  std::vector<std::string> Notes;     // harmless housekeeping
  std::vector<std::string> Overlays;  // annotations added on top of pages without a signature
};

// Judges everything after signedEnd (for a signature: ByteRange[2] + ByteRange[3]). Fails only
// when the signed revision or the whole file cannot be opened.
base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd);

}  // namespace pdf
