/*
 * Holds the one shared error that callers recognise by identity, not text.
 */
#include "internal/desktop/core/platform.h"

namespace desktop {

const base::Error& ErrPickerUnavailable() {
  static const base::Error e = base::NewSentinel("hộp thoại chọn tệp không khả dụng");
  return e;
}

}  // namespace desktop
