#include "internal/buildcfg/buildcfg.h"

extern "C" const char kx_server_roots[];
extern "C" const char kx_server_roots_end[];

namespace buildcfg {

std::vector<std::string> TimeServers() {
  std::vector<std::string> out;
  std::string_view list = kTimeServers;
  while (!list.empty()) {
    const auto semi = list.find(';');
    std::string_view one = list.substr(0, semi);
    if (!one.empty()) out.emplace_back(one);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

std::string_view ServerRootsPEM() {
  return std::string_view(kx_server_roots, static_cast<std::size_t>(kx_server_roots_end - kx_server_roots));
}

}  // namespace buildcfg
