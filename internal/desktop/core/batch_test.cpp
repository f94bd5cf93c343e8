#include "internal/desktop/core/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "bench/large_pdf.h"
#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/hash.h"
#include "tests/cms/pki.h"
#include "tests/support/app_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

std::string code(const base::Error& e) {
  if (!e) return "ok";
  auto c = apperr::As(e);
  return c ? c->code : e.Message();
}
std::string code(const apperr::Ptr& e) { return e ? e->code : "none"; }

std::string sha(const std::string& path) { return base::HexEncode(sys::SHA256(testsupport::ReadFile(path))); }

// The thumbprints of the signers of a file's signatures, in order.
std::vector<std::string> signers(const std::string& path) {
  std::vector<std::string> out;
  auto sigs = pdf::Signatures(testsupport::ReadFile(path), false);
  if (!sigs.ok()) return out;
  for (const auto& s : *sigs) {
    auto p = cms::Parse(s.Contents);
    out.push_back(p.ok() && p->Signer ? certinfo::Thumbprint(*p->Signer) : "?");
  }
  return out;
}

// An application over the fake platform (window capability included) with two certificates of the
// test PKI and their keys, the clock measured just now, and one hook that every signature passes.
struct Jobs {
  std::shared_ptr<testsupport::FakePlatformFull> plat = std::make_shared<testsupport::FakePlatformFull>();
  std::shared_ptr<base::FakeClock> clock;
  std::string root, out;
  std::string a, b;  // thumbprints of "signer" and "org"
  std::atomic<int> signs{0};
  // Runs in place of each signature's key operation when set; the count of signatures so far is
  // given (1 for the first).
  std::function<base::Result<std::string>(int n, std::string_view digest, const cmstest::SoftKey& k)> hook;
  std::unique_ptr<App> app;

  explicit Jobs(const std::string& name) {
    root = testsupport::InScratch(*plat, name);
    auto counted = [this](std::string_view d, const cmstest::SoftKey& soft) -> base::Result<std::string> {
      const int n = ++signs;
      if (hook) return hook(n, d, soft);
      return soft.Sign(d);
    };
    a = desktoptest::AddTestCert(*plat, "signer", "", counted).Thumbprint;
    b = desktoptest::AddTestCert(*plat, "org", "", counted).Thumbprint;
    clock = std::make_shared<base::FakeClock>(plat->certs[0].Cert->notBefore.AddSeconds(30 * 86400));
    AppSeams seams;
    seams.timeServers = std::vector<std::string>{};
    auto made = App::New(plat, clock, seams);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    app = std::move(*made);
    out = root + "/out";
    fs::create_directories(root + "/in");
    setClockOffset(0);
    EXPECT_FALSE(saveConfig(app->cfg(), app->log(), [&](Config& c) { c.OutputDir = out; }));
  }
  void setClockOffset(std::int64_t nanos) {
    EXPECT_FALSE(saveConfig(app->cfg(), app->log(), [&](Config& c) {
      c.Clock.Offset = nanos;
      c.Clock.MeasuredAt = clock->Now();
      c.Clock.Source = "test";
    }));
  }
  std::string pdf(const std::string& name, int pages = 1) {
    const std::string p = root + "/in/" + name;
    testsupport::WriteFile(p, pdftest::ClassicPDF(pdftest::PagesObjects(pages)));
    return p;
  }
  // Adds the files as rows (each with the given template) and returns their ids in order.
  std::vector<std::string> rows(const std::vector<std::string>& paths, const std::string& tmpl = "invisible") {
    EXPECT_EQ(app->files().add(paths, false).added, static_cast<int>(paths.size()));
    std::vector<std::string> ids;
    for (const std::string& p : paths) {
      for (const FileRow& r : app->files().list().snapshot()) {
        if (r.Path == p) ids.push_back(r.ID);
      }
    }
    for (const std::string& id : ids) app->files().list().update(id, [&](FileRow& r) { r.Template = tmpl; });
    return ids;
  }
  FileRow row(const std::string& id) { return *app->files().list().get(id); }
  // Waits for the job to end and returns it.
  Job finished() {
    EXPECT_TRUE(eventually([&] {
      auto s = app->runner().jobs().snapshot();
      return s && !s->Running;
    }));
    return *app->runner().jobs().snapshot();
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& c : plat->CallsOf("Notify")) out.push_back(c.args[0] + " | " + c.args[1]);
    return out;
  }
  std::string log() const {
    return testsupport::ReadFile(plat->dataDir + "/logs/kestrova-" + clock->Now().Format("20060102") + ".log");
  }
  int tempsInOut() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) n += e.path().filename().string().rfind(".kestrova-", 0) == 0;
    return n;
  }
};

