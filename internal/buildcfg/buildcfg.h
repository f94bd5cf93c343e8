// Build settings: fixed when the program is built (CMake cache variables KX_*), never read from
// the configuration or the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace buildcfg {

inline constexpr char kVersion[] = "1.1.0";
inline constexpr char kBuildDate[] = "30/09/2026";  // day/month/year

// PEM of the EC P-256 public key (SubjectPublicKeyInfo) that verifies the server's signed records.
extern const char* const kPolicyPublicKey;
// The vendor's workflow server, used when neither KESTROVA_SERVER nor "serverUrl" names another.
extern const char* const kServerURL;
// Support telephone and website (without scheme) quoted by the error texts until the
// organisation's settings name others.
extern const char* const kHotline;
extern const char* const kWebsite;
// Public SNTP servers as "host:port", separated by ";".
extern const char* const kTimeServers;

// The public time servers in order.
std::vector<std::string> TimeServers();

// PEM text of the two public roots (ISRG Root X1 and X2) trusted for the server besides the
// system's own roots.
std::string_view ServerRootsPEM();

}  // namespace buildcfg
