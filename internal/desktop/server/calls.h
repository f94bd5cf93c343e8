// The rows of the call table, one function per group of calls (calls_*.cpp).
#pragma once

#include "internal/desktop/server/server.h"

namespace desktop {

void registerAppCalls(LocalServer& srv);
void registerSettingsCalls(LocalServer& srv);
void registerFileCalls(LocalServer& srv);
// The workflow's calls, after the others.
void registerWorkflowCalls(LocalServer& srv);

}  // namespace desktop
