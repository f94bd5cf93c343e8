#include "internal/desktop/core/trusted_time.h"

#include <optional>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/sntp.h"
#include "internal/signedrec/signedrec.h"

namespace desktop {

namespace {

constexpr std::int64_t kReuse = 15 * base::kMinute;          // a measurement serves a check
constexpr std::int64_t kBudget = 6 * base::kSecond;          // one measurement in all
constexpr std::int64_t kCorrectFor = 24 * base::kHour;       // a measurement corrects the time
constexpr std::int64_t kBackTolerance = 15 * base::kMinute;  // a clock moved back

}  // namespace

const char* const kServerTimeSource = "máy chủ Kestrova";

std::int64_t TrustedClock::maxSkew() const {
  const std::int64_t secs = skewSecs_.load();
  return (secs > 0 ? secs : signedrec::kDefaultClockSkewSec) * base::kSecond;
}

base::Result<TrustedClock::Measurement> TrustedClock::measure(const base::Context& ctx) {
  auto server = srv_.serverOffset(ctx);
  if (server.ok()) return Measurement{*server, kServerTimeSource};
  base::Error last = base::New("không đo được giờ chuẩn");
  for (const std::string& s : timeServers_) {
    auto o = sntpOffset(ctx, s, *clock_);
    if (o.ok()) return Measurement{*o, s};
    last = o.error();
  }
  return last;
}

void TrustedClock::record(std::int64_t offset, const std::string& source) {
  const base::Time now = clock_->Now();
  // Only a reading within the allowed skew may raise the mark against a clock moved back: a
  // clock that was far ahead once must not fail every offline check after it is put right.
  const std::int64_t max = maxSkew();
  const bool passes = offset <= max && offset >= -max;
  (void)holdConfig(cfg_, log_, [&](Config& c) {
    c.Clock.Offset = offset;
    c.Clock.MeasuredAt = now;
    c.Clock.Source = source;
    if (passes && now > c.Clock.LastLocal) c.Clock.LastLocal = now;
  });
}

base::Result<std::string> TrustedClock::check(const base::Context& ctx) {
  const std::int64_t max = maxSkew();
  const base::Time now = clock_->Now();
  const ClockState c = cfg_.Get().Clock;
  std::optional<std::int64_t> offset;
  if (!c.MeasuredAt.IsZero()) {
    const std::int64_t age = NanosBetween(now, c.MeasuredAt);
    if (age >= 0 && age < kReuse) offset = c.Offset;
  }
  if (!offset) {
    auto [limited, cancel] = ctx.WithTimeout(kBudget, clock_);
    auto m = measure(limited);
    cancel();
    if (m.ok()) {
      record(m->offset, m->source);
      offset = m->offset;
    } else if (ctx.Done()) {
      return ctx.Err();
    }
  }
  if (offset) {
    if (*offset > max || *offset < -max) {
      const std::string dir = *offset < 0 ? "nhanh" : "chậm";
      return apperr::Err(apperr::New("KX-131", dir + " " + fmtDuration(*offset), fmtDuration(max)));
    }
    (void)holdConfig(cfg_, log_, [&](Config& cfg) {
      if (now > cfg.Clock.LastLocal) cfg.Clock.LastLocal = now;
    });
    return std::string();
  }
  if (!c.LastLocal.IsZero() && now < c.LastLocal.AddNanos(-kBackTolerance)) {
    return apperr::Err(apperr::New("KX-132", c.LastLocal.Format("15:04 02/01/2006")));
  }
  // Offline: no reading, so the mark stays where the last passing reading put it.
  return std::string("Không kiểm tra được giờ chuẩn (máy đang ngoại tuyến); Kestrova dùng giờ của máy tính.");
}

base::Time TrustedClock::now() const {
  const base::Time now = clock_->Now();
  const ClockState c = cfg_.Get().Clock;
  if (c.MeasuredAt.IsZero() || !(now > c.MeasuredAt) || NanosBetween(now, c.MeasuredAt) >= kCorrectFor) return now;
  return now.AddNanos(c.Offset);
}

}  // namespace desktop
