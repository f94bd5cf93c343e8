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

// For a C call that hands a new object back through a pointer argument, as C++23's std::out_ptr:
// RegOpenKeyExW(root, name, 0, KEY_READ, base::OutPtr(key)). The owner takes what the call left
// there (when not null) at the end of the full expression: look at the owner in a later statement,
// not beside the call ("call(OutPtr(o)) && o" sees o still empty).
template <class Owner>
class OutPtr {
 public:
  explicit OutPtr(Owner& owner) : owner_(owner) {}
  ~OutPtr() {
    if (p_) owner_.reset(p_);
  }
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  operator typename Owner::pointer *() { return &p_; }

 private:
  Owner& owner_;
  typename Owner::pointer p_ = nullptr;
};

}  // namespace base
