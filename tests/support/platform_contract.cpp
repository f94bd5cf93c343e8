/*
 * Runs one set of expectations against whatever platform the test parameter supplies, so that
 * different implementations of the desktop platform interface can be held to the same behaviour.
 * SetUp asks the parameter to make a subject; the tests then drive its platform through plat() and
 * compare the answers with what the subject describes, such as its keys, PINs and certificate
 * chains. Hooks that a subject may lack, such as promptAnswer, opened and dialog, are tested
 * first, and the test or that part of it is left out without them. Failures are told apart by
 * their KX code, and an error value that converts to true means failure, so EXPECT_FALSE around a
 * call expects success.
 */
#include "tests/support/platform_contract.h"
#include "tests/support/coded.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/context.h"
#include "internal/base/log_relay.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"
#include "tests/support/tool.h"

namespace testsupport {
namespace {

using desktop::ErrPickerUnavailable;
using desktop::KeySigner;
using desktop::SignerOptions;

std::string thumb(const ContractKey& k) { return certinfo::Thumbprint(*k.cert); }

// Stands for a certificate that is not in the store: the KX-101 expectations hold only while no
// key of a harness has this thumbprint.
const std::string kUnknownThumb(40, '0');

// The error_code overload keeps a failed lookup from throwing; such a failure counts as "does not
// exist".
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(sys::NativePath(path)), ec);
}

// Every text of a coded error: what a log line, a dialog or a job record could show.
std::string shownText(const base::Error& err) {
  // An error that carries no coded part gives a null pointer here, and then only its plain message
  // is searched.
  apperr::Ptr e = apperr::As(err);
  return err.Message() + (e ? e->Text() + e->JSON() : std::string());
}

// The signature verifies with the certificate's own public key.
void expectVerifies(const cms::Certificate& cert, const std::string& digest, const base::Result<std::string>& sig) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // with its next statement.
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // The verifier returns an error, so false means that the signature matched.
  EXPECT_FALSE(cms::VerifyDigestSignature(cert.publicKey, sys::HashAlg::SHA256, digest, *sig))
      << "signature does not verify with the certificate's key";
}

// Appending a digit makes a PIN that differs from the right one whatever that is: "1234" becomes
// "12349". For a key without a PIN it would give "9", which is why the callers that loop over the
// keys pass over those first.
std::string wrongPIN(const std::string& pin) { return pin + "9"; }

}  // namespace

// Makes a new subject for every test, labelled with the test's name. For a parameterized test
// GoogleTest's name includes the parameter suffix, so with default naming the label reads like
// "contract-ChainVerdicts/0", and a harness that builds a path from it has to expect the slash. A
// fatal failure here keeps the test body from running, so the tests use plat() and keys.front()
// without checking them again.
void PlatformContract::SetUp() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  subject = GetParam().make(std::string("contract-") + info->name());
  ASSERT_TRUE(subject && subject->platform) << "the harness made no platform";
  ASSERT_FALSE(subject->keys.empty()) << "the harness must hold at least one key";
}

// Lets go of the subject after each test, also when SetUp failed, so that nothing a test did to it
// is carried on through this pointer.
void PlatformContract::TearDown() { subject.reset(); }

TEST_P(PlatformContract, FoldersAndNamesAreStable) {
  const std::string data = plat().DataDir();
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(plat().DataDir(), data);
  EXPECT_FALSE(plat().DocumentsDir().empty());
  EXPECT_FALSE(plat().Name().empty());
  EXPECT_FALSE(plat().MachineName().empty());
  EXPECT_FALSE(plat().OSVersion().empty());
  // The machine ID may be empty, unlike the names above; it only has to stay the same between
  // calls and carry no blanks at its ends.
  const std::string id = plat().MachineID();
  EXPECT_EQ(plat().MachineID(), id);
  EXPECT_EQ(base::TrimSpace(id), id);
}

