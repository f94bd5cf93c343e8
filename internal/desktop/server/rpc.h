// method(handler): a handler that takes its call's typed parameter record, made into a row of the
// call table. The body is decoded into a fresh record first (params.h); a body that does not
// decode is "KX-999" with the detail "tham số không hợp lệ: <the decoder's text>", and the
// handler is not called.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "internal/apperr/apperr.h"
#include "internal/desktop/server/params.h"
#include "internal/desktop/server/server.h"

namespace desktop {

// The parameter record of calls without parameters: any object (or null) passes.
struct Empty {
  template <class V>
  friend void Fields(V&, Empty&) {}
};

// The records of calls that take one text.
struct PathParams {
  std::string Path;
  template <class V>
  friend void Fields(V& v, PathParams& p) {
    v("path", p.Path);
  }
};
struct IdParams {
  std::string ID;
  template <class V>
  friend void Fields(V& v, IdParams& p) {
    v("id", p.ID);
  }
};

// {"needPrompt": true}: the answer of a picking call on a platform without dialogs; the page then
// asks for a typed path.
inline Json needPrompt() { return Json{{"needPrompt", true}}; }

// The parameter error of a call.
base::Error paramError(const base::Error& cause);

inline CallResult toCall(base::Error err) {
  if (err) return err;
  return std::optional<Json>();
}
inline CallResult toCall(base::Result<Json> r) {
  if (!r.ok()) return r.error();
  return std::optional<Json>(std::move(r).value());
}
inline CallResult toCall(CallResult r) { return r; }

template <class P, class H>
RpcFunc method(H handler) {
  return [handler = std::move(handler)](const base::Context& ctx, std::string_view body) -> CallResult {
    auto p = decodeParams<P>(body);
    if (!p.ok()) return paramError(p.error());
    if constexpr (std::is_void_v<std::invoke_result_t<H, const base::Context&, P&>>) {
      handler(ctx, *p);
      return std::optional<Json>();
    } else {
      return toCall(handler(ctx, *p));
    }
  };
}

}  // namespace desktop