TEST(BatchRequest, CertificateList) {
  struct Case {
    std::string cert;
    std::vector<std::string> certs, want;
  } cases[] = {
      {"ignored", {" ab12 ", "AB12", "", "cd34"}, {"AB12", "CD34"}},
      {" ef56 ", {}, {"EF56"}},
      {"  ", {}, {}},
      {"", {" ", ""}, {}},
  };
  for (const auto& c : cases) {
    BatchRequest r;
    r.Cert = c.cert;
    r.Certs = c.certs;
    EXPECT_EQ(r.certList(), c.want) << c.cert;
  }
}

TEST(Batch, RefusedBeforeAnythingChanges) {
  Jobs j("batch-refused");
  auto ids = j.rows({j.pdf("a.pdf")});
  const FileRow before = j.row(ids[0]);

  auto none = j.app->batches().start(BatchRequest{{}, j.a, {}});
  ASSERT_FALSE(none.ok());
  auto e = apperr::As(none.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "KX-211");
  EXPECT_NE(e->message.find("(chưa chọn file nào)"), std::string::npos) << e->message;
  ASSERT_FALSE(e->fix.empty());
  EXPECT_EQ(e->fix[0], "Tích chọn ô Chọn file cần ký ở các dòng cần ký.");

  EXPECT_EQ(code(j.app->batches().start(BatchRequest{ids, "  ", {" ", ""}}).error()), "KX-101");
  // An output "folder" that is a file.
  testsupport::WriteFile(j.root + "/file", "x");
  ASSERT_FALSE(saveConfig(j.app->cfg(), j.app->log(), [&](Config& c) { c.OutputDir = j.root + "/file"; }));
  EXPECT_EQ(code(j.app->batches().start(BatchRequest{ids, j.a, {}}).error()), "KX-213");
  ASSERT_FALSE(saveConfig(j.app->cfg(), j.app->log(), [&](Config& c) { c.OutputDir = j.out; }));
  // Another job running.
  auto other = j.app->runner().jobs().begin("request", 1);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(code(j.app->batches().start(BatchRequest{ids, j.a, {}}).error()), "KX-120");
  j.app->runner().jobs().finish();

  EXPECT_EQ(j.row(ids[0]).StateText, before.StateText);
  EXPECT_TRUE(j.app->cfg().Get().Cert.empty());
  EXPECT_TRUE(j.plat->CallsOf("OpenSigner").empty());
}

