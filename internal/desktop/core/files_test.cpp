#include "internal/desktop/core/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "internal/apperr/apperr.h"
#include "internal/pdf/sign.h"
#include "internal/sys/hash.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

using testsupport::ShellQuote;

void sh(const std::string& cmd) {
  auto r = testsupport::RunTool(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

base::Error fileErr(sys::FileErrorKind kind) {
  return base::Error(std::make_shared<sys::FileError>("open", "/x/a.pdf", 5, kind, "system text"));
}

TEST(MapFileErr, EachCauseHasItsCode) {
  struct Case {
    const char* what;
    base::Error err;
    const char* code;
  } cases[] = {
      {"missing", fileErr(sys::FileErrorKind::NotFound), "KX-211"},
      {"in use", fileErr(sys::FileErrorKind::SharingViolation), "KX-212"},
      {"changed under the read", fileErr(sys::FileErrorKind::Changed), "KX-212"},
      {"access denied", fileErr(sys::FileErrorKind::Permission), "KX-212"},
      {"disk full", fileErr(sys::FileErrorKind::DiskFull), "KX-214"},
      {"no memory", fileErr(sys::FileErrorKind::NoMemory), "KX-217"},
      {"a folder", fileErr(sys::FileErrorKind::IsDirectory), "KX-211"},
      {"other", fileErr(sys::FileErrorKind::Other), "KX-211"},
      {"plain", base::New("something odd"), "KX-211"},
      {"too large", base::Wrap(sys::ErrFileTooLarge(), "read a.pdf: file too large"), "KX-216"},
      {"wrapped", base::Wrap(fileErr(sys::FileErrorKind::SharingViolation), "reading: in use"), "KX-212"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apperr::Ptr e = apperr::As(mapFileErr(c.err, "a.pdf"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->detail, c.err.Message());
    if (std::string(c.code) != "KX-214") {
      EXPECT_NE(e->message.find("“a.pdf”"), std::string::npos) << e->message;
    }
  }
  EXPECT_EQ(apperr::As(mapFileErr(fileErr(sys::FileErrorKind::DiskFull), "a.pdf"))->message, "Ổ đĩa lưu tệp đã đầy.");
  // A coded error already made is passed on as the very same record.
  apperr::Ptr coded = apperr::New("KX-213", "D:\\out");
  EXPECT_EQ(apperr::As(mapFileErr(base::Wrap(coded->Err(), "wrapped"), "a.pdf")), coded);
}

TEST(MapPDFErr, EngineRefusalsHaveTheirCodes) {
  struct Case {
    const char* what;
    base::Error err;
    const char* code;
  } cases[] = {
      {"encrypted", pdf::ErrEncrypted(), "KX-201"},
      {"encrypted, wrapped", base::Wrap(pdf::ErrEncrypted(), "open: encrypted"), "KX-201"},
      {"certified", pdf::ErrCertified(), "KX-203"},
      {"damaged", base::New("PDF thiếu /Root"), "KX-202"},
      {"end of data", pdf::ErrEndOfData(), "KX-202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apperr::Ptr e = apperr::As(mapPDFErr(c.err, "hợp đồng.pdf"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->detail, c.err.Message());
    EXPECT_NE(e->message.find("“hợp đồng.pdf”"), std::string::npos);
  }
  apperr::Ptr coded = apperr::New("KX-204", 5, "a.pdf", 3);
  EXPECT_EQ(apperr::As(mapPDFErr(coded->Err(), "a.pdf")), coded);
}

std::string codeOfRead(const std::string& path) {
  auto r = readFileMapped(path);
  if (r.ok()) return "ok";
  return apperr::As(mapFileErr(r.error(), "x"))->code;
}

TEST(ReadFileMapped, RealFailuresMapToTheirCodes) {
  std::string dir = testsupport::ScratchDir("files-read");
  EXPECT_EQ(codeOfRead(dir + "/none.pdf"), "KX-211");
  EXPECT_EQ(codeOfRead(dir), "KX-211");
  // 2 GiB exactly: one byte over the limit, refused before anything is read.
  sh("truncate -s " + std::to_string(sys::kMaxWholeFile + 1) + " " + ShellQuote(dir + "/big.pdf"));
  EXPECT_EQ(codeOfRead(dir + "/big.pdf"), "KX-216");
  sh("truncate -s " + std::to_string(sys::kMaxWholeFile) + " " + ShellQuote(dir + "/largest.pdf"));
  EXPECT_EQ(codeOfRead(dir + "/largest.pdf"), "ok");
#ifdef _WIN32
  // Held open without sharing by another program.
  std::wstring w = sys::NativePath(dir + "/largest.pdf");
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(codeOfRead(dir + "/largest.pdf"), "KX-212");
  CloseHandle(h);
#endif
}

#ifndef _WIN32
TEST(ReadFileMapped, FileCutShortUnderTheMappingIsAFileErrorNotACrash) {
  std::string dir = testsupport::ScratchDir("files-cut");
  std::string p = dir + "/cut.pdf";
  sh("head -c " + std::to_string(sys::kMapThreshold + 100) + " /dev/urandom > " + ShellQuote(p));
  auto r = readFileMapped(p);
  ASSERT_TRUE(r.ok() && (*r)->mapped());
  sh("truncate -s 0 " + ShellQuote(p));
  (void)sys::SHA256((*r)->bytes());
  base::Error f = (*r)->Fault();
  ASSERT_TRUE(f);
  apperr::Ptr e = apperr::As(mapFileErr(f, "cut.pdf"));
  EXPECT_EQ(e->code, "KX-212");
}

// With the address space too small for the file, neither the read into memory nor the mapping
// may pass for a missing file.
TEST(ReadFileMappedDeathTest, NoRoomIsNotAMissingFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space this test takes away";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = testsupport::ScratchDir("files-nomem");
  sh("truncate -s " + std::to_string(sys::kMapThreshold - 1) + " " + ShellQuote(dir + "/read.pdf"));
  sh("truncate -s " + std::to_string(sys::kMaxWholeFile) + " " + ShellQuote(dir + "/map.pdf"));
  for (const char* name : {"read.pdf", "map.pdf"}) {
    SCOPED_TRACE(name);
    std::string p = dir + "/" + name;
    EXPECT_EXIT(
        {
          // 48 MiB more than the process holds now: far below either file.
          rlimit lim{};
          getrlimit(RLIMIT_AS, &lim);
          lim.rlim_cur = (48u << 20) + std::stoull(testsupport::ReadFile("/proc/self/statm")) * 4096;
          setrlimit(RLIMIT_AS, &lim);
          std::string code = codeOfRead(p);
          std::fprintf(stderr, "code %s\n", code.c_str());
          std::exit(code == "KX-217" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "code KX-217");
  }
#endif
}
#endif

}  // namespace
}  // namespace desktop
