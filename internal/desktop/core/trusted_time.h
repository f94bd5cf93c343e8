// Trusted time: the clock measurement (the workflow server's clock, else the public time
// servers), the clock check every signing job runs before its first signature, and the present
// time corrected by a recent measurement. The measurement lives in the configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"

namespace desktop {

// The source text of a clock measured against the workflow server.
extern const char* const kServerTimeSource;

class TrustedClock {
 public:
  struct Measurement {
    std::int64_t offset;  // trusted time minus local time, nanoseconds
    std::string source;
  };

  // timeServers: "host:port" in order.
  TrustedClock(ServerClient& srv, ConfigStore& cfg, AppLog& log, std::shared_ptr<base::Clock> clock,
               std::vector<std::string> timeServers)
      : srv_(srv), cfg_(cfg), log_(log), clock_(std::move(clock)), timeServers_(std::move(timeServers)) {}

  // The present time corrected by a recent clock measurement.
  base::Time now() const;
  // The server's clock, else the public time servers in order.
  base::Result<Measurement> measure(const base::Context& ctx);
  // Stores a measurement.
  void record(std::int64_t offset, const std::string& source);
  // The allowed clock skew in nanoseconds (the organisation's, else 2 hours).
  std::int64_t maxSkew() const;
  // The organisation's allowed skew in seconds (0 or less for the default), given by its
  // settings whenever they change.
  void setMaxSkew(std::int64_t secs) { skewSecs_.store(secs); }
  // The clock check: a warning text (empty for none), or the coded error that stops the job.
  base::Result<std::string> check(const base::Context& ctx);

 private:
  ServerClient& srv_;
  ConfigStore& cfg_;
  AppLog& log_;
  std::shared_ptr<base::Clock> clock_;
  const std::vector<std::string> timeServers_;
  std::atomic<std::int64_t> skewSecs_{0};
};

}  // namespace desktop
