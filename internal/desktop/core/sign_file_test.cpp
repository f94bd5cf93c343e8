#include "internal/desktop/core/sign_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/paths.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/cms/tsa.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/signing_fixture.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using desktoptest::AppFixture;
using desktoptest::TestKeys;

std::string sha(const std::string& path) { return base::HexEncode(sys::SHA256(testsupport::ReadFile(path))); }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int tempsIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(".kestrova-", 0) == 0;
  return n;
}

Box onPage(int page, const std::string& cert = "") {
  Box b;
  b.Page = page;
  b.X = 0.1;
  b.Y = 0.1;
  b.Cert = cert;
  return b;
}

struct Signing {
  AppFixture fx;
  TestKeys keys;
  std::string out;
  std::vector<std::pair<double, std::string>> steps;
  int maxTemps = 0;

  explicit Signing(const std::string& name) : fx(name) {
    out = fx.root + "/out";
    fs::create_directories(out);
  }
  base::Result<std::string> sign(const std::string& src, const std::vector<sigGroup>& groups,
                                 const base::Context& ctx = base::Context(), std::string outPath = "") {
    if (outPath.empty()) outPath = out + "/" + baseName(src);
    return fx->signer().sign(
        ctx, src, outPath, baseName(src), groups,
        [&](double f, const std::string& s) {
          if (steps.empty() || steps.back().second != s || f == 1 || s == "Đang kiểm tra lại chữ ký")
            steps.emplace_back(f, s);
          maxTemps = std::max(maxTemps, tempsIn(out));
        },
        keys.source());
  }
  std::string code(const base::Result<std::string>& r) {
    if (r.ok()) return "ok";
    auto e = apperr::As(r.error());
    return e ? e->code : r.error().Message();
  }
};

int sigCount(const std::string& path) {
  auto s = pdf::Signatures(testsupport::ReadFile(path), false);
  return s.ok() ? static_cast<int>(s->size()) : -1;
}

TEST(SignFile, OneCertificateOneBox) {
  Signing s("sign-one");
  std::string thumb = s.keys.add("signer");
  std::string src = s.fx.file("a.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(2)));
  std::string before = sha(src);
#ifndef _WIN32
  const mode_t mask = ::umask(022);
#endif
  auto r = s.sign(src, {sigGroup{thumb, {onPage(0)}, false}});
#ifndef _WIN32
  ::umask(mask);
  // A copy colleagues on a shared folder can open, as any other program's file.
  if (r.ok()) {
    EXPECT_EQ(fs::status(*r).permissions(), fs::perms(0644));
  }
#endif
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, s.out + "/a.pdf");
  EXPECT_EQ(sigCount(*r), 1);
  EXPECT_EQ(sha(src), before);
  EXPECT_EQ(entries(s.out), std::vector<std::string>{"a.pdf"});
  ASSERT_GE(s.steps.size(), 3u);
  EXPECT_EQ(s.steps.front(), std::make_pair(0.0, std::string("Đang ký")));
  auto verifying = std::find_if(s.steps.begin(), s.steps.end(),
                                [](auto& p) { return p.second == "Đang kiểm tra lại chữ ký"; });
  ASSERT_NE(verifying, s.steps.end());
  EXPECT_EQ(verifying->first, 0.5);
  EXPECT_EQ(s.steps.back(), std::make_pair(1.0, std::string("Đã ký")));
  EXPECT_EQ(s.keys.asks[thumb], 1);
}

TEST(SignFile, TwoCertificatesTwoBoxesEachOnASignedFile) {
  Signing s("sign-four");
  std::string a = s.keys.add("signer"), b = s.keys.add("org");
  pdf::SignOptions o;
  std::string plain = pdftest::ClassicPDF(pdftest::PagesObjects(3)), signedOnce;
  o.Data = plain;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedOnce));
  std::string src = s.fx.file("b.pdf", signedOnce);
  auto r = s.sign(src, {sigGroup{a, {onPage(1), onPage(2)}, false}, sigGroup{b, {onPage(3), onPage(0)}, false}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(sigCount(*r), 5);
  std::vector<std::string> texts;
  for (const auto& [f, t] : s.steps) {
    if (t.rfind("Đang ký chữ ký", 0) == 0 && (texts.empty() || texts.back() != t)) texts.push_back(t);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Đang ký chữ ký 1/4", "Đang ký chữ ký 2/4", "Đang ký chữ ký 3/4",
                                             "Đang ký chữ ký 4/4"}));
  // The disk never held more than the pass being written and the one before it.
  EXPECT_LE(s.maxTemps, 2);
  EXPECT_EQ(entries(s.out), std::vector<std::string>{"b.pdf"});
}

