// The incremental update writer: new and changed objects appended after a file's bytes, with a
// cross-reference section in the file's own style (classic after classic, stream after stream, a
// complete classic table for a reconstructed file) and a trailer pointing back to the old one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/pdf/objects.h"

namespace pdf {

class Reader;

// What write() produces. The finished file is orig followed by tail; it is never assembled.
struct WriteResult {
  std::string_view orig;          // the reader's bytes, not a copy
  std::string tail;               // the bytes to append
  std::int64_t byteRangePos = 0;  // absolute offset of the ByteRange placeholder (0: none)
  std::int64_t byteRangeLen = 0;
  std::int64_t contentsStart = 0;  // absolute offset of the "<" of the Contents placeholder (0: none)
  std::int64_t contentsEnd = 0;    // absolute offset just after its ">"

  std::int64_t size() const { return static_cast<std::int64_t>(orig.size() + tail.size()); }
};

// One pending update of one opened file. The reader must outlive it.
class Update {
 public:
  explicit Update(Reader& reader);

  // A new object number (generation 0) whose value comes later with Set.
  Ref Reserve();
  void Set(std::int64_t num, Object value);
  Ref Add(Object value);
  // The value this update holds for a number, or nullptr.
  const Object* Get(std::int64_t num) const;
  // A new version of an existing object, written with the given generation.
  void Replace(std::int64_t num, std::int64_t gen, Object value);

  base::Result<WriteResult> write() const;

  Reader& reader() const { return *reader_; }
  std::int64_t next() const { return next_; }
  const std::vector<std::int64_t>& order() const { return order_; }

 private:
  Reader* reader_;
  std::int64_t next_;
  std::map<std::int64_t, Object> objects_;
  std::map<std::int64_t, std::int64_t> gens_;
  std::vector<std::int64_t> order_;
};

}  // namespace pdf
