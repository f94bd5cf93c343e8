#include "internal/desktop/core/app.h"

namespace desktop {

// Until clock measurements exist: the computer's clock, unchecked.
base::Time App::trustedNow() { return clock_->Now(); }

base::Result<std::string> App::checkClock(const base::Context&) { return std::string(); }

}  // namespace desktop
