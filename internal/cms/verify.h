// Reading a CMS SignedData and checking its first signer (and an embedded timestamp token).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/der.h"
#include "internal/cms/timestamp.h"
#include "internal/cms/x509.h"
#include "internal/sys/hash.h"

namespace cms {

struct Parsed {
  std::vector<CertPtr> Certificates;  // those that parse, in their order in the CMS
  CertPtr Signer;                     // the certificate the first SignerInfo names, or null
  der::Oid DigestOID;
  der::Oid SigAlgOID;
  std::string Signature;
  std::optional<std::string> SignedAttrsRaw;  // the signed attributes as signed (tag 31)
  std::optional<std::string> MessageDigest;
  std::optional<der::Oid> ContentType;  // of the content-type attribute
  der::Oid EContentType;                // of the encapsulated content
  base::Time SigningTime;               // zero when absent
  std::optional<std::string> EContent;
  bool HasEContent = false;                   // the encapsulated content info holds an eContent, readable or not
  std::optional<std::string> TimestampToken;  // the token's whole DER
};

struct VerifyResult {
  Parsed parsed;
  // With signed attributes: their message digest is the content's and their content type is the
  // encapsulated content's.
  bool DigestMatches = false;
  bool SignatureOK = false;
  // Why the signature cannot be checked here (an algorithm or a form this verifier does not
  // check), set only when nothing checked proves it wrong: SignatureOK is then false and says
  // nothing.
  base::Error Unchecked;
  // For a PDF signature: why its CMS is not of the form its subfilter names (DigestMatches is
  // false then).
  base::Error FormErr;
  std::optional<TimestampInfo> Timestamp;
  base::Error TimestampErr;
  CertPtr TimestampSigner;
  // The token's other certificates as it carries them (the signer's chain, unchecked), and whether
  // the signer's certificate has the timeStamping extended key usage: whom to trust is the
  // caller's decision.
  std::vector<CertPtr> TimestampChain;
  bool TimestampSignerTimeStamping = false;
};

// Given one of the hashes of sys::HashAlg, the hash of the signed content.
using ContentHash = std::function<std::string(sys::HashAlg)>;

// A timestamp token judged on its own: what it says, whether its own signature holds, and whether
// its imprint is the hash of the content it stands for.
struct TokenCheck {
  std::optional<TimestampInfo> Info;  // absent when the token cannot be read
  bool SignatureOK = false;           // the token's CMS verifies over its TSTInfo
  bool ImprintMatches = false;
  base::Error Err;  // the first of these that fails, as a text; none when all hold
  // Why the token's signature cannot be checked (its authority's certificate found nowhere, an
  // algorithm not checked here), set only when its imprint matches; Err says the same.
  base::Error Unchecked;
  CertPtr Signer;
  std::vector<CertPtr> Chain;       // the token's other certificates, unchecked
  bool SignerTimeStamping = false;  // the signer's certificate has the timeStamping usage
};

// The token of a document timestamp over the content that contentHash hashes (with the token's
// imprint algorithm). Its signer's certificate is looked up in the token, then in `elsewhere`
// (the certificates a file keeps for validation). Whom to trust is the caller's decision.
TokenCheck VerifyTimestampToken(std::string_view token, const ContentHash& contentHash,
                                const std::vector<CertPtr>& elsewhere = {});

base::Result<Parsed> Parse(std::string_view der);

// The error says that nothing could be judged. With a readable CMS the result is present, also
// beside the errors for a missing signer or an unknown digest algorithm.
std::pair<std::optional<VerifyResult>, base::Error> Verify(std::string_view der, const ContentHash& contentHash);

// What a PDF signature's CMS signs, by the signature's subfilter.
enum class PDFContent {
  Detached,      // the ranges, outside the CMS: a CMS that encapsulates a content signs something else
  SHA1OfRanges,  // adbe.pkcs7.sha1: an encapsulated OCTET STRING holding the SHA-1 of the ranges
};

// Verify for the CMS of a PDF signature whose ranges rangesHash hashes. The signer of an embedded
// timestamp token is looked up in the token, then in the CMS, then in `elsewhere`.
std::pair<std::optional<VerifyResult>, base::Error> VerifyPDF(std::string_view der, PDFContent form,
                                                              const ContentHash& rangesHash,
                                                              const std::vector<CertPtr>& elsewhere = {});

// The hash an algorithm identifier selects, if any.
std::optional<sys::HashAlg> hashFor(const der::Oid& oid);

}  // namespace cms
