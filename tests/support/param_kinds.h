// A call-parameter record with a field of every kind the parameter reader decodes, for the
// reader's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/desktop/server/params.h"

namespace testsupport {

struct EveryKind {
  std::string Text;
  bool Flag = false;
  std::int64_t Big = 0;
  int Small = 0;
  double Real = 0;
  std::vector<std::string> List;
  desktop::Json Raw;
  std::optional<std::string> MaybeText;
  std::optional<bool> MaybeFlag;
  std::optional<int> MaybeSmall;
  template <class V>
  friend void Fields(V& v, EveryKind& p) {
    v("text", p.Text);
    v("flag", p.Flag);
    v("big", p.Big);
    v("small", p.Small);
    v("real", p.Real);
    v("list", p.List);
    v("raw", p.Raw);
    v("maybeText", p.MaybeText);
    v("maybeFlag", p.MaybeFlag);
    v("maybeSmall", p.MaybeSmall);
  }
};

}  // namespace testsupport
