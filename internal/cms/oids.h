// Object identifiers of the CMS, timestamp and X.509 code.
#pragma once

#include "internal/cms/der.h"

namespace cms::oid {

using der::Oid;

// The text is parsed when the program starts. A malformed one gives an empty Oid without an error,
// and two empty ones compare equal, so a new entry deserves a test against known bytes.
inline const Oid kData{"1.2.840.113549.1.7.1"};
inline const Oid kSignedData{"1.2.840.113549.1.7.2"};
inline const Oid kContentType{"1.2.840.113549.1.9.3"};
inline const Oid kMessageDigest{"1.2.840.113549.1.9.4"};
inline const Oid kSigningTime{"1.2.840.113549.1.9.5"};
inline const Oid kSigningCertificateV2{"1.2.840.113549.1.9.16.2.47"};
// The arc after 16 separates these two: 2 holds attributes such as the token, 1 holds content
// types such as the TSTInfo inside it.
inline const Oid kTimeStampToken{"1.2.840.113549.1.9.16.2.14"};
inline const Oid kTSTInfo{"1.2.840.113549.1.9.16.1.4"};

inline const Oid kSHA1{"1.3.14.3.2.26"};
inline const Oid kSHA256{"2.16.840.1.101.3.4.2.1"};
inline const Oid kSHA384{"2.16.840.1.101.3.4.2.2"};
inline const Oid kSHA512{"2.16.840.1.101.3.4.2.3"};
inline const Oid kSHAKE256{"2.16.840.1.101.3.4.2.12"};

inline const Oid kRSAEncryption{"1.2.840.113549.1.1.1"};
inline const Oid kSHA1WithRSA{"1.2.840.113549.1.1.5"};
inline const Oid kSHA256WithRSA{"1.2.840.113549.1.1.11"};
inline const Oid kSHA384WithRSA{"1.2.840.113549.1.1.12"};
inline const Oid kSHA512WithRSA{"1.2.840.113549.1.1.13"};
// Unlike the four entries before it, this one does not name the hash, which is given in the
// algorithm's parameters.
inline const Oid kRSAPSS{"1.2.840.113549.1.1.10"};
// Says only that the key is an elliptic curve key; the curve is a parameter, such as kP256 below.
inline const Oid kECPublicKey{"1.2.840.10045.2.1"};
inline const Oid kECDSAWithSHA1{"1.2.840.10045.4.1"};
inline const Oid kECDSAWithSHA256{"1.2.840.10045.4.3.2"};
inline const Oid kECDSAWithSHA384{"1.2.840.10045.4.3.3"};
inline const Oid kECDSAWithSHA512{"1.2.840.10045.4.3.4"};
inline const Oid kDSA{"1.2.840.10040.4.1"};
// Ed25519 and Ed448 use one identifier for both the key and the signature.
inline const Oid kEd25519{"1.3.101.112"};
inline const Oid kEd448{"1.3.101.113"};

inline const Oid kP256{"1.2.840.10045.3.1.7"};
inline const Oid kP384{"1.3.132.0.34"};
inline const Oid kP521{"1.3.132.0.35"};

// Name attributes.
inline const Oid kCommonName{"2.5.4.3"};
// An attribute inside a name, not the certificate's own serial number.
inline const Oid kSerialNumber{"2.5.4.5"};
inline const Oid kCountry{"2.5.4.6"};
inline const Oid kLocality{"2.5.4.7"};
inline const Oid kProvince{"2.5.4.8"};
inline const Oid kOrganization{"2.5.4.10"};
inline const Oid kOrgUnit{"2.5.4.11"};
inline const Oid kTitle{"2.5.4.12"};
inline const Oid kEmailAddress{"1.2.840.113549.1.9.1"};
inline const Oid kUserID{"0.9.2342.19200300.100.1.1"};

// Extensions.
inline const Oid kExtSubjectKeyID{"2.5.29.14"};
// A bit string of usages, whereas kExtExtendedKeyUsage holds a list of identifiers such as the
// kEKU ones below.
inline const Oid kExtKeyUsage{"2.5.29.15"};
inline const Oid kExtSubjectAltName{"2.5.29.17"};
inline const Oid kExtBasicConstraints{"2.5.29.19"};
inline const Oid kExtExtendedKeyUsage{"2.5.29.37"};

// Extended key usages.
inline const Oid kEKUAny{"2.5.29.37.0"};
inline const Oid kEKUServerAuth{"1.3.6.1.5.5.7.3.1"};
inline const Oid kEKUClientAuth{"1.3.6.1.5.5.7.3.2"};
inline const Oid kEKUCodeSigning{"1.3.6.1.5.5.7.3.3"};
inline const Oid kEKUEmailProtection{"1.3.6.1.5.5.7.3.4"};
inline const Oid kEKUTimeStamping{"1.3.6.1.5.5.7.3.8"};

}  // namespace cms::oid
