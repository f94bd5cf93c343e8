#include "internal/cms/verify.h"

#include "internal/base/format.h"
#include "internal/cms/oids.h"
#include "internal/cms/pubkey.h"
#include "internal/base/take.h"

namespace cms {

namespace {

using base::Error;
using base::Result;
using der::Element;
using der::Reader;

Error wrapV(const char* prefix, const Error& cause) { return base::Errorf("%s: %v", prefix, cause); }

struct SignedData {
  der::Oid eContentType;
  std::optional<Element> eContent;
  std::optional<Element> certificates;
  Element signerInfos;
};

// The content of the ContentInfo's [0]: one SignedData and nothing after it, nor after its own
// last field.
Result<SignedData> parseSignedData(std::string_view content) {
  Reader wrapper(content);
  KX_TAKE(sd, wrapper.Next());
  if (sd.tag != der::kSequence) return base::New("der: SignedData is not a sequence");
  KX_TRY_ERR(wrapper.End("ContentInfo"));
  Reader r(sd.content);
  KX_TAKE(version, r.Expect(der::kInteger));
  (void)version;
  KX_TAKE(digestAlgs, r.Expect(der::kSet));
  (void)digestAlgs;
  KX_TAKE(encap, r.Expect(der::kSequence));
  SignedData out;
  {
    Reader er(encap.content);
    KX_TAKE(typeEl, er.Next());
    KX_TAKE(type, der::ParseOID(typeEl));
    out.eContentType = type;
    KX_TAKE(ec, er.Optional(der::kContextCons | 0));
    out.eContent = ec;
    KX_TRY_ERR(er.End("EncapsulatedContentInfo"));
  }
  KX_TAKE(certs, r.Optional(der::kContextCons | 0));
  out.certificates = certs;
  KX_TAKE(crls, r.Optional(der::kContextCons | 1));
  (void)crls;
  KX_TAKE(signers, r.Expect(der::kSet));
  out.signerInfos = signers;
  KX_TRY_ERR(r.End("SignedData"));
  return out;
}

std::vector<CertPtr> parseCertSet(std::string_view content) {
  std::vector<CertPtr> out;
  Reader r(content);
  while (!r.empty()) {
    auto e = r.Next();
    if (!e) break;
    if (e->tag != der::kSequence) continue;
    auto c = ParseCertificate(e->full);
    if (c) out.push_back(*c);
  }
  return out;
}

struct Attr {
  der::Oid type;
  Element values;  // the SET
};

// Reads Attribute after Attribute; stops at the first malformed one and says so.
Error parseAttrs(std::string_view content, std::vector<Attr>& out) {
  Reader r(content);
  while (!r.empty()) {
    KX_TAKE(a, r.Expect(der::kSequence));
    Reader ar(a.content);
    KX_TAKE(typeEl, ar.Next());
    KX_TAKE(type, der::ParseOID(typeEl));
    KX_TAKE(values, ar.Expect(der::kSet));
    out.push_back(Attr{type, values});
  }
  return nullptr;
}

std::optional<Element> firstValue(const Attr& a) {
  auto e = der::ReadElement(a.values.content);
  if (!e) return std::nullopt;
  return *e;
}

CertPtr findSigner(const std::vector<CertPtr>& certs, const Element& sid) {
  if (sid.tag == der::kSequence) {
    Reader r(sid.content);
    auto issuer = r.Next();
    if (!issuer) return nullptr;
    auto serialEl = r.Expect(der::kInteger);
    if (!serialEl) return nullptr;
    auto serial = der::ParseInteger(*serialEl);
    if (!serial || r.End("IssuerAndSerialNumber")) return nullptr;
    for (const auto& c : certs)
      if (c->serial == *serial && c->issuer.raw == issuer->full) return c;
  } else if (sid.tag == (der::kContext | 0)) {
    for (const auto& c : certs)
      if (c->subjectKeyId && *c->subjectKeyId == sid.content) return c;
  }
  return nullptr;
}

Result<Parsed> parse(std::string_view input) {
  Element content;
  {
    auto ci = der::ReadElement(input);
    if (!ci) return wrapV("CMS không hợp lệ", ci.error());
    if (ci->tag != der::kSequence) return wrapV("CMS không hợp lệ", base::New("der: ContentInfo is not a sequence"));
    Reader r(ci->content);
    auto typeEl = r.Next();
    Result<der::Oid> type = typeEl ? der::ParseOID(*typeEl) : Result<der::Oid>(typeEl.error());
    if (!type) return wrapV("CMS không hợp lệ", type.error());
    auto c = r.Expect(der::kContextCons | 0);
    if (!c) return wrapV("CMS không hợp lệ", c.error());
    if (!(*type == oid::kSignedData)) return base::New("không phải SignedData");
    content = *c;
  }
  auto sd = parseSignedData(content.content);
  if (!sd) return wrapV("SignedData không hợp lệ", sd.error());

  Parsed p;
  p.EContentType = sd->eContentType;
  if (sd->certificates) p.Certificates = parseCertSet(sd->certificates->content);
  if (sd->eContent) {
    auto os = der::ReadElement(sd->eContent->content);
    if (os && os->tag == der::kOctetString) p.EContent = std::string(os->content);
  }

  struct SignerInfo {
    Element sid;
    std::optional<Element> signedAttrs, unsignedAttrs;
  } si;
  auto readSignerInfo = [&]() -> Error {
    if (sd->signerInfos.content.empty()) return base::New("der: no SignerInfo");
    KX_TAKE(seq, der::ReadElement(sd->signerInfos.content));
    if (seq.tag != der::kSequence) return base::New("der: SignerInfo is not a sequence");
    Reader r(seq.content);
    KX_TAKE(version, r.Expect(der::kInteger));
    (void)version;
    KX_TAKE(sid, r.Next());
    si.sid = sid;
    KX_TAKE(digestAlg, r.Expect(der::kSequence));
    KX_TAKE(signedAttrs, r.Optional(der::kContextCons | 0));
    si.signedAttrs = signedAttrs;
    KX_TAKE(sigAlg, r.Expect(der::kSequence));
    KX_TAKE(sigEl, r.Expect(der::kOctetString));
    KX_TAKE(unsignedAttrs, r.Optional(der::kContextCons | 1));
    si.unsignedAttrs = unsignedAttrs;
    KX_TRY_ERR(r.End("SignerInfo"));
    {
      Reader ar(digestAlg.content);
      KX_TAKE(idEl, ar.Next());
      KX_TAKE(id, der::ParseOID(idEl));
      p.DigestOID = id;
    }
    {
      Reader ar(sigAlg.content);
      KX_TAKE(idEl, ar.Next());
      KX_TAKE(id, der::ParseOID(idEl));
      p.SigAlgOID = id;
    }
    p.Signature = std::string(sigEl.content);
    return nullptr;
  };
  if (Error err = readSignerInfo()) return wrapV("SignerInfo không hợp lệ", err);

  p.Signer = findSigner(p.Certificates, si.sid);

  if (si.signedAttrs) {
    p.SignedAttrsRaw = der::Retag(si.signedAttrs->full, der::kSet);
    std::vector<Attr> attrs;
    if (Error err = parseAttrs(si.signedAttrs->content, attrs)) return wrapV("thuộc tính CMS hỏng", err);
    for (const auto& a : attrs) {
      auto v = firstValue(a);
      if (!v) continue;
      if (a.type == oid::kMessageDigest) {
        if (auto d = der::ParseOctetString(*v)) p.MessageDigest = *d;
      } else if (a.type == oid::kContentType) {
        if (auto t = der::ParseOID(*v)) p.ContentType = *t;
      } else if (a.type == oid::kSigningTime) {
        if (auto t = der::ParseTime(*v)) p.SigningTime = *t;
      }
    }
  }
  if (si.unsignedAttrs) {
    std::vector<Attr> attrs;
    (void)parseAttrs(si.unsignedAttrs->content, attrs);  // a malformed one only ends the list
    for (const auto& a : attrs) {
      if (!(a.type == oid::kTimeStampToken)) continue;
      if (auto v = firstValue(a)) p.TimestampToken = std::string(v->full);
    }
  }
  return p;
}

bool verifyFlags(const Parsed& p, const std::string& contentDigest, sys::HashAlg sigHash, bool& digestMatches) {
  std::string value;
  if (p.SignedAttrsRaw) {
    // The signed attributes vouch for this content only when they also name its type: a digest
    // signed as one type of content is not a signature over another.
    digestMatches = p.MessageDigest && *p.MessageDigest == contentDigest && p.ContentType &&
                    *p.ContentType == p.EContentType;
    value = sys::Hash(sigHash, *p.SignedAttrsRaw);
  } else {
    digestMatches = true;
    value = contentDigest;
  }
  const PublicKey& key = p.Signer->publicKey;
  if (key.type != KeyType::RSA && key.type != KeyType::ECDSA) return false;
  return !VerifyDigestSignature(key, sigHash, value, p.Signature);
}

std::pair<std::optional<VerifyResult>, base::Error> verify(std::string_view der, const ContentHash& contentHash,
                                                           bool withTimestamp);

// mismatch is the text for an imprint over other content.
TokenCheck checkToken(std::string_view token, const ContentHash& imprintOf, const char* mismatch) {
  TokenCheck t;
  auto ti = ParseTimestampToken(token);
  if (!ti) {
    t.Err = ti.error();
    return t;
  }
  t.Info = *ti;
  if (auto tp = Parse(token)) {
    t.Signer = tp->Signer;
    for (const auto& c : tp->Certificates)
      if (c != tp->Signer) t.Chain.push_back(c);
    t.SignerTimeStamping = tp->Signer && tp->Signer->HasExtKeyUsage(oid::kEKUTimeStamping);
    std::string tst = tp->EContent.value_or(std::string());
    // A token's own embedded token is not followed: nesting is bounded to one level.
    auto [inner, err] = verify(token, [&tst](sys::HashAlg h) { return sys::Hash(h, tst); }, false);
    t.SignatureOK = !err && inner && inner->DigestMatches && inner->SignatureOK;
  }
  if (!t.SignatureOK) {
    t.Err = base::New("chữ ký của đơn vị cấp dấu thời gian không hợp lệ");
    return t;
  }
  auto h = hashFor(t.Info->HashOID);
  if (!h) {
    t.Err = base::New("dấu thời gian dùng thuật toán lạ");
    return t;
  }
  t.ImprintMatches = imprintOf(*h) == t.Info->HashedMessage;
  if (!t.ImprintMatches) t.Err = base::New(mismatch);
  return t;
}

void checkTimestamp(VerifyResult& res) {
  const std::string& sig = res.parsed.Signature;
  TokenCheck t = checkToken(
      *res.parsed.TimestampToken, [&sig](sys::HashAlg h) { return sys::Hash(h, sig); }, "dấu thời gian không khớp chữ ký");
  res.TimestampSigner = t.Signer;
  res.TimestampChain = std::move(t.Chain);
  res.TimestampSignerTimeStamping = t.SignerTimeStamping;
  res.TimestampErr = t.Err;
  // A token whose own signature fails says nothing; one over another signature still says its time.
  if (t.SignatureOK) res.Timestamp = t.Info;
}

std::pair<std::optional<VerifyResult>, base::Error> verify(std::string_view der, const ContentHash& contentHash,
                                                           bool withTimestamp) {
  auto p = Parse(der);
  if (!p) return {std::nullopt, p.error()};
  VerifyResult res;
  res.parsed = std::move(*p);
  const Parsed& pr = res.parsed;
  if (!pr.Signer) return {std::move(res), base::New("không tìm thấy chứng thư người ký trong CMS")};
  auto h = hashFor(pr.DigestOID);
  if (!h) return {std::move(res), base::Errorf("thuật toán băm %v chưa hỗ trợ", pr.DigestOID.Dotted())};
  std::string contentDigest = contentHash(*h);
  sys::HashAlg sigHash = hashFor(pr.SigAlgOID).value_or(*h);
  res.SignatureOK = verifyFlags(pr, contentDigest, sigHash, res.DigestMatches);
  if (withTimestamp && pr.TimestampToken) checkTimestamp(res);
  return {std::move(res), nullptr};
}

}  // namespace

TokenCheck VerifyTimestampToken(std::string_view token, const ContentHash& contentHash) {
  return checkToken(token, contentHash, "dấu thời gian không khớp dữ liệu được đóng dấu");
}

std::optional<sys::HashAlg> hashFor(const der::Oid& o) {
  if (o == oid::kSHA256 || o == oid::kSHA256WithRSA || o == oid::kECDSAWithSHA256) return sys::HashAlg::SHA256;
  if (o == oid::kSHA1 || o == oid::kSHA1WithRSA) return sys::HashAlg::SHA1;
  if (o == oid::kSHA384 || o == oid::kSHA384WithRSA || o == oid::kECDSAWithSHA384) return sys::HashAlg::SHA384;
  if (o == oid::kSHA512 || o == oid::kSHA512WithRSA || o == oid::kECDSAWithSHA512) return sys::HashAlg::SHA512;
  return std::nullopt;
}

base::Result<Parsed> Parse(std::string_view der) { return parse(der); }

std::pair<std::optional<VerifyResult>, base::Error> Verify(std::string_view der, const ContentHash& contentHash) {
  return verify(der, contentHash, true);
}

}  // namespace cms
