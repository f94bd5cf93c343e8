// The test PKI of the cms and certinfo tests: certificates and keys made once per run by
// make_pki.sh into the build folder, and a software signer over their private keys.
#pragma once

#include <gcrypt.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/cms/der.h"
#include "internal/cms/oids.h"
#include "internal/cms/x509.h"
#include "internal/sys/gcrypt_init.h"
#include "internal/sys/hash.h"
#include "tests/support/tool.h"

namespace cmstest {

// The folder with the PKI; made on first use (per script version, shared by all test programs).
inline const std::string& PKIDir() {
  static const std::string dir = [] {
    std::string script = testsupport::SourceDir() + "/tests/cms/make_pki.sh";
    std::string tag = base::HexEncode(
                          sys::SHA1(testsupport::ReadFile(script) +
                                    testsupport::ReadFile(testsupport::SourceDir() + "/tests/support/pki.sh")))
                          .substr(0, 12);
    std::string d = testsupport::BuildDir() + "/cms-pki-" + tag;
    auto r = testsupport::RunTool("sh " + testsupport::ShellQuote(script) + " " + testsupport::ShellQuote(d));
    if (r.exitCode != 0) throw std::runtime_error("make_pki.sh failed: " + r.output);
    return d;
  }();
  return dir;
}

inline std::string PKIPath(const std::string& file) { return PKIDir() + "/" + file; }
inline std::string CertDER(const std::string& name) { return testsupport::ReadFile(PKIPath(name + ".der")); }

inline cms::CertPtr Cert(const std::string& name) {
  auto c = cms::ParseCertificate(CertDER(name));
  if (!c) throw std::runtime_error("cannot parse " + name + ": " + c.error().Message());
  return *c;
}

// A private key read from the PKCS#8 DER of make_pki.sh, signing with libgcrypt's numbers.
class SoftKey {
 public:
  explicit SoftKey(const std::string& name) : SoftKey(name, PKIDir()) {}
  // The key dir/<name>.key.der of another test PKI.
  SoftKey(const std::string& name, const std::string& dir) {
    sys::EnsureGcrypt();
    std::string der = testsupport::ReadFile(dir + "/" + name + ".key.der");
    using namespace cms::der;
    auto take = [](auto r) {
      if (!r) throw std::runtime_error("bad key: " + r.error().Message());
      return std::move(*r);
    };
    Element p8 = take(ReadElement(der));
    Reader r(p8.content);
    take(r.Expect(kInteger));
    Element alg = take(r.Expect(kSequence));
    Element keyOct = take(r.Expect(kOctetString));
    Reader ar(alg.content);
    Oid algOid = take(ParseOID(take(ar.Next())));
    Element key = take(ReadElement(keyOct.content));
    Reader kr(key.content);
    if (algOid == cms::oid::kRSAEncryption) {
      rsa_ = true;
      take(kr.Next());  // version
      n_ = IntegerMagnitude(take(ParseInteger(take(kr.Next()))));
      take(kr.Next());  // e
      d_ = IntegerMagnitude(take(ParseInteger(take(kr.Next()))));
    } else {
      Oid curve = take(ParseOID(take(ar.Next())));
      curve_ = curve == cms::oid::kP256 ? "NIST P-256" : curve == cms::oid::kP384 ? "NIST P-384" : "NIST P-521";
      take(kr.Next());  // version
      d_ = take(ParseOctetString(take(kr.Next())));
    }
    if (d_.empty() || (rsa_ && n_.empty())) throw std::runtime_error("cannot load key " + name);
  }

  // The signature over a SHA-256 digest: PKCS#1 v1.5, or the DER ECDSA-Sig-Value. Both are
  // computed here from libgcrypt's number functions, not by its signing, which asks its random
  // pool for blinding values: that pool's Windows entropy poll enumerates every handle of the
  // session, and under wine the wine server crashes doing that while another program starts.
  base::Result<std::string> Sign(std::string_view digest) const { return rsa_ ? signRSA(digest) : signECDSA(digest); }