TEST_P(PlatformContract, ListsEveryKeyWithItsSummary) {
  auto list = plat().ListCerts();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The store may hold certificates that the harness did not put there, so the first loop checks
  // only that each entry agrees with its own certificate. The second loop looks for the harness's
  // keys.
  for (const auto& e : *list) {
    ASSERT_TRUE(e.Cert);
    EXPECT_EQ(e.Info.Thumbprint, certinfo::Thumbprint(*e.Cert));
    EXPECT_EQ(e.Info.Serial, certinfo::Parse(*e.Cert).Serial);
  }
  for (const auto& k : subject->keys) {
    const std::string t = thumb(k);
    int found = 0;
    for (const auto& e : *list) {
      if (e.Info.Thumbprint != t) continue;
      ++found;
      EXPECT_TRUE(e.HasKey) << t;
      EXPECT_EQ(e.Cert->raw, k.cert->raw);
      EXPECT_EQ(e.Info.SubjectCN, certinfo::Parse(*k.cert).SubjectCN);
    }
    // At least one, not exactly one: a certificate may be listed more than once, and every copy
    // has to pass the checks above.
    EXPECT_GE(found, 1) << "not listed: " << certinfo::Parse(*k.cert).DisplayName();
  }
  // A store without certificates answers with an error, not with an empty list.
  if (subject->emptyStore) {
    auto none = subject->emptyStore()->ListCerts();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(CodeOf(none.error()), "KX-101");
  }
}

TEST_P(PlatformContract, SignsDigestsThatVerify) {
  for (const auto& k : subject->keys) {
    SCOPED_TRACE(certinfo::Parse(*k.cert).DisplayName());
    auto signer = plat().OpenSigner(thumb(k), SignerOptions{k.pin, true});
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    // Signs twice with different random digests, because one opened signer has to serve more than
    // a single signature.
    for (int i = 0; i < 2; ++i) {
      const std::string digest = sys::SHA256(sys::RandomBytes(40));
      expectVerifies(*k.cert, digest, (*signer)->Sign(digest));
    }
    EXPECT_FALSE((*signer)->Sign(std::string(20, '\x01')).ok()) << "a digest that is not SHA-256";
    (*signer)->Close();
    (*signer)->Close();
    // The digest has the right length of 32 bytes this time, so its size cannot be the reason for
    // the refusal. The second Close before it checks that closing twice does no harm.
    EXPECT_FALSE((*signer)->Sign(std::string(32, '\x01')).ok()) << "signing after Close";
    EXPECT_FALSE(plat().TestPIN(thumb(k), k.pin)) << "TestPIN with the right PIN";
  }
}

TEST_P(PlatformContract, UnknownCertificateIsKX101) {
  auto signer = plat().OpenSigner(kUnknownThumb, SignerOptions{"1234", true});
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(CodeOf(signer.error()), "KX-101");
  EXPECT_EQ(CodeOf(plat().TestPIN(kUnknownThumb, "1234")), "KX-101");
  EXPECT_EQ(CodeOf(plat().ViewCert({}, kUnknownThumb)), "KX-101");
}

TEST_P(PlatformContract, WrongPINIsKX112AndNeverShown) {
  for (const auto& k : subject->keys) {
    // A key without a PIN has no wrong one to refuse.
    if (k.pin.empty()) continue;
    SCOPED_TRACE(certinfo::Parse(*k.cert).DisplayName());
    const std::string wrong = wrongPIN(k.pin);
    auto signer = plat().OpenSigner(thumb(k), SignerOptions{wrong, true});
    ASSERT_FALSE(signer.ok());
    EXPECT_EQ(CodeOf(signer.error()), "KX-112");
    // This is the second wrong try in a row for the same key, after OpenSigner above, so a harness
    // token must not lock before its third.
    base::Error tested = plat().TestPIN(thumb(k), wrong);
    EXPECT_EQ(CodeOf(tested), "KX-112");
    for (const base::Error& e : {signer.error(), tested}) {
      EXPECT_EQ(shownText(e).find(wrong), std::string::npos) << shownText(e);
    }
    // A right PIN afterwards still opens the key (one wrong PIN does not lock it).
    EXPECT_FALSE(plat().TestPIN(thumb(k), k.pin));
  }
}

