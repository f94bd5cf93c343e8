// The test PKI of the cms and certinfo tests: certificates and keys made once per run by
// make_pki.sh into the build folder, and a software signer over their private keys (libgcrypt).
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

// A private key held in libgcrypt, read from the PKCS#8 DER of make_pki.sh.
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
      std::string f[8];
      for (auto& x : f) x = IntegerMagnitude(take(ParseInteger(take(kr.Next()))));
      modLen_ = f[0].size();
      gcry_mpi_t n = mpi(f[0]), e = mpi(f[1]), d = mpi(f[2]), p = mpi(f[3]), q = mpi(f[4]);
      if (gcry_mpi_cmp(p, q) > 0) std::swap(p, q);  // libgcrypt wants p < q and u = p^-1 mod q
      gcry_mpi_t u = gcry_mpi_new(0);
      gcry_mpi_invm(u, p, q);
      gcry_sexp_build(&key_, nullptr, "(private-key (rsa (n %m)(e %m)(d %m)(p %m)(q %m)(u %m)))", n, e, d, p, q, u);
      for (gcry_mpi_t m : {n, e, d, p, q, u}) gcry_mpi_release(m);
    } else {
      Oid curve = take(ParseOID(take(ar.Next())));
      const char* name = curve == cms::oid::kP256   ? "NIST P-256"
                         : curve == cms::oid::kP384 ? "NIST P-384"
                                                    : "NIST P-521";
      take(kr.Next());  // version
      std::string priv = take(ParseOctetString(take(kr.Next())));
      curve_ = name;
      d_ = std::move(priv);
      gcry_mpi_t d = mpi(d_);
      gcry_sexp_build(&key_, nullptr, "(private-key (ecc (curve %s)(d %m)))", name, d);
      gcry_mpi_release(d);
    }
    if (!key_) throw std::runtime_error("cannot load key " + name);
  }
  ~SoftKey() { gcry_sexp_release(key_); }
  SoftKey(const SoftKey&) = delete;
  SoftKey& operator=(const SoftKey&) = delete;

  // The signature over a SHA-256 digest: PKCS#1 v1.5, or the DER ECDSA-Sig-Value. Neither asks
  // libgcrypt for random numbers: its Windows entropy poll enumerates every handle of the
  // session, which under wine crashes the wine server while another program starts. So RSA
  // signs without blinding, and ECDSA with a nonce derived from the key and the digest.
  base::Result<std::string> Sign(std::string_view digest) const {
    if (!rsa_) return signECDSA(digest);
    gcry_sexp_t data = nullptr, sig = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1 no-blinding)(hash sha256 %b))", int(digest.size()),
                    digest.data());
    gcry_error_t err = gcry_pk_sign(&sig, data, key_);
    gcry_sexp_release(data);
    if (err) return base::New("soft key: signing failed");
    std::string out = value(sig, "s");
    if (out.size() < modLen_) out.insert(0, modLen_ - out.size(), '\0');
    gcry_sexp_release(sig);
    return out;
  }

 private:
  static gcry_mpi_t mpi(const std::string& be) {
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr);
    return m;
  }
  static std::string value(gcry_sexp_t sig, const char* token) {
    gcry_sexp_t t = gcry_sexp_find_token(sig, token, 0);
    gcry_mpi_t m = gcry_sexp_nth_mpi(t, 1, GCRYMPI_FMT_USG);
    unsigned char* buf = nullptr;
    size_t n = 0;
    gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m);
    std::string out(reinterpret_cast<char*>(buf), n);
    gcry_free(buf);
    gcry_mpi_release(m);
    gcry_sexp_release(t);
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
  static std::string bytes(gcry_mpi_t m) {
    unsigned char* buf = nullptr;
    size_t n = 0;
    gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m);
    std::string out(reinterpret_cast<char*>(buf), n);
    gcry_free(buf);
    return out;
  }

  bool rsa_ = false;
  std::size_t modLen_ = 0;
  gcry_sexp_t key_ = nullptr;
  std::string curve_, d_;  // ECDSA: the curve's name and the private scalar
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

}  // namespace cmstest
