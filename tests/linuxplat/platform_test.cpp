// The Linux platform against real peers: SoftHSM2 tokens (through p11-kit and through a module
// named by path), openssl as the witness of signatures and chain verdicts, LibreOffice and
// pdfinfo for conversions, and the Platform contract suite.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/cms/pubkey.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/certs.h"
#include "internal/linuxplat/platform.h"
#include "internal/sys/random.h"
#include "tests/linuxplat/linux_fixture.h"
#include "tests/support/coded.h"
#include "tests/support/platform_contract.h"
#include "tests/support/witness.h"

namespace linuxtest {
namespace {

using testsupport::CodeOf;
using testsupport::ContractKey;
using testsupport::ContractSubject;
using testsupport::DialogAnswer;
using testsupport::ScratchDir;

// Entries are matched by this thumbprint and not by label, so a wrong label cannot make a test
// pass.
std::string thumb(const std::string& name) { return certinfo::Thumbprint(*Cert(name)); }

// The tokens of make_tokens.sh, before any module is loaded.
void makeTokens() { SoftTokens::Get(); }

// Builds what the contract suite needs to drive this platform: keys with their PINs, expected
// chain verdicts, and closures that script or read the stubbed desktop programs. The closures hold
// the Stubs through a shared pointer, because they run after this function has returned.
std::unique_ptr<ContractSubject> linuxSubject(const std::string& testName) {
  makeTokens();
  CRLServer::Get();
  ::setenv("DISPLAY", ":kx-test", 1);
  auto s = std::make_unique<ContractSubject>();
  s->scratch = ScratchDir(testName);
  auto stubs = std::make_shared<Stubs>(s->scratch);
  s->platform = std::make_shared<linuxplat::Platform>(TestOptions(s->scratch, *stubs, {KX_P11LOCK_MODULE}));
  s->keys = {{Cert("rsa"), "1234"}, {Cert("ec"), "5678"}};
  s->lockable = ContractKey{Cert("lock"), "2468"};
  const std::string scratch = s->scratch;
  // The empty store gets a scratch subfolder of its own, so it shares no files with the main
  // platform. The scratch path is copied into the closure because s must not own a closure that
  // refers back to s.
  s->emptyStore = [scratch, stubs] {
    return std::make_shared<linuxplat::Platform>(
        TestOptions(scratch + "/empty", *stubs, {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"}));
  };
  // Take hands over the calls recorded since the previous Take, so a running total has to be kept
  // here. It is shared because promptAnswer and promptsShown both add to it.
  auto shown = std::make_shared<int>(0);
  auto count = [stubs, shown] {
    for (const auto& call : stubs->Take()) {
      // A PIN prompt is told from the file dialogs by its first three words. Other calls found in
      // the log at this moment are dropped, including any xdg-open that opened would report.
      if (call.size() > 2 && call[0] == "zenity" && call[1] == "--entry" && call[2] == "--hide-text") ++*shown;
    }
  };
  // A PIN becomes exit status 0 with the PIN and a newline on the output, as zenity prints an
  // entry. No PIN becomes status 1, which is how zenity reports Cancel.
  s->promptAnswer = [stubs, count](std::optional<std::string> pin) {
    count();
    if (pin) stubs->Answer(0, *pin + "\n");
    else stubs->Answer(1, "");
  };
  // Counts what is still in the log before answering, so prompts shown since the last promptAnswer
  // are included.
  s->promptsShown = [count, shown] {
    count();
    return *shown;
  };
  // The verdicts agree with the table in VerdictsEqualOpensslVerify below. An untrusted root
  // yields an empty chain, while an unreachable CRL leaves a trusted chain of two whose revocation
  // stays unchecked.
  s->chains = {
      {"trusted, online", Cert("rsa"), true, true, false, true, 2},
      {"revoked", Cert("revoked"), true, true, true, true, 2},
      {"expired: still trusted", Cert("expired"), true, true, false, true, 2},
      {"untrusted root", Cert("untrusted"), true, false, false, false, 0},
      {"CRL unreachable", Cert("unreachable"), true, true, false, false, 2},
  };
  // A function-local static, so the Python script runs once per process and later subjects reuse
  // the same document. It therefore has a scratch folder of its own and not one subject's.
  static const std::string document = [] {
    const std::string dir = ScratchDir("office-documents");
    must(RunTool("python3 " + ShellQuote(testsupport::SourceDir() + "/tests/linuxplat/make_office.py") + " " +
                 ShellQuote(dir + "/hợp đồng.docx") + " " + ShellQuote(dir + "/bảng.xlsx")),
         "make_office.py");
    return dir + "/hợp đồng.docx";
  }();
  s->officeDocument = document;
  // Reading is also clearing: a second call returns just what was opened since the first.
  s->opened = [stubs] {
    std::vector<std::string> out;
    for (const auto& call : stubs->Take()) {
      if (call.size() == 2 && call[0] == "xdg-open") out.push_back(call[1]);
    }
    return out;
  };
  // Turns the wanted outcome into an exit status and output for the next dialog: 255 for a dialog
  // that cannot run, 1 for Cancel, 0 for a choice. Two paths "/a" and "/b" are printed as
  // "/a\n/b\n", one per line.
  s->dialog = [stubs](const DialogAnswer& a) {
    if (a.kind == DialogAnswer::Unavailable) stubs->Answer(255, "");
    else if (a.kind == DialogAnswer::Cancel) stubs->Answer(1, "");
    else {
      std::string out;
      for (const auto& p : a.paths) out += p + "\n";
      stubs->Answer(0, out);
    }
    return true;
  };
  return s;
}

}  // namespace
}  // namespace linuxtest

namespace testsupport {
// The instantiation stands in testsupport because googletest wants it in the same namespace as the
// parameterised suite. The subject function is reached by its qualified name.
INSTANTIATE_TEST_SUITE_P(Linux, PlatformContract, testing::Values(PlatformHarness{"linux", linuxtest::linuxSubject}),
                         HarnessName);
}

namespace linuxtest {
namespace {

// Per-test surroundings: a scratch folder, stubbed desktop programs and the shared tokens. Scratch
// is declared before stubs because members are initialised in that order and stubs is built from
// it.
struct Fixture {
  std::string scratch;
  Stubs stubs;
  explicit Fixture(const std::string& name) : scratch(ScratchDir(name)), stubs(scratch) {
    makeTokens();
    CRLServer::Get();
    ::setenv("DISPLAY", ":kx-test", 1);
  }
  // Without arguments the platform gets the locking module. An empty list names no module at all,
  // which leaves the choice to p11-kit's configuration or the environment. The text in sub is
  // appended to the scratch path as it is, so it needs its own leading slash.
  std::unique_ptr<linuxplat::Platform> make(std::vector<std::string> modules = {KX_P11LOCK_MODULE},
                                            const std::string& sub = "") {
    return std::make_unique<linuxplat::Platform>(TestOptions(scratch + sub, stubs, std::move(modules)));
  }
};

// The certificates pkcs11-tool shows with a private key of the same id, by label.
std::set<std::string> keyedCertificates(const std::string& label, const std::string& pin) {
  // The login is needed because a token shows its private keys only to a logged-in user. Without
  // it the key set would stay empty and no certificate would match.
  const std::string out = must(
      RunTool(SoftTokens::Get().Tool(label) + " --login --pin " + ShellQuote(pin) + " --list-objects"),
      "pkcs11-tool --list-objects");
  std::map<std::string, std::string> certs;  // id -> label
  std::set<std::string> keys;
  // These carry over from line to line: the tool prints an object as a heading followed by its
  // attributes, and the label must have been read by the time the ID line arrives.
  std::string kind, lbl;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = out.substr(pos, nl - pos);
    // A heading such as "Certificate Object; type = X.509 cert" gives the kind "Certificate", and
    // "Private Key Object; RSA" gives "Private Key".
    if (line.find(" Object;") != std::string::npos) kind = line.substr(0, line.find(" Object;"));
    const std::string t = base::TrimSpace(line);
    // rfind with position 0 tests for a prefix, and 6 is the length of "label:".
    if (t.rfind("label:", 0) == 0) lbl = base::TrimSpace(t.substr(6));
    if (t.rfind("ID:", 0) == 0) {
      const std::string id = base::TrimSpace(t.substr(3));
      // The ID line completes an object. Public keys fall through both tests, since a public key
      // alone does not show that the token can sign.
      if (kind == "Certificate") certs[id] = lbl;
      if (kind == "Private Key") keys.insert(id);
    }
  }
  std::set<std::string> named;
  // Joins the two by id, whatever order the objects were printed in. A certificate without a
  // private key, such as a CA's, drops out here.
  for (const auto& [id, l] : certs) {
    if (keys.count(id)) named.insert(l);
  }
  return named;
}

TEST(LinuxTokens, ListCertsThroughP11KitEqualsPkcs11Tool) {
  KX_REQUIRE_TOOLS("pkcs11-tool", "softhsm2-util");
  Fixture fx("lp-list");
  // No module path: the modules p11-kit is configured with (SoftHSM2 among them).
  auto plat = fx.make({});
  auto list = plat->ListCerts();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::set<std::string> ours;
  // The name list includes "inter", which has no key. If the platform listed it, ours would gain a
  // name and the comparisons below would fail.
  for (const auto& e : *list) {
    EXPECT_TRUE(e.HasKey);
    for (const char* name : {"rsa", "ec", "nocdp", "lock", "inter"}) {
      if (e.Info.Thumbprint == thumb(name)) ours.insert(name);
    }
  }
  // The second opinion: the same tokens read by pkcs11-tool, one token and PIN at a time.
  std::set<std::string> witness;
  for (auto [label, pin] : std::vector<std::pair<std::string, std::string>>{
           {"Token RSA", "1234"}, {"Token EC", "5678"}, {"Token Ẩn", "1357"}, {"Token Khóa", "2468"}}) {
    for (const auto& l : keyedCertificates(label, pin)) witness.insert(l);
  }
  EXPECT_EQ(ours, witness);
  // The comparison with a fixed set keeps the test from passing when the platform and the tool are
  // both wrong in the same way, for example both empty.
  EXPECT_EQ(ours, (std::set<std::string>{"rsa", "ec", "nocdp", "lock"})) << "the CA certificate has no key";
  for (const auto& e : *list) {
    if (e.Info.Thumbprint == thumb("ec")) {
      // The provider shown to the user is the token's label, not the name of the module or the
      // slot.
      EXPECT_EQ(e.Provider, "Token EC");
    }
  }
}

TEST(LinuxTokens, AModuleNamedInTheEnvironment) {
  Fixture fx("lp-env");
  // A wrong path among the named modules hides nothing of the others.
  ::setenv("KESTROVA_PKCS11_MODULE", (std::string("/nonexistent/none.so:") + KX_P11LOCK_MODULE).c_str(), 1);
  // The variable is set just around the constructor, so the test holds only if the platform reads
  // it there and not later in ListCerts.
  linuxplat::Platform plat(TestOptions(fx.scratch, fx.stubs, {}));
  ::unsetenv("KESTROVA_PKCS11_MODULE");
  auto found = plat.ListCerts();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // Four are expected: rsa, ec, nocdp and lock, the certificates that have a private key.
  EXPECT_EQ(found->size(), 4u);
  // Nothing loads: the reason is told.
  ::setenv("KESTROVA_PKCS11_MODULE", "/nonexistent/none.so", 1);
  // A second scratch folder keeps this platform's files apart from those of the first.
  linuxplat::Platform none(TestOptions(fx.scratch + "/2", fx.stubs, {}));
  ::unsetenv("KESTROVA_PKCS11_MODULE");
  auto list = none.ListCerts();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(CodeOf(list.error()), "KX-101");
  // The detail has to name the path that failed, so that a user with several modules knows which
  // one to look at.
  EXPECT_NE(apperr::As(list.error())->detail.find("/nonexistent/none.so"), std::string::npos);
  // p11-kit's own words are the log's.
  EXPECT_NE(list.error().SystemText().find("p11-kit: /nonexistent/none.so: "), std::string::npos)
      << list.error().SystemText();
}

// A module that cannot be loaded at first (its driver is installed later) beside one that loads
// without tokens: the failure is told, and the next refresh tries it again.
TEST(LinuxTokens, AFailedModuleIsTriedAgainAtTheNextRefresh) {
  Fixture fx("lp-retry");
  // Nothing exists at this path yet, so the first load fails. The same path becomes loadable
  // further down.
  const std::string later = fx.scratch + "/later-pkcs11.so";
  linuxplat::Platform plat(TestOptions(fx.scratch, fx.stubs, {later, "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"}));
  auto none = plat.ListCerts();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), "KX-101");
  EXPECT_NE(apperr::As(none.error())->detail.find(later), std::string::npos) << apperr::As(none.error())->detail;
  // The link appears while the same Platform object lives on. The second ListCerts must therefore
  // retry the load itself, as nothing is constructed again.
  std::filesystem::create_symlink(KX_P11LOCK_MODULE, later);
  auto found = plat.ListCerts();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->size(), 4u);
}

// SOFTHSM2_CONF pointed at a token folder of the test's own while it lives.
struct OwnTokens {
  // conf is the file this object writes, and old is the value to put back afterwards.
  std::string conf, old;
  bool hadOld;
  // Changes the environment of the whole process, so it must be built before the platform whose
  // module should read this configuration, and two of them may not overlap out of order.
  explicit OwnTokens(const std::string& dir) : conf(dir + "/softhsm2.conf") {
    RunTool("mkdir -p " + ShellQuote(dir + "/tokens"));
    WriteFile(conf, "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    const char* o = std::getenv("SOFTHSM2_CONF");
    // Remembers unset apart from empty, so the destructor can restore exactly what was there: an
    // empty value is set again, a missing one is removed.
    hadOld = o != nullptr;
    old = o ? o : "";
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  }
  ~OwnTokens() {
    if (hadOld) ::setenv("SOFTHSM2_CONF", old.c_str(), 1);
    else ::unsetenv("SOFTHSM2_CONF");
  }
  // A token with one certificate and its key, as plugging it in would bring it.
  void Plug(const std::string& label, const std::string& pin, const std::string& name) {
    // The tools run as child processes and are given the configuration on their own command line,
    // so they write into this object's folder.
    const std::string env = "SOFTHSM2_CONF=" + ShellQuote(conf) + " ";
    // "--free" initialises the next unused slot, so repeated calls add tokens and do not overwrite
    // earlier ones. The PIN goes into the command unquoted and has to be a plain word.
    must(RunTool(env + "softhsm2-util --init-token --free --label " + ShellQuote(label) + " --so-pin 12345678 --pin " +
                 pin),
         "softhsm2-util --init-token");
    // The certificate and the key are written under the same id, 01. That shared id is what pairs
    // them. The fixed value does not clash between tokens, as ids are compared within one token.
    const std::string tool = env + "pkcs11-tool --module " + kSoftHSM + " --token-label " + ShellQuote(label) +
                             " --login --pin " + pin + " --id 01 --label " + name;
    must(RunTool(tool + " --write-object " + ShellQuote(PKI(name + ".der")) + " --type cert"), "write the certificate");
    must(RunTool(tool + " --write-object " + ShellQuote(PKI(name + ".key.der")) + " --type privkey"), "write the key");
  }
};

// Compares by thumbprint, so two tokens holding different certificates under one label would not
// be confused.
bool listed(const std::vector<desktop::CertEntry>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e.Info.Thumbprint == thumb(name)) return true;
  }
  return false;
}

