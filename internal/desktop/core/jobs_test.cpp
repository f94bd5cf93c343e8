/*
 * Drives the job manager on its own first, then a signer set over a complete job runner, with a
 * fake clock and a test platform whose recorded calls can be read back. The manager tests change a
 * job through begin, update, warn, finish and cancelAll and judge the outcome through snapshot, as
 * the pages do. The signer set tests share a fixture that adds a test certificate, moves the clock
 * into its validity and then builds the runner's parts over the same platform and clock. They
 * check the returned code and also which platform steps were reached, so the order of the checks
 * is fixed as well.
 */
#include "internal/desktop/core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>
#include <tuple>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/sys/file.h"
#include "tests/cms/pki.h"
#include "tests/support/coded.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/test_keys.h"

namespace desktop {
namespace {

using testsupport::CodeOf;
using testsupport::PlatformFixture;

// A manager under a parent context of its own, as the application's.
struct Manager {
  // The last argument is the zone offset in seconds, 7 * 3600 for +07:00. Time moves only when a
  // test advances it, so durations can be compared exactly.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(
      base::Time::FromCivil(2026, 12, 15, 9, 8, 7, 0, 7 * 3600));
  base::Context parent;
  std::function<void()> stop;
  std::unique_ptr<JobManager> jobs;
  // The manager takes its parent context at construction and keeps it const, so the cancellable
  // context has to exist first; the pointer allows that late construction.
  Manager() {
    std::tie(parent, stop) = base::Context::Background().WithCancel();
    jobs = std::make_unique<JobManager>(parent, clock);
  }
};

TEST(JobManager, OneJobAtATime) {
  Manager fx;
  JobManager& jobs = *fx.jobs;
  EXPECT_FALSE(jobs.snapshot());
  EXPECT_FALSE(jobs.running());

  auto first = jobs.begin("batch", 3);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id.size(), 12u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A refused begin must leave the running job alone: the snapshot below still shows the "batch"
  // job, not "big".
  auto second = jobs.begin("big", 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(CodeOf(second.error()), "KX-120");
  EXPECT_EQ(apperr::As(second.error())->detail, "đang có lượt ký khác chạy, hãy chờ xong");
  EXPECT_EQ(jobs.snapshot()->Kind, "batch");

  jobs.update([](Job& j) {
    j.Current = "a.pdf";
    j.Step = "Đang ký";
    j.Done = 1;
  });
  jobs.warn("cảnh báo");
  jobs.warn("cảnh báo");
  EXPECT_EQ(jobs.snapshot()->Warnings, std::vector<std::string>{"cảnh báo"});
  // Started is taken by begin and Finished by finish, so advancing between the two gives a
  // difference of exactly five seconds.
  fx.clock->Advance(5 * base::kSecond);
  jobs.finish();
  EXPECT_FALSE(jobs.running());
  EXPECT_TRUE(first->ctx.Done()) << "finish cancels the job's context";
  // With no current job, snapshot falls back to the last one: counts survive the end, while the
  // item and step in work are cleared.
  auto last = jobs.snapshot();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Running);
  EXPECT_EQ(last->Current, "");
  EXPECT_EQ(last->Step, "");
  EXPECT_EQ(last->Done, 1);
  EXPECT_EQ(NanosBetween(last->Finished, last->Started), 5 * base::kSecond);
  // Changes after the end reach no job.
  jobs.update([](Job& j) { j.Done = 99; });
  jobs.warn("muộn");
  // The snapshot still shows the finished job, so an update that reached it would give 99 here.
  EXPECT_EQ(jobs.snapshot()->Done, 1);

  auto again = jobs.begin("request", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, first->id);
  EXPECT_EQ(jobs.snapshot()->Kind, "request");
  EXPECT_TRUE(jobs.snapshot()->Running);
  jobs.finish();
}

TEST(JobManager, JobRecordJSON) {
  Job j;
  j.ID = "0123456789ab";
  j.Kind = "batch";
  j.Running = true;
  j.Total = 2;
  j.Progress = 0.5;
  j.Started = base::Time::FromCivil(2026, 12, 15, 9, 8, 7, 0, 7 * 3600);
  // Compares the whole text, which also fixes the key order. Empty lists are written as null, a
  // missing error leaves out its key, and a zero Finished appears as year 1.
  EXPECT_EQ(JobToJSON(j).dump(),
            R"({"id":"0123456789ab","kind":"batch","running":true,"total":2,"done":0,"ok":0,"failed":0,)"
            R"("current":"","step":"","progress":0.5,"warnings":null,"outputs":null,)"
            R"("started":"2026-12-15T09:08:07+07:00","finished":"0001-01-01T00:00:00Z"})");
  j.Warnings = {"w"};
  j.Outputs = {"/ra/a_signed.pdf"};
  j.Error = apperr::New("KX-131", "chậm 3 giờ", "2 giờ");
  Json out = JobToJSON(j);
  EXPECT_EQ(out["warnings"], Json::array({"w"}));
  EXPECT_EQ(out["outputs"], Json::array({"/ra/a_signed.pdf"}));
  EXPECT_EQ(out["error"]["code"], "KX-131");
  // The error, left out above, stands between the warnings and the outputs.
  EXPECT_EQ(std::next(out.find("warnings")).key(), "error");
  // The fourteen keys of the record above and "error".
  EXPECT_EQ(out.size(), 15u);
}

TEST(JobManager, ContextsFollowTheApplication) {
  Manager fx;
  auto job = fx.jobs->begin("batch", 1);
  ASSERT_TRUE(job.ok());
  // Cancelling only ends the context. The job stays current until finish, so a runner still has
  // its record while it winds down.
  fx.jobs->cancelAll();
  EXPECT_TRUE(job->ctx.Done());
  EXPECT_TRUE(fx.jobs->running()) << "the runner ends the job when it notices";
  fx.jobs->finish();

  // Each begin makes a fresh child of the parent context, so the cancellation of the job before
  // does not carry over.
  auto next = fx.jobs->begin("big", 1);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->ctx.Done());
  EXPECT_FALSE(fx.jobs->quitting());
  // Ending the parent ends the job's context too; quitting looks at the parent alone, which is how
  // a quit is told from a user's cancel.
  fx.stop();
  EXPECT_TRUE(next->ctx.Done());
  EXPECT_TRUE(fx.jobs->quitting());
}

