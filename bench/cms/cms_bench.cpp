// CMS throughput: verifying a detached signature (RSA 2048 and ECDSA P-256) and building one with
// a software key (libgcrypt), per second. Prints the figures and the peak memory; run.sh puts
// `openssl cms -verify` on the same input beside them.
//   bench_cms <out-dir>   writes <out-dir>/rsa.der, ec.der and content.bin for run.sh
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/base/format.h"
#include "internal/cms/sign.h"
#include "internal/cms/verify.h"
#include "tests/cms/pki.h"

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Keeps the rest of the line after the six-character label, blanks and unit included. The fallback
// starts with a space because the caller prints the result straight after "peak memory:".
std::string peakMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return " n/a";
}

// Times the whole loop with one clock pair, so 300 runs in 0.6 s print as 500.0 /s. Results of f
// are not seen here; the callers' lambdas report a failure through a captured flag.
template <class F>
void measure(const char* what, int n, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  double s = seconds(t0, std::chrono::steady_clock::now());
  std::fputs(base::Sprintf("%-34s %6d runs %8.3f s %10.1f /s\n", what, n, s, n / s).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = argc > 1 ? argv[1] : ".";
  std::string content = testsupport::ReadFile(cmstest::PKIPath("content.bin"));
  // Hashed once before the timing, so the build figures leave out the cost of hashing the content.
  // Verification gets hashOf instead, and any hashing it asks for counts in its time.
  std::string digest = sys::SHA256(content);
  auto hashOf = [&content](sys::HashAlg h) { return sys::Hash(h, content); };
  std::vector<cms::CertPtr> chain = {cmstest::Cert("root")};
  bool failed = false;

  for (const char* name : {"signer", "org"}) {
    cms::CertPtr cert = cmstest::Cert(name);
    cmstest::SoftKey key(name);
    // Holds key by reference, so it must not be used after this pass of the loop.
    cms::SignFunc sign = [&key](std::string_view d) { return key.Sign(d); };
    std::string label = std::string(name) == "signer" ? "RSA 2048" : "ECDSA P-256";
    // An untimed build first: it supplies the bytes that are saved and that the verify runs read,
    // and it ends the program early if signing cannot work.
    auto made = cms::SignDetached(digest, cert, chain, sign, nullptr, false, {});
    if (!made) {
      std::fputs(("build failed: " + made.error().Message() + "\n").c_str(), stderr);
      return 1;
    }
    testsupport::WriteFile(out + (label == "RSA 2048" ? "/rsa.der" : "/ec.der"), *made);
    measure(("build (SignDetached) " + label).c_str(), 300, [&] {
      if (!cms::SignDetached(digest, cert, chain, sign, nullptr, false, {})) failed = true;
    });
    measure(("verify (Verify) " + label).c_str(), 2000, [&] {
      auto [r, err] = cms::Verify(*made, hashOf);
      // The order matters: err is tested before r is dereferenced. A failure does not stop the
      // runs; it turns the exit code to 1 at the end.
      if (err || !r->DigestMatches || !r->SignatureOK) failed = true;
    });
  }
  // The signatures are detached, so a tool checking the .der files needs the content beside them.
  testsupport::WriteFile(out + "/content.bin", content);
  std::fputs(("peak memory:" + peakMemory() + "\n").c_str(), stdout);
  if (failed) std::fputs("a run failed\n", stderr);
  return failed ? 1 : 0;
}