// Tokens plugged in while the program runs, through p11-kit's configured modules as on a user's
// desktop: the certificate cache's refresh lists them; a refresh while a key is open leaves that
// key working, and the next one after it is closed sees the newer token.
TEST(LinuxTokens, ATokenPluggedInAfterStartIsListedAfterARefresh) {
  KX_REQUIRE_TOOLS("pkcs11-tool", "softhsm2-util");
  Fixture fx("lp-plug");
  // Starts with an empty token folder and comes before the platform, so that SoftHSM2 has this
  // configuration when it is loaded.
  OwnTokens tokens(fx.scratch + "/hsm");
  auto plat = std::make_shared<linuxplat::Platform>(TestOptions(fx.scratch, fx.stubs, {}));
  auto made = desktop::App::New(plat);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto app = std::move(*made);
  auto before = app->certs().load(true);
  // An empty result is reported as an error with a code, not as an empty list.
  ASSERT_FALSE(before.ok()) << "no token yet";
  EXPECT_EQ(CodeOf(before.error()), "KX-101");

  tokens.Plug("Token Mới", "1234", "rsa");
  auto first = app->certs().load(true);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(listed(*first, "rsa"));
  ASSERT_TRUE(app->certs().get(thumb("rsa")).ok());

  // {pin, true} supplies the PIN up front. {"", false}, used in the prompt test, makes the
  // platform ask for it.
  auto signer = plat->OpenSigner(thumb("rsa"), {"1234", true});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  tokens.Plug("Token Sau", "5678", "ec");
  // This refresh runs while the signer is open. Nothing is asserted about "ec" here, because the
  // newer token may stay unseen until the key is closed.
  auto during = app->certs().load(true);
  ASSERT_TRUE(during.ok()) << during.error().Message();
  EXPECT_TRUE(listed(*during, "rsa"));
  const std::string digest = sys::SHA256("Hợp đồng");
  auto sig = (*signer)->Sign(digest);
  ASSERT_TRUE(sig.ok()) << "the open key was pulled away: " << sig.error().Message();
  // The result is an error value, so false means the signature verified. Checking it against the
  // public key shows that the open session still reached the right key.
  EXPECT_FALSE(cms::VerifyDigestSignature(Cert("rsa")->publicKey, sys::HashAlg::SHA256, digest, *sig));
  (*signer)->Close();

  // With the signer closed, the refresh must show both the old and the new token.
  auto after = app->certs().load(true);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_TRUE(listed(*after, "rsa"));
  EXPECT_TRUE(listed(*after, "ec"));
  // The new token's key signs.
  auto ec = plat->OpenSigner(thumb("ec"), {"5678", true});
  ASSERT_TRUE(ec.ok()) << ec.error().Message();
  // Listing alone would not prove that the new token is usable, so its key is opened with its own
  // PIN and made to sign.
  EXPECT_TRUE((*ec)->Sign(digest).ok());
  (*ec)->Close();
}