 private:
  static gcry_mpi_t mpi(const std::string& be) {
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr);
    return m;
  }
  static std::string bytes(gcry_mpi_t m) {
    unsigned char* buf = nullptr;
    size_t n = 0;
    gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m);
    std::string out(reinterpret_cast<char*>(buf), n);
    gcry_free(buf);
    return out;
  }

  // s = EM^d mod n, EM = 00 01 FF..FF 00 || DigestInfo(SHA-256, digest).
  base::Result<std::string> signRSA(std::string_view digest) const {
    static const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    const std::string t = prefix + std::string(digest);
    if (digest.size() != 32 || n_.size() < t.size() + 11) return base::New("soft key: signing failed");
    const std::string em = std::string("\x00\x01", 2) + std::string(n_.size() - t.size() - 3, '\xff') + '\0' + t;
    gcry_mpi_t m = mpi(em), n = mpi(n_), d = mpi(d_), sig = gcry_mpi_new(0);
    gcry_mpi_powm(sig, m, d, n);
    std::string out = bytes(sig);
    for (gcry_mpi_t x : {m, n, d, sig}) gcry_mpi_release(x);
    if (out.size() < n_.size()) out.insert(0, n_.size() - out.size(), '\0');
    return out;
  }

  // s = k^-1 (e + r d) mod n with k = 1 + HMAC-SHA512(d, digest || counter) mod (n - 1): a test
  // signer's nonce, unique per key and message, made without a random source.
  base::Result<std::string> signECDSA(std::string_view digest) const {
    gcry_ctx_t ec = nullptr;
    if (gcry_mpi_ec_new(&ec, nullptr, curve_.c_str()) != 0) return base::New("soft key: unknown curve");
    gcry_mpi_t n = gcry_mpi_ec_get_mpi("n", ec, 1);
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ec, 1);
    gcry_mpi_t d = mpi(d_), e = mpi(std::string(digest));
    const unsigned nbits = gcry_mpi_get_nbits(n);
    if (digest.size() * 8 > nbits) gcry_mpi_rshift(e, e, static_cast<unsigned>(digest.size() * 8) - nbits);
    gcry_mpi_t nm1 = gcry_mpi_new(0), k = gcry_mpi_new(0), kinv = gcry_mpi_new(0), x = gcry_mpi_new(0);
    gcry_mpi_t r = gcry_mpi_new(0), s = gcry_mpi_new(0), t = gcry_mpi_new(0);
    gcry_mpi_sub_ui(nm1, n, 1);
    gcry_mpi_point_t p = gcry_mpi_point_new(0);
    std::string out;
    for (unsigned char counter = 0; out.empty() && counter < 100; ++counter) {
      gcry_md_hd_t h = nullptr;
      gcry_md_open(&h, GCRY_MD_SHA512, GCRY_MD_FLAG_HMAC);
      gcry_md_setkey(h, d_.data(), d_.size());
      gcry_md_write(h, digest.data(), digest.size());
      gcry_md_write(h, &counter, 1);
      gcry_mpi_t hk = mpi(std::string(reinterpret_cast<const char*>(gcry_md_read(h, GCRY_MD_SHA512)), 64));
      gcry_md_close(h);
      gcry_mpi_mod(k, hk, nm1);
      gcry_mpi_release(hk);
      gcry_mpi_add_ui(k, k, 1);
      gcry_mpi_ec_mul(p, k, g, ec);
      if (gcry_mpi_ec_get_affine(x, nullptr, p, ec) != 0) continue;
      gcry_mpi_mod(r, x, n);
      if (gcry_mpi_cmp_ui(r, 0) == 0) continue;
      gcry_mpi_invm(kinv, k, n);
      gcry_mpi_mulm(t, r, d, n);
      gcry_mpi_addm(t, t, e, n);
      gcry_mpi_mulm(s, kinv, t, n);
      if (gcry_mpi_cmp_ui(s, 0) == 0) continue;
      out = cms::der::Sequence({cms::der::EncodeInteger(cms::der::IntegerFromUnsigned(bytes(r))),
                                cms::der::EncodeInteger(cms::der::IntegerFromUnsigned(bytes(s)))});
    }
    for (gcry_mpi_t m : {n, d, e, nm1, k, kinv, x, r, s, t}) gcry_mpi_release(m);
    gcry_mpi_point_release(g);
    gcry_mpi_point_release(p);
    gcry_ctx_release(ec);
    if (out.empty()) return base::New("soft key: signing failed");
    return out;
  }

  bool rsa_ = false;
  std::string n_, d_;  // RSA: the modulus and the private exponent; ECDSA: d_ the private scalar
  std::string curve_;  // ECDSA: the curve's name
};

// A copy of a DER element with `extra` appended inside the element that `path` reaches (child
// indices, level by level), every enclosing length grown to match.
inline std::string AppendInside(std::string_view el, const std::vector<int>& path, std::string_view extra,
                                std::size_t depth = 0) {
  auto e = cms::der::ReadElement(el);
  if (!e) throw std::runtime_error("AppendInside: " + e.error().Message());
  if (depth == path.size()) return cms::der::Wrap(e->tag, std::string(e->content) + std::string(extra));
  std::string content;
  cms::der::Reader r(e->content);
  for (int i = 0; !r.empty(); ++i) {
    std::string_view child = r.Next()->full;
    content += i == path[depth] ? AppendInside(child, path, extra, depth + 1) : std::string(child);
  }
  return cms::der::Wrap(e->tag, content);
}

// A copy of a DER element with the element that `path` reaches replaced by `replacement`, every
// enclosing length changed to match.
inline std::string ReplaceInside(std::string_view el, const std::vector<int>& path, std::string_view replacement,
                                 std::size_t depth = 0) {
  if (depth == path.size()) return std::string(replacement);
  auto e = cms::der::ReadElement(el);
  if (!e) throw std::runtime_error("ReplaceInside: " + e.error().Message());
  std::string content;
  cms::der::Reader r(e->content);
  for (int i = 0; !r.empty(); ++i) {
    std::string_view child = r.Next()->full;
    content += i == path[depth] ? ReplaceInside(child, path, replacement, depth + 1) : std::string(child);
  }
  return cms::der::Wrap(e->tag, content);
}

}  // namespace cmstest
