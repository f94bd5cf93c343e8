// Building the detached CMS SignedData of a PDF signature: PAdES signed attributes (content type,
// message digest, SigningCertificateV2), the signature from a callback, the certificates, and an
// optional RFC 3161 timestamp token as an unsigned attribute. The bytes are fully determined by
// the inputs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/der.h"
#include "internal/cms/timestamp.h"
#include "internal/cms/x509.h"

namespace cms {

// Given a 32-byte SHA-256 digest, the signature bytes (RSA PKCS#1 v1.5, or DER ECDSA-Sig-Value).
using SignFunc = std::function<base::Result<std::string>(std::string_view digest)>;

struct Builder {
  CertPtr Cert;                             // required
  std::vector<CertPtr> Chain;               // null entries are skipped
  std::optional<std::string> Content;       // absent: detached
  std::optional<der::Oid> ContentType;      // absent: id-data
  std::optional<der::Oid> DigestAlgorithm;  // absent: SHA-256 (Ed25519 signers use SHA-512, Ed448 SHAKE256)

  // The ContentInfo's DER. signedAttrs is the SET (tag 31) that was signed; unsignedAttrs are
  // complete DER Attributes.
  base::Result<std::string> Assemble(std::string_view signedAttrs, std::string_view signature,
                                     const std::vector<std::string>& unsignedAttrs) const;
};

// The signed attributes' SET (first byte 31), exactly the bytes that are hashed and signed.
std::string SignedAttrs(std::string_view digest, const Certificate& cert, const std::optional<der::Oid>& contentType,
                        bool withTime, const base::Time& signingTime);

// What SignDetached's failure to get a timestamp token wraps ("không lấy được dấu thời gian: "
// and the client's error), so that a caller tells it from the other failures by identity.
const base::Error& ErrTimestampFailed();

// digest: SHA-256 of the signed byte ranges; chain: further certificates to embed; tsa: optional,
// its request given up when ctx ends.
base::Result<std::string> SignDetached(std::string_view digest, const CertPtr& cert, const std::vector<CertPtr>& chain,
                                       const SignFunc& sign, const TSAClient* tsa, bool withTime,
                                       const base::Time& signingTime, const base::Context& ctx = base::Context());

// Building blocks, exposed for tests.
base::Result<std::string> signatureAlgorithm(const PublicKey& key);
base::Error verifyRaw(const PublicKey& key, std::string_view digest, std::string_view signature);
std::string attribute(const der::Oid& type, std::vector<std::string> values);
std::string algID(const der::Oid& oid, bool withNull);
std::string signingCertificateV2(const Certificate& cert);

}  // namespace cms