TEST(LinuxTokens, DigestsSignedOnTheTokenVerifyWithOpenssl) {
  KX_REQUIRE_TOOLS("openssl", "pkcs11-tool");
  Fixture fx("lp-sign");
  auto plat = fx.make();
  for (auto [name, pin] : std::vector<std::pair<std::string, std::string>>{{"rsa", "1234"}, {"ec", "5678"}}) {
    SCOPED_TRACE(name);
    auto signer = plat->OpenSigner(thumb(name), {pin, true});
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    // The key's name is part of the signed text, so RSA and EC sign different digests and a
    // signature file from one cannot pass for the other.
    const std::string digest = sys::SHA256("Hợp đồng " + name);
    auto sig = (*signer)->Sign(digest);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    (*signer)->Close();
    // Digest and signature go through files because openssl reads them as raw bytes.
    const std::string d = fx.scratch + "/" + name;
    WriteFile(d + ".digest", digest);
    WriteFile(d + ".sig", *sig);
    // openssl gets just the public key, the digest and the signature. "digest:sha256" tells it
    // that the input is already a SHA-256 value, which for RSA decides the prefix expected inside
    // the padding.
    auto v = RunTool("openssl pkeyutl -verify -pubin -keyform DER -inkey " + ShellQuote(PKI(name + ".pub.der")) +
                     " -in " + ShellQuote(d + ".digest") + " -sigfile " + ShellQuote(d + ".sig") +
                     " -pkeyopt digest:sha256");
    EXPECT_EQ(v.exitCode, 0) << v.output;
    // The wording is checked along with the exit status, so a tool that ends with 0 without
    // verifying anything does not count.
    EXPECT_NE(v.output.find("Signature Verified Successfully"), std::string::npos) << v.output;
  }
}

