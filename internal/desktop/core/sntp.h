// SNTP (RFC 4330) as the clock check uses it: one request per server, and the reply read as
// outside input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace desktop {

// The 48-byte client request (version 4, mode 3) carrying `transmit` (8 bytes) as its transmit
// timestamp, which the server's reply must echo.
std::string sntpRequest(std::string_view transmit);

// The server's time in a reply to a request that carried `transmit`. Refused: a short reply, a
// mode other than server, an originate timestamp that is not ours ("phản hồi SNTP không hợp
// lệ"); stratum 0, leap indicator 3 or a zero transmit timestamp ("máy chủ giờ chưa đồng bộ").
// Transmit seconds below 2^31 belong to the NTP era that began in 2036.
base::Result<base::Time> sntpServerTime(std::string_view reply, std::string_view transmit);

// Trusted time minus `clock`'s time, from one SNTP server ("host:port"), within 3 seconds.
base::Result<std::int64_t> sntpOffset(const base::Context& ctx, const std::string& server, base::Clock& clock);

}  // namespace desktop
