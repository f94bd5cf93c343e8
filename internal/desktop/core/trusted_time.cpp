// Trusted time: the clock measurement, the clock check of every signing job and the corrected
// present time.
#include "internal/apperr/apperr.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/sntp.h"

namespace desktop {

namespace {

constexpr std::int64_t kReuse = 15 * base::kMinute;        // a measurement serves a check
constexpr std::int64_t kBudget = 6 * base::kSecond;        // one measurement in all
constexpr std::int64_t kCorrectFor = 24 * base::kHour;     // a measurement corrects the time
constexpr std::int64_t kBackTolerance = 15 * base::kMinute;  // a clock moved back

}  // namespace

const char* const kServerTimeSource = "máy chủ Kestrova";

std::int64_t App::maxClockSkew() const {
  const std::int64_t secs = Policy()->ClockSkewMaxSec;
  return (secs > 0 ? secs : signedrec::kDefaultClockSkewSec) * base::kSecond;
}

base::Result<App::Measurement> App::measureClock(const base::Context& ctx) {
  auto server = srv_->serverOffset(ctx);
  if (server.ok()) return Measurement{*server, kServerTimeSource};
  base::Error last = base::New("không đo được giờ chuẩn");
  for (const std::string& s : timeServers_) {
    auto o = sntpOffset(ctx, s, *clock_);
    if (o.ok()) return Measurement{*o, s};
    last = o.error();
  }
  return last;
}

void App::recordClock(std::int64_t offset, const std::string& source) {
  const base::Time now = clock_->Now();
  // Only a reading within the allowed skew may raise the mark against a clock moved back: a
  // clock that was far ahead once must not fail every offline check after it is put right.
  const std::int64_t max = maxClockSkew();
  const bool passes = offset <= max && offset >= -max;
  (void)UpdateConfig([&](Config& c) {
    c.Clock.Offset = offset;
    c.Clock.MeasuredAt = now;
    c.Clock.Source = source;
    if (passes && now > c.Clock.LastLocal) c.Clock.LastLocal = now;
  });
}

base::Result<std::string> App::checkClock(const base::Context& ctx) {
  const std::int64_t max = maxClockSkew();
  const base::Time now = clock_->Now();
  const ClockState c = cfg_->Get().Clock;
  std::optional<std::int64_t> offset;
  if (!c.MeasuredAt.IsZero()) {
    const std::int64_t age = NanosBetween(now, c.MeasuredAt);
    if (age >= 0 && age < kReuse) offset = c.Offset;
  }
  if (!offset) {
    auto [limited, cancel] = ctx.WithTimeout(kBudget);
    auto m = measureClock(limited);
    cancel();
    if (m.ok()) {
      recordClock(m->offset, m->source);
      offset = m->offset;
    } else if (ctx.Done()) {
      return ctx.Err();
    }
  }
  if (offset) {
    if (*offset > max || *offset < -max) {
      const std::string dir = *offset < 0 ? "nhanh" : "chậm";
      return apperr::New("KX-131", dir + " " + fmtDuration(*offset), fmtDuration(max))->Err();
    }
    (void)UpdateConfig([&](Config& cfg) {
      if (now > cfg.Clock.LastLocal) cfg.Clock.LastLocal = now;
    });
    return std::string();
  }
  if (!c.LastLocal.IsZero() && now < c.LastLocal.AddNanos(-kBackTolerance)) {
    return apperr::New("KX-132", c.LastLocal.Format("15:04 02/01/2006"))->Err();
  }
  // Offline: no reading, so the mark stays where the last passing reading put it.
  return std::string("Không kiểm tra được giờ chuẩn (máy đang ngoại tuyến); Kestrova dùng giờ của máy tính.");
}

base::Time App::trustedNow() {
  const base::Time now = clock_->Now();
  const ClockState c = cfg_->Get().Clock;
  if (c.MeasuredAt.IsZero() || !(now > c.MeasuredAt) || NanosBetween(now, c.MeasuredAt) >= kCorrectFor) return now;
  return now.AddNanos(c.Offset);
}

}  // namespace desktop