// Pages poll, runners update and the user cancels, all at once (run under ThreadSanitizer too).
TEST(JobManager, ConcurrentBeginUpdateSnapshotCancel) {
  Manager fx;
  JobManager& jobs = *fx.jobs;
  std::atomic<bool> stop{false};
  // broken counts snapshots that caught a half-made change; it has to stay zero.
  std::atomic<int> began{0}, refused{0}, broken{0};
  std::vector<std::thread> tasks;
  for (int r = 0; r < 3; ++r) {
    tasks.emplace_back([&] {  // runners
      for (int i = 0; i < 200; ++i) {
        auto j = jobs.begin("batch", 10);
        if (!j.ok()) {
          ++refused;
          continue;
        }
        ++began;
        // The cancel thread may end the context at any round, so a job can finish with fewer than
        // ten outputs.
        for (int k = 0; k < 10 && !j->ctx.Done(); ++k) {
          // Done and Outputs change in one call, hence under one lock: after k = 2 there are Done
          // = 3 and three outputs. Split over two calls, a snapshot between them would count as
          // broken.
          jobs.update([k](Job& job) {
            job.Done = k + 1;
            job.Progress = (k + 1) / 10.0;
            job.Outputs.push_back("out" + std::to_string(k));
          });
          // k % 3 gives only w0, w1 and w2, so ten rounds leave at most three warnings as long as
          // repeats are dropped.
          jobs.warn("w" + std::to_string(k % 3));
        }
        // finish takes no id and ends whatever job is current. Only a runner whose begin succeeded
        // gets here, so it ends its own job.
        jobs.finish();
      }
    });
  }
  tasks.emplace_back([&] {  // the pages
    while (!stop) {
      auto s = jobs.snapshot();
      if (s && (s->Warnings.size() > 3 || static_cast<std::int64_t>(s->Outputs.size()) != s->Done)) ++broken;
      if (s) (void)JobToJSON(*s).dump();
      (void)jobs.running();
    }
  });
  tasks.emplace_back([&] {  // the cancel button
    while (!stop) jobs.cancelAll();
  });
  // The first three threads are the runners and end by themselves. The other two loop until stop
  // is set, so joining them before that would hang.
  for (int r = 0; r < 3; ++r) tasks[r].join();
  stop = true;
  for (std::size_t t = 3; t < tasks.size(); ++t) tasks[t].join();
  // Three runners with 200 attempts each make 600, and every attempt is counted as either begun or
  // refused.
  EXPECT_EQ(began + refused, 600);
  EXPECT_GT(began, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_FALSE(jobs.running());
}

TEST(JobCodes, FatalAndPINErrors) {
  // The wrapped "KX-112" shows that the code is found anywhere in the error chain. A plain error
  // whose text merely reads "KX-112" carries no code and matches neither test, and neither does an
  // empty error.
  struct Case {
    base::Error err;
    bool fatal, pin;
  } cases[] = {
      {apperr::Err(apperr::New("KX-131", "a", "b")), true, false},
      {base::Wrap(apperr::Err(apperr::New("KX-112")), "mở khóa"), true, true},
      {apperr::Err(apperr::New("KX-113")), true, true},
      {apperr::Err(apperr::New("KX-214", "x")), true, false},
      {apperr::Err(apperr::New("KX-101")), true, false},
      {apperr::Err(apperr::New("KX-120")), false, false},
      {apperr::Err(apperr::New("KX-211", "x")), false, false},
      {apperr::Err(apperr::New("KX-999")), false, false},
      {base::New("KX-112"), false, false},
      {base::Error(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatalForJob(c.err), c.fatal) << c.err.Message();
    EXPECT_EQ(isPINError(c.err), c.pin) << c.err.Message();
  }
  for (const char* fatal : {"KX-101", "KX-102", "KX-103", "KX-104", "KX-105", "KX-111", "KX-112", "KX-113", "KX-114",
                            "KX-131", "KX-132", "KX-213", "KX-214"}) {
    EXPECT_TRUE(fatalForJob(apperr::Err(apperr::New(fatal)))) << fatal;
  }
}

// ---- the signer set ----

// The job runner over its parts: the configuration, the log, the certificate cache (with its
// notices), the trusted clock (with the server client it measures against) and the file list.
struct RunnerParts {
  std::shared_ptr<ConfigStore> store;
  std::unique_ptr<AppLog> logs;
  std::unique_ptr<NoticeBoard> notices;
  std::unique_ptr<CertCache> certs;
  // The server client and the runner hold this flag by reference, so a test that sets it changes
  // what both see.
  std::atomic<bool> isOnline{false};
  std::unique_ptr<ServerClient> client;
  std::unique_ptr<TrustedClock> time;
  FileList files;
  base::Context ctx;
  std::function<void()> cancel;
  // Declared last so that it is destroyed first: the runner keeps references to the members above.
  std::unique_ptr<JobRunner> jobs;

  explicit RunnerParts(PlatformFixture& fx) {
    auto made = ConfigStore::Load(fx.plat->dataDir, fx.plat->MachineID(), fx.clock);
    EXPECT_TRUE(made.ok());
    store = *made;
    const std::string logDir = fx.plat->dataDir + "/logs";
    // AppLog expects its folder to exist already and does not create it.
    std::filesystem::create_directories(sys::FsPath(logDir));
    logs = std::make_unique<AppLog>(logDir, fx.clock);
    notices = std::make_unique<NoticeBoard>(*fx.plat, fx.clock);
    certs = std::make_unique<CertCache>(*fx.plat, *store, *logs, *notices, fx.clock);
    client = std::make_unique<ServerClient>(*store, *fx.plat, isOnline, fx.clock, nullptr, "");
    time = std::make_unique<TrustedClock>(*client, *store, *logs, fx.clock, std::vector<std::string>{});
    std::tie(ctx, cancel) = base::Context::Background().WithCancel();
    // The built-in settings name no timestamp server.
    jobs = std::make_unique<JobRunner>(*fx.plat, *store, *logs, *certs, *time, files, isOnline, ctx, fx.clock,
                                       [](const Config& c) { return c.UseTSA ? c.TSAURL : std::string(); });
  }
  // Cancel comes before wait, so a task still running sees its context end instead of holding up
  // the wait.
  ~RunnerParts() {
    cancel();
    jobs->wait();
  }
  JobRunner& runner() { return *jobs; }
  ConfigStore& cfg() { return *store; }
  AppLog& log() { return *logs; }
  std::atomic<bool>& online() { return isOnline; }
};

// Gives each test a certificate with its key on the platform and a clock 30 days into its
// validity, so the date check passes unless a test moves the clock. fx is declared before parts
// and so outlives it, which the runner's parts need, as they refer to the platform.
class SignerSetTest : public ::testing::Test {
 protected:
  SignerSetTest() : fx(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    cert = cmstest::Cert("signer");
    thumb = desktoptest::AddTestCert(*fx.plat, "signer", "246810").Thumbprint;
    fx.clock->Set(cert->notBefore.AddSeconds(30 * 86400));
    parts = std::make_unique<RunnerParts>(fx);
  }
  void savePIN(const std::string& pin) {
    // The configuration receives the sealed PIN in Base64, not its digits. saveConfig returns an
    // error, so a false result means that the save went through.
    const std::string sealed = *fx.plat->Protect(pin);
    ASSERT_FALSE(
        saveConfig(parts->cfg(), parts->log(), [&](Config& c) { c.SavedPins[thumb] = base::Base64Encode(sealed); }));
  }
  bool pinSaved() { return parts->cfg().Get().SavedPins.count(thumb) > 0; }

  PlatformFixture fx;
  cms::CertPtr cert;
  std::string thumb;
  std::unique_ptr<RunnerParts> parts;
};

TEST_F(SignerSetTest, ChecksWarnsAndOpensOncePerCertificate) {
  savePIN("246810");
  auto job = parts->runner().jobs().begin("batch", 1);
  ASSERT_TRUE(job.ok());
  parts->online() = true;
  SignerSet set(parts->runner(), false);
  // The leading blank and lower-case letters check that the thumbprint is normalised before
  // lookup: the CheckChain call below must show it in its plain form.
  auto s = set.get(job->ctx, " " + base::ToLowerASCII(thumb), &parts->runner().jobs());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE((*s)->usedSavedPIN);
  EXPECT_FALSE((*s)->tsa) << "no timestamp server configured";
  EXPECT_TRUE((*s)->chain.empty());
  ASSERT_TRUE((*s)->key->Sign(std::string(32, '\x07')).ok());
  // Untrusted and unchecked: two warnings, the key still opened.
  const std::string name = "Nguyễn Văn An";
  EXPECT_EQ(parts->runner().jobs().snapshot()->Warnings,
            (std::vector<std::string>{
                "Chưa kiểm tra được tình trạng thu hồi của chứng thư “" + name +
                    "” (máy đang ngoại tuyến hoặc máy chủ nhà cung cấp không phản hồi); Kestrova dùng danh sách thu "
                    "hồi đã tải trước đó.",
                "Máy tính chưa tin cậy nhà cung cấp đã cấp chứng thư “" + name +
                    "”. Chữ ký vẫn được tạo nhưng phần mềm đọc PDF có thể báo chưa xác định.",
            }));
  // The second get must return the very same object without another chain check or opening, so a
  // job with many files asks for a key once.
  auto again = set.get(job->ctx, thumb, &parts->runner().jobs());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), s->get());
  EXPECT_EQ(fx.plat->CallsOf("OpenSigner").size(), 1u);
  auto chains = fx.plat->CallsOf("CheckChain");
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].args, (std::vector<std::string>{thumb, "true"}));
  // The test still holds the signer through its shared pointer, so the object lives on; it is the
  // key inside that must refuse to sign.
  set.closeAll();
  EXPECT_FALSE((*s)->key->Sign(std::string(32, '\x07')).ok()) << "closeAll closes the keys";
  parts->runner().jobs().finish();
}

