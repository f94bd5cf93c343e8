/*
 * Builds the DER of a CMS signature from the inside out. SignDetached encodes the signed
 * attributes, has the callback sign their SHA-256, checks the result against the certificate,
 * optionally has the signature timestamped, and passes the parts to Builder::Assemble. The
 * attribute bytes that were hashed must be the ones assembled, or the signature no longer fits.
 * Assemble itself checks no signature, so a direct caller has to supply matching parts.
 */
#include "internal/cms/sign.h"

#include <set>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/cms/oids.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/hash.h"

namespace cms {

std::string attribute(const der::Oid& type, std::vector<std::string> values) {
  return der::Sequence({der::EncodeOID(type), der::SetOf(std::move(values))});
}

// The NULL changes the bytes: the SHA-256 identifier is 30 0B with the OID alone and 30 0D with 05
// 00 after it.
std::string algID(const der::Oid& oid, bool withNull) {
  return withNull ? der::Sequence({der::EncodeOID(oid), der::EncodeNull()}) : der::Sequence({der::EncodeOID(oid)});
}

std::string signingCertificateV2(const Certificate& cert) {
  // Context tag 4 is the directoryName choice of a GeneralName, and the outer SEQUENCE is the list
  // of names.
  std::string generalNames = der::Wrap(der::kSequence, der::Wrap(der::kContextCons | 4, cert.issuer.raw));
  std::string issuerSerial = der::Sequence({generalNames, der::EncodeInteger(cert.serial)});
  // No hash algorithm is written, because SHA-256 is the default of this field and DER leaves
  // defaults out.
  std::string essCertID = der::Sequence({der::EncodeOctetString(sys::SHA256(cert.raw)), issuerSerial});
  // The inner SEQUENCE is the list of certificate IDs, here with one entry; the outer one is the
  // attribute value.
  return der::Wrap(der::kSequence, der::Wrap(der::kSequence, essCertID));
}

base::Result<std::string> signatureAlgorithm(const PublicKey& key) {
  switch (key.type) {
    case KeyType::RSA: return algID(oid::kSHA256WithRSA, true);
    case KeyType::ECDSA: return algID(oid::kECDSAWithSHA256, false);
    case KeyType::Ed25519: return algID(oid::kEd25519, false);
    case KeyType::Ed448: return algID(oid::kEd448, false);
    default: return base::Errorf("chưa hỗ trợ loại khóa %s", KeyTypeName(key));
  }
}

// The hash is fixed and EdDSA keys are refused by the callee, so SignDetached succeeds only for
// RSA and ECDSA certificates.
base::Error verifyRaw(const PublicKey& key, std::string_view digest, std::string_view signature) {
  return VerifyDigestSignature(key, sys::HashAlg::SHA256, digest, signature);
}

std::string SignedAttrs(std::string_view digest, const Certificate& cert, const std::optional<der::Oid>& contentType,
                        bool withTime, const base::Time& signingTime) {
  std::vector<std::string> attrs;
  attrs.push_back(attribute(oid::kContentType, {der::EncodeOID(contentType.value_or(oid::kData))}));
  attrs.push_back(attribute(oid::kMessageDigest, {der::EncodeOctetString(digest)}));
  attrs.push_back(attribute(oid::kSigningCertificateV2, {signingCertificateV2(cert)}));
  if (withTime) attrs.push_back(attribute(oid::kSigningTime, {der::EncodeTime(signingTime)}));
  // A DER SET OF is ordered by its encoded elements, not by the pushes above. A UTCTime signing
  // time starts 30 1C and so lands between the content type (30 18) and the message digest (30
  // 2F).
  return der::SetOf(std::move(attrs));
}

base::Result<std::string> Builder::Assemble(std::string_view signedAttrs, std::string_view signature,
                                            const std::vector<std::string>& unsignedAttrs) const {
  if (!Cert) return base::New("thiếu chứng thư hoặc hàm ký");
  KX_TAKE(sigAlg, signatureAlgorithm(Cert->publicKey));

  std::string encap = der::EncodeOID(ContentType.value_or(oid::kData));
  if (Content) encap += der::Wrap(der::kContextCons | 0, der::EncodeOctetString(*Content));
  encap = der::Wrap(der::kSequence, encap);

  // Certificates in the given order (not sorted), each distinct DER once.
  std::string certs;
  // The views point into certificates that Cert and Chain keep alive during the call.
  std::set<std::string_view> seen;
  auto add = [&](const CertPtr& c) {
    if (c && seen.insert(c->raw).second) certs += c->raw;
  };
  // Goes first, so the signer leads the list and a repeat of it in Chain is dropped.
  add(Cert);
  for (const auto& c : Chain) add(c);

  const std::string digestAlg = algID(DigestAlgorithm.value_or(oid::kSHA256), false);
  std::string sid = der::Sequence({Cert->issuer.raw, der::EncodeInteger(Cert->serial)});
  // The signature covers the attributes under their SET tag 31, but SignerInfo carries them as
  // [0], so only the tag byte is swapped here.
  std::string signerInfo = der::EncodeU64(1) + sid + digestAlg + der::Retag(signedAttrs, der::kContextCons | 0) +
                           sigAlg + der::EncodeOctetString(signature);
  // Without unsigned attributes the field is left out, not written as an empty set.
  if (!unsignedAttrs.empty()) signerInfo += der::Retag(der::SetOf(unsignedAttrs), der::kContextCons | 1);
  signerInfo = der::Wrap(der::kSequence, signerInfo);

  std::string signedData = der::EncodeU64(1) + der::SetOf({digestAlg}) + encap +
                           der::Wrap(der::kContextCons | 0, certs) + der::SetOf({signerInfo});
  signedData = der::Wrap(der::kSequence, signedData);
  return der::Sequence({der::EncodeOID(oid::kSignedData), der::Wrap(der::kContextCons | 0, signedData)});
}

const base::Error& ErrTimestampFailed() {
  static const base::Error e = base::NewSentinel("không lấy được dấu thời gian");
  return e;
}

base::Result<std::string> SignDetached(std::string_view digest, const CertPtr& cert, const std::vector<CertPtr>& chain,
                                       const SignFunc& sign, const TSAClient* tsa, bool withTime,
                                       const base::Time& signingTime, const base::Context& ctx) {
  if (!cert || !sign) return base::New("thiếu chứng thư hoặc hàm ký");
  std::string attrs = SignedAttrs(digest, *cert, std::nullopt, withTime, signingTime);
  std::string attrsDigest = sys::SHA256(attrs);
  KX_TAKE(sig, sign(attrsDigest));  // unchanged: a coded error of the key signer stays what it is
  // Runs before the timestamp request, so a key that doesn't match the certificate never reaches
  // the server.
  if (base::Error err = verifyRaw(cert->publicKey, attrsDigest, sig))
    return base::Errorf("chữ ký tạo ra không khớp chứng thư: %v", err);
  std::vector<std::string> unsignedAttrs;
  if (tsa) {
    // The token covers the signature value, not the document, so it can only be requested once the
    // signature exists.
    auto token = tsa->Timestamp(sys::SHA256(sig), ctx);
    // A failed request fails the whole signing; no signature without a timestamp is handed back
    // instead.
    if (!token)
      return base::Wrap(ErrTimestampFailed(), base::Sprintf("%s: %v", ErrTimestampFailed().Message(), token.error()));
    unsignedAttrs.push_back(attribute(oid::kTimeStampToken, {*token}));
  }
  // ContentType and DigestAlgorithm stay unset, matching the nullopt given to SignedAttrs and the
  // SHA-256 used above.
  Builder b;
  b.Cert = cert;
  b.Chain = chain;
  return b.Assemble(attrs, sig, unsignedAttrs);
}

}  // namespace cms
