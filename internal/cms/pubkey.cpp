/*
 * Decides whether a signature fits a public key by turning key, signed data and signature into
 * libgcrypt S-expressions for gcry_pk_verify. RSA and ECDSA come in through VerifyDigestSignature
 * with a finished digest, while VerifyEdDSA takes the whole message, because EdDSA does its own
 * hashing. Both entry points initialise libgcrypt first, and the file-local helpers rely on that.
 * Within one scheme a malformed signature and a mismatched one give the same error, so callers
 * can't tell them apart. ECDSARawToDER only re-encodes bytes and doesn't use libgcrypt.
 */
#include "internal/cms/pubkey.h"

#include <gcrypt.h>

#include "internal/base/format.h"
#include "internal/cms/der.h"
#include "internal/sys/gcrypt_init.h"

namespace cms {

namespace {

// Owners of libgcrypt handles.
struct Sexp {
  // Null until a build call fills it, so a function that returns between two builds releases just
  // what it has made.
  gcry_sexp_t p = nullptr;
  ~Sexp() {
    if (p) gcry_sexp_release(p);
  }
};
struct Mpi {
  gcry_mpi_t p = nullptr;
  ~Mpi() {
    if (p) gcry_mpi_release(p);
  }
  // Reads the bytes as an unsigned big-endian number, so a first byte of 0x80 or more does not
  // make it negative. Call it once per object: a second scan would replace the handle without
  // releasing the first.
  bool scan(std::string_view bytes) {
    return gcry_mpi_scan(&p, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) == 0;
  }
};

// A null result makes verifyRSA refuse the hash before the name could reach a %s.
const char* gcryHashName(sys::HashAlg h) {
  switch (h) {
    case sys::HashAlg::SHA1: return "sha1";
    case sys::HashAlg::SHA256: return "sha256";
    case sys::HashAlg::SHA384: return "sha384";
    case sys::HashAlg::SHA512: return "sha512";
    case sys::HashAlg::MD5: return "md5";
    case sys::HashAlg::SHAKE256: break;  // PKCS#1 v1.5 has no DigestInfo for it
  }
  return nullptr;
}

// Null for other curves, which verifyECDSA reports as a failed check.
const char* gcryCurve(Curve c) {
  switch (c) {
    case Curve::P256: return "NIST P-256";
    case Curve::P384: return "NIST P-384";
    case Curve::P521: return "NIST P-521";
    default: return nullptr;
  }
}

base::Error rsaFailed() {
  static const base::Error e = base::New("rsa: verification error");
  return e;
}

base::Error verifyRSA(const PublicKey& key, sys::HashAlg hash, std::string_view digest, std::string_view sig) {
  // The lengths are compared before any number is parsed: a 256-byte modulus needs a 256-byte
  // signature, so one whose leading zeros were dropped fails, and SHA-256 needs a 32-byte digest.
  if (sig.size() != key.n.size() || digest.size() != sys::DigestSize(hash) || !gcryHashName(hash)) return rsaFailed();
  Mpi n, e, s;
  if (!n.scan(key.n) || !e.scan(key.e) || !s.scan(sig)) return rsaFailed();
  Sexp pub, data, sv;
  // A build returns nonzero on failure, so the chain stops at the first one. %b takes an int
  // length before the pointer, hence the casts. The pkcs1 flag has libgcrypt form the padded
  // DigestInfo from the hash name and digest.
  if (gcry_sexp_build(&pub.p, nullptr, "(public-key (rsa (n %m) (e %m)))", n.p, e.p) ||
      gcry_sexp_build(&data.p, nullptr, "(data (flags pkcs1) (hash %s %b))", gcryHashName(hash),
                      static_cast<int>(digest.size()), digest.data()) ||
      gcry_sexp_build(&sv.p, nullptr, "(sig-val (rsa (s %m)))", s.p))
    return rsaFailed();
  if (gcry_pk_verify(sv.p, data.p, pub.p) != 0) return rsaFailed();
  return nullptr;
}

// A DER ECDSA-Sig-Value: SEQUENCE of two positive INTEGERs, nothing after it.
bool parseECDSASig(std::string_view sig, std::string& r, std::string& s) {
  auto seq = der::ReadElement(sig);
  // The element must span the whole input, which refuses bytes after the SEQUENCE.
  if (!seq || seq->tag != der::kSequence || seq->full.size() != sig.size()) return false;
  der::Reader rd(seq->content);
  auto re = rd.Expect(der::kInteger);
  if (!re) return false;
  auto se = rd.Expect(der::kInteger);
  if (!se || !rd.empty()) return false;
  auto ri = der::ParseInteger(*re), si = der::ParseInteger(*se);
  // Only magnitudes go on to libgcrypt, so a negative number has to be caught while its sign is
  // still known.
  if (!ri || !si || der::IntegerIsNegative(*ri) || der::IntegerIsNegative(*si)) return false;
  r = der::IntegerMagnitude(*ri);
  s = der::IntegerMagnitude(*si);
  return !r.empty() && !s.empty();
}

base::Error verifyECDSA(const PublicKey& key, std::string_view digest, std::string_view sig) {
  static const base::Error bad = base::New("ECDSA sai");
  const char* curve = gcryCurve(key.curve);
  std::string r, s;
  if (!curve || !parseECDSASig(sig, r, s)) return bad;
  Mpi rm, sm;
  if (!rm.scan(r) || !sm.scan(s)) return bad;
  Sexp pub, data, sv;
  // The raw flag takes the digest as the value to check, so no hash name is passed, unlike RSA.
  if (gcry_sexp_build(&pub.p, nullptr, "(public-key (ecc (curve %s) (q %b)))", curve,
                      static_cast<int>(key.point.size()), key.point.data()) ||
      gcry_sexp_build(&data.p, nullptr, "(data (flags raw) (value %b))", static_cast<int>(digest.size()),
                      digest.data()) ||
      gcry_sexp_build(&sv.p, nullptr, "(sig-val (ecdsa (r %m) (s %m)))", rm.p, sm.p))
    return bad;
  if (gcry_pk_verify(sv.p, data.p, pub.p) != 0) return bad;
  return nullptr;
}

}  // namespace

base::Error VerifyEdDSA(const PublicKey& key, std::string_view message, std::string_view sig) {
  static const base::Error bad = base::New("EdDSA sai");
  sys::EnsureGcrypt();
  const bool ed25519 = key.type == KeyType::Ed25519;
  if (!ed25519 && key.type != KeyType::Ed448) return base::Errorf("loại khóa %s", KeyTypeName(key));
  // R and S are each as long as the key: 32 bytes and a 64-byte signature for Ed25519, 57 and 114
  // for Ed448. The exact check also keeps the split at sig.data() + len inside the buffer.
  const std::size_t len = ed25519 ? 32 : 57;
  if (key.point.size() != len || sig.size() != 2 * len) return bad;
  Sexp pub, data, sv;
  const int n = static_cast<int>(len);
  if (gcry_sexp_build(&pub.p, nullptr,
                      ed25519 ? "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))"
                              : "(public-key (ecc (curve Ed448) (q %b)))",
                      n, key.point.data()) ||
      gcry_sexp_build(&data.p, nullptr,
                      ed25519 ? "(data (flags eddsa) (hash-algo sha512) (value %b))"
                              : "(data (flags eddsa) (hash-algo shake256) (value %b))",
                      static_cast<int>(message.size()), message.data()) ||
      gcry_sexp_build(&sv.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", n, sig.data(), n, sig.data() + len))
    return bad;
  if (gcry_pk_verify(sv.p, data.p, pub.p) != 0) return bad;
  return nullptr;
}

std::string KeyTypeName(const PublicKey& key) {
  // Without a default, a compiler that warns about unhandled enumerators points here when a key
  // type is added.
  switch (key.type) {
    case KeyType::RSA: return "RSA";
    case KeyType::ECDSA: return "ECDSA";
    case KeyType::DSA: return "DSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Ed448: return "Ed448";
    case KeyType::Unknown: break;
  }
  return "unknown";
}

base::Error VerifyDigestSignature(const PublicKey& key, sys::HashAlg hash, std::string_view digest,
                                  std::string_view sig) {
  sys::EnsureGcrypt();
  switch (key.type) {
    case KeyType::RSA: return verifyRSA(key, hash, digest, sig);
    case KeyType::ECDSA: return verifyECDSA(key, digest, sig);
    // Ed25519 and Ed448 keys end here too, since a digest is not what they sign.
    default: return base::Errorf("loại khóa %s", KeyTypeName(key));
  }
}

base::Result<std::string> ECDSARawToDER(std::string_view raw) {
  if (raw.empty() || raw.size() % 2) return base::New("chữ ký ECDSA sai độ dài");
  std::size_t half = raw.size() / 2;
  // A DER INTEGER is signed, so a half starting with 0x80 or more would read as negative if taken
  // as it stands. For P-256, 64 raw bytes give two 32-byte halves.
  return der::Sequence({der::EncodeInteger(der::IntegerFromUnsigned(raw.substr(0, half))),
                        der::EncodeInteger(der::IntegerFromUnsigned(raw.substr(half)))});
}

}  // namespace cms
