// RFC 3161 timestamps: the client that asks a timestamp server for a token over a digest, and the
// reader of a token's contents. The client checks the reply's status, imprint and nonce; the
// token's signature is the verifier's business.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/der.h"
#include "internal/sys/http.h"

namespace cms {

struct TimestampInfo {
  der::Oid Policy;
  der::Oid HashOID;
  std::string HashedMessage;
  std::string Serial;  // INTEGER content (two's complement)
  base::Time GenTime;
  std::optional<std::string> Nonce;  // INTEGER content, absent when the token has none
  std::string TSAName;               // common name of the token's signer, "" when not included
};

// An HTTP client for the timestamp request: a transport with its own limits.
struct TSAHttp {
  std::shared_ptr<sys::HttpTransport> Transport;
  std::chrono::milliseconds Timeout{0};  // zero: none
  std::string Proxy;                     // "" for direct
  std::string ExtraRootsPEM;
};

struct TSAClient {
  std::string URL;                       // empty: not configured
  std::string Username, Password;        // Basic authentication when Username is not empty
  std::chrono::milliseconds Timeout{0};  // zero: 20 seconds; only for the client's own transport
  std::optional<TSAHttp> HTTP;           // when set, used as it is and Timeout is ignored

  // The token (the DER of its ContentInfo as the server sent it) over `digest`, declared SHA-256.
  base::Result<std::string> Timestamp(std::string_view digest, const base::Context& ctx = base::Context()) const;
};

// The largest reply read; a longer body is cut there.
inline constexpr std::int64_t kMaxTimestampReply = 1 << 20;

base::Result<TimestampInfo> ParseTimestampToken(std::string_view der);

// The DER TimeStampReq for a SHA-256 digest with the given nonce (exposed for tests).
std::string timestampRequest(std::string_view digest, std::uint64_t nonce);

}  // namespace cms