// A PIN asked for by the token itself through the desktop's prompt, and the prompt's arguments.
TEST(LinuxTokens, PINPromptIsAskedWithAnArgumentVector) {
  Fixture fx("lp-prompt");
  auto plat = fx.make();
  // The answer is queued before the prompt runs. It ends in a newline, as zenity prints it, so the
  // platform must strip that before it logs in.
  fx.stubs.Answer(0, "5678\n");
  auto signer = plat->OpenSigner(thumb("ec"), {"", false});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  (*signer)->Close();
  auto calls = fx.stubs.Take();
  // One call exactly: the PIN is asked for once and not again for a second login.
  ASSERT_EQ(calls.size(), 1u);
  // Every word of it Vietnamese: the field is hidden, the body and the buttons are ours.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"zenity", "--entry", "--hide-text", "--title",
                                                "Nhập mã PIN của USB Token cho “Trần Thị Ec”", "--text",
                                                "Mã PIN của USB Token chứa chứng thư “Trần Thị Ec”:", "--ok-label",
                                                "Đồng ý", "--cancel-label", "Hủy"}));
  // No prompt program at all: the PIN cannot be asked.
  linuxplat::Options o = TestOptions(fx.scratch + "/none", fx.stubs, {KX_P11LOCK_MODULE});
  // The search path points at a folder that this test does not create, so neither zenity nor
  // another prompt program can be found there.
  o.searchPath = fx.scratch + "/empty-path";
  linuxplat::Platform bare(o);
  EXPECT_EQ(CodeOf(bare.OpenSigner(thumb("ec"), {"", false}).error()), "KX-111");
  auto files = bare.PickFiles({}, "Chọn tệp", {}, true);
  // For file dialogs the absence of a program is a distinct error value, which a caller can test
  // for and offer another way to choose files.
  EXPECT_TRUE(base::Is(files.error(), desktop::ErrPickerUnavailable()));
}

// openssl verify's opinion of a chain, in our terms.
struct Verdict {
  // checked is separate from revoked: a certificate may be known as revoked from an old CRL
  // although the check does not count as current.
  bool trusted, revoked, checked;
};
// Runs openssl verify against the test root and intermediate, and reads the error numbers from its
// output. The exit status is not enough, since it fails alike for an expired and for an untrusted
// certificate.
Verdict witness(const std::string& name, bool withCRLs) {
  std::string cmd = "openssl verify -CAfile " + ShellQuote(PKI("root.pem")) + " -untrusted " +
                    ShellQuote(PKI("inter.pem"));
  // "-crl_check_all" asks for a CRL for each certificate of the chain below the root, so both the
  // root's and the intermediate's CRL are given.
  if (withCRLs) {
    cmd += " -crl_check_all -CRLfile " + ShellQuote(PKI("root.crl.pem")) + " -CRLfile " +
           ShellQuote(PKI("inter.crl.pem"));
  }
  const std::string out = RunTool(cmd + " " + ShellQuote(PKI(name + ".pem"))).output;
  // The trailing " at" ends the number: searching for error 2 looks for "error 2 at", which does
  // not occur in "error 20 at 0 depth".
  auto has = [&](int e) { return out.find("error " + std::to_string(e) + " at") != std::string::npos; };
  Verdict v{};
  // These are the errors of a chain that does not reach the given root. Error 10, an expired
  // certificate, is left out on purpose, because the platform still calls such a chain trusted.
  v.trusted = !has(2) && !has(7) && !has(18) && !has(19) && !has(20);
  v.revoked = has(23);
  // Checked needs a chain to check and CRLs that were found and current: error 3 is a missing CRL
  // and error 12 an expired one.
  v.checked = withCRLs && v.trusted && !has(3) && !has(12);
  return v;
}