TEST(Batch, SignsRowsInOrderAndGoesOnPastAFileError) {
  Jobs j("batch-rows");
  j.plat->visible = false;
  const std::string a = j.pdf("a.pdf"), c = j.pdf("c.pdf", 2);
  const std::string damaged = j.root + "/in/b.pdf";
  testsupport::WriteFile(damaged, "%PDF-1.7\nnot a document at all\n");
  auto ids = j.rows({a, damaged, c});
  // c's box names a certificate that was not chosen: the first chosen one signs it.
  Box foreign;
  foreign.Page = 1;
  foreign.X = foreign.Y = 0.1;
  foreign.Cert = "0123456789ABCDEF0123456789ABCDEF01234567";
  j.app->files().list().update(ids[2], [&](FileRow& r) {
    r.Template = "";  // the default stamp
    r.Boxes = {foreign};
  });
  // A row removed after it was chosen is skipped.
  ids.insert(ids.begin() + 1, "0000000000000000");
  const std::string srcSha = sha(a);

  // While a row is signed it shows so, and the job names it.
  std::vector<std::string> seen;
  j.hook = [&](int, std::string_view d, const cmstest::SoftKey& k) {
    const Job job = *j.app->runner().jobs().snapshot();
    for (const std::string& id : ids) {
      auto r = j.app->files().list().get(id);
      if (r && r->State == kStateSigning) seen.push_back(job.Current + " " + r->StateText + " " + job.Step);
    }
    return k.Sign(d);
  };
  auto started = j.app->batches().start(BatchRequest{ids, " " + base::ToLowerASCII(j.a), {}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(started->Kind, "batch");
  EXPECT_EQ(started->Total, 4);
  const Job job = j.finished();

  EXPECT_EQ(seen, (std::vector<std::string>{"a.pdf Đang ký... Đang ký", "c.pdf Đang ký... Đang ký"}));
  EXPECT_EQ(job.Done, 4);
  EXPECT_EQ(job.OK, 2);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_FALSE(job.Error);
  EXPECT_EQ(job.Outputs, (std::vector<std::string>{j.out + "/a.pdf", j.out + "/c.pdf"}));
  EXPECT_EQ(j.app->cfg().Get().Cert, j.a);

  const FileRow ra = j.row(ids[0]), rb = j.row(ids[2]), rc = j.row(ids[3]);
  EXPECT_EQ(ra.State, kStateDone);
  EXPECT_EQ(ra.StateText, "Đã ký");
  EXPECT_EQ(ra.Output, j.out + "/a.pdf");
  EXPECT_EQ(ra.SigCount, 1);
  EXPECT_EQ(ra.Condition, "Bản đã ký có 1 chữ ký");
  EXPECT_EQ(rb.State, kStateError);
  EXPECT_EQ(code(rb.Error), "KX-202");
  EXPECT_EQ(rb.StateText, "Lỗi: " + rb.Error->message);
  EXPECT_EQ(rc.State, kStateDone);
  EXPECT_EQ(signers(rc.Output), std::vector<std::string>{j.a});

  EXPECT_EQ(j.notices(), std::vector<std::string>{"Ký số hoàn tất | Đã ký 2/4 file."});
  const std::string log = j.log();
  EXPECT_NE(log.find("Đã ký a.pdf -> " + j.out + "/a.pdf"), std::string::npos) << log;
  EXPECT_NE(log.find("LỖI ký b.pdf: [KX-202]"), std::string::npos) << log;
  EXPECT_EQ(sha(a), srcSha);
  EXPECT_EQ(j.tempsInOut(), 0);
}

TEST(Batch, AStoppingErrorLeavesTheRestUnsigned) {
  Jobs j("batch-stop");
  auto ids = j.rows({j.pdf("a.pdf"), j.pdf("b.pdf"), j.pdf("c.pdf")});
  j.hook = [](int n, std::string_view d, const cmstest::SoftKey& k) -> base::Result<std::string> {
    if (n == 2) return apperr::Err(apperr::New("KX-112"));
    return k.Sign(d);
  };
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-112");
  EXPECT_EQ(job.Done, 2);
  EXPECT_EQ(job.OK, 1);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_EQ(j.row(ids[0]).StateText, "Đã ký");
  EXPECT_EQ(code(j.row(ids[1]).Error), "KX-112");
  EXPECT_EQ(j.row(ids[2]).State, kStateWaiting);
  EXPECT_EQ(j.row(ids[2]).StateText, "Chưa ký (đã dừng)");
  EXPECT_EQ(j.signs.load(), 2);
  // The window is shown: no notification.
  EXPECT_TRUE(j.notices().empty());
}

// A batch signs every row with the settings it started with: a change saved while it runs (here
// during the first signature) waits for the next job, for the signatures as for the output folder.
TEST(Batch, ASettingsChangeDuringTheBatchWaitsForTheNextJob) {
  Jobs j("batch-settings");
  auto ids = j.rows({j.pdf("a.pdf"), j.pdf("b.pdf")});
  ASSERT_FALSE(saveConfig(j.app->cfg(), j.app->log(), [](Config& c) { c.Reason = "Phê duyệt"; }));
  const std::string later = j.root + "/later";
  j.hook = [&](int n, std::string_view d, const cmstest::SoftKey& k) -> base::Result<std::string> {
    if (n == 1) {
      EXPECT_FALSE(saveConfig(j.app->cfg(), j.app->log(), [&](Config& c) {
        c.Reason = "Đổi giữa chừng";
        c.OutputDir = later;
      }));
    }
    return k.Sign(d);
  };
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  EXPECT_EQ(code(job.Error), "none");
  ASSERT_EQ(job.OK, 2);
  ASSERT_EQ(job.Outputs.size(), 2u);
  EXPECT_EQ(job.Outputs[0], j.out + "/a.pdf");
  EXPECT_EQ(job.Outputs[1], j.out + "/b.pdf");
  for (const std::string& out : job.Outputs) {
    auto sigs = pdf::Signatures(testsupport::ReadFile(out), false);
    ASSERT_TRUE(sigs.ok()) << out;
    ASSERT_EQ(sigs->size(), 1u) << out;
    EXPECT_EQ(sigs->front().Reason, "Phê duyệt") << out;
  }
  EXPECT_FALSE(fs::exists(later));
  EXPECT_EQ(j.app->cfg().Get().Reason, "Đổi giữa chừng") << "the change itself is kept";
}

TEST(Batch, CancelledDuringASignatureStopsAtTheNext) {
  Jobs j("batch-cancel");
  auto ids = j.rows({j.pdf("a.pdf", 2), j.pdf("b.pdf")});
  // Two signatures on the first file; the job is cancelled during the first.
  j.app->files().list().update(ids[0], [](FileRow& r) {
    r.Template = "";
    r.AllPages = true;
  });
  j.hook = [&](int, std::string_view d, const cmstest::SoftKey& k) {
    j.app->runner().cancelAll();
    return k.Sign(d);
  };
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-111");
  EXPECT_EQ(code(j.row(ids[0]).Error), "KX-111");
  EXPECT_EQ(j.row(ids[1]).StateText, "Chưa ký (đã dừng)");
  EXPECT_EQ(j.signs.load(), 1);
  EXPECT_EQ(j.tempsInOut(), 0);
  EXPECT_FALSE(fs::exists(j.out + "/a.pdf"));
}

// Cancelled after the first file is signed, while the second is made ready (converted to PDF):
// no further file is signed, though the conversion itself went on to the end.
TEST(Batch, CancelledBetweenTwoFilesSignsNoFurtherFile) {
  Jobs j("batch-between");
  const std::string doc = j.root + "/in/b.docx";
  testsupport::WriteFile(doc, "PK");
  auto ids = j.rows({j.pdf("a.pdf"), doc, j.pdf("c.pdf")});
  j.plat->onConvertOffice = [&](const base::Context&, const std::string&, const std::string& dst, bool) {
    j.app->runner().cancelAll();
    testsupport::WriteFile(dst, pdftest::ClassicPDF(pdftest::PagesObjects(1)));
    return base::Error();
  };
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-111");
  EXPECT_EQ(job.OK, 1);
  EXPECT_EQ(j.row(ids[0]).StateText, "Đã ký");
  EXPECT_EQ(code(j.row(ids[1]).Error), "KX-111");
  EXPECT_EQ(j.row(ids[2]).StateText, "Chưa ký (đã dừng)");
  EXPECT_EQ(j.signs.load(), 1);
  std::vector<std::string> outs;
  for (const auto& e : fs::directory_iterator(j.out)) outs.push_back(e.path().filename().string());
  EXPECT_EQ(outs, std::vector<std::string>{"a.pdf"});
}

// A PIN prompt ends with the job's context: cancelled by the user, the row's "KX-111" is logged;
// ended by the program's quit, the log says so and names no cancelled PIN.
TEST(Batch, APINPromptEndedByACancelOrByTheQuit) {
  for (const bool quit : {false, true}) {
    Jobs j(quit ? "batch-pin-quit" : "batch-pin-cancel");
    auto ids = j.rows({j.pdf("a.pdf")});
    std::atomic<bool> prompting{false};
    j.plat->onOpenSigner = [&](const std::string&,
                               const SignerOptions& opts) -> base::Result<std::shared_ptr<KeySigner>> {
      prompting = true;
      opts.Ctx.WaitFor(600 * base::kSecond);
      return opts.Ctx.Err() ? opts.Ctx.Err() : base::New("the prompt was not ended");
    };
    ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
    ASSERT_TRUE(eventually([&] { return prompting.load(); }));
    if (quit) j.app->Stop();
    else j.app->runner().cancelAll();
    const Job job = j.finished();
    EXPECT_EQ(code(job.Error), "KX-111") << quit;
    const std::string log = j.log();
    EXPECT_EQ(log.find("LỖI ký a.pdf: [KX-111]") != std::string::npos, !quit) << log;
    EXPECT_EQ(log.find("Dừng ký a.pdf vì Kestrova thoát") != std::string::npos, quit) << log;
    EXPECT_EQ(log.find("KX-999"), std::string::npos) << log;
  }
}

TEST(Batch, AClockFarOffFailsTheJobBeforeAnyRow) {
  Jobs j("batch-clock");
  j.setClockOffset(3 * base::kHour);
  auto ids = j.rows({j.pdf("a.pdf"), j.pdf("b.pdf")});
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-131");
  for (const std::string& id : ids) EXPECT_EQ(j.row(id).StateText, "Chưa ký");
  EXPECT_TRUE(j.plat->CallsOf("OpenSigner").empty());
  EXPECT_NE(j.log().find("LỖI lượt ký: [KX-131]"), std::string::npos);
}

TEST(Batch, AnUnexpectedFailureFailsTheJobAndClosesTheKeys) {
  Jobs j("batch-internal");
  auto ids = j.rows({j.pdf("a.pdf"), j.pdf("b.pdf"), j.pdf("c.pdf")});
  j.hook = [](int n, std::string_view d, const cmstest::SoftKey& k) -> base::Result<std::string> {
    if (n == 2) throw std::runtime_error("hỏng");
    return k.Sign(d);
  };
  ASSERT_TRUE(j.app->batches().start(BatchRequest{ids, j.a, {}}).ok());
  const Job job = j.finished();
  ASSERT_TRUE(job.Error);
  EXPECT_EQ(job.Error->code, "KX-999");
  EXPECT_NE(job.Error->detail.find("lỗi nội bộ khi ký: hỏng"), std::string::npos) << job.Error->detail;
  EXPECT_EQ(j.row(ids[0]).StateText, "Đã ký");
  EXPECT_EQ(j.row(ids[1]).StateText, "Chưa ký");
  EXPECT_EQ(j.row(ids[2]).StateText, "Chưa ký");
  EXPECT_EQ(j.tempsInOut(), 0);
  // The key was closed: the next job opens it again.
  j.hook = nullptr;
  ASSERT_TRUE(j.app->batches().start(BatchRequest{{ids[1]}, j.a, {}}).ok());
  EXPECT_FALSE(j.finished().Error);
  EXPECT_EQ(j.plat->CallsOf("OpenSigner").size(), 2u);
}

// ---- large files ----

TEST(BigFile, FactsWithoutHashing) {
  Jobs j("big-info");
  j.app->batches().setPreviews([](const std::string& path) { return "id-of-" + baseName(path); });
  const std::string p = j.root + "/in/lon.pdf";
  ASSERT_TRUE(benchsupport::WriteLargePDF(p, 4 << 20));
  const std::int64_t hashed = sys::BytesHashed();
  auto info = j.app->batches().bigInfo(p);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_LT(sys::BytesHashed() - hashed, 4096) << "the content is never hashed";
  EXPECT_EQ(BigInfoToJSON(*info).dump(),
            Json({{"path", p},
                  {"name", "lon.pdf"},
                  {"size", fs::file_size(p)},
                  {"sizeText", base::HumanSize(static_cast<std::int64_t>(fs::file_size(p)))},
                  {"pages", 1},
                  {"sigCount", 0},
                  {"url", "/pdf/id-of-lon.pdf"}})
                .dump());

  testsupport::WriteFile(j.root + "/in/hopdong.docx", "PK");
  auto docx = j.app->batches().bigInfo(j.root + "/in/hopdong.docx");
  ASSERT_FALSE(docx.ok());
  auto e = apperr::As(docx.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "KX-215");
  ASSERT_FALSE(e->fix.empty());
  EXPECT_EQ(e->fix[0], "Chức năng này chỉ ký file PDF.");
  EXPECT_EQ(code(j.app->batches().bigInfo(j.root + "/in/none.pdf").error()), "KX-211");
  // Over the reading limit: refused with its own code, never as a missing file.
  const std::string huge = j.root + "/in/huge.pdf";
  testsupport::WriteFile(huge, "%PDF-1.7\n");
  fs::resize_file(sys::FsPath(huge), static_cast<std::uintmax_t>(sys::kMaxWholeFile) + 1);
  EXPECT_EQ(code(j.app->batches().bigInfo(huge).error()), "KX-216");
}

TEST(BigFile, SignedOnceHashedTwiceCopiedOnce) {
  Jobs j("big-sign");
  j.plat->visible = false;
  const std::string p = j.root + "/in/lon.pdf";
  ASSERT_TRUE(benchsupport::WriteLargePDF(p, 12 << 20));
  const std::string before = sha(p);
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(p));

  EXPECT_EQ(code(j.app->batches().startBig(BigRequest{p, "  ", "", {}, false}).error()), "KX-101");
  const std::int64_t hashed = sys::BytesHashed(), written = sys::BytesWrittenToFiles();
  auto started = j.app->batches().startBig(BigRequest{p, base::ToLowerASCII(j.a), "invisible", {}, false});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(started->Kind, "big");
  EXPECT_EQ(started->Total, 1);
  const Job job = j.finished();
  ASSERT_FALSE(job.Error) << job.Error->Message();
  EXPECT_EQ(job.Done, 1);
  EXPECT_EQ(job.OK, 1);
  EXPECT_EQ(job.Outputs, std::vector<std::string>{j.out + "/lon.pdf"});
  // The whole job (listing, signing, verifying again, moving) reads the file's bytes through a
  // digest at most twice and writes them once.
  const std::int64_t slack = 1 << 20;
  EXPECT_LE(sys::BytesHashed() - hashed, 2 * size + slack);
  EXPECT_LE(sys::BytesWrittenToFiles() - written, size + slack);
  EXPECT_EQ(signers(j.out + "/lon.pdf"), std::vector<std::string>{j.a});
  EXPECT_EQ(sha(p), before);
  EXPECT_TRUE(j.app->files().list().snapshot().empty());
  EXPECT_NE(j.log().find("Đã ký file lớn lon.pdf -> " + j.out + "/lon.pdf"), std::string::npos);
  EXPECT_EQ(j.notices(), std::vector<std::string>{"Ký số hoàn tất | Đã ký lon.pdf"});
}

TEST(BigFile, FailuresFailTheJob) {
  Jobs j("big-fail");
  // Cancelled during the first of two signatures (a box on each page).
  const std::string p = j.pdf("lon.pdf", 2);
  j.hook = [&](int, std::string_view d, const cmstest::SoftKey& k) {
    j.app->runner().cancelAll();
    return k.Sign(d);
  };
  ASSERT_TRUE(j.app->batches().startBig(BigRequest{p, j.a, "", {}, true}).ok());
  Job job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-111");
  EXPECT_EQ(job.Done, 1);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_EQ(j.tempsInOut(), 0);
  EXPECT_FALSE(fs::exists(j.out + "/lon.pdf"));
  j.hook = nullptr;

  // Past the reading limit: refused before the key is opened.
  const std::string huge = j.root + "/in/huge.pdf";
  testsupport::WriteFile(huge, "%PDF-1.7\n");
  fs::resize_file(sys::FsPath(huge), static_cast<std::uintmax_t>(sys::kMaxWholeFile) + 1);
  ASSERT_TRUE(j.app->batches().startBig(BigRequest{huge, j.a, "invisible", {}, false}).ok());
  job = j.finished();
  EXPECT_EQ(code(job.Error), "KX-216");
  EXPECT_TRUE(j.plat->CallsOf("OpenSigner").size() == 1u) << "only the first job opened the key";
}

// A large-file job stopped at about a tenth of its hashing, by the user's cancel or by the
// program's quit: the hash stops before its next piece and the copy ahead before its next one,
// the job fails at once, and the output folder holds neither a file under a final name nor the
// pass file.
TEST(BigFile, StoppedAtATenthEndsBeforeTheNextPieceAndLeavesNothing) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    Jobs j(quit ? "big-quit" : "big-cancel");
    const std::string p = j.root + "/in/lon.pdf";
    const std::int64_t size = 64 << 20;
    ASSERT_TRUE(benchsupport::WriteLargePDF(p, size));
    const std::string before = sha(p);
    std::atomic<std::int64_t> written{0};
    sys::SetWriteHookForTests([&](const std::string& path, std::int64_t, std::size_t n) {
      if (path.rfind(j.out + "/", 0) == 0) written += static_cast<std::int64_t>(n);
      return base::Error();
    });
    const std::int64_t hashed0 = sys::BytesHashed();
    std::atomic<bool> stopped{false};
    std::int64_t hashedAtStop = 0, writtenAtStop = 0;
    sys::SetHashHookForTests([&] {
      if (stopped || sys::BytesHashed() - hashed0 < size / 10) return;
      hashedAtStop = sys::BytesHashed();
      writtenAtStop = written.load();
      stopped = true;
      if (quit) j.app->Stop();
      else j.app->runner().cancelAll();
    });
    ASSERT_TRUE(j.app->batches().startBig(BigRequest{p, j.a, "invisible", {}, false}).ok());
    const Job job = j.finished();
    sys::SetHashHookForTests(nullptr);
    sys::SetWriteHookForTests(nullptr);
    ASSERT_TRUE(stopped.load());
    EXPECT_EQ(code(job.Error), "KX-111");
    EXPECT_EQ(job.Done, 1);
    EXPECT_EQ(job.Failed, 1);
    EXPECT_TRUE(job.Outputs.empty());
    // The piece being hashed (4 MiB) and the one being copied (8 MiB) end; no other starts, and
    // nothing is signed.
    EXPECT_LE(sys::BytesHashed() - hashedAtStop, 4 << 20);
    EXPECT_LE(written.load() - writtenAtStop, 8 << 20);
    EXPECT_EQ(j.signs.load(), 0);
    EXPECT_TRUE(fs::is_empty(j.out)) << j.tempsInOut() << " pass file(s) left";
    EXPECT_EQ(sha(p), before);
    const std::string log = j.log();
    EXPECT_EQ(log.find("Đã ký file lớn"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dừng lượt ký vì Kestrova thoát") != std::string::npos, quit) << log;
  }
}

// Files at the reading limit (sparse: they take no room on the disk). The large-file screen takes
// every file the program can read, up to 2 GiB less one byte; a signing is refused only when the
// signed copy would pass that limit, and with that reason: before any key when even the least a
// signature adds does not fit, else once the key's room for its CMS is known, before any byte is
// written.
TEST(BigFile, TheReadingLimitCountsWhatTheSignaturesAdd) {
  Jobs j("big-limit");
  const std::int64_t least = 2 * pdf::EstimateContentsSize({}, false) + 2;
  struct Case {
    const char* name;
    std::int64_t size;
    int pages;
    bool allPages;
    int keysOpened;   // by the time the job ends, over all cases so far
    bool fewerFirst;  // the first fix step asks for fewer signatures
  };
  const std::vector<Case> cases = {
      {"2 GiB less one byte", sys::kMaxWholeFile, 1, false, 0, false},
      {"one signature fits, two do not", sys::kMaxWholeFile - least - 5, 2, true, 0, true},
      {"the least fits, this signer's CMS does not", sys::kMaxWholeFile - least, 1, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = j.root + "/in/lon.pdf";
    ASSERT_TRUE(benchsupport::WriteLargePDF(p, c.size, c.pages, true));
    auto info = j.app->batches().bigInfo(p);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->Size, c.size);
    EXPECT_EQ(info->Pages, c.pages);
    const std::int64_t written = sys::BytesWrittenToFiles();
    ASSERT_TRUE(j.app->batches().startBig(BigRequest{p, j.a, "", {}, c.allPages}).ok());
    const Job job = j.finished();
    ASSERT_TRUE(job.Error);
    EXPECT_EQ(job.Error->code, "KX-219");
    EXPECT_EQ(job.Error->message, "Tệp “lon.pdf” sau khi ký sẽ lớn hơn 2 GB, Kestrova không ký được.");
    EXPECT_EQ(job.Error->fix.front() == "Ký ít chữ ký hơn: bỏ Ký tất cả trang hoặc bớt vị trí ký.", c.fewerFirst);
    EXPECT_EQ(static_cast<int>(j.plat->CallsOf("OpenSigner").size()), c.keysOpened);
    EXPECT_EQ(sys::BytesWrittenToFiles(), written);
    EXPECT_TRUE(fs::is_empty(j.out));
    fs::remove(p);
  }
}

}  // namespace
}  // namespace desktop
