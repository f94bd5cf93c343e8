/*
 * Builds a DER timestamp query over a digest, posts it over HTTP and returns the token found in
 * the reply. parseReply takes the status and the raw token from the body; ParseTimestampToken then
 * has Parse open the token's CMS and parseTSTInfo read the content inside. The imprint and nonce
 * read there are compared with what was sent before the token is handed back. Each Reader consumes
 * fields front to back, so the reads must stay in the order of the encoded fields.
 */
#include "internal/cms/timestamp.h"

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/cms/oids.h"
#include "internal/cms/verify.h"
#include "internal/sys/random.h"

namespace cms {

namespace {

using base::Error;
using base::Result;
using der::Element;
using der::Reader;

struct Reply {
  std::int64_t status = 0;
  // The whole element with its tag and length, so Parse can read it unchanged; unset when nothing
  // follows the status, as a refusal may end there.
  std::optional<std::string> token;
};

Result<Reply> parseReply(std::string_view body) {
  KX_TAKE(resp, der::ReadElement(body));
  if (resp.tag != der::kSequence) return base::New("der: TimeStampResp is not a sequence");
  Reader r(resp.content);
  KX_TAKE(statusInfo, r.Expect(der::kSequence));
  Reader sr(statusInfo.content);
  KX_TAKE(statusEl, sr.Expect(der::kInteger));
  KX_TAKE(status, der::ParseSmallInt(statusEl));
  KX_TAKE(statusString, sr.Optional(der::kSequence));
  KX_TAKE(failInfo, sr.Optional(der::kBitString));
  (void)statusString;
  (void)failInfo;
  Reply out;
  out.status = status;
  if (!r.empty()) {
    KX_TAKE(token, r.Next());
    out.token = std::string(token.full);
  }
  return out;
}

struct TSTInfo {
  der::Oid policy, hashOID;
  std::string hashed, serial;
  base::Time genTime;
  std::optional<std::string> nonce;
};

Result<TSTInfo> parseTSTInfo(std::string_view content) {
  KX_TAKE(seq, der::ReadElement(content));
  if (seq.tag != der::kSequence) return base::New("der: TSTInfo is not a sequence");
  Reader r(seq.content);
  TSTInfo t;
  KX_TAKE(version, r.Expect(der::kInteger));
  KX_TRY_ERR(der::ParseInteger(version).error());
  KX_TAKE(policyEl, r.Next());
  KX_TAKE(policy, der::ParseOID(policyEl));
  t.policy = policy;
  KX_TAKE(imprint, r.Expect(der::kSequence));
  {
    Reader ir(imprint.content);
    // Only the algorithm's OID is read; parameters after it, such as a NULL, may be present or
    // absent.
    KX_TAKE(alg, ir.Expect(der::kSequence));
    Reader ar(alg.content);
    KX_TAKE(algEl, ar.Next());
    KX_TAKE(hashOID, der::ParseOID(algEl));
    t.hashOID = hashOID;
    KX_TAKE(hashedEl, ir.Next());
    KX_TAKE(hashed, der::ParseOctetString(hashedEl));
    t.hashed = hashed;
  }
  KX_TAKE(serialEl, r.Expect(der::kInteger));
  KX_TAKE(serial, der::ParseInteger(serialEl));
  t.serial = serial;
  KX_TAKE(genTimeEl, r.Expect(der::kGeneralizedTime));  // a UTCTime is refused here
  KX_TAKE(genTime, der::ParseTime(genTimeEl));
  t.genTime = genTime;
  // Optional fields are recognised by tag at the current position, so accuracy and ordering must
  // be consumed even though their values are dropped. Otherwise a present accuracy would hide the
  // nonce behind it.
  KX_TAKE(accuracy, r.Optional(der::kSequence));
  (void)accuracy;
  KX_TAKE(ordering, r.Optional(der::kBoolean));
  if (ordering) KX_TRY_ERR(der::ParseBoolean(*ordering).error());
  KX_TAKE(nonceEl, r.Optional(der::kInteger));
  if (nonceEl) {
    KX_TAKE(nonce, der::ParseInteger(*nonceEl));
    t.nonce = nonce;
  }
  return t;
}

}  // namespace

// The digest is wrapped as given under the SHA-256 identifier, so it must already be that hash.
// The final TRUE asks the server to include its certificate, from which TSAName is read.
std::string timestampRequest(std::string_view digest, std::uint64_t nonce) {
  std::string imprint = der::Sequence({der::Sequence({der::EncodeOID(oid::kSHA256)}), der::EncodeOctetString(digest)});
  return der::Sequence({der::EncodeU64(1), imprint, der::EncodeU64(nonce), der::EncodeBoolean(true)});
}

base::Result<TimestampInfo> ParseTimestampToken(std::string_view token) {
  auto p = Parse(token);
  if (!p) return base::Errorf("token dấu thời gian hỏng: %v", p.error());
  if (!p->EContent) return base::New("token dấu thời gian thiếu TSTInfo");
  auto t = parseTSTInfo(*p->EContent);
  if (!t) return base::Errorf("TSTInfo hỏng: %v", t.error());
  TimestampInfo info;
  info.Policy = t->policy;
  info.HashOID = t->hashOID;
  info.HashedMessage = t->hashed;
  info.Serial = t->serial;
  info.GenTime = t->genTime;
  info.Nonce = t->nonce;
  // Parse searches only the certificates inside the token, so a server that leaves its own out
  // gives no signer and an empty TSAName, not an error.
  if (p->Signer) {
    auto cns = p->Signer->subject.Values(oid::kCommonName);
    if (!cns.empty()) info.TSAName = cns.back();
  }
  return info;
}

base::Result<std::string> TSAClient::Timestamp(std::string_view digest, const base::Context& ctx) const {
  if (URL.empty()) return base::New("chưa cấu hình máy chủ dấu thời gian");
  std::uint64_t nonce = 0;
  sys::RandomBytes(&nonce, sizeof nonce);
  // A 64-bit value with its top bit set needs an extra leading zero byte as a DER INTEGER;
  // clearing the bit keeps the nonce positive within eight bytes.
  nonce &= 0x7FFFFFFFFFFFFFFFULL;

  sys::HttpRequest req;
  req.method = "POST";
  req.url = URL;
  req.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  req.body = timestampRequest(digest, nonce);
  req.bodyLength = static_cast<std::int64_t>(req.body.size());
  if (!Username.empty()) {
    req.username = Username;
    req.password = Password;
  }
  req.maxBodyBytes = kMaxTimestampReply;
  // An oversized reply comes back cut instead of failing in the transport, so its error comes from
  // the DER reading in parseReply.
  req.truncateAtMax = true;
  std::shared_ptr<sys::HttpTransport> transport;
  if (HTTP) {
    transport = HTTP->Transport;
    req.timeout = HTTP->Timeout;
    req.proxy = HTTP->Proxy;
    req.extraRootsPEM = HTTP->ExtraRootsPEM;
  }
  // An HTTP setting with a null Transport also lands here: its Proxy and Timeout are replaced,
  // while its ExtraRootsPEM stays in the request.
  if (!transport) {
    KX_TAKE(proxy, sys::ProxyFromEnvironment(URL));
    req.proxy = proxy;
    req.timeout = Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(20000);
    static const std::shared_ptr<sys::HttpTransport> shared = sys::NewHttpTransport();
    transport = shared;
  }
  auto resp = transport->Do(ctx, req);
  if (!resp) {
    // A request that cannot be formed is the caller's mistake, not the server's.
    if (resp.error().Is(sys::ErrHttpBadURL()) || resp.error().Is(sys::ErrHttpBadProxy())) return resp.error();
    // %w keeps the cause reachable through Is and Unwrap; the %v used for parse errors keeps only
    // the text.
    return base::Errorf("không kết nối được máy chủ dấu thời gian: %w", resp.error());
  }
  if (resp->status != 200) return base::Errorf("máy chủ dấu thời gian trả mã %d", resp->status);
  auto reply = parseReply(resp->body);
  if (!reply) return base::Errorf("phản hồi dấu thời gian không hợp lệ: %v", reply.error());
  if (reply->status != 0 && reply->status != 1)
    return base::Errorf("máy chủ dấu thời gian từ chối (trạng thái %d)", reply->status);
  if (!reply->token) return base::New("phản hồi không có dấu thời gian");
  KX_TAKE(info, ParseTimestampToken(*reply->token));
  if (info.HashedMessage != digest) return base::New("dấu thời gian không khớp dữ liệu gửi đi");
  // Both sides are INTEGER content bytes, so a nonce of 99 is compared as the single byte 0x63. A
  // token without a nonce skips this check.
  if (info.Nonce && *info.Nonce != der::IntegerFromU64(nonce)) return base::New("dấu thời gian sai nonce");
  return *reply->token;
}

}  // namespace cms
