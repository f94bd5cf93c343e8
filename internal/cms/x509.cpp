/*
 * Turns DER bytes into certificate and public key structures, checking structure only: no
 * signature is verified and no date is compared with a clock. A certificate is walked strictly in
 * field order, because each reader moves forward as elements are taken. The walk hands the two
 * names, the key and each extension value to helpers, which report malformed input as an error, so
 * a caller gets a complete object or none. A key standing alone goes through the same key helper,
 * after a check that its element fills the whole input.
 */
#include "internal/cms/x509.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/cms/oids.h"

namespace cms {

namespace {

using base::Error;
using base::Result;
using der::Element;
using der::Reader;

Error certError(std::string_view what) { return base::New("x509: " + std::string(what)); }

Result<Name> parseName(const Element& e) {
  if (e.tag != der::kSequence) return certError("name is not a sequence");
  Name name;
  name.raw = std::string(e.full);
  Reader rdns(e.content);
  while (!rdns.empty()) {
    KX_TAKE(set, rdns.Expect(der::kSet));
    std::vector<NameAttribute> rdn;
    Reader atvs(set.content);
    while (!atvs.empty()) {
      KX_TAKE(atv, atvs.Expect(der::kSequence));
      Reader r(atv.content);
      KX_TAKE(typeEl, r.Next());
      KX_TAKE(type, der::ParseOID(typeEl));
      KX_TAKE(value, r.Next());
      KX_TRY_ERR(r.End("AttributeTypeAndValue"));
      NameAttribute a;
      a.type = type;
      a.valueTag = value.tag;
      a.rawValue = std::string(value.full);
      a.text = der::DecodeText(value);
      rdn.push_back(std::move(a));
    }
    // An empty set is refused, but a name with no sets at all passes and leaves rdns empty, as for
    // a certificate with an empty subject.
    if (rdn.empty()) return certError("empty relative distinguished name");
    name.rdns.push_back(std::move(rdn));
  }
  return name;
}

// An algorithm matched by no branch is not an error: type stays Unknown, with raw and algorithm
// filled in, so a certificate with such a key still parses.
Result<PublicKey> parsePublicKey(const Element& spki) {
  if (spki.tag != der::kSequence) return certError("public key info is not a sequence");
  PublicKey k;
  k.raw = std::string(spki.full);
  Reader r(spki.content);
  KX_TAKE(alg, r.Expect(der::kSequence));
  KX_TAKE(bitsEl, r.Expect(der::kBitString));
  KX_TAKE(bits, der::ParseBitString(bitsEl));
  Reader ar(alg.content);
  KX_TAKE(algOidEl, ar.Next());
  KX_TAKE(algOid, der::ParseOID(algOidEl));
  k.algorithm = algOid;
  if (algOid == oid::kRSAEncryption) {
    if (bits.unusedBits) return certError("invalid RSA key");
    // The bit string's bytes are themselves DER, a sequence of modulus and exponent, hence the
    // second read and the demand for whole bytes above.
    KX_TAKE(keySeqEl, der::ReadElement(bits.bytes));
    if (keySeqEl.tag != der::kSequence) return certError("invalid RSA key");
    Reader kr(keySeqEl.content);
    KX_TAKE(nEl, kr.Expect(der::kInteger));
    KX_TAKE(eEl, kr.Expect(der::kInteger));
    KX_TAKE(n, der::ParseInteger(nEl));
    KX_TAKE(e, der::ParseInteger(eEl));
    if (der::IntegerIsNegative(n) || der::IntegerIsNegative(e)) return certError("invalid RSA key");
    k.n = der::IntegerMagnitude(n);
    k.e = der::IntegerMagnitude(e);
    // Besides refusing such a key, this guards the size sum below, which reads n[0] and subtracts
    // one from the length.
    if (k.n.empty() || k.e.empty()) return certError("invalid RSA key");
    int top = 0;
    // Counts the significant bits of the first byte; the other bytes count eight each. A 256-byte
    // modulus starting with 0x80 gives 255 * 8 + 8 = 2048, one starting with 0x01 gives 2041.
    for (auto b = static_cast<std::uint8_t>(k.n[0]); b; b >>= 1) ++top;
    k.bits = static_cast<int>((k.n.size() - 1) * 8) + top;
    k.type = KeyType::RSA;
  } else if (algOid == oid::kECPublicKey) {
    // The curve stands in the algorithm's parameters, after its OID, so the same reader goes on. A
    // curve not listed below is kept as Other, with curveOid telling which it is.
    KX_TAKE(curveEl, ar.Next());
    KX_TAKE(curve, der::ParseOID(curveEl));
    k.curveOid = curve;
    k.curve = curve == oid::kP256   ? Curve::P256
              : curve == oid::kP384 ? Curve::P384
              : curve == oid::kP521 ? Curve::P521
                                    : Curve::Other;
    k.point = bits.bytes;
    k.type = KeyType::ECDSA;
  } else if (algOid == oid::kDSA) {
    k.type = KeyType::DSA;
  } else if (algOid == oid::kEd25519 || algOid == oid::kEd448) {
    // The key is the encoded point in whole bytes; a key of another length verifies nothing.
    k.type = algOid == oid::kEd25519 ? KeyType::Ed25519 : KeyType::Ed448;
    // With unused bits the point stays empty while the type is still set.
    if (!bits.unusedBits) k.point = bits.bytes;
  }
  return k;
}

// The value is read as DER before the id is looked at, so an extension unknown here must still
// hold a readable element; its content is then ignored.
Error parseExtension(Certificate& c, const der::Oid& id, std::string_view value) {
  KX_TAKE(e, der::ReadElement(value));
  if (id == oid::kExtKeyUsage) {
    KX_TAKE(bs, der::ParseBitString(e));
    std::uint16_t u = 0;
    // Moves ASN.1 bit i to integer bit i, the layout HasKeyUsage shifts by. Bits 0 and 5 set give
    // 1 | 32 = 0x21, and 0x21 >> 5 has its low bit set for kKeyCertSign.
    for (int i = 0; i < 9; ++i)
      if (bs.Bit(i)) u = static_cast<std::uint16_t>(u | (1u << i));
    c.keyUsage = u;
  } else if (id == oid::kExtExtendedKeyUsage) {
    if (e.tag != der::kSequence) return certError("invalid extended key usage");
    Reader r(e.content);
    while (!r.empty()) {
      KX_TAKE(el, r.Next());
      KX_TAKE(u, der::ParseOID(el));
      c.extKeyUsage.push_back(u);
    }
  } else if (id == oid::kExtSubjectKeyID) {
    KX_TAKE(ski, der::ParseOctetString(e));
    c.subjectKeyId = ski;
  } else if (id == oid::kExtSubjectAltName) {
    if (e.tag != der::kSequence) return certError("invalid subject alternative name");
    Reader r(e.content);
    while (!r.empty()) {
      KX_TAKE(gn, r.Next());
      // Context tag 1 is the rfc822 name; the other kinds of general name are passed over without
      // error.
      if (gn.tag == (der::kContext | 1)) c.emailAddresses.emplace_back(gn.content);
    }
  } else if (id == oid::kExtBasicConstraints) {
    if (e.tag != der::kSequence) return certError("invalid basic constraints");
    Reader r(e.content);
    // The flag defaults to false and DER omits defaults, so an empty sequence is valid and leaves
    // isCA false.
    KX_TAKE(ca, r.Optional(der::kBoolean));
    if (ca) {
      KX_TAKE(v, der::ParseBoolean(*ca));
      c.isCA = v;
    }
  }
  return nullptr;
}

Result<CertPtr> parse(std::string_view input) {
  KX_TAKE(outer, der::ReadElement(input));
  if (outer.tag != der::kSequence) return certError("certificate is not a sequence");
  auto c = std::make_shared<Certificate>();
  c->raw = std::string(outer.full);
  Reader top(outer.content);
  KX_TAKE(tbs, top.Expect(der::kSequence));
  KX_TAKE(sigAlg, top.Expect(der::kSequence));
  KX_TAKE(sigEl, top.Expect(der::kBitString));
  KX_TAKE(sig, der::ParseBitString(sigEl));
  // The signature covers these exact bytes, so they are kept as they stand, not rebuilt from the
  // parsed fields.
  c->tbsRaw = std::string(tbs.full);
  c->signature = sig.bytes;
  {
    Reader ar(sigAlg.content);
    KX_TAKE(idEl, ar.Next());
    KX_TAKE(id, der::ParseOID(idEl));
    c->signatureAlgorithm = id;
  }

  Reader r(tbs.content);
  // The version is wrapped in its own tag and counts from zero: an encoded 2 is stored as 3. When
  // it is absent, the default of 1 stays.
  KX_TAKE(versionEl, r.Optional(der::kContextCons | 0));
  if (versionEl) {
    KX_TAKE(vInt, der::ReadElement(versionEl->content));
    KX_TAKE(v, der::ParseSmallInt(vInt));
    if (v < 0 || v > 2) return certError("invalid version");
    c->version = static_cast<int>(v) + 1;
  }
  KX_TAKE(serialEl, r.Expect(der::kInteger));
  KX_TAKE(serial, der::ParseInteger(serialEl));
  c->serial = serial;
  KX_TAKE(innerAlg, r.Expect(der::kSequence));
  (void)innerAlg;
  KX_TAKE(issuerEl, r.Next());
  KX_TAKE(issuer, parseName(issuerEl));
  c->issuer = std::move(issuer);
  KX_TAKE(validity, r.Expect(der::kSequence));
  {
    Reader vr(validity.content);
    // Each time may come in either of two ASN.1 time types, so any tag is taken here and ParseTime
    // decides.
    KX_TAKE(nb, vr.Next());
    KX_TAKE(na, vr.Next());
    KX_TAKE(notBefore, der::ParseTime(nb));
    KX_TAKE(notAfter, der::ParseTime(na));
    c->notBefore = notBefore;
    c->notAfter = notAfter;
  }
  KX_TAKE(subjectEl, r.Next());
  KX_TAKE(subject, parseName(subjectEl));
  c->subject = std::move(subject);
  KX_TAKE(spki, r.Next());
  KX_TAKE(key, parsePublicKey(spki));
  c->publicKey = std::move(key);
  // The unique identifiers are not kept, but must be taken so that the reader stands at the
  // extensions.
  KX_TAKE(issuerUID, r.Optional(der::kContext | 1));
  KX_TAKE(subjectUID, r.Optional(der::kContext | 2));
  (void)issuerUID;
  (void)subjectUID;
  KX_TAKE(extsEl, r.Optional(der::kContextCons | 3));
  if (extsEl) {
    KX_TAKE(seq, der::ReadElement(extsEl->content));
    if (seq.tag != der::kSequence) return certError("invalid extensions");
    Reader er(seq.content);
    while (!er.empty()) {
      KX_TAKE(ext, er.Expect(der::kSequence));
      Reader xr(ext.content);
      KX_TAKE(idEl, xr.Next());
      KX_TAKE(id, der::ParseOID(idEl));
      // An omitted flag means not critical. A present one is parsed only to refuse a malformed
      // boolean; its value is not stored.
      KX_TAKE(critical, xr.Optional(der::kBoolean));
      if (critical) KX_TRY_ERR(der::ParseBoolean(*critical).error());
      KX_TAKE(valueEl, xr.Expect(der::kOctetString));
      // The octet string's content is the extension's own DER. The error text gains the dotted id,
      // which tells which extension failed.
      if (Error err = parseExtension(*c, id, valueEl.content))
        return base::WrapText(err, "x509: extension " + id.Dotted() + ": " + err.Message());
    }
  }
  return CertPtr(std::move(c));
}

}  // namespace

// Flattens the sets, so which attributes shared one is no longer visible; use rdns where that
// matters.
std::vector<NameAttribute> Name::Attributes() const {
  std::vector<NameAttribute> out;
  for (const auto& rdn : rdns) out.insert(out.end(), rdn.begin(), rdn.end());
  return out;
}

// A matching attribute without a text form is skipped, so the result can be shorter than the
// number of matches.
std::vector<std::string> Name::Values(const der::Oid& type) const {
  std::vector<std::string> out;
  for (const auto& rdn : rdns)
    for (const auto& a : rdn)
      if (a.type == type && a.text) out.push_back(*a.text);
  return out;
}

// Matches the exact OID only. A certificate without the extension gives false, just like one that
// does not list the usage.
bool Certificate::HasExtKeyUsage(const der::Oid& usage) const {
  return std::find(extKeyUsage.begin(), extKeyUsage.end(), usage) != extKeyUsage.end();
}

base::Result<CertPtr> ParseCertificate(std::string_view der) { return parse(der); }

base::Result<PublicKey> ParsePublicKeyInfo(std::string_view der) {
  KX_TAKE(spki, der::ReadElement(der));
  // Inside a certificate the enclosing sequence bounds the key; here nothing does, so the lengths
  // are compared. A 91-byte element in a 92-byte input is refused.
  if (spki.full.size() != der.size()) return certError("data after the public key info");
  return parsePublicKey(spki);
}

}  // namespace cms