TEST_F(SignerSetTest, TrustedChainIsEmbeddedAndTimestampsFollowTheSettings) {
  ChainResult good;
  good.Chain = {cmstest::Cert("root")};
  // Both flags are needed for a job without warnings: Trusted drops the one about the issuer,
  // RevocationChecked the one about revocation.
  good.Trusted = good.RevocationChecked = true;
  fx.plat->chains[thumb] = good;
  fx.plat->onPINPrompt = [] { return std::optional<std::string>("246810"); };
  // Saved before the signer set is made, since a set works from one copy of the settings.
  ASSERT_FALSE(saveConfig(parts->cfg(), parts->log(), [](Config& c) {
    c.UseTSA = true;
    c.TSAURL = "http://127.0.0.1:9/tsa";
  }));
  auto job = parts->runner().jobs().begin("batch", 1);
  ASSERT_TRUE(job.ok());
  SignerSet set(parts->runner(), false);
  auto s = set.get(job->ctx, thumb, &parts->runner().jobs());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->usedSavedPIN) << "the token's own prompt";
  ASSERT_EQ((*s)->chain.size(), 1u);
  EXPECT_EQ((*s)->chain[0]->raw, good.Chain[0]->raw);
  ASSERT_TRUE((*s)->tsa);
  EXPECT_EQ((*s)->tsa->URL, "http://127.0.0.1:9/tsa");
  EXPECT_EQ((*s)->tsa->Timeout, std::chrono::seconds(20));
  EXPECT_TRUE(parts->runner().jobs().snapshot()->Warnings.empty());
  parts->runner().jobs().finish();
}

