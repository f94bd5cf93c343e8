// The code of a coded error, for comparing in tests: an error without a code shows its text, so a
// failing comparison says what came instead; no error is "".
#pragma once

#include <string>

#include "internal/apperr/apperr.h"
#include "internal/base/error.h"

namespace testsupport {

inline std::string CodeOf(const base::Error& err) {
  if (!err) return "";
  apperr::Ptr e = apperr::As(err);
  return e ? e->code : "(not coded: " + err.Message() + ")";
}

}  // namespace testsupport