TEST(SignFile, AllPagesBoxOnTenPagesIsTenUpdates) {
  Signing s("sign-ten");
  std::string a = s.keys.add("signer");
  std::string src = s.fx.file("c.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(10)));
  Box all = onPage(0);
  all.All = true;
  auto r = s.sign(src, {sigGroup{a, {all}, false}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string signedFile = testsupport::ReadFile(*r);
  EXPECT_EQ(sigCount(*r), 10);
  int eofs = 0;
  for (std::size_t p = 0; (p = signedFile.find("%%EOF", p)) != std::string::npos; ++p) ++eofs;
  EXPECT_EQ(eofs, 11);
  EXPECT_LE(s.maxTemps, 2);
}

// "Ký tất cả trang" on a contract of 200 pages: one job of 200 signatures, each of which a real
// validator reads as valid, the last covering the whole file. Any number of signatures is signed
// as long as the signed copy stays within the reading limit.
TEST(SignFile, AllPagesBoxOnTwoHundredPagesInOneJob) {
  KX_REQUIRE_TOOLS("pdfsig");
  Signing s("sign-200");
  std::string a = s.keys.add("signer");
  std::string src = s.fx.file("hop dong.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(200)));
  Box all = onPage(0);
  all.All = true;
  auto r = s.sign(src, {sigGroup{a, {all}, false}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(sigCount(*r), 200);
  EXPECT_EQ(s.keys.asks[a], 1);
  const auto v = testsupport::RunTool("pdfsig -nocert " + testsupport::ShellQuote(*r) + " 2>&1");
  int valid = 0;
  for (std::size_t p = 0; (p = v.output.find("Signature is Valid.", p)) != std::string::npos; ++p) ++valid;
  EXPECT_EQ(valid, 200) << v.output.substr(0, 2000);
  EXPECT_EQ(v.output.find("Signature is Invalid"), std::string::npos);
  EXPECT_NE(v.output.find("Signature #200"), std::string::npos);
  // The last one covers the whole file.
  const std::size_t last = v.output.find("Signature #200");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(v.output.find("Total document signed", last), std::string::npos) << v.output.substr(last);
  EXPECT_EQ(entries(s.out), std::vector<std::string>{"hop dong.pdf"});
}

TEST(SignFile, ContentsRetriedOnceWithRoom) {
  Signing s("sign-retry");
  std::string a = s.keys.add("signer");
  auto key = s.keys.keys[a];
  auto& soft = desktoptest::Soft(*key);
  std::string src = s.fx.file("d.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(1)));
  // The chain grows by ten certificates at each signature, after the room for it was reserved:
  // the first CMS does not fit, the retry with room to spare does.
  int made = 0;
  auto grow = [&](std::string_view d, const cmstest::SoftKey& k) {
    for (int i = 0; i < 10; ++i) {
      // Copies of the root that differ in their signature bytes (a CMS embeds a certificate once).
      std::string der = cmstest::CertDER("root");
      der[der.size() - 1] = static_cast<char>(++made);
      key->chain.push_back(*cms::ParseCertificate(der));
    }
    return k.Sign(d);
  };
  soft.hook = [&](std::string_view d, const cmstest::SoftKey& k) -> base::Result<std::string> {
    if (soft.signs == 1) return grow(d, k);
    return k.Sign(d);
  };
  auto r = s.sign(src, {sigGroup{a, {}, true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(soft.signs.load(), 2);
  EXPECT_EQ(sigCount(*r), 1);
  // Growing again at the retry: a second misfit is the end.
  soft.signs = 0;
  key->chain = {cmstest::Cert("root")};
  soft.hook = grow;
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {}, true}})), "KX-120");
  EXPECT_EQ(soft.signs.load(), 2);
  EXPECT_EQ(entries(s.out), std::vector<std::string>{"d.pdf"});
}

TEST(SignFile, KeyAndTimestampFailures) {
  Signing s("sign-fail");
  std::string a = s.keys.add("signer");
  auto key = s.keys.keys[a];
  std::string src = s.fx.file("e.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(1)));
  ASSERT_FALSE(saveConfig(s.fx->cfg(), s.fx->log(), [&](Config& c) { c.SavedPins[a] = "c2VhbGVk"; }));
  desktoptest::Soft(*key).hook = [](std::string_view, const cmstest::SoftKey&) -> base::Result<std::string> {
    return apperr::Err(apperr::New("KX-112"));
  };
  // A wrong PIN typed into the token's own prompt leaves the saved one alone ...
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {}, true}})), "KX-112");
  EXPECT_EQ(s.fx->cfg().Get().SavedPins.count(a), 1u);
  // ... a wrong saved PIN is forgotten.
  key->usedSavedPIN = true;
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {}, true}})), "KX-112");
  EXPECT_EQ(s.fx->cfg().Get().SavedPins.count(a), 0u);
  desktoptest::Soft(*key).hook = nullptr;

  key->tsa = cms::TSAClient{};
  key->tsa->URL = "http://127.0.0.1:1/ok";
  key->tsa->Timeout = std::chrono::milliseconds(5000);
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {onPage(1)}, false}})), "KX-305");
  EXPECT_TRUE(entries(s.out).empty());
  // A failure of the key whose text happens to speak of a timestamp is still the key's.
  desktoptest::Soft(*key).hook = [](std::string_view, const cmstest::SoftKey&) -> base::Result<std::string> {
    return base::New("thiết bị từ chối ký dấu thời gian");
  };
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {onPage(1)}, false}})), "KX-120");
  desktoptest::Soft(*key).hook = nullptr;
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{"0000", {}, true}})), "KX-101");
  EXPECT_EQ(s.code(s.sign(src, {sigGroup{a, {onPage(4)}, false}})), "KX-204");
  EXPECT_EQ(s.code(s.sign(s.fx.root + "/none.pdf", {sigGroup{a, {}, true}})), "KX-211");
  EXPECT_TRUE(entries(s.out).empty());
}