TEST_P(PlatformContract, WrongPINsLockTheToken) {
  if (!subject->lockable) GTEST_SKIP() << "no lockable token here";
  const ContractKey& k = *subject->lockable;
  const std::string t = thumb(k);
  std::string last;
  int tries = 0;
  // Goes on until the answer is no longer KX-112. If the third wrong PIN is the first to report
  // the lock, tries is 2 when the loop breaks, the number of plain KX-112 answers before it. A
  // token that never locks leaves KX-112 in last after 30 tries and fails the check below.
  for (; tries < 30; ++tries) {
    auto r = plat().OpenSigner(t, SignerOptions{wrongPIN(k.pin), true});
    ASSERT_FALSE(r.ok());
    last = CodeOf(r.error());
    if (last != "KX-112") break;
  }
  EXPECT_EQ(last, "KX-113") << "after " << tries << " wrong PINs";
  // Once locked, the right PIN has to get the same KX-113 as a wrong one, both for opening and for
  // testing.
  auto right = plat().OpenSigner(t, SignerOptions{k.pin, true});
  ASSERT_FALSE(right.ok()) << "a locked token opened";
  EXPECT_EQ(CodeOf(right.error()), "KX-113");
  EXPECT_EQ(CodeOf(plat().TestPIN(t, k.pin)), "KX-113");
}

TEST_P(PlatformContract, SilentOpeningWithoutPINNeverPrompts) {
  // The count is taken before the first opening and compared after the last, so a prompt for any
  // of the keys shows up. Without the hook only the error codes are checked.
  const int before = subject->promptsShown ? subject->promptsShown() : 0;
  for (const auto& k : subject->keys) {
    SCOPED_TRACE(certinfo::Parse(*k.cert).DisplayName());
    auto signer = plat().OpenSigner(thumb(k), SignerOptions{"", true});
    if (k.pin.empty()) {
      ASSERT_TRUE(signer.ok()) << signer.error().Message();
      const std::string digest = sys::SHA256("silent");
      expectVerifies(*k.cert, digest, (*signer)->Sign(digest));
      (*signer)->Close();
      continue;
    }
    // A key that needs a PIN fails now, or at its first signature.
    base::Error err = signer.ok() ? (*signer)->Sign(sys::SHA256("silent")).error() : signer.error();
    if (signer.ok()) (*signer)->Close();
    ASSERT_TRUE(err) << "a PIN-protected key signed without its PIN";
    // KX-111 is also the code of a cancelled prompt in PINPromptAnswersOrCancels; in silent mode
    // either of the two codes is accepted.
    EXPECT_TRUE(CodeOf(err) == "KX-111" || CodeOf(err) == "KX-114") << err.Message();
  }
  if (subject->promptsShown) {
    EXPECT_EQ(subject->promptsShown(), before) << "a prompt was shown in silent mode";
  }
}

