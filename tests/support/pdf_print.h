// GoogleTest shows PDF values in their PDF form.
#pragma once

#include <ostream>

#include "internal/pdf/objects.h"
#include "internal/pdf/serialize.h"

namespace pdf {
inline void PrintTo(const Object& o, std::ostream* os) {
  if (auto* k = o.GetKeyword()) {
    *os << "keyword " << k->V;
    return;
  }
  Serializer s;
  (void)s.write(o);
  *os << s.buf;
}
}  // namespace pdf