TEST_F(SignerSetTest, CertificateProblemsOpenNoKey) {
  ChainResult revoked;
  // Trusted and checked as well, so the revocation alone can be the reason for the refusal.
  revoked.Revoked = revoked.RevocationChecked = revoked.Trusted = true;
  revoked.Detail = "chứng thư có trong danh sách thu hồi";
  struct Case {
    const char* name;
    std::string thumb;
    std::function<void()> arrange;
    std::string code, detail;
    // Tells how far the checks got: an unknown or expired certificate is refused before the chain
    // is looked at, a revoked one only after it.
    bool chainChecked;
  } cases[] = {
      {"revoked", thumb, [&] { fx.plat->chains[thumb] = revoked; }, "KX-105", revoked.Detail, true},
      {"expired at trusted time", thumb, [&] { fx.clock->Set(cert->notAfter.AddSeconds(1)); }, "KX-103", "", false},
      {"unknown", std::string(40, 'E'), [] {}, "KX-101", "", false},
  };
  // The cases build on each other. The chain stays revoked when the second case moves the clock
  // past notAfter, so getting "KX-103" rather than "KX-105" shows that the date is checked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.plat->ClearCalls();
    c.arrange();
    SignerSet set(parts->runner(), true);
    auto s = set.get(base::Context(), c.thumb, &parts->runner().jobs());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), c.code);
    EXPECT_EQ(apperr::As(s.error())->detail, c.detail);
    EXPECT_EQ(fx.plat->CallsOf("CheckChain").size(), c.chainChecked ? 1u : 0u);
    EXPECT_TRUE(fx.plat->CallsOf("OpenSigner").empty());
  }
  // A cancelled job asks for no PIN.
  fx.clock->Set(cert->notBefore.AddSeconds(30 * 86400));
  fx.plat->chains.clear();
  fx.plat->ClearCalls();
  // Clock and chain are back in order by now, so the cancelled context is the only thing left to
  // stop the opening.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  SignerSet set(parts->runner(), false);
  EXPECT_FALSE(set.get(ctx, thumb, nullptr).ok());
  EXPECT_TRUE(fx.plat->CallsOf("OpenSigner").empty());
}

