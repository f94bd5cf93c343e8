/*
 * Pins down which coded error each file or PDF failure gives, then how the file list takes,
 * analyses and drops rows. The first half feeds hand-made errors to the two mappings and real
 * files to the whole-file read, some of them cut short or too large to hold. The second half works
 * through an AppFixture, adding files made for the test and reading the rows back as snapshots.
 * Many texts shown to the user are compared in full, so a change of wording shows up here too.
 */
#include "internal/desktop/core/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/pdf/sign.h"
#include "internal/sys/hash.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/signing_fixture.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

using testsupport::ShellQuote;

// ASSERT_EQ returns from this helper alone, so a failed command marks the test as failed but its
// caller still runs on.
void sh(const std::string& cmd) {
  auto r = testsupport::RunTool(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// Path, number and text are the same for each kind, so the kind is what decides the code in the
// table below.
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
      {"changed under the read", fileErr(sys::FileErrorKind::Changed), "KX-218"},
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
    // As must not give null here, because every mapped error has to carry a code. The detail is
    // the message of the outermost error, so a wrapped cause shows its wrapping text.
    apperr::Ptr e = apperr::As(mapFileErr(c.err, "a.pdf"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->detail, c.err.Message());
    // The disk-full message speaks of the drive and does not name the file, so its exact text is
    // checked after the loop instead.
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
  // KX-204 is not a code this mapping picks itself; getting the same pointer back shows that a
  // coded error skips the choice.
  apperr::Ptr coded = apperr::New("KX-204", 5, "a.pdf", 3);
  EXPECT_EQ(apperr::As(mapPDFErr(coded->Err(), "a.pdf")), coded);
}

// Runs a failed read through the mapping and gives the code alone, so the name "x" does not
// matter.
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
  // The limit itself, 2 GiB less one byte, is still accepted. truncate sets the length without
  // writing data, so both files take little room where the file system keeps holes.
  sh("truncate -s " + std::to_string(sys::kMaxWholeFile) + " " + ShellQuote(dir + "/largest.pdf"));
  EXPECT_EQ(codeOfRead(dir + "/largest.pdf"), "ok");
#ifdef _WIN32
  // Held open without sharing by another program.
  std::wstring w = sys::NativePath(dir + "/largest.pdf");
  // Share mode 0 lets no other open succeed while the handle lives, not even one from this same
  // process, so the read below meets a sharing violation.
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
  // At 100 bytes over 64 MiB the file is mapped rather than copied into memory. The assertion
  // below makes sure of that, because a copy could not fault.
  sh("head -c " + std::to_string((64LL << 20) + 100) + " /dev/urandom > " + ShellQuote(p));
  auto r = readFileMapped(p);
  ASSERT_TRUE(r.ok() && (*r)->mapped());
  // The file is cut while the mapping is alive, and the hash then touches all of its bytes. The
  // digest is thrown away: what counts is the access, which is why Fault() is asked after it.
  sh("truncate -s 0 " + ShellQuote(p));
  (void)sys::SHA256((*r)->bytes());
  base::Error f = (*r)->Fault();
  ASSERT_TRUE(f);
  apperr::Ptr e = apperr::As(mapFileErr(f, "cut.pdf"));
  EXPECT_EQ(e->code, "KX-218");
}

// With the address space too small for the file, neither the read into memory nor the mapping
// may pass for a missing file.
TEST(ReadFileMappedDeathTest, NoRoomIsNotAMissingFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space this test takes away";
#else
  // The threadsafe style starts the test program anew for the child instead of going on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = testsupport::ScratchDir("files-nomem");
  // One file is a byte under 64 MiB and the other has the largest size accepted, so that both ways
  // of holding a file meet the limit.
  sh("truncate -s " + std::to_string((64LL << 20) - 1) + " " + ShellQuote(dir + "/read.pdf"));
  sh("truncate -s " + std::to_string(sys::kMaxWholeFile) + " " + ShellQuote(dir + "/map.pdf"));
  for (const char* name : {"read.pdf", "map.pdf"}) {
    SCOPED_TRACE(name);
    std::string p = dir + "/" + name;
    // The limit is set in the child process, so the parent keeps its address space. statm begins
    // with the total size in pages and stoull stops at the blank after that number; times 4096 it
    // gives bytes where pages are 4 KiB. The child prints the code as well as exiting by it, so a
    // mismatch shows what was received.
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

// ---- the file list ----

namespace desktop {
namespace {

using desktoptest::AppFixture;

std::string onePDF(int pages) { return pdftest::ClassicPDF(pdftest::PagesObjects(pages)); }

std::string signedPDF() {
  pdf::SignOptions o;
  std::string plain = onePDF(2), out;
  o.Data = plain;
  // An error counts as true, so EXPECT_FALSE means that signing worked. plain outlives the call,
  // whichever way the options hold its bytes.
  EXPECT_FALSE(pdftest::SignWithCMS(o, &out));
  return out;
}

// Puts code and message together in the order of the errors, so one comparison covers all three.
std::vector<std::string> codes(const AddResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e->code + " " + e->message);
  return out;
}

TEST(FileList, AddFilesTakesFilesFoldersAndRefusals) {
  AppFixture fx("files-add");
  sh("mkdir -p " + ShellQuote(fx.root + "/in/sub"));
  fx.file("in/a.pdf", onePDF(3));
  fx.file("in/b.txt", "text");
  fx.file("in/c.docx", "word");
  fx.file("in/sub/d.pdf", onePDF(1));
  fx.file("x.zip", "zip");
  // The folder gives a.pdf and c.docx; b.txt is passed over without an error and sub is not
  // entered. The second entry is a.pdf again inside quotes and blanks, and the empty one counts
  // for nothing. That leaves two rows and two errors, for the missing file and the archive.
  AddResult r = fx->files().add(
      {fx.root + "/in", "\"  " + fx.root + "/in/a.pdf \"", "", fx.root + "/none.pdf", fx.root + "/x.zip"}, false);
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(codes(r),
            (std::vector<std::string>{"KX-211 Không tìm thấy tệp “none.pdf”.",
                                      "KX-215 Tệp “x.zip” không phải PDF, Word, Excel hoặc ảnh nên không ký được."}));
  auto rows = fx->files().list().snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "a.pdf");
  EXPECT_EQ(rows[0].Kind, "pdf");
  EXPECT_EQ(rows[0].Pages, 3);
  EXPECT_EQ(rows[0].Condition, "Chưa có chữ ký (3 trang)");
  EXPECT_EQ(rows[0].State, "waiting");
  EXPECT_EQ(rows[0].StateText, "Chờ ký");
  EXPECT_EQ(rows[0].Template, "mac-dinh");
  EXPECT_TRUE(rows[0].Checked);
  EXPECT_EQ(rows[0].ID.size(), 16u);
  EXPECT_EQ(rows[0].Preview.size(), 32u);
  EXPECT_EQ(rows[1].Name, "c.docx");
  EXPECT_EQ(rows[1].Condition, "File Word - sẽ chuyển sang PDF");
  // The quoted path named a.pdf again: no second row; nor does the path in other letter case.
#ifndef _WIN32
  fx.file("in/A.PDF", onePDF(1));
#endif
  // Where letter case tells files apart, the file made above really exists, so the 0 comes from
  // the comparison of paths and not from a missing file.
  EXPECT_EQ(fx->files().add({fx.root + "/in/A.PDF"}, false).added, 0);
  // Uploads are never duplicates.
  EXPECT_EQ(fx->files().add({fx.root + "/in/a.pdf"}, true).added, 1);
  EXPECT_EQ(fx->files().add({fx.root + "/in/a.pdf"}, true).added, 1);
  rows = fx->files().list().snapshot();
  ASSERT_EQ(rows.size(), 4u);
  // Two local rows and two uploads make four, so rows[3] is the second upload. Keys without a
  // value are left out of the JSON: no "problem" here, no "uploaded" for the local row.
  Json j = FileRowToJSON(rows[3]);
  EXPECT_EQ(j["uploaded"], true);
  EXPECT_EQ(j.dump().find("\"problem\""), std::string::npos);
  EXPECT_EQ(FileRowToJSON(rows[0]).dump().find("\"uploaded\""), std::string::npos);
}

TEST(FileList, OnePathAddedAtOnceByManyCallersIsOneRow) {
  AppFixture fx("files-race");
  std::string p = fx.file("a.pdf", onePDF(40));
  std::vector<std::thread> ts;
  std::atomic<int> added{0};
  // Several callers may find the path absent at first. The append decides under the list's lock,
  // so one of them counts 1 and the other seven 0.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { added += fx->files().add({p}, false).added; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(fx->files().list().snapshot().size(), 1u);
}

TEST(FileList, AnalysisConditions) {
  AppFixture fx("files-analysis");
  struct Case {
    std::string name, data, condition, problem;
    int pages, sigs;
  } cases[] = {
      {"plain.pdf", onePDF(3), "Chưa có chữ ký (3 trang)", "", 3, 0},
      {"signed.pdf", signedPDF(), "Đã có 1 chữ ký (2 trang)", "", 2, 1},
      {"locked.pdf", pdftest::ClassicPDF(pdftest::OnePageObjects(), " /Encrypt << /Filter /Standard >>"),
       "Có mật khẩu - không ký được", "KX-201", 0, 0},
      {"broken.pdf", "%PDF-1.7\nnothing here", "Lỗi cấu trúc PDF", "KX-202", 0, 0},
      {"photo.png", "png", "File ảnh - sẽ chuyển sang PDF", "", 0, 0},
      {"sheet.xlsx", "xlsx", "File Excel - sẽ chuyển sang PDF", "", 0, 0},
  };
  // Pages stay 0 wherever no page count was obtained. The picture and the sheet hold no real image
  // or workbook data, which shows that their condition does not depend on the content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fx->files().add({fx.file(c.name, c.data)}, false).added, 1);
    // Rows keep the order in which they were added, so back() is the one just added.
    FileRow r = fx->files().list().snapshot().back();
    EXPECT_EQ(r.Condition, c.condition);
    EXPECT_EQ(r.Problem ? r.Problem->code : "", c.problem);
    EXPECT_EQ(r.Pages, c.pages);
    EXPECT_EQ(r.SigCount, c.sigs);
  }
  // Over 1 GiB the file is left to the large-file job unread; exactly 1 GiB is still read.
  sh("truncate -s " + std::to_string((1LL << 30) + 1) + " " + ShellQuote(fx.root + "/huge.pdf"));
  sh("truncate -s " + std::to_string(1LL << 30) + " " + ShellQuote(fx.root + "/gib.pdf"));
  ASSERT_EQ(fx->files().add({fx.root + "/huge.pdf", fx.root + "/gib.pdf"}, false).added, 2);
  auto rows = fx->files().list().snapshot();
  EXPECT_EQ(rows[rows.size() - 2].Condition, "Tệp rất lớn - dùng Ký PDF dung lượng lớn");
  EXPECT_EQ(rows[rows.size() - 2].Problem, nullptr);
  // gib.pdf is nothing but zeros, so a structure error shows that it was read, whereas huge.pdf
  // has no problem recorded.
  EXPECT_EQ(rows.back().Condition, "Lỗi cấu trúc PDF");
}

#ifndef _WIN32
// An upload analysed while another program keeps cutting the file short and growing it again:
// never a crash, and a read that faulted is a file error, not a verdict on zeros. The analyses go
// on until one has faulted: on a busy machine the cutting thread may not run between the first few
// hundred of them.
TEST(FileList, UploadCutShortDuringAnalysisIsAFileError) {
  AppFixture fx("files-churn");
  std::string p = fx.file("up.pdf", "");
  // Stopped and joined when the test returns, a failed assertion included.
  std::jthread churn([&](std::stop_token stop) {
    // The file swings between 96 MiB and nothing through this one descriptor. 96 MiB is above the
    // size that the earlier test sees mapped, so a cut can strike during the analysis.
    int fd = ::open(p.c_str(), O_WRONLY);
    while (!stop.stop_requested()) {
      (void)::ftruncate(fd, 96 << 20);
      (void)::ftruncate(fd, 0);
    }
    ::close(fd);
  });
  int faulted = 0;
  // The deadline turns a run without a single fault into the failed check at the end, not an
  // endless loop.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (faulted == 0 && std::chrono::steady_clock::now() < giveUp) {
    ASSERT_EQ(fx->files().add({p}, true).added, 1);
    FileRow r = fx->files().list().snapshot().back();
    // An empty file and one full of zeros are both no PDF, so each analysis must record a problem,
    // whether it faulted or not.
    ASSERT_NE(r.Problem, nullptr);
    if (r.Problem->code == "KX-218") {
      ++faulted;
      EXPECT_EQ(r.Condition, "Không đọc được tệp");
    } else {
      EXPECT_EQ(r.Problem->code, "KX-202");
    }
    // The file lies outside the tmp folder, so removing its upload row leaves it in place for the
    // next round.
    fx->files().list().remove({r.ID});  // the list stays one row long however long this takes
  }
  EXPECT_EQ(faulted, 1);
}
#endif

TEST(FileList, RemoveTakesConvertedAndUploadedFilesAlong) {
  AppFixture fx("files-remove");
  // An upload's own folder in the tmp folder goes with it; a folder elsewhere never does.
  // Made here, not by a shell: under wine the tmp folder is a Windows path.
  std::filesystem::create_directories(fx->tmpDir() + "/up1");
  std::filesystem::create_directories(fx.root + "/mine");
  std::string up = fx->tmpDir() + "/up1/u.pdf";
  testsupport::WriteFile(up, onePDF(1));
  std::string mine = fx.file("mine/m.pdf", onePDF(1));
  std::string conv = fx.file("conv.pdf", onePDF(1));
  // u.pdf enters twice, here as a local row and below as an upload. The rows are then a.docx,
  // u.pdf, b.pdf, u.pdf and m.pdf, and the ids removed are those at 0, 3 and 4.
  ASSERT_EQ(fx->files().add({fx.file("a.docx", "d"), up, fx.file("b.pdf", onePDF(1))}, false).added, 3);
  ASSERT_EQ(fx->files().add({up, mine}, true).added, 2);
  auto rows = fx->files().list().snapshot();
  // Sets the path that a conversion would have recorded, so the test needs no converter.
  fx->files().list().update(rows[0].ID, [&](FileRow& r) { r.pdfPath = conv; });
  fx->files().list().remove({rows[0].ID, rows[3].ID, rows[4].ID});
  rows = fx->files().list().snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // The local row of u.pdf stays although its file went with the upload's folder: rows are removed
  // by id, not by path.
  EXPECT_EQ(rows[0].Name, "u.pdf");
  EXPECT_EQ(rows[1].Name, "b.pdf");
  EXPECT_FALSE(std::filesystem::exists(conv));
  EXPECT_FALSE(std::filesystem::exists(fx->tmpDir() + "/up1"));
  EXPECT_TRUE(std::filesystem::exists(mine));
}

TEST(FileList, KindsAndBoxTexts) {
  struct {
    const char* path;
    const char* kind;
  } kinds[] = {{"a.PDF", "pdf"}, {"C:\\x.y\\b.Docx", "word"}, {"c.csv", "excel"}, {"d.TIFF", "image"},
               {"e.zip", ""},    {"/a.pdf/noext", ""},        {"f.", ""}};
  // The extension is taken from the last path element, in either letter case: "/a.pdf/noext" has
  // none, and the dot in "x.y" is not mistaken for one.
  for (const auto& k : kinds) EXPECT_EQ(kindOf(k.path), k.kind) << k.path;

  FileRow row;
  Box page2;
  page2.Page = 2;
  Box all;
  all.All = true;
  // A row without boxes of its own falls back on the defaults, marked "(mặc định)", unless signing
  // is invisible. With no defaults either, it is the last page.
  EXPECT_EQ(boxSummary(row, {}, true), "Ký ẩn");
  EXPECT_EQ(boxSummary(row, {}, false), "Trang cuối (mặc định)");
  EXPECT_EQ(boxSummary(row, {page2}, false), "Trang 2 (mặc định)");
  EXPECT_EQ(boxSummary(row, {page2, all}, false), "2 vị trí (mặc định)");
  row.Boxes = {page2, page2, all};
  // Boxes set on the row win over invisible signing. More than one is given as a count of boxes,
  // not of pages, so two on page 2 and one on all pages make 3.
  EXPECT_EQ(boxSummary(row, {}, true), "3 vị trí");
  row.Boxes = {all};
  EXPECT_EQ(boxSummary(row, {}, false), "Tất cả trang");
  // A box with neither a page nor All set means the last page. AllPages, set next, wins over that
  // same box.
  row.Boxes = {Box{}};
  EXPECT_EQ(boxSummary(row, {}, false), "Trang cuối");
  row.AllPages = true;
  EXPECT_EQ(boxSummary(row, {}, false), "Tất cả trang");
}

}  // namespace
}  // namespace desktop
