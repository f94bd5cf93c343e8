// Signing in tests: SignWithCMS uses our CMS builder with the cms tests' software key (one pass,
// as the application signs); SignWithOpenSSL makes the CMS with the openssl command line over
// the exact signed ranges, for a signer that is not ours.
//
// For openssl the update is prepared twice with the same fixed random source and time, so the
// bytes (and the digest) of both passes are identical: the first pass gives the ranges for
// openssl, the second is the real SignTo that embeds the CMS.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/sign.h"
#include "internal/pdf/file_id.h"
#include "internal/pdf/sign.h"
#include "internal/sys/hash.h"
#include "tests/cms/pki.h"
#include "tests/support/tool.h"

namespace pdftest {

struct TestSigner {
  std::string dir, cert, key;
  bool ok = false;
};

// A self-signed RSA certificate and key in a fresh scratch folder.
inline TestSigner MakeSigner(const std::string& name) {
  TestSigner s;
  s.dir = testsupport::ScratchDir(name);
  s.cert = s.dir + "/cert.pem";
  s.key = s.dir + "/key.pem";
  auto r = testsupport::RunTool(
      "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Kestrova Test/O=Kestrova' -keyout " +
      testsupport::ShellQuote(s.key) + " -out " + testsupport::ShellQuote(s.cert) + " 2>&1");
  s.ok = r.exitCode == 0;
  return s;
}

// The signed ranges of a prepared update: everything but the Contents placeholder.
inline std::string SignedRanges(const pdf::WriteResult& w) {
  std::size_t before = static_cast<std::size_t>(w.contentsStart) - w.orig.size();
  std::size_t after = static_cast<std::size_t>(w.contentsEnd) - w.orig.size();
  std::string out(w.orig);
  out.append(w.tail, 0, before);
  out.append(w.tail, after, std::string::npos);
  return out;
}

inline base::Time FixedTime() { return base::Time::FromUnix(1790000000, 0, 7 * 3600); }

// Signs opts.Data; the result's bytes go to *out. A zero Time in opts becomes FixedTime().
inline base::Error SignWithOpenSSL(const TestSigner& s, pdf::SignOptions opts, std::string* out, unsigned seed = 42) {
  if (opts.Time.IsZero()) opts.Time = FixedTime();
  std::string ranges;
  {
    pdf::ScopedRandomSource fixed(pdf::CountingRandomSource(seed));
    KX_TAKE(prep, pdf::prepareSign(opts));
    ranges = SignedRanges(prep);
  }
  std::string in = s.dir + "/ranges.bin", cms = s.dir + "/cms.der";
  testsupport::WriteFile(in, ranges);
  auto r = testsupport::RunTool("openssl cms -sign -binary -cades -md sha256 -outform DER -in " +
                                testsupport::ShellQuote(in) + " -signer " + testsupport::ShellQuote(s.cert) +
                                " -inkey " + testsupport::ShellQuote(s.key) + " -out " + testsupport::ShellQuote(cms) +
                                " 2>&1");
  if (r.exitCode != 0) return base::New("openssl cms -sign: " + r.output);
  std::string der = testsupport::ReadFile(cms);
  std::string want = sys::SHA256(ranges);
  out->clear();
  pdf::ScopedRandomSource fixed(pdf::CountingRandomSource(seed));
  pdf::SignResult res = pdf::SignTo(
      pdf::StringWriter(out), opts,
      [&](std::string_view digest) -> base::Result<std::string> {
        if (digest != want) return base::New("digest differs between the two passes");
        return der;
      },
      nullptr);
  return res.Err;
}

// The CMS tests' signer: an RSA certificate under their test root, with its key in libgcrypt.
struct CMSSigner {
  cms::CertPtr cert = cmstest::Cert("signer");
  std::vector<cms::CertPtr> chain = {cmstest::Cert("root")};
  cmstest::SoftKey key{"signer"};
  std::string rootPEM = cmstest::PKIPath("root.pem");
};

inline const CMSSigner& OurSigner() {
  static const CMSSigner* s = new CMSSigner();
  return *s;
}

// Signs opts.Data with a CMS from our builder; the result's bytes go to w. The same options and
// seed give the same bytes.
inline base::Error SignWithCMSTo(const pdf::ByteWriter& w, pdf::SignOptions opts, unsigned seed = 42) {
  if (opts.Time.IsZero()) opts.Time = FixedTime();
  const CMSSigner& s = OurSigner();
  pdf::ScopedRandomSource fixed(pdf::CountingRandomSource(seed));
  pdf::SignResult res = pdf::SignTo(
      w, opts,
      [&](std::string_view digest) {
        return cms::SignDetached(
            digest, s.cert, s.chain, [&](std::string_view d) { return s.key.Sign(d); }, nullptr, true, opts.Time);
      },
      nullptr);
  return res.Err;
}

// A detached CMS of our builder over bytes signed by hand (as SignInto's Filling wants it).
inline std::string OurDetachedCMS(std::string_view signedBytes, base::Time at = FixedTime()) {
  const CMSSigner& s = OurSigner();
  auto der = cms::SignDetached(
      sys::SHA256(signedBytes), s.cert, s.chain, [&](std::string_view d) { return s.key.Sign(d); }, nullptr, true, at);
  return der.ok() ? *der : std::string();
}

// The same, into *out.
inline base::Error SignWithCMS(const pdf::SignOptions& opts, std::string* out, unsigned seed = 42) {
  out->clear();
  return SignWithCMSTo(pdf::StringWriter(out), opts, seed);
}

}  // namespace pdftest
