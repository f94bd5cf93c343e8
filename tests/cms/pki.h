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
      gcry_mpi_t d = mpi(priv);
      gcry_sexp_build(&key_, nullptr, "(private-key (ecc (curve %s)(d %m)))", name, d);
      gcry_mpi_release(d);
    }
    if (!key_) throw std::runtime_error("cannot load key " + name);
  }
  ~SoftKey() { gcry_sexp_release(key_); }
  SoftKey(const SoftKey&) = delete;
  SoftKey& operator=(const SoftKey&) = delete;

  // The signature over a SHA-256 digest: PKCS#1 v1.5, or the DER ECDSA-Sig-Value.
  base::Result<std::string> Sign(std::string_view digest) const {
    gcry_sexp_t data = nullptr, sig = nullptr;
    if (rsa_)
      gcry_sexp_build(&data, nullptr, "(data (flags pkcs1)(hash sha256 %b))", int(digest.size()), digest.data());
    else gcry_sexp_build(&data, nullptr, "(data (flags raw)(value %b))", int(digest.size()), digest.data());
    gcry_error_t err = gcry_pk_sign(&sig, data, key_);
    gcry_sexp_release(data);
    if (err) return base::New("soft key: signing failed");
    std::string out;
    if (rsa_) {
      out = value(sig, "s");
      if (out.size() < modLen_) out.insert(0, modLen_ - out.size(), '\0');
    } else {
      out = cms::der::Sequence({cms::der::EncodeInteger(cms::der::IntegerFromUnsigned(value(sig, "r"))),
                                cms::der::EncodeInteger(cms::der::IntegerFromUnsigned(value(sig, "s")))});
    }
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
  bool rsa_ = false;
  std::size_t modLen_ = 0;
  gcry_sexp_t key_ = nullptr;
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