TEST(SignFile, WithATimestampFromARealTSA) {
  Signing s("sign-tsa");
  std::string a = s.keys.add("signer");
  cmstest::TSAServer server;
  auto& key = *s.keys.keys[a];
  key.tsa = cms::TSAClient{};
  key.tsa->URL = server.URL("ok");
  key.tsa->HTTP = cms::TSAHttp{std::make_shared<cmstest::CurlToolTransport>(), std::chrono::milliseconds(20000), "",
                               ""};
  std::string src = s.fx.file("f.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(1)));
  auto r = s.sign(src, {sigGroup{a, {}, true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto sigs = pdf::Signatures(testsupport::ReadFile(*r));
  ASSERT_TRUE(sigs.ok() && sigs->size() == 1);
  auto parsed = cms::Parse((*sigs)[0].Contents);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->TimestampToken.has_value());
  EXPECT_TRUE(parsed->SigningTime.IsZero());
}

TEST(SignFile, CancelledBetweenPassesLeavesNothing) {
  Signing s("sign-cancel");
  std::string a = s.keys.add("signer");
  std::string src = s.fx.file("g.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(3)));
  auto [ctx, cancel] = base::Context().WithCancel();
  auto& soft = desktoptest::Soft(*s.keys.keys[a]);
  // (A copy: clang 14, which checks the Windows build's locks, cannot capture a structured binding.)
  soft.hook = [&, stop = cancel](std::string_view d, const cmstest::SoftKey& k) {
    stop();  // during the first pass: that pass still finishes
    return k.Sign(d);
  };
  auto r = s.sign(src, {sigGroup{a, {onPage(1), onPage(2), onPage(3)}, false}}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_EQ(soft.signs.load(), 1);
  EXPECT_TRUE(entries(s.out).empty());
}

// Each pass's temporary receives the unchanged bytes while they are hashed: a failure at any stage
// of that (the CMS, a full disk, the source cut short during the copy) leaves nothing in the
// output folder, neither a file under the final name nor the temporary, and the source as it was.
TEST(SignFile, FailuresWhileCopyingAheadLeaveNothing) {
  Signing s("sign-ahead-fail");
  std::string a = s.keys.add("signer");
  // Large: the copy from the mapped file itself is still running when the faults come.
  std::vector<std::string> objs = pdftest::OnePageObjects();
  objs.push_back(pdftest::Stream("", std::string(64 << 20, '%')));
  const std::string doc = pdftest::ClassicPDF(objs);
  const std::string src = s.fx.file("big.pdf", doc);
  auto& soft = desktoptest::Soft(*s.keys.keys[a]);
  // Only pieces at least this far into a temporary of the output folder meet the fault.
  const std::int64_t at = 8 << 20;
  auto inOut = [&](const std::string& path, std::int64_t off) { return off >= at && path.rfind(s.out + "/", 0) == 0; };
  struct stage {
    const char* name;
    std::function<void()> arm;
    std::string code;
  };
  std::vector<stage> stages = {
      {"the CMS fails",
       [&] {
         soft.hook = [](std::string_view, const cmstest::SoftKey&) -> base::Result<std::string> {
           return base::New("token removed");
         };
       },
       "KX-120"},
      {"the disk fills",
       [&] {
         sys::SetWriteHookForTests([&](const std::string& path, std::int64_t off, std::size_t) {
           if (!inOut(path, off)) return base::Error();
           return base::Error(
               std::make_shared<sys::FileError>("write", path, 28, sys::FileErrorKind::DiskFull, "no space"));
         });
       },
       "KX-214"},
#ifndef _WIN32
      // Windows keeps writers out of a mapped file; Linux cannot.
      {"the source is cut short during the copy",
       [&] {
         sys::SetWriteHookForTests([&](const std::string& path, std::int64_t off, std::size_t) {
           if (inOut(path, off)) std::filesystem::resize_file(src, 100000);
           return base::Error();
         });
       },
       "KX-218"},
      {"the source is cut short while it is hashed",
       [&] {
         sys::SetHashHookForTests([&] {
           std::error_code ec;
           if (fs::file_size(src, ec) > 100000) fs::resize_file(src, 100000, ec);
         });
       },
       "KX-218"},
#endif
  };
  for (const stage& st : stages) {
    SCOPED_TRACE(st.name);
    testsupport::WriteFile(src, doc);
    st.arm();
    auto r = s.sign(src, {sigGroup{a, {}, true}});
    sys::SetWriteHookForTests(nullptr);
    sys::SetHashHookForTests(nullptr);
    soft.hook = nullptr;
    EXPECT_EQ(s.code(r), st.code);
    if (st.code == "KX-218") {
      // Changed by another program, which is not holding it open: wait for it, then sign again.
      const apperr::Ptr e = apperr::As(r.error());
      EXPECT_EQ(e->message, "Tệp “big.pdf” bị thay đổi trong lúc Kestrova đang đọc.");
      EXPECT_EQ(e->fix,
                (std::vector<std::string>{"Tệp có thể đang được tải về hoặc đồng bộ: chờ chương trình đó ghi xong tệp.",
                                          "Bấm Ký file lại."}));
    }
    EXPECT_TRUE(entries(s.out).empty());
    if (st.code != "KX-218") {
      EXPECT_TRUE(testsupport::ReadFile(src) == doc);
    }
  }
  // Unharmed, the same file signs.
  testsupport::WriteFile(src, doc);
  auto r = s.sign(src, {sigGroup{a, {}, true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(sigCount(*r), 1);
  EXPECT_EQ(entries(s.out), std::vector<std::string>{"big.pdf"});
}

TEST(SignFile, NoGroupNeverMovesTheSource) {
  Signing s("sign-nogroup");
  pdf::SignOptions o;
  std::string plain = pdftest::ClassicPDF(pdftest::PagesObjects(1)), signedOnce;
  o.Data = plain;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedOnce));
  std::string src = s.fx.file("h.pdf", signedOnce);
  EXPECT_EQ(s.code(s.sign(src, {})), "KX-101");
  EXPECT_EQ(testsupport::ReadFile(src), signedOnce);
  EXPECT_TRUE(entries(s.out).empty());
}

TEST(SignFile, AFileThatTookTheNameMeanwhileIsKept) {
  Signing s("sign-race");
  std::string a = s.keys.add("signer");
  std::string src = s.fx.file("i.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(1)));
  auto& soft = desktoptest::Soft(*s.keys.keys[a]);
  soft.hook = [&](std::string_view d, const cmstest::SoftKey& k) {
    testsupport::WriteFile(s.out + "/i.pdf", "someone else's");
    testsupport::WriteFile(s.out + "/i (2).pdf", "and another");
    return k.Sign(d);
  };
  auto r = s.sign(src, {sigGroup{a, {}, true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, s.out + "/i (3).pdf");
  EXPECT_EQ(testsupport::ReadFile(s.out + "/i.pdf"), "someone else's");
  EXPECT_EQ(testsupport::ReadFile(s.out + "/i (2).pdf"), "and another");
  EXPECT_EQ(sigCount(*r), 1);
}

// Objects appended after the last table, with startxref repeated a few bytes off it: viewers
// rebuild the file and show the new page, our reader keeps to the table. Signing on that view
// would point the new update's /Prev at the older table and every viewer would then show the
// older page: the file is refused before any key, and nothing is written.
TEST(SignFile, ObjectsAfterTheLastTableAreRefusedBeforeAnyKey) {
  Signing s("sign-appended");
  std::string a = s.keys.add("signer");
  auto page = [](const std::string& text) {
    return pdftest::Stream("", "BT /F1 24 Tf 100 700 Td (" + text + ") Tj ET");
  };
  const std::string plain = pdftest::ClassicPDF(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
       page("BAN GOC"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  auto opened = pdf::Open(plain);
  ASSERT_TRUE(opened.ok());
  const std::string file = plain + "4 0 obj\n" + page("DA SUA") + "\nendobj\nstartxref\n" +
                           pdftest::Num((*opened)->StartXref + 3) + "\n%%EOF\n";
  const std::string src = s.fx.file("sua.pdf", file);
  if (testsupport::HaveTool("pdftotext") || testsupport::WitnessesRequired()) {
    auto text = testsupport::RunTool("pdftotext " + testsupport::ShellQuote(src) + " - 2>&1");
    EXPECT_NE(text.output.find("DA SUA"), std::string::npos) << text.output;
  }
  auto r = s.sign(src, {sigGroup{a, {}, true}});
  ASSERT_FALSE(r.ok());
  auto coded = apperr::As(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "KX-202");
  EXPECT_NE(coded->detail.find("tệp có đối tượng được thêm vào sau bảng tham chiếu chéo cuối cùng, không ký được"),
            std::string::npos)
      << coded->detail;
  EXPECT_EQ(s.keys.asks[a], 0);
  EXPECT_TRUE(entries(s.out).empty());
  EXPECT_EQ(testsupport::ReadFile(src), file);
}

TEST(SignFile, OutputNames) {
  AppFixture fx("sign-names");
  std::string dir = fx.root + "/o";
  fs::create_directories(dir);
  auto row = [&](const std::string& path, bool uploaded = false) {
    FileRow r;
    r.Path = path;
    r.Name = baseName(path);
    r.Uploaded = uploaded;
    return r;
  };
  EXPECT_EQ(outputPath(dir, row(fx.root + "/in/a.pdf"), "_signed"), dir + "/a.pdf");
  testsupport::WriteFile(dir + "/a.pdf", "x");
  EXPECT_EQ(outputPath(dir, row(fx.root + "/in/a.pdf"), "_signed"), dir + "/a (2).pdf");
  testsupport::WriteFile(dir + "/a (2).pdf", "x");
  EXPECT_EQ(outputPath(dir, row(fx.root + "/in/a.pdf"), "_signed"), dir + "/a (3).pdf");
  // Into its own folder: the suffix, once.
  EXPECT_EQ(outputPath(dir, row(dir + "/hopdong.docx"), "_signed"), dir + "/hopdong_signed.pdf");
  testsupport::WriteFile(dir + "/a_signed.pdf", "x");
  EXPECT_EQ(outputPath(dir + "/", row(dir + "/a_signed.pdf"), "_signed"), dir + "/a_signed (2).pdf");
  // An upload never gets the suffix, even signed into its own folder; its own path is not taken.
  EXPECT_EQ(outputPath(dir, row(dir + "/b.pdf", true), "_signed"), dir + "/b (2).pdf");
  EXPECT_EQ(outputPath(dir, row(dir + "/noext"), ""), dir + "/noext.pdf");
  EXPECT_TRUE(samePath(dir, dir + "/"));
  EXPECT_TRUE(samePath(dir + "/../o", dir));

  auto code = [](const base::Error& e) { return e ? apperr::As(e)->code + " " + apperr::As(e)->message : "ok"; };
  EXPECT_EQ(code(ensureOutputDir("  ")), "KX-213 Không ghi được tệp vào thư mục “(chưa chọn)”.");
  testsupport::WriteFile(fx.root + "/file", "x");
  EXPECT_EQ(code(ensureOutputDir(fx.root + "/file")), "KX-213 Không ghi được tệp vào thư mục “" + fx.root + "/file”.");
  EXPECT_EQ(code(ensureOutputDir(fx.root + "/file/sub")).substr(0, 6), "KX-213");
  EXPECT_EQ(code(ensureOutputDir(fx.root + "/new/deep")), "ok");
  EXPECT_TRUE(entries(fx.root + "/new/deep").empty());
}

}  // namespace
}  // namespace desktop
