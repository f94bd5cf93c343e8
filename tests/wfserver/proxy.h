// A fault-injecting proxy in front of the double: it ends TLS with the double's own certificate,
// forwards each request to the double and applies a fault to its answer. The faults are those a
// network between the program and its server makes:
//   "refuse"  the connection is closed before the request is forwarded (the server never sees it)
//   "lose"    the request is forwarded and handled, then the connection is closed without a byte
//             of the answer
//   "cut"     the answer's head and half its body, then the connection is closed
//   "stall"   the answer's head, then nothing for `ms` milliseconds (or until released, or until
//             the client gives up), then the connection is closed
//
// Control calls, answered by the proxy itself (JSON bodies):
//   POST /_proxy/faults    add a fault {"method"?, "path" (a prefix when it ends with "*"), "mode",
//                          "ms"?, "times"?} or a list of them; {"clear": true} removes them all
//   POST /_proxy/release   ends every stall at once
//   POST /_proxy/reset     no faults, empty log, every stall ended
//   GET  /_proxy/log       each faulted exchange: {"method", "target", "mode", "status" (the
//                          double's), "outcome"} where a stall's outcome is "client-gone" (the
//                          client closed the connection first), "released" or "timed-out"
//   GET  /_proxy/holding   {"holding": the stalls under way}
#pragma once

#include <string>

namespace wfserver {

// Serves until the process ends; the port is written to portFile once it listens.
int RunProxy(const std::string& certPath, const std::string& keyPath, int upstreamPort, const std::string& portFile);

}  // namespace wfserver
