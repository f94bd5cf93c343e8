// A flat summary of a certificate: what the program shows and draws about a signer, including the
// Vietnamese tax code and personal ID numbers carried in the subject's attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/cms/x509.h"

namespace certinfo {

struct Info {
  std::string Serial;      // upper-case hexadecimal of the serial's magnitude
  std::string Thumbprint;  // SHA-1 of the DER, 40 upper-case hexadecimal digits
  std::string SubjectCN;
  std::string Org;
  std::string OrgUnit;
  std::string Title;
  std::string Province;
  std::string Email;
  std::string TaxCode;
  std::string PersonalID;
  std::string PersonalIDType;  // "CMND", "CCCD", "HC", "DDCN", or "" without a personal ID
  std::string Kind;            // "person_in_org", "org", "person", "unknown"
  std::string IssuerCN;
  std::string IssuerOrg;
  base::Time NotBefore;
  base::Time NotAfter;
  std::string KeyAlg;  // "ECDSA P-256", "RSA 2048", "DSA", "Ed25519", or "0"

  // SubjectCN, or Org when the common name is empty.
  std::string DisplayName() const;
  // "CCCD: ••••••••1234"; "" without a personal ID.
  std::string MaskedID() const;
  // Whole days from now to NotAfter; after expiry -1, -2, ... (no day 0 after expiry).
  std::int64_t DaysLeft(const base::Time& now) const;
  // "expired", "not_yet", "expiring" (30 days or less left) or "valid".
  std::string Status(const base::Time& now) const;
};

Info Parse(const cms::Certificate& cert);
std::string SerialHex(const cms::Certificate& cert);
std::string Thumbprint(const cms::Certificate& cert);

// The identifier in one attribute value, as the subject's UID, serialNumber and OU carry it
// ("MST:0101234567", "CCCD: 001...", "cmt=...").
struct Identifier {
  bool matched = false;
  bool tax = false;   // MST, MNS, MDV, MSDN
  std::string type;   // for a personal ID: "CMND", "CCCD", "HC", "DDCN"; for a tax code the prefix
  std::string value;  // as written
};
Identifier MatchIdentifier(std::string_view value);

}  // namespace certinfo
