// Verifies a generated PDF carrying 3 signatures as the verification screen does (VerifyFile,
// over a platform whose chain check trusts the signer) and prints the wall time and the bytes
// hashed. The file is made once, by signing a generated file three times.
//   bench_verify <folder> [size in MiB]   (default 1024; keeps <folder>/signed.pdf)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/large_pdf.h"
#include "bench/support.h"
#include "internal/base/format.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/sign.h"
#include "internal/desktop/core/app.h"
#include "tests/support/fake_platform.h"
#include "internal/pdf/sign.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/pdf_sign/sign_helpers.h"

namespace {

namespace fs = std::filesystem;

using benchsupport::Fail;
using benchsupport::SignInto;

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::int64_t mib = argc > 2 ? std::stoll(argv[2]) : 1024;
  const std::string path = dir + "/signed.pdf";
  std::error_code ec;
  const auto have = fs::file_size(path, ec);
  if (ec || static_cast<std::int64_t>(have) < (mib << 20) || static_cast<std::int64_t>(have) > (mib << 20) + (1 << 20)) {
    if (!benchsupport::WriteLargePDF(dir + "/step0.pdf", mib << 20)) Fail("cannot write the input");
    for (int i = 1; i <= 3; ++i)
      SignInto(dir + "/step" + std::to_string(i - 1) + ".pdf", dir + "/step" + std::to_string(i) + ".pdf",
               "Ky" + std::to_string(i));
    fs::rename(dir + "/step3.pdf", path);
    for (int i = 0; i < 3; ++i) fs::remove(dir + "/step" + std::to_string(i) + ".pdf");
  }

  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  plat->chains[certinfo::Thumbprint(*pdftest::OurSigner().cert)] = desktop::ChainResult{{}, true, false, true, ""};
  auto app = desktop::App::New(plat);
  if (!app) Fail("app: " + app.error().Message());

  const std::int64_t h0 = sys::BytesHashed();
  const auto t0 = std::chrono::steady_clock::now();
  auto rep = (*app)->VerifyFile(base::Context(), path);
  const auto t1 = std::chrono::steady_clock::now();
  const std::int64_t hashed = sys::BytesHashed() - h0;
  if (!rep) Fail("verify: " + rep.error().Message());
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  std::printf("%s\n", base::Sprintf("input %d bytes (%s), %d signatures, verdict %s", size, path,
                                    static_cast<std::int64_t>(rep->Signatures.size()), rep->Verdict)
                          .c_str());
  std::printf("%s\n", base::Sprintf("VerifyFile: %.2f s wall, %d bytes hashed (%.2f x the file)",
                                    std::chrono::duration<double>(t1 - t0).count(), hashed,
                                    static_cast<double>(hashed) / static_cast<double>(size))
                          .c_str());
  return rep->Verdict == "valid" ? 0 : 1;
}