TEST(LinuxChains, VerdictsEqualOpensslVerify) {
  KX_REQUIRE_TOOLS("openssl");
  Fixture fx("lp-chains");
  CRLServer& crl = CRLServer::Get();
  // The order matters, as the cases share one platform and its CRL cache. The first case finds the
  // cache empty and has to fetch although it is offline; the third reads what the earlier ones
  // stored.
  struct Case {
    const char* name;
    std::string cert;
    bool online;
    bool crlServed;  // what openssl is given
    Verdict want;
  } cases[] = {
      {"offline: fetched all the same", "rsa", false, true, {true, false, true}},
      {"trusted", "rsa", true, true, {true, false, true}},
      {"offline from the cached CRL", "rsa", false, true, {true, false, true}},
      {"revoked by the served CRL", "revoked", true, true, {true, true, true}},
      {"expired", "expired", true, true, {true, false, true}},
      {"untrusted root", "untrusted", true, false, {false, false, false}},
      {"CRL unreachable", "unreachable", true, false, {true, false, false}},
      {"no CRL named", "nocdp", true, false, {true, false, false}},
  };
  // Made once, outside the loop, so the cache carries over from case to case.
  auto plat = fx.make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::ChainResult r = plat->CheckChain(base::Context(), *Cert(c.cert), c.online);
    const Verdict w = witness(c.cert, c.crlServed);
    // Each verdict is compared twice: with openssl's opinion and, below, with the table. Agreement
    // with openssl alone would miss a mistake in how its output is read.
    EXPECT_EQ(r.Trusted, w.trusted);
    EXPECT_EQ(r.Revoked, w.revoked);
    EXPECT_EQ(r.RevocationChecked, w.checked);
    EXPECT_EQ(r.Trusted, c.want.trusted);
    EXPECT_EQ(r.Revoked, c.want.revoked);
    EXPECT_EQ(r.RevocationChecked, c.want.checked);
    EXPECT_EQ(r.Detail, c.want.revoked ? "chứng thư có trong danh sách thu hồi" : "");
    if (c.want.trusted) {
      // The chain leaves out the certificate itself and runs upwards: the intermediate first, then
      // the root.
      ASSERT_EQ(r.Chain.size(), 2u);
      EXPECT_EQ(r.Chain[0]->raw, Cert("inter")->raw);
      EXPECT_EQ(r.Chain[1]->raw, Cert("root")->raw);
    }
  }
  // Each CRL was fetched once (the first time offline) and then read from the cache.
  std::map<std::string, int> fetched;
  // Eight checks in a row must lead to a single request per address, even for the address that
  // does not answer.
  for (const auto& url : crl.Requests()) ++fetched[url];
  EXPECT_EQ(fetched["http://crl.kestrova.test/inter.crl"], 1);
  EXPECT_EQ(fetched["http://crl.kestrova.test/root.crl"], 1);
  EXPECT_EQ(fetched["http://unreachable.kestrova.test/inter.crl"], 1);
  EXPECT_TRUE(std::filesystem::is_directory(fx.scratch + "/data/crl"));
}

// A CRL out of date in the cache, at an address that does not answer: the fetch gives up after the
// short time (offline, and online too once the last fetch there failed), and the old CRL still
// tells the revocation, though not as checked.
TEST(LinuxChains, AnUnansweredFetchFallsBackToTheCachedCRLSoon) {
  KX_REQUIRE_TOOLS("openssl");
  Fixture fx("lp-chains-stale");
  CRLServer& crl = CRLServer::Get();
  auto plat = fx.make();
  // Fetched while the address answers: the CRL is out of date, so nothing counts as checked.
  desktop::ChainResult first = plat->CheckChain(base::Context(), *Cert("stale"), true);
  // The old CRL still says revoked, and that is kept. Only the claim of a current check is
  // withheld.
  EXPECT_TRUE(first.Trusted);
  EXPECT_TRUE(first.Revoked);
  EXPECT_FALSE(first.RevocationChecked);
  // While this marker file exists, the server keeps a request for stale.crl waiting.
  WriteFile(crl.dir + "/stale.crl.stall", "");
  // Offline comes first on purpose: its failed fetch is what puts the online pass into the state
  // where the last fetch from this address has failed and the short time applies.
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online after a failed fetch" : "offline");
    // A steady clock, so an adjustment of the system time cannot distort the measured wait.
    const auto started = std::chrono::steady_clock::now();
    desktop::ChainResult r = plat->CheckChain(base::Context(), *Cert("stale"), online);
    const auto took = std::chrono::steady_clock::now() - started;
    // 4 seconds, against 10 online and 120 of the silent server.
    EXPECT_LT(took, std::chrono::seconds(9));
    EXPECT_TRUE(r.Trusted);
    EXPECT_TRUE(r.Revoked) << "from the cached CRL";
    EXPECT_FALSE(r.RevocationChecked);
    EXPECT_EQ(r.Detail, "chứng thư có trong danh sách thu hồi");
  }
  // The server is shared by the tests of the process, so the marker is removed and later fetches
  // are answered again.
  std::remove((crl.dir + "/stale.crl.stall").c_str());
  int asked = 0;
  for (const auto& url : crl.Requests()) asked += url == "http://crl.kestrova.test/stale.crl";
  // Three: the fetch that succeeded and one for each of the two passes above. A failed fetch is
  // thus tried again at the next check.
  EXPECT_EQ(asked, 3) << "one fetch per check";
}

