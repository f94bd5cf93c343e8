#include "internal/cms/verify.h"

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/cms/oids.h"
#include "internal/cms/pubkey.h"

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

// elsewhere: certificates to look the signer up in when the CMS does not carry it.
Result<Parsed> parse(std::string_view input, const std::vector<CertPtr>* elsewhere) {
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
  p.HasEContent = sd->eContent.has_value();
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
  if (!p.Signer && elsewhere) p.Signer = findSigner(*elsewhere, si.sid);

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

bool isEdDSA(const PublicKey& key) { return key.type == KeyType::Ed25519 || key.type == KeyType::Ed448; }

// Why a signature by key with sigAlg over sigHash cannot be checked here, or nothing. An EdDSA
// signature without signed attributes is over the content itself, which only an encapsulated
// content gives us. EdDSA signers hash with one digest each (RFC 8419 section 3): a signature
// beside another digest is not one this verifier can vouch for.
Error uncheckable(const PublicKey& key, const der::Oid& sigAlg, const der::Oid& digestAlg, sys::HashAlg sigHash,
                  bool withAttrs, bool haveContent) {
  switch (key.type) {
    case KeyType::RSA:
      if (sigAlg == oid::kRSAPSS) return base::Errorf("thuật toán chữ ký RSASSA-PSS (%v) chưa hỗ trợ", sigAlg.Dotted());
      if (sigHash == sys::HashAlg::SHAKE256) return base::New("chữ ký RSA với SHAKE256 chưa hỗ trợ");
      return nullptr;
    case KeyType::ECDSA:
      if (key.curve == Curve::P256 || key.curve == Curve::P384 || key.curve == Curve::P521) return nullptr;
      return base::Errorf("đường cong ECDSA %v chưa hỗ trợ", key.curveOid.Dotted());
    case KeyType::Ed25519:
    case KeyType::Ed448: {
      const bool ed25519 = key.type == KeyType::Ed25519;
      if (sigHash != (ed25519 ? sys::HashAlg::SHA512 : sys::HashAlg::SHAKE256))
        return base::Errorf("chữ ký %s dùng thuật toán băm %v thay vì %s (RFC 8419) chưa hỗ trợ", KeyTypeName(key),
                            digestAlg.Dotted(), ed25519 ? "SHA-512" : "SHAKE256");
      if (!withAttrs && !haveContent)
        return base::Errorf("chữ ký %s ký thẳng lên nội dung tách rời (không có thuộc tính ký) chưa hỗ trợ",
                            KeyTypeName(key));
      return nullptr;
    }
    default: return base::Errorf("loại khóa %s chưa hỗ trợ", KeyTypeName(key));
  }
}

// The checks of the first signer over a content whose hash contentHash gives; content is the
// content's bytes when the caller has them (an encapsulated content).
void verifyFlags(VerifyResult& res, const std::string& contentDigest, sys::HashAlg sigHash,
                 const std::string* content) {
  const Parsed& p = res.parsed;
  if (p.SignedAttrsRaw) {
    // The signed attributes vouch for this content only when they also name its type: a digest
    // signed as one type of content is not a signature over another.
    res.DigestMatches = p.MessageDigest && *p.MessageDigest == contentDigest && p.ContentType &&
                        *p.ContentType == p.EContentType;
  } else {
    res.DigestMatches = true;
  }
  const PublicKey& key = p.Signer->publicKey;
  if (Error why = uncheckable(key, p.SigAlgOID, p.DigestOID, sigHash, p.SignedAttrsRaw.has_value(),
                              content != nullptr)) {
    // A digest that does not match proves the signature wrong whatever its algorithm.
    if (res.DigestMatches) res.Unchecked = why;
    return;
  }
  if (isEdDSA(key)) {
    // Pure EdDSA signs the message itself: the signed attributes, or the content. A signature
    // algorithm naming another one than the key's is not this key's signature.
    const der::Oid& want = key.type == KeyType::Ed25519 ? oid::kEd25519 : oid::kEd448;
    res.SignatureOK = p.SigAlgOID == want &&
                      !VerifyEdDSA(key,
                                   p.SignedAttrsRaw ? std::string_view(*p.SignedAttrsRaw) : std::string_view(*content),
                                   p.Signature);
    return;
  }
  const std::string value = p.SignedAttrsRaw ? sys::Hash(sigHash, *p.SignedAttrsRaw) : contentDigest;
  res.SignatureOK = !VerifyDigestSignature(key, sigHash, value, p.Signature);
}

std::pair<std::optional<VerifyResult>, base::Error> verifyParsed(Parsed p, const ContentHash& contentHash,
                                                                 bool withTimestamp, const std::string* content,
                                                                 const std::vector<CertPtr>& elsewhere);

// mismatch is the text for an imprint over other content; elsewhere holds further certificates
// to find the token's signer in.
TokenCheck checkToken(std::string_view token, const ContentHash& imprintOf, const char* mismatch,
                      const std::vector<CertPtr>& elsewhere) {
  TokenCheck t;
  auto ti = ParseTimestampToken(token);
  if (!ti) {
    t.Err = ti.error();
    return t;
  }
  t.Info = *ti;
  if (auto tp = parse(token, &elsewhere)) {
    t.Signer = tp->Signer;
    for (const auto& c : tp->Certificates)
      if (c != tp->Signer) t.Chain.push_back(c);
    t.SignerTimeStamping = tp->Signer && tp->Signer->HasExtKeyUsage(oid::kEKUTimeStamping);
    if (tp->Signer && t.Info->TSAName.empty()) {
      auto cns = tp->Signer->subject.Values(oid::kCommonName);
      if (!cns.empty()) t.Info->TSAName = cns.back();
    }
    if (!tp->Signer) {
      t.Unchecked = base::New(
          "không tìm thấy chứng thư của đơn vị cấp dấu thời gian (trong token, chữ ký và dữ liệu "
          "xác thực của tệp)");
    } else {
      std::string tst = tp->EContent.value_or(std::string());
      // A token's own embedded token is not followed: nesting is bounded to one level.
      auto [inner, err] = verifyParsed(std::move(*tp), [&tst](sys::HashAlg h) { return sys::Hash(h, tst); }, false,
                                       &tst, {});
      t.SignatureOK = !err && inner && inner->DigestMatches && inner->SignatureOK;
      if (inner && inner->Unchecked)
        t.Unchecked = base::Errorf("không kiểm tra được chữ ký của đơn vị cấp dấu thời gian: %v", inner->Unchecked);
    }
  }
  if (!t.SignatureOK && !t.Unchecked) {
    t.Err = base::New("chữ ký của đơn vị cấp dấu thời gian không hợp lệ");
    return t;
  }
  auto h = hashFor(t.Info->HashOID);
  if (!h) {
    t.Err = t.Unchecked ? t.Unchecked : base::New("dấu thời gian dùng thuật toán lạ");
    return t;
  }
  t.ImprintMatches = imprintOf(*h) == t.Info->HashedMessage;
  if (!t.ImprintMatches) {
    // A token over other content is wrong here whether or not its signature can be checked.
    t.Unchecked = nullptr;
    t.Err = base::New(mismatch);
  } else {
    t.Err = t.Unchecked;
  }
  return t;
}

void checkTimestamp(VerifyResult& res, const std::vector<CertPtr>& elsewhere) {
  const std::string& sig = res.parsed.Signature;
  // The authority's certificate may travel in the signature's CMS rather than in the token.
  std::vector<CertPtr> more = res.parsed.Certificates;
  more.insert(more.end(), elsewhere.begin(), elsewhere.end());
  TokenCheck t = checkToken(
      *res.parsed.TimestampToken, [&sig](sys::HashAlg h) { return sys::Hash(h, sig); },
      "dấu thời gian không khớp chữ ký", more);
  res.TimestampSigner = t.Signer;
  res.TimestampChain = std::move(t.Chain);
  res.TimestampSignerTimeStamping = t.SignerTimeStamping;
  res.TimestampErr = t.Err;
  // A token whose own signature fails says nothing; one over another signature still says its time.
  if (t.SignatureOK) res.Timestamp = t.Info;
}

std::pair<std::optional<VerifyResult>, base::Error> verifyParsed(Parsed p, const ContentHash& contentHash,
                                                                 bool withTimestamp, const std::string* content,
                                                                 const std::vector<CertPtr>& elsewhere) {
  VerifyResult res;
  res.parsed = std::move(p);
  const Parsed& pr = res.parsed;
  if (!pr.Signer) return {std::move(res), base::New("không tìm thấy chứng thư người ký trong CMS")};
  auto h = hashFor(pr.DigestOID);
  if (!h) {
    res.Unchecked = base::Errorf("thuật toán băm %v chưa hỗ trợ", pr.DigestOID.Dotted());
    base::Error err = res.Unchecked;
    return {std::move(res), err};
  }
  std::string contentDigest = contentHash(*h);
  // The signed attributes are hashed, and an RSA DigestInfo names its hash, by the digest
  // algorithm (RFC 5652 section 5.4), whatever hash the signature algorithm's name mentions: so
  // OpenSSL checks them.
  verifyFlags(res, contentDigest, *h, content);
  if (withTimestamp && pr.TimestampToken) checkTimestamp(res, elsewhere);
  return {std::move(res), nullptr};
}

}  // namespace