TEST_P(PlatformContract, PINPromptAnswersOrCancels) {
  if (!subject->promptAnswer) GTEST_SKIP() << "the PIN prompt cannot be answered here";
  const ContractKey* key = nullptr;
  for (const auto& k : subject->keys) {
    // There is no break, so the last key that needs a PIN is the one used.
    if (!k.pin.empty()) key = &k;
  }
  if (!key) GTEST_SKIP() << "no key needs a PIN";
  const std::string t = thumb(*key);

  // The answer has to be set before the opening that will ask for it: nullopt cancels the prompt,
  // a string is typed into it.
  subject->promptAnswer(std::nullopt);
  auto cancelled = plat().OpenSigner(t, SignerOptions{"", false});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(CodeOf(cancelled.error()), "KX-111");

  subject->promptAnswer(wrongPIN(key->pin));
  auto wrong = plat().OpenSigner(t, SignerOptions{"", false});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(CodeOf(wrong.error()), "KX-112");
  EXPECT_EQ(shownText(wrong.error()).find(wrongPIN(key->pin)), std::string::npos);

  subject->promptAnswer(key->pin);
  auto typed = plat().OpenSigner(t, SignerOptions{"", false});
  ASSERT_TRUE(typed.ok()) << typed.error().Message();
  const std::string digest = sys::SHA256("prompted");
  expectVerifies(*key->cert, digest, (*typed)->Sign(digest));
  (*typed)->Close();
  if (subject->promptsShown) {
    // One prompt each for the cancelled, the wrong and the right answer; a platform may show more.
    EXPECT_GE(subject->promptsShown(), 3);
  }
}

TEST_P(PlatformContract, ProtectSealsForThisUser) {
  EXPECT_FALSE(plat().Protect("").ok());
  EXPECT_FALSE(plat().Unprotect("").ok());
  EXPECT_FALSE(plat().Unprotect("không phải dữ liệu đã niêm phong").ok());
  // The third secret is built with an explicit length because it begins with a NUL byte, which
  // would otherwise end it at once. Secrets are bytes, not C strings.
  const std::string secrets[] = {"1", "123456", std::string("\0\x01\xff mã PIN", 12), std::string(5000, 'k')};
  for (const std::string& plain : secrets) {
    auto sealed = plat().Protect(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    // A secret as short as "1" may turn up in the sealed bytes by chance, so only longer ones are
    // searched for.
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos) << "the secret shows in the seal";
    }
    auto back = plat().Unprotect(*sealed);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, plain);
    // A changed seal is refused, never unsealed to other bytes. (A seal may carry bytes that its
    // system ignores, as wine's DPAPI does with part of its header: those may unseal, but only to
    // the very same secret.)
    for (std::size_t at : {std::size_t(0), sealed->size() / 2, sealed->size() - 1}) {
      std::string bad = *sealed;
      // Flipping one bit guarantees that the byte really changes, whatever it was. The first,
      // middle and last bytes are tried in turn, each on a new copy of the seal.
      bad[at] = static_cast<char>(bad[at] ^ 0x20);
      auto opened = plat().Unprotect(bad);
      if (opened.ok()) {
        EXPECT_EQ(*opened, plain) << "changed at " << at << ": unsealed to other bytes";
      }
      if (!testsupport::RunningUnderWine()) {
        EXPECT_FALSE(opened.ok()) << "changed at " << at;
      }
    }
    // A seal that lost its last byte has to be refused everywhere, under wine too.
    EXPECT_FALSE(plat().Unprotect(sealed->substr(0, sealed->size() - 1)).ok()) << "cut short";
  }
}