// Converts one document made at test time; pdfinfo reads the PDF.
void convertsToPDF(const std::string& test, const std::string& name, bool docx, bool compress) {
  Fixture fx(test);
  ::setenv("TMPDIR", fx.scratch.c_str(), 1);
  // TMPDIR was pointed at the scratch folder just before, so the temporary LibreOffice profile
  // lands there and the check at the end can look for what remains.
  auto plat = fx.make();
  const std::string src = fx.scratch + "/" + name;
  // The script writes a document and a workbook on each run. The one that is not wanted goes to a
  // file named x, out of the way.
  must(RunTool("python3 " + ShellQuote(testsupport::SourceDir() + "/tests/linuxplat/make_office.py") + " " +
               ShellQuote(docx ? src : fx.scratch + "/x.docx") + " " + ShellQuote(docx ? fx.scratch + "/x.xlsx" : src)),
       "make_office.py");
  const std::string dst = fx.scratch + "/out.pdf";
  // A generous ten minutes, so that a slow first start of LibreOffice does not fail the test.
  auto [ctx, cancel] = base::Context().WithTimeout(600 * base::kSecond);
  base::Error err = plat->ConvertOffice(ctx, src, dst, compress);
  cancel();
  ASSERT_FALSE(err) << err.Message();
  auto info = RunTool("pdfinfo " + ShellQuote(dst));
  EXPECT_EQ(info.exitCode, 0) << info.output;
  const std::size_t pages = info.output.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info.output;
  // Cuts out the text between "Pages:" (6 characters) and the end of that line, then trims it:
  // "Pages:           1" gives "1".
  EXPECT_EQ(base::TrimSpace(info.output.substr(pages + 6, info.output.find('\n', pages) - pages - 6)), "1");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The PDF may hold private content, so its owner alone can read it, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No throw-away profile is left behind.
  EXPECT_EQ(RunTool("ls " + ShellQuote(fx.scratch) + " | grep -c kestrova-lo-").output, "0\n");
}

TEST(LinuxOffice, AWordDocumentBecomesAPDF) {
  KX_REQUIRE_TOOLS("soffice", "pdfinfo", "python3");
  // The comma, the spaces and the Vietnamese letters have to survive the trip through
  // LibreOffice's arguments and its choice of an output name.
  convertsToPDF("lp-docx", "hợp đồng, bản 1.docx", true, false);
}

TEST(LinuxOffice, AWorkbookBecomesASmallerPDF) {
  KX_REQUIRE_TOOLS("soffice", "pdfinfo", "python3");
  // The same checks with a workbook as the source and compression switched on.
  convertsToPDF("lp-xlsx", "bảng giá.xlsx", false, true);
}

TEST(LinuxOffice, TheDeadlineKillsTheWholeConversion) {
  KX_REQUIRE_TOOLS("soffice", "pgrep");
  Fixture fx("lp-office-deadline");
  ::setenv("TMPDIR", fx.scratch.c_str(), 1);
  const std::string doc = fx.scratch + "/chậm.docx";
  must(RunTool("python3 " + ShellQuote(testsupport::SourceDir() + "/tests/linuxplat/make_office.py") + " " +
               ShellQuote(doc) + " " + ShellQuote(fx.scratch + "/x.xlsx")),
       "make_office.py");
  // (The bracket keeps pgrep from finding the shell that runs it.)
  auto alive = [&] { return RunTool("pgrep -f " + ShellQuote(fx.scratch + "/[k]estrova-lo-")).exitCode == 0; };

  // The real LibreOffice, cut short while it is still making its profile.
  auto plat = fx.make();
  // Half a second is too short for a conversion, so the deadline strikes while LibreOffice is
  // starting.
  auto [ctx, cancel] = base::Context().WithTimeout(500 * base::kMillisecond);
  base::Error err = plat->ConvertOffice(ctx, doc, fx.scratch + "/chậm.pdf", false);
  cancel();
  EXPECT_EQ(CodeOf(err), "KX-222") << err.Message();
  EXPECT_EQ(apperr::As(err)->detail, "quá thời gian chuyển đổi (Office không phản hồi)");
  // pgrep exits with 0 when it finds a match, so alive is true if any process still names a
  // profile in this folder.
  EXPECT_FALSE(alive()) << "a LibreOffice process outlived the deadline";
  // A conversion that was stopped must not leave a partial PDF at the destination.
  EXPECT_FALSE(std::filesystem::exists(fx.scratch + "/chậm.pdf"));

  // A converter that leaves a child of its own running: the group goes with it.
  const std::string bin = fx.scratch + "/slow-bin", pids = fx.scratch + "/slow.pids";
  RunTool("mkdir -p " + ShellQuote(bin));
  // The script starts a background child, writes the child's process id and then its own to the
  // pids file, and waits. Killing just the script would leave the sleep running for five minutes.
  WriteFile(bin + "/soffice",
            "#!/bin/sh\nsleep 300 &\necho $! > " + ShellQuote(pids) + "\necho $$ >> " + ShellQuote(pids) + "\nwait\n");
  RunTool("chmod +x " + ShellQuote(bin + "/soffice"));
  linuxplat::Options o = TestOptions(fx.scratch + "/slow", fx.stubs, {KX_P11LOCK_MODULE});
  // With this folder as the search path, the platform finds the script in place of the real
  // soffice.
  o.searchPath = bin;
  linuxplat::Platform slow(o);
  auto [ctx2, cancel2] = base::Context().WithTimeout(300 * base::kMillisecond);
  err = slow.ConvertOffice(ctx2, doc, fx.scratch + "/chậm2.pdf", false);
  cancel2();
  EXPECT_EQ(CodeOf(err), "KX-222");
  const std::string started = ReadFile(pids);
  // Without this check an empty file would make the loop below run zero times and the test would
  // pass without proving anything.
  ASSERT_FALSE(started.empty()) << "the stand-in never ran";
  for (std::size_t pos = 0, nl; (nl = started.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    // The shell loop polls up to 200 times, 0.05 seconds apart, so about ten seconds. The third
    // field of /proc/<pid>/stat is the process state. If the file cannot be read the process is
    // gone, and cut's failure ends the loop with success.
    const std::string pid = started.substr(pos, nl - pos);
    // Gone, or a zombie about to be collected by init.
    EXPECT_TRUE(testsupport::RunTool("for i in $(seq 200); do s=$(cut -d' ' -f3 /proc/" + pid +
                                     "/stat 2>/dev/null) || exit 0; [ \"$s\" = Z ] && exit 0; sleep 0.05; done; exit 1")
                    .exitCode == 0)
        << "process " << pid << " outlived the deadline";
  }
  // Without LibreOffice: "KX-221", naming what this platform converts with.
  o.searchPath = fx.scratch + "/empty-path";
  // The code, the message and the advice are compared in full, because they are what the user
  // sees. The message names the file without its folder.
  apperr::Ptr none = apperr::As(
      linuxplat::Platform(o).ConvertOffice(base::Context(), doc, fx.scratch + "/c.pdf", false));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, "KX-221");
  EXPECT_EQ(none->message, "Máy chưa cài LibreOffice nên không chuyển được “chậm.docx” sang PDF.");
  EXPECT_EQ(none->fix,
            (std::vector<std::string>{"Cài LibreOffice (gói libreoffice-writer và libreoffice-calc) rồi thử lại.",
                                      "Hoặc mở tệp, chọn Lưu thành PDF, rồi thêm tệp PDF vào Kestrova."}));
}