TokenCheck VerifyTimestampToken(std::string_view token, const ContentHash& contentHash,
                                const std::vector<CertPtr>& elsewhere) {
  return checkToken(token, contentHash, "dấu thời gian không khớp dữ liệu được đóng dấu", elsewhere);
}

std::optional<sys::HashAlg> hashFor(const der::Oid& o) {
  if (o == oid::kSHA256 || o == oid::kSHA256WithRSA || o == oid::kECDSAWithSHA256) return sys::HashAlg::SHA256;
  if (o == oid::kSHA1 || o == oid::kSHA1WithRSA) return sys::HashAlg::SHA1;
  if (o == oid::kSHA384 || o == oid::kSHA384WithRSA || o == oid::kECDSAWithSHA384) return sys::HashAlg::SHA384;
  if (o == oid::kSHA512 || o == oid::kSHA512WithRSA || o == oid::kECDSAWithSHA512) return sys::HashAlg::SHA512;
  if (o == oid::kSHAKE256) return sys::HashAlg::SHAKE256;
  return std::nullopt;
}

base::Result<Parsed> Parse(std::string_view der) { return parse(der, nullptr); }

std::pair<std::optional<VerifyResult>, base::Error> Verify(std::string_view der, const ContentHash& contentHash) {
  auto p = Parse(der);
  if (!p) return {std::nullopt, p.error()};
  return verifyParsed(std::move(*p), contentHash, true, nullptr, {});
}