TEST_P(PlatformContract, ChainVerdicts) {
  // A certificate without DER: nothing to check, every flag false.
  desktop::ChainResult none = plat().CheckChain(base::Context(), cms::Certificate{}, false);
  EXPECT_TRUE(none.Chain.empty());
  EXPECT_FALSE(none.Trusted || none.Revoked || none.RevocationChecked);

  // An ended context fetches nothing: a platform that has fetched no revocation data yet knows
  // none (a closing program does not wait for the network).
  auto [ended, cancel] = base::Context().WithCancel();
  cancel();
  // This loop has to stay ahead of the online checks below: those may fetch revocation data, and a
  // platform that remembers it could then report a revocation even with an ended context.
  for (const auto& c : subject->chains) {
    desktop::ChainResult r = plat().CheckChain(ended, *c.cert, true);
    EXPECT_FALSE(r.Revoked || r.RevocationChecked) << c.name;
  }

  for (const auto& c : subject->chains) {
    SCOPED_TRACE(c.name);
    desktop::ChainResult r = plat().CheckChain(base::Context(), *c.cert, c.online);
    EXPECT_EQ(r.Trusted, c.trusted);
    EXPECT_EQ(r.Revoked, c.revoked);
    EXPECT_EQ(r.RevocationChecked, c.revocationChecked);
    if (r.Revoked) {
      EXPECT_FALSE(r.Detail.empty()) << "a revocation needs its text";
    }
    // Fatal, because the walk below makes sense only for a chain of the expected length; the
    // certificate itself is not counted. A certificate issued by an intermediate under a root
    // expects 2.
    ASSERT_EQ(r.Chain.size(), c.issuers);
    // The issuers from the certificate's own issuer upwards, without the certificate itself.
    std::string issuer = c.cert->issuer.raw;
    // Follows the names upwards: the first entry's subject must equal the certificate's issuer,
    // the second entry's subject the first one's issuer, and so on. The encoded names are compared
    // byte for byte; signatures are not checked here.
    for (const auto& i : r.Chain) {
      ASSERT_TRUE(i);
      EXPECT_NE(i->raw, c.cert->raw);
      EXPECT_EQ(i->subject.raw, issuer);
      issuer = i->issuer.raw;
    }
  }
}

TEST_P(PlatformContract, ConvertOffice) {
  const std::string& doc = subject->officeDocument;
  // A subject without an office document stands for a system that cannot convert. There every case
  // below must give KX-221, even the missing source; where conversion works, the same cases must
  // give KX-222.
  const std::string failure = doc.empty() ? "KX-221" : "KX-222";
  const std::string dst = subject->scratch + "/out.pdf";
  // Callers give 180 seconds; a busy test machine gets more.
  auto [ctx, cancel] = base::Context().WithTimeout(600 * base::kSecond);
  if (!doc.empty()) {
    base::Error err = plat().ConvertOffice(ctx, doc, dst, false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(dst).substr(0, 5), "%PDF-");
  }
  // Failures leave nothing at the destination, not even an older file.
  const std::string junk = subject->scratch + "/hỏng.docx";
  ASSERT_FALSE(sys::WriteFileAtomic(junk, "PK\x03\x04 không phải tài liệu"));
  struct Case {
    const char* name;
    std::string src;
    base::Context ctx;
  } cases[] = {
      {"missing source", subject->scratch + "/không có.docx", ctx},
      {"not a document", junk, ctx},
      {"deadline passed", doc.empty() ? junk : doc, base::Context().WithTimeout(0).first},
  };
  // The deadline case takes the good document if there is one, so that only the expired context
  // can make it fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older file is put back before each case, since the case before should have removed it;
    // otherwise the check that nothing is left would prove nothing.
    WriteFile(dst, "%PDF-1.4 cũ");
    base::Error err = plat().ConvertOffice(c.ctx, c.src, dst, true);
    EXPECT_EQ(CodeOf(err), failure) << err.Message();
    EXPECT_FALSE(exists(dst));
  }
  // Cancelled only after the loop, because the first two cases still run under this context.
  cancel();
}

