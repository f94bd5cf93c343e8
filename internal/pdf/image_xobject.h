// The dictionary of an 8-bit image XObject, keys in the order every image we write uses.
#pragma once

#include "internal/pdf/objects.h"

namespace pdf {

inline Dict imageXObjectDict(int width, int height, const char* colorSpace, const char* filter) {
  Dict d = NewDict();
  d.Set("Type", Name{"XObject"});
  d.Set("Subtype", Name{"Image"});
  d.Set("Width", Object(width));
  d.Set("Height", Object(height));
  d.Set("ColorSpace", Name{colorSpace});
  d.Set("BitsPerComponent", Object(8));
  d.Set("Filter", Name{filter});
  return d;
}

}  // namespace pdf