// LibreOffice that dies of a signal at start (it aborts now and then while another instance
// starts) is run once more; one that ends with its own error, or that the deadline stops, is not.
TEST(LinuxOffice, AConverterThatCrashesAtStartIsRunOnceMore) {
  Fixture fx("lp-office-crash");
  ::setenv("TMPDIR", fx.scratch.c_str(), 1);
  const std::string doc = fx.scratch + "/hợp đồng.docx";
  // The content does not matter, since the script below never reads it. Its name shows up in the
  // name of the produced PDF.
  WriteFile(doc, "not really a document: the stand-in converts anything");
  struct Case {
    const char* name;
    // Splitting the behaviour into a first run and later runs lets the test tell "was run again"
    // from "worked at once".
    const char* first;   // what the first run does: abort, fail, hang or convert
    const char* second;  // and every later run
    int runs;
    const char* detail;  // "" when the PDF is made
  } cases[] = {
      {"aborts once, then converts", "abort", "convert", 2, ""},
      {"aborts every time", "abort", "abort", 2,
       "LibreOffice: dừng bởi tín hiệu 6 "
       "com::sun::star::lang::WrappedTargetRuntimeException"},
      {"ends with an error of its own", "fail", "convert", 1,
       "LibreOffice: mã 1 Error: source file could not be loaded"},
      {"stopped at the deadline", "hang", "convert", 1, "quá thời gian chuyển đổi (Office không phản hồi)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder and run log, so the line count starts at zero and earlier cases
    // do not add to it.
    const std::string bin = fx.scratch + "/bin-" + std::to_string(++n), runs = bin + "/runs";
    // The script below logs a line per run and acts as first when the log holds one line,
    // otherwise as second. Its argument loop leaves the last argument in src and the one before it
    // in out: "--outdir /t /d/x.docx" ends with out=/t and src=/d/x.docx.
    RunTool("mkdir -p " + ShellQuote(bin));
    // Its arguments end with: --outdir <folder> <source>.
    WriteFile(bin + "/soffice",
              "#!/bin/sh\n"
              "echo run >> " +
                  ShellQuote(runs) +
                  "\n"
                  "what=" +
                  c.second +
                  "\n"
                  "[ $(wc -l < " +
                  ShellQuote(runs) + ") -eq 1 ] && what=" + c.first +
                  "\n"
                  "for a; do out=$src; src=$a; done\n"
                  "name=$(basename \"$src\")\n"
                  "case $what in\n"
                  "abort) echo 'com::sun::star::lang::WrappedTargetRuntimeException' >&2; kill -ABRT $$ ;;\n"
                  "fail) echo 'Error: source file could not be loaded'; exit 1 ;;\n"
                  "hang) exec sleep 300 ;;\n"
                  "esac\n"
                  "printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$out/${name%.*}.pdf\"\n");
    RunTool("chmod +x " + ShellQuote(bin + "/soffice"));
    linuxplat::Options o = TestOptions(fx.scratch + "/p" + std::to_string(n), fx.stubs, {KX_P11LOCK_MODULE});
    o.searchPath = bin;
    linuxplat::Platform plat(o);
    const std::string dst = fx.scratch + "/out-" + std::to_string(n) + ".pdf";
    // The hanging case has to reach its deadline, so it gets 2 seconds. The others get 120, so
    // that a busy machine does not turn a crash or an error into a timeout.
    auto [ctx, cancel] = base::Context().WithTimeout((std::string(c.first) == "hang" ? 2 : 120) * base::kSecond);
    base::Error err = plat.ConvertOffice(ctx, doc, dst, false);
    cancel();
    const std::string ran = ReadFile(runs);
    // One newline per run, so this is the number of times the converter was started.
    EXPECT_EQ(static_cast<int>(std::count(ran.begin(), ran.end(), '\n')), c.runs);
    if (std::string(c.detail).empty()) {
      ASSERT_FALSE(err) << err.Message();
      // printf turns each doubled percent sign into one, so these are the exact bytes the script
      // wrote and the platform delivered.
      EXPECT_EQ(ReadFile(dst), "%PDF-1.4\n%%EOF\n");
    } else {
      EXPECT_EQ(CodeOf(err), "KX-222") << err.Message();
      // An error without a code would give a null pointer. The empty text used then cannot equal
      // the expected detail, so the test fails instead of crashing.
      EXPECT_EQ(apperr::As(err) ? apperr::As(err)->detail : "", c.detail);
      EXPECT_FALSE(std::filesystem::exists(dst));
    }
  }
  EXPECT_EQ(RunTool("ls " + ShellQuote(fx.scratch) + " | grep -c kestrova-lo-").output, "0\n") << "no profile is left";
}

TEST(LinuxDesktop, FoldersAutostartAndDialogArguments) {
  KX_REQUIRE_TOOLS("desktop-file-validate");
  Fixture fx("lp-desktop");
  auto plat = fx.make();
  EXPECT_EQ(plat->DataDir(), fx.scratch + "/data");
  EXPECT_EQ(plat->MachineID(), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(plat->Name(), "linux");
  RunTool("mkdir -p " + ShellQuote(fx.scratch + "/config"));
  // The file uses the XDG form with "$HOME" inside quotes. The platform has to expand it and take
  // the comment line above it in its stride.
  WriteFile(fx.scratch + "/config/user-dirs.dirs", "# x\nXDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n");
  EXPECT_EQ(plat->DocumentsDir(), std::string(std::getenv("HOME")) + "/Tài liệu");

  // SetAutostart returns an error value, so false means it worked.
  ASSERT_FALSE(plat->SetAutostart(true));
  const std::string entry = ReadFile(fx.scratch + "/config/autostart/kestrova.desktop");
  // The program's path contains a space, so it must be quoted in Exec. The newlines at both ends
  // of the search text make it match the whole line.
  EXPECT_NE(entry.find("\nExec=\"/opt/Kestrova Thử/kestrova\" --background\n"), std::string::npos) << entry;
  EXPECT_TRUE(plat->Autostart());
  auto v = RunTool("desktop-file-validate " + ShellQuote(fx.scratch + "/config/autostart/kestrova.desktop"));
  EXPECT_EQ(v.exitCode, 0) << v.output;

  (void)fx.stubs.Take();
  // Answers are queued ahead of the dialogs. The space in "/b c.PDF" shows that the output is
  // split at newlines and not at spaces.
  fx.stubs.Answer(0, "/a.pdf\n/b c.PDF\n");
  auto files = plat->PickFiles({}, "Chọn tệp PDF", {{"Tệp PDF", {"*.pdf"}}}, true);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<std::string>{"/a.pdf", "/b c.PDF"}));
  fx.stubs.Answer(0, "/srv/ký\n");
  EXPECT_EQ(*plat->PickFolder({}, "Chọn thư mục", "/srv"), "/srv/ký");
  auto calls = fx.stubs.Take();
  ASSERT_EQ(calls.size(), 2u);
  // "--separator=\n" is what makes the one-path-per-line output hold for several files. The filter
  // repeats the pattern in capitals, so that "c.PDF" is offered too.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"zenity", "--file-selection", "--title", "Chọn tệp PDF", "--multiple",
                                                "--separator=\n", "--file-filter=Tệp PDF | *.pdf *.PDF"}));
  // The start folder "/srv" is passed with a slash at the end, so the dialog opens inside it and
  // does not preselect it within its parent.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--title", "Chọn thư mục",
                                                "--filename=/srv/"}));

  // Reveal: the file manager does not answer here, so its folder is opened.
  const std::string file = fx.scratch + "/đã ký.pdf";
  WriteFile(file, "%PDF");
  ASSERT_FALSE(plat->RevealPath(file));
  calls = fx.stubs.Take();
  ASSERT_EQ(calls.size(), 2u);
  // The last argument but one holds the file's URI. Bytes outside ASCII and the space are
  // percent-encoded while slashes stay: "đã ký" becomes "%C4%91%C3%A3%20k%C3%BD".
  EXPECT_EQ(calls[0][calls[0].size() - 2], "array:string:file://" + fx.scratch + "/%C4%91%C3%A3%20k%C3%BD.pdf");
  // The fallback opens the containing folder and not the file, which would start a PDF viewer.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"xdg-open", fx.scratch}));
}

