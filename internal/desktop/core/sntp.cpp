/*
 * Asks an SNTP server for the time and works out how far a local clock is from it. sntpOffset
 * sends a request built around eight random bytes and reads the clock on both sides of the
 * exchange. sntpServerTime takes only a reply that echoes those bytes and converts its transmit
 * timestamp to Unix time.
 */
#include "internal/desktop/core/sntp.h"

#include "internal/base/result.h"
#include "internal/sys/random.h"
#include "internal/sys/udp.h"

namespace desktop {

namespace {

constexpr std::size_t kPacket = 48;
constexpr std::int64_t kExchangeLimit = 3 * base::kSecond;
constexpr std::int64_t kNTPToUnix = 2208988800;  // seconds from 1900 to 1970
constexpr std::int64_t kEra = std::int64_t{1} << 32;

// Big-endian; the caller ensures at + 3 lies inside b. The unsigned char step stops bytes from
// 0x80 up sign-extending.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

std::string sntpRequest(std::string_view transmit) {
  std::string p(kPacket, '\0');
  p[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  p.replace(40, 8, transmit.substr(0, 8));
  return p;
}

base::Result<base::Time> sntpServerTime(std::string_view reply, std::string_view transmit) {
  // The size test must come first: the reads after it reach byte 47.
  if (reply.size() < kPacket || (reply[0] & 7) != 4 || reply.substr(24, 8) != transmit.substr(0, 8)) {
    return base::New("phản hồi SNTP không hợp lệ");
  }
  const int leap = (static_cast<unsigned char>(reply[0]) >> 6) & 3;
  const int stratum = static_cast<unsigned char>(reply[1]);
  const std::uint32_t secs = be32(reply, 40);
  const std::uint32_t frac = be32(reply, 44);
  if (leap == 3 || stratum == 0 || secs == 0) return base::New("máy chủ giờ chưa đồng bộ");
  // Era 0 ends in February 2036; a value below 2^31 (before 1968) means era 1.
  const std::int64_t ntp = secs < (1u << 31) ? std::int64_t{secs} + kEra : std::int64_t{secs};
  // frac counts units of 1/2^32 second, so 0x80000000 gives 500000000; the product fits 64 bits.
  const auto nanos = static_cast<std::int32_t>((static_cast<std::uint64_t>(frac) * 1000000000u) >> 32);
  return base::Time::FromUnix(ntp - kNTPToUnix, nanos);
}

base::Result<std::int64_t> sntpOffset(const base::Context& ctx, const std::string& server, base::Clock& clock) {
  const std::string transmit = sys::RandomBytes(8);
  base::Time t0;
  auto reply = sys::UDPExchange(ctx, server, sntpRequest(transmit), kExchangeLimit, kPacket, [&] { t0 = clock.Now(); });
  const base::Time t1 = clock.Now();
  if (!reply.ok()) return reply.error();
  KX_TAKE(t, sntpServerTime(*reply, transmit));
  // This is t minus the midpoint of t0 and t1, which assumes equal delay each way: 100, 104 and t
  // = 110 give 6 + 2 = 8.
  return NanosBetween(t, t1) + NanosBetween(t1, t0) / 2;
}

}  // namespace desktop
