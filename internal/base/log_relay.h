// Lines that the lower layers write for the application's log (libgcrypt's messages, the browser
// control's failures) before, while and after a log is there to take them. One relay serves the
// whole process: a log holds it for its own life, so lines written while the application winds
// down still reach the log; without a holder the first 32 wait for the next one and the rest are
// counted, and that holder is told how many were dropped.
#pragma once

#include <functional>
#include <string>

namespace base {

// Hands one line to the log that holds the relay, or keeps it waiting for one.
void RelayLine(const std::string& line);

// A log's hold on the relay: from construction, the waiting lines (and, when some did not fit,
// a line saying how many) and then every line go to sink, one call at a time under the relay's
// lock (so sink must not relay a line itself). A later hold takes over; a hold that ends while
// it is the current one leaves the relay to wait again, and returns only when sink is no longer
// called.
class RelayHold {
 public:
  explicit RelayHold(std::function<void(const std::string&)> sink);
  ~RelayHold();
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;

 private:
  unsigned long long id_;
};

}  // namespace base
