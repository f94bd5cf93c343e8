// Helpers shared by the benchmarks: the process's anonymous memory, and a large file signed once
// the way the application signs (an invisible signature by the tests' signer, streamed from the
// mapping).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/memory.h"
#include "internal/cms/sign.h"
#include "internal/pdf/sign.h"
#include "internal/sys/file.h"
#include "tests/pdf_sign/sign_helpers.h"

namespace benchsupport {

inline void Fail(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  std::exit(1);
}

// Signs src into dst (a new file in dst's folder, renamed when complete) under the field name, or
// ends the program.
inline void SignInto(const std::string& src, const std::string& dst, const std::string& field) {
  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  auto bytes = sys::ReadWholeFile(src);
  if (!bytes) Fail("read: " + bytes.error().Message());
  auto file = sys::OutputFile::CreateTemp(std::filesystem::path(dst).parent_path().string(), ".sign-*.tmp");
  if (!file) Fail("create: " + file.error().Message());
  pdf::SignOptions o;
  o.Data = (*bytes)->bytes();
  o.FieldName = field;
  o.Name = "Benchmark";
  o.ContentsSize = pdf::EstimateContentsSize({signer.cert->raw, signer.chain[0]->raw}, false);
  pdf::SignResult r = pdf::SignTo(
      sys::SinkTo(file->get(), *bytes), o,
      [&](std::string_view digest) {
        return cms::SignDetached(
            digest, signer.cert, signer.chain, [&](std::string_view d) { return signer.key.Sign(d); }, nullptr, true,
            base::Time::FromUnix(1790000000));
      },
      nullptr);
  base::Error closed = (*file)->Close();
  if (r.Err || closed) Fail("sign: " + (r.Err ? r.Err : closed).Message());
  std::filesystem::rename((*file)->path(), dst);
}

}  // namespace benchsupport