TEST_P(PlatformContract, ShellActionsTakeTargetsAsTheyAre) {
  // Reading opened() has to empty it as well: each comparison below expects only the target of the
  // latest call. The read whose result is dropped clears whatever came before.
  if (!subject->opened) GTEST_SKIP() << "shell actions cannot be watched here";
  (void)subject->opened();
  // The space, the accented letters, the & and the $(id) have to arrive unchanged, neither escaped
  // nor interpreted by a shell. The file name below does the same with a semicolon, backquotes and
  // single quotes.
  const std::string url = "https://kestrova.example/tài liệu?a=1&b=$(id)";
  EXPECT_FALSE(plat().OpenURL(url));
  EXPECT_EQ(subject->opened(), std::vector<std::string>{url});

  const std::string file = subject->scratch + "/hợp đồng; `touch x` $(id) 'a'.pdf";
  ASSERT_FALSE(sys::WriteFileAtomic(file, "%PDF-1.4"));
  EXPECT_FALSE(plat().OpenPath(file));
  EXPECT_EQ(subject->opened(), std::vector<std::string>{file});

  EXPECT_FALSE(plat().RevealPath(file));
  auto revealed = subject->opened();
  ASSERT_EQ(revealed.size(), 1u);
  // A platform that cannot point at a single file may open its folder instead.
  EXPECT_TRUE(revealed[0] == file || revealed[0] == subject->scratch) << revealed[0];

  const std::string missing = subject->scratch + "/không có.pdf";
  base::Error err = plat().OpenPath(missing);
  EXPECT_EQ(CodeOf(err), "KX-211");
  EXPECT_NE(err.Message().find(missing), std::string::npos) << err.Message();
}

TEST_P(PlatformContract, AutostartTurnsOnAndOff) {
  // The first call brings the setting to a known state, whatever it was before; the second turns
  // off what is already off, which must succeed too. The test ends with autostart off, so a full
  // run leaves nothing registered.
  EXPECT_FALSE(plat().SetAutostart(false));
  EXPECT_FALSE(plat().SetAutostart(false)) << "turning off an absent setting";
  EXPECT_FALSE(plat().Autostart());
  ASSERT_FALSE(plat().SetAutostart(true));
  EXPECT_TRUE(plat().Autostart());
  EXPECT_FALSE(plat().SetAutostart(false));
  EXPECT_FALSE(plat().Autostart());
}

TEST_P(PlatformContract, DialogsAnswerCancelOrAreUnavailable) {
  if (!subject->dialog) GTEST_SKIP() << "dialogs cannot be arranged here";
  using A = DialogAnswer;
  const std::vector<desktop::FileFilter> pdf = {{"PDF", {"*.pdf"}}};
  // The hook arranges the answer for one dialog and returns false if the harness cannot do that.
  // This is why it is called again before each picker, and why each of the three parts is left out
  // on its own.
  if (subject->dialog(A{A::Unavailable, {}})) {
    auto f = plat().PickFiles({}, "Chọn tệp", pdf, true);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), ErrPickerUnavailable()));
    ASSERT_TRUE(subject->dialog(A{A::Unavailable, {}}));
    EXPECT_TRUE(base::Is(plat().PickFolder({}, "Chọn thư mục", subject->scratch).error(), ErrPickerUnavailable()));
    ASSERT_TRUE(subject->dialog(A{A::Unavailable, {}}));
    EXPECT_TRUE(base::Is(plat().PickImage({}, "Chọn ảnh").error(), ErrPickerUnavailable()));
  }
  // Cancelling is a successful answer with nothing in it, an empty list or an empty path, and must
  // not be confused with the error of a missing picker.
  if (subject->dialog(A{A::Cancel, {}})) {
    auto f = plat().PickFiles({}, "Chọn tệp", pdf, true);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_TRUE(f->empty());
    ASSERT_TRUE(subject->dialog(A{A::Cancel, {}}));
    auto d = plat().PickFolder({}, "Chọn thư mục", subject->scratch);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(*d, "");
  }
  // The names contain spaces, an accented letter and a bar, so a platform that splits its dialog's
  // output at one of these would return something other than these two paths.
  const std::vector<std::string> two = {subject->scratch + "/một tệp.pdf", subject->scratch + "/hai | tệp.pdf"};
  if (subject->dialog(A{A::Choose, two})) {
    auto f = plat().PickFiles({}, "Chọn tệp", pdf, true);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, two);
    ASSERT_TRUE(subject->dialog(A{A::Choose, {subject->scratch}}));
    auto d = plat().PickFolder({}, "Chọn thư mục", "");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(*d, subject->scratch);
    ASSERT_TRUE(subject->dialog(A{A::Choose, {subject->scratch + "/chữ ký.png"}}));
    auto i = plat().PickImage({}, "Chọn ảnh");
    ASSERT_TRUE(i.ok()) << i.error().Message();
    EXPECT_EQ(*i, subject->scratch + "/chữ ký.png");
  }
}

