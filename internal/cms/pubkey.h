// Signature checks with a certificate's public key (libgcrypt): RSA PKCS#1 v1.5, ECDSA over
// P-256, P-384 and P-521, and Ed25519 and Ed448 (which sign the message itself, not a digest).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cms/x509.h"
#include "internal/sys/hash.h"

namespace cms {

// Checks `sig` over `digest` (made with `hash`). RSA: PKCS#1 v1.5 with the DigestInfo of `hash`,
// the signature as long as the modulus. ECDSA: a DER ECDSA-Sig-Value. Empty on success; the
// errors are "rsa: verification error", "ECDSA sai" and "loại khóa <type>" for other keys.
base::Error VerifyDigestSignature(const PublicKey& key, sys::HashAlg hash, std::string_view digest,
                                  std::string_view sig);

// Checks the pure EdDSA signature `sig` (R followed by S) of `message` by an Ed25519 or Ed448 key
// (RFC 8032, no context). Empty on success; "EdDSA sai" otherwise, "loại khóa <type>" for other
// keys.
base::Error VerifyEdDSA(const PublicKey& key, std::string_view message, std::string_view sig);

// The fixed name of a key's type, for the texts ("RSA", "ECDSA", "DSA", "Ed25519", "Ed448",
// "unknown").
std::string KeyTypeName(const PublicKey& key);

// r followed by s (two halves of equal length) as a DER ECDSA-Sig-Value.
base::Result<std::string> ECDSARawToDER(std::string_view raw);

}  // namespace cms
