#include "internal/desktop/core/app.h"

namespace desktop {

// Until the organisation settings exist: only the user's own timestamp server.
std::string App::tsaURL() {
  const Config c = cfg_->Get();
  return c.UseTSA ? c.TSAURL : std::string();
}

}  // namespace desktop
