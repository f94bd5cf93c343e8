/*
 * Serves two build-time settings: the time servers, split at ";", and the root certificates,
 * viewed in place between two linked symbols.
 */
#include "internal/buildcfg/buildcfg.h"

#include "internal/base/text.h"

extern "C" const char kx_server_roots[];
extern "C" const char kx_server_roots_end[];

namespace buildcfg {

std::vector<std::string> TimeServers() { return base::Split(kTimeServers, ';'); }

std::string_view ServerRootsPEM() {
  return std::string_view(kx_server_roots, static_cast<std::size_t>(kx_server_roots_end - kx_server_roots));
}

}  // namespace buildcfg
