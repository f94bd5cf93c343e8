// The serializer: the exact PDF bytes of a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pdf/objects.h"

namespace pdf {

class Serializer {
 public:
  Serializer() = default;
  explicit Serializer(std::int64_t base) : base(base) {}

  std::string buf;        // the output
  std::int64_t base = 0;  // file offset of buf[0] in the finished file
  std::int64_t byteRangePos = 0;
  std::int64_t byteRangeLen = 0;
  std::int64_t contentsStart = 0;  // offset of the "<" of the contents placeholder
  std::int64_t contentsEnd = 0;    // offset of the byte after its ">"

  // Appends the PDF form of o. A keyword cannot be written: that is a programming error, returned
  // here and kept (the first one) in err(); nothing is appended for it.
  base::Error write(const Object& o);
  // Raw bytes, for the writer's own framing ("1 0 obj\n", tables).
  void raw(std::string_view bytes) { buf.append(bytes); }
  std::int64_t pos() const { return base + static_cast<std::int64_t>(buf.size()); }
  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
};

// Forms used by the serializer, for writers that build their own framing.
std::string formatReal(double x);
void writeName(std::string& out, std::string_view name);
void writeLiteralString(std::string& out, std::string_view bytes);
void writeInt(std::string& out, std::int64_t v);

}  // namespace pdf