std::pair<std::optional<VerifyResult>, base::Error> VerifyPDF(std::string_view der, PDFContent form,
                                                              const ContentHash& rangesHash,
                                                              const std::vector<CertPtr>& elsewhere) {
  auto p = Parse(der);
  if (!p) return {std::nullopt, p.error()};
  if (form == PDFContent::Detached) {
    const bool encapsulated = p->HasEContent;
    auto out = verifyParsed(std::move(*p), rangesHash, true, nullptr, elsewhere);
    // RFC 5652: with an eContent, the message digest is that content's, not the ranges'.
    if (encapsulated && out.first) {
      out.first->DigestMatches = false;
      out.first->Unchecked = nullptr;
      out.first->FormErr = base::New("chữ ký tách rời nhưng CMS lại chứa nội dung được ký bên trong");
    }
    return out;
  }
  // The CMS signs its encapsulated content, which must be the SHA-1 of the ranges.
  const std::optional<std::string> econtent = p->EContent;
  const std::string signedContent = econtent.value_or(std::string());
  auto out = verifyParsed(
      std::move(*p), [&signedContent](sys::HashAlg h) { return sys::Hash(h, signedContent); }, true, &signedContent,
      elsewhere);
  if (out.first && !(econtent && *econtent == rangesHash(sys::HashAlg::SHA1))) {
    out.first->DigestMatches = false;
    out.first->Unchecked = nullptr;
    if (!econtent) out.first->FormErr = base::New("chữ ký adbe.pkcs7.sha1 không mang giá trị băm SHA-1 của tài liệu");
  }
  return out;
}

}  // namespace cms