TEST(LinuxProtect, AKeyFileOfTheUserOutsideTheDataFolder) {
  Fixture fx("lp-protect");
  auto plat = fx.make();
  // The same text is protected twice so that the two results can be compared.
  auto a = plat->Protect("1234"), b = plat->Protect("1234");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  const std::string key = fx.scratch + "/config/kestrova/protect.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The key file is readable by its owner alone, and its folder below has mode 0700 for the same
  // reason.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((fx.scratch + "/config/kestrova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The key's path must not begin with the data folder, so a copy of the data folder does not
  // carry along the key that opens it.
  EXPECT_EQ(key.rfind(plat->DataDir(), 0), std::string::npos);
  // Another user's key (another key file) cannot open it; the same key file can.
  linuxplat::Options other = TestOptions(fx.scratch + "/other", fx.stubs, {});
  EXPECT_FALSE(linuxplat::Platform(other).Unprotect(*a).ok());
  linuxplat::Options same = TestOptions(fx.scratch + "/same", fx.stubs, {});
  // Everything else differs from the first platform, so success here shows that the key file alone
  // decides whether the text can be opened.
  same.keyFile = key;
  // value_or turns a failure into an empty string, which then shows up as a failed comparison.
  EXPECT_EQ(linuxplat::Platform(same).Unprotect(*a).value_or(""), "1234");
}

}  // namespace
}  // namespace linuxtest