TEST_F(SignerSetTest, AWrongOrLockingSavedPINIsForgotten) {
  // A seal that does not open counts as no saved PIN.
  ASSERT_FALSE(saveConfig(parts->cfg(), parts->log(),
                          [&](Config& c) { c.SavedPins[thumb] = base::Base64Encode("không phải dấu niêm phong"); }));
  {
    SignerSet set(parts->runner(), true);
    // With no usable PIN and prompts forbidden, the opening ends as "KX-111", which is not a PIN
    // error, so the saved entry stays.
    auto s = set.get(base::Context(), thumb, nullptr);
    EXPECT_EQ(CodeOf(s.error()), "KX-111");
    EXPECT_EQ(fx.plat->CallsOf("OpenSigner").back().args[1], "no pin");
    EXPECT_TRUE(pinSaved()) << "only a PIN error forgets it";
  }
  auto job = parts->runner().jobs().begin("batch", 1);
  ASSERT_TRUE(job.ok());
  // Three wrong tries in a row: the first two are plain PIN errors, the third locks the token. The
  // PIN is saved anew each round because the failure before removed it.
  for (const char* expected : {"KX-112", "KX-112", "KX-113"}) {
    SCOPED_TRACE(expected);
    savePIN("135791");
    SignerSet set(parts->runner(), true);
    auto s = set.get(job->ctx, thumb, &parts->runner().jobs());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), expected);
    EXPECT_FALSE(pinSaved());
    // Puts the error into the job record and the log on purpose, so that the searches for the PIN
    // below have real text to look through.
    parts->runner().jobs().update([&](Job& j) { j.Error = apperr::As(s.error()); });
    parts->log().logErr("ký tệp", s.error());
  }
  // The PIN shows in no record or log line.
  EXPECT_EQ(JobToJSON(*parts->runner().jobs().snapshot()).dump().find("135791"), std::string::npos);
  EXPECT_EQ(fx.log().find("135791"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(parts->cfg().Path()).find("135791"), std::string::npos);
  // The token is locked now: a saved right PIN fails too, and is forgotten.
  savePIN("246810");
  SignerSet set(parts->runner(), true);
  EXPECT_EQ(CodeOf(set.get(job->ctx, thumb, nullptr).error()), "KX-113");
  EXPECT_FALSE(pinSaved());
  parts->runner().jobs().finish();
}

}  // namespace
}  // namespace desktop
