// Objects of C libraries owned by std::unique_ptr and given back through the library's own
// function on every path: base::Owned<FcPattern, FcPatternDestroy> p(FcPatternCreate()).
#pragma once

#include <memory>

namespace base {

// The deleter that calls Fn. Fn is a function (or a plain function pointer constant) taking the
// pointer; unique_ptr never calls it with null.
template <auto Fn>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};

template <class T, auto Fn>
using Owned = std::unique_ptr<T, FreeWith<Fn>>;

}  // namespace base
