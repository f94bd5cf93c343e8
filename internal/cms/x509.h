// X.509 certificates as read by our strict DER reader. Every field keeps what the certificate
// says: the whole DER, the raw issuer and subject names, the serial as a signed integer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/der.h"

namespace cms {

// One attribute of a name, in the order it stands in the certificate.
struct NameAttribute {
  der::Oid type;
  std::uint8_t valueTag = 0;
  std::string rawValue;             // the value's whole DER
  std::optional<std::string> text;  // the value as UTF-8 when it is a text type
};

struct Name {
  std::string raw;  // the Name's whole DER, as it stands in the certificate
  std::vector<std::vector<NameAttribute>> rdns;
  // Every attribute of every RDN, in order.
  std::vector<NameAttribute> Attributes() const;
  // Text values of one attribute type, in order.
  std::vector<std::string> Values(const der::Oid& type) const;
};

enum class KeyType { Unknown, RSA, ECDSA, DSA, Ed25519, Ed448 };
enum class Curve { None, P256, P384, P521, Other };

struct PublicKey {
  KeyType type = KeyType::Unknown;
  der::Oid algorithm;
  std::string raw;  // the SubjectPublicKeyInfo's DER
  // RSA: modulus and exponent as big-endian magnitudes.
  std::string n, e;
  int bits = 0;  // RSA modulus size
  // ECDSA: the curve and the uncompressed point. Ed25519 and Ed448: the point is the key's bytes
  // (32 and 57).
  Curve curve = Curve::None;
  der::Oid curveOid;
  std::string point;
};

// Key-usage bits, as numbered in RFC 5280.
enum KeyUsageBit : int {
  kDigitalSignature = 0,
  kNonRepudiation = 1,
  kKeyEncipherment = 2,
  kDataEncipherment = 3,
  kKeyAgreement = 4,
  kKeyCertSign = 5,
  kCRLSign = 6,
  kEncipherOnly = 7,
  kDecipherOnly = 8,
};

struct Certificate {
  std::string raw;  // the whole DER
  std::string tbsRaw;
  int version = 1;
  std::string serial;  // INTEGER content: minimal two's complement
  der::Oid signatureAlgorithm;
  Name issuer, subject;
  base::Time notBefore, notAfter;
  PublicKey publicKey;
  std::optional<std::uint16_t> keyUsage;  // bit i set = KeyUsageBit i
  std::vector<der::Oid> extKeyUsage;
  std::optional<std::string> subjectKeyId;
  std::vector<std::string> emailAddresses;  // subject-alternative-name rfc822 names, in order
  bool isCA = false;
  std::string signature;

  bool HasKeyUsage(KeyUsageBit b) const { return keyUsage && ((*keyUsage >> b) & 1); }
  bool HasExtKeyUsage(const der::Oid& usage) const;
};

using CertPtr = std::shared_ptr<const Certificate>;

// Parses one DER certificate (bytes after it are ignored).
base::Result<CertPtr> ParseCertificate(std::string_view der);
// Parses a DER SubjectPublicKeyInfo standing alone (nothing may follow it).
base::Result<PublicKey> ParsePublicKeyInfo(std::string_view der);

}  // namespace cms
