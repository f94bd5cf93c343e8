// The revisions of a file after a signed one (where each ends, which of them end a signature) and
// the lexical scans of the bytes the change analysis reads without parsing: object values and the
// numbers they name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pdf/objects.h"
#include "internal/pdf/signatures.h"

namespace pdf {

// Where each revision after the signed one ends, and which of them end a signature.
struct RevInfo {
  std::vector<std::int64_t> ends;
  std::set<std::size_t> signedRevs;

  std::size_t revisionOf(std::int64_t offset) const {
    auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    if (it != ends.end()) return static_cast<std::size_t>(it - ends.begin());
    return ends.empty() ? 0 : ends.size() - 1;
  }
};

// Each "%%EOF" from start on, with the end of the revision it closes (past it and at most two
// line-end bytes).
std::vector<std::pair<std::int64_t, std::int64_t>> findEOFs(std::string_view data, std::int64_t start);

// The revisions after start, from the file's "%%EOF"s (those found at or after start); signedEnds:
// where the signatures' signed bytes end (signedEndOf), ascending.
RevInfo scanRevisions(std::string_view data, std::int64_t start,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& eofs,
                      const std::vector<std::int64_t>& signedEnds);

// Bytes that no reader interprets: white space and comment lines.
bool onlyWhiteOrComments(std::string_view b);

// The bytes end with "%%EOF" and perhaps white space: the end of a revision.
bool endsARevision(std::string_view b);

// Every object number that v names, its dictionaries and arrays followed but not references.
void collectRefs(const Object& v, std::vector<std::int64_t>& out, int depth);
// The same with the references' generations.
void collectRefs(const Object& v, std::vector<Ref>& out, int depth);

// A lexical scan of the indirect object num written at offset, without building its value: where
// its value's bytes lie (behind "obj", up to "endobj" or "stream"), whether a stream follows, and
// the references it holds ("N G R", its stream's data never read). The bytes it gives hold all
// that the parser reads of the value (perhaps more), and its references all that the parser takes
// for references: wherever it could not follow the parser (a keyword or a stray bracket inside the
// value, which the parser passes over), it gives nothing, and its callers parse the object instead.
// Nothing also when no "num G obj" starts there or the value does not end before `limit` (where
// the object must end: the next object header), so that a value that never ends (a string left
// open) costs no more than its own bytes.
struct ValueScan {
  std::size_t begin = 0, end = 0;
  bool stream = false;
  std::vector<std::int64_t> refs;  // the numbers named, in order
  std::vector<std::int64_t> gens;  // and the generation each is named with
};
std::optional<ValueScan> scanValue(std::string_view data, std::int64_t offset, std::int64_t num, std::size_t limit);

}  // namespace pdf