// Before the program has a window (or a tray), its requests are answered at once and change
// nothing: no window comes, nothing is handed to the system, nothing is logged.
TEST_P(PlatformContract, WindowRequestsBeforeAWindowDoNothing) {
  if (subject->opened) (void)subject->opened();
  std::vector<std::string> logged;
  // Declared after logged, so it is destroyed first and its callback cannot outlive the vector it
  // writes to.
  base::RelayHold hold([&logged](const std::string& line) { logged.push_back(line); });
  logged.clear();  // what earlier tests of this program left waiting
  std::promise<void> answered;
  std::future<void> done = answered.get_future();
  // The requests run on a thread of their own so that one that waits for a window is reported
  // after 60 seconds instead of hanging the whole run.
  std::thread requests([&] {
    plat().ShowWindow();
    plat().ResizeWindow(1024, 768);
    plat().SetTrayBadge(3);
    plat().SetTrayBadge(0);
    plat().Notify("Kestrova", "Đã ký xong");
    // Hiding a window, and asking whether it is visible further down, are optional interfaces; a
    // platform without them is not asked.
    if (auto* hider = desktop::Probe<desktop::WindowHider>(&plat())) hider->HideWindow();
    answered.set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    requests.detach();
    FAIL() << "a request waits for a window";
  }
  requests.join();
  if (auto* visibility = desktop::Probe<desktop::WindowVisibility>(&plat())) {
    EXPECT_FALSE(visibility->WindowVisible());
  }
  if (subject->opened) {
    EXPECT_EQ(subject->opened(), std::vector<std::string>{});
  }
  EXPECT_EQ(logged, std::vector<std::string>{});
}

// Any task may call any operation, and one opened key may be used from several tasks.
TEST_P(PlatformContract, OperationsRunConcurrently) {
  const ContractKey& k = subject->keys.front();
  auto shared = plat().OpenSigner(thumb(k), SignerOptions{k.pin, true});
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  // The tasks only count failures, and the total is checked once all have been joined: 4 tasks of
  // 3 rounds each, where one round can add several.
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // The digest text differs for every task and round, such as "task 2/1", so a signature
        // handed to the wrong task fails to verify.
        const std::string digest = sys::SHA256("task " + std::to_string(t) + "/" + std::to_string(i));
        auto sig = (*shared)->Sign(digest);
        if (!sig.ok() || cms::VerifyDigestSignature(k.cert->publicKey, sys::HashAlg::SHA256, digest, *sig)) ++failures;
        // A second signer for the same key is opened and closed while the other tasks may be
        // signing with the shared one, which tests that Close affects only its own signer.
        auto own = plat().OpenSigner(thumb(k), SignerOptions{k.pin, true});
        if (!own.ok()) {
          ++failures;
        } else {
          if (!(*own)->Sign(digest).ok()) ++failures;
          (*own)->Close();
        }
        auto list = plat().ListCerts();
        if (!list.ok() || list->empty()) ++failures;
        auto sealed = plat().Protect("mã " + std::to_string(t));
        // The sealed text holds the task's number, so getting back another task's secret counts as
        // a failure too.
        if (!sealed.ok() || plat().Unprotect(*sealed).value_or("") != "mã " + std::to_string(t)) ++failures;
      }
    });
  }
  for (auto& th : tasks) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The other tasks' Close left the shared key working.
  const std::string digest = sys::SHA256("after");
  expectVerifies(*k.cert, digest, (*shared)->Sign(digest));
  (*shared)->Close();
}

}  // namespace testsupport
