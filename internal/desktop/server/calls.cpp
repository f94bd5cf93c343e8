/*
 * Fills the server's call table by running the four registration functions in turn.
 */
#include "internal/desktop/server/calls.h"

namespace desktop {

void registerMethods(LocalServer& srv) {
  registerAppCalls(srv);
  registerSettingsCalls(srv);
  registerFileCalls(srv);
  registerWorkflowCalls(srv);
}

}  // namespace desktop
