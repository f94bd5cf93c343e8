/*
 * Runs the shared platform contract against the fake and then tests what is particular to it:
 * optional capabilities, the picker sentinel and a log free of secrets. fakeSubject builds the
 * contract's subject by wiring hooks into a FakePlatform and handing out closures that steer or
 * observe them. State used by both sides lives in shared pointers, since it must outlast the
 * function. The hooks stored in the fake do not capture the fake itself, which would be a cycle
 * that keeps it alive for ever.
 */
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "tests/cms/pki.h"
#include "tests/support/platform_contract.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"

namespace testsupport {
namespace {

using desktop::Platform;
using desktop::Probe;

// The fake as the application's tests use it: keys over the test PKI's software keys, answers
// scripted through its hooks.
std::unique_ptr<ContractSubject> fakeSubject(const std::string& testName) {
  auto s = std::make_unique<ContractSubject>();
  auto fake = std::make_shared<FakePlatform>();
  s->platform = fake;
  s->scratch = InScratch(*fake, testName, "fake-machine");

  // Takes the newest entry of certs as the one just added, so it depends on AddTestCert appending
  // at the end.
  auto addKey = [&](const std::string& name, const std::string& pin) {
    desktoptest::AddTestCert(*fake, name, pin, nullptr, "Fake Token");
    return ContractKey{fake->certs.back().Cert, pin};
  };
  // The order matters: the chain set-up below uses keys[0], which has a PIN, as the trusted one
  // and keys[1], which has none, as the unknown one.
  s->keys = {addKey("signer", "1234"), addKey("org", "")};
  // A key apart from the others. Failed PINs are counted per thumbprint, so locking this one
  // leaves signer and org usable.
  s->lockable = addKey("person", "5678");
  s->emptyStore = [] { return std::make_shared<FakePlatform>(); };

  // Shared by the hook and the closures below, so a later promptAnswer changes what the next
  // prompt returns. It starts as nullopt, which means cancel.
  auto answer = std::make_shared<std::optional<std::string>>();
  auto prompts = std::make_shared<int>(0);
  fake->onPINPrompt = [answer, prompts] {
    ++*prompts;
    return *answer;
  };
  s->promptAnswer = [answer](std::optional<std::string> a) { *answer = std::move(a); };
  s->promptsShown = [prompts] { return *prompts; };

  desktop::ChainResult trusted;
  trusted.Chain = {cmstest::Cert("root")};
  trusted.Trusted = trusted.RevocationChecked = true;
  // Stored under the same thumbprint function CheckChain looks up with. keys[1] gets no entry and
  // so falls to the default result.
  fake->chains[certinfo::Thumbprint(*s->keys[0].cert)] = trusted;
  s->chains = {{"trusted", s->keys[0].cert, true, true, false, true, 1},
               {"unknown to the fake", s->keys[1].cert, false, false, false, false, 0}};

  s->officeDocument = s->scratch + "/tài liệu.docx";
  WriteFile(s->officeDocument, "PK\x03\x04");
  fake->onConvertOffice = [doc = s->officeDocument](const base::Context& ctx, const std::string& src,
                                                    const std::string& dst, bool) -> base::Error {
    std::error_code ec;
    // The old output goes first, so a refused conversion leaves no earlier PDF that could pass for
    // a new one.
    std::filesystem::remove(std::filesystem::path(sys::NativePath(dst)), ec);
    // Only the exact path string of the prepared document converts; another source or an ended
    // context gives KX-222.
    if (src != doc || ctx.Done()) return apperr::Err(apperr::New("KX-222", src));
    WriteFile(dst, "%PDF-1.7\n");
    return nullptr;
  };

  // How much of the call log was already looked at. Each call of opened reports only the paths
  // asked for since the one before, and moves past unrelated operations as well.
  auto seen = std::make_shared<std::size_t>(0);
  s->opened = [fake, seen] {
    std::vector<std::string> out;
    auto calls = fake->Calls();
    for (std::size_t i = *seen; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.op == "OpenURL" || c.op == "OpenPath" || c.op == "RevealPath") out.push_back(c.args[0]);
    }
    *seen = calls.size();
    return out;
  };
  s->dialog = [fake](const DialogAnswer& a) {
    using R = base::Result<std::string>;
    using L = base::Result<std::vector<std::string>>;
    // Clearing the hooks brings back the fake's own answer, ErrPickerUnavailable.
    if (a.kind == DialogAnswer::Unavailable) {
      fake->onPickFiles = nullptr;
      fake->onPickFolder = fake->onPickImage = nullptr;
      return true;
    }
    // Cancel is a success with nothing chosen: an empty list from PickFiles, an empty string from
    // the other two, which otherwise return just the first path.
    std::vector<std::string> paths = a.kind == DialogAnswer::Cancel ? std::vector<std::string>{} : a.paths;
    fake->onPickFiles = [paths] { return L(paths); };
    fake->onPickFolder = fake->onPickImage = [paths] { return R(paths.empty() ? std::string() : paths[0]); };
    return true;
  };
  return s;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Fake, PlatformContract, testing::Values(PlatformHarness{"fake", fakeSubject}), HarnessName);

namespace {

TEST(FakePlatform, OptionalCapabilitiesAreProbed) {
  FakePlatform bare;
  FakePlatformFull full;
  full.visible = false;
  full.proxy = "http://127.0.0.1:3128";
  // Probing through the base pointer hides the concrete types, so the capability has to be found
  // at run time.
  Platform* a = &bare;
  Platform* b = &full;
  EXPECT_EQ(Probe<desktop::ProxyProvider>(a), nullptr);
  EXPECT_EQ(Probe<desktop::InstallerRunner>(a), nullptr);
  EXPECT_EQ(Probe<desktop::WindowHider>(a), nullptr);
  EXPECT_EQ(Probe<desktop::WindowVisibility>(a), nullptr);
  ASSERT_NE(Probe<desktop::WindowVisibility>(b), nullptr);
  EXPECT_FALSE(Probe<desktop::WindowVisibility>(b)->WindowVisible());
  EXPECT_EQ(*Probe<desktop::ProxyProvider>(b)->Proxy("https://s.example/api"), "http://127.0.0.1:3128");
  Probe<desktop::WindowHider>(b)->HideWindow();
  // An Error is false when there is none. The path is only recorded; nothing is run.
  EXPECT_FALSE(Probe<desktop::InstallerRunner>(b)->RunInstaller("/tmp/setup.exe"));
  std::vector<std::string> ops;
  for (const auto& c : full.Calls()) ops.push_back(c.op);
  // Probing itself leaves no trace in the log; only the four calls do, in the order made.
  EXPECT_EQ(ops, (std::vector<std::string>{"WindowVisible", "Proxy", "HideWindow", "RunInstaller"}));
}

TEST(FakePlatform, PickerUnavailableIsOneSentinel) {
  FakePlatform p;
  auto files = p.PickFiles({}, "Chọn tệp", {{"PDF", {"*.pdf"}}}, true);
  ASSERT_FALSE(files.ok());
  // The sentinel is still recognised inside a wrapped error, while the last check shows that an
  // unrelated error with the same text does not match.
  EXPECT_TRUE(base::Is(base::Wrap(files.error(), "add files"), desktop::ErrPickerUnavailable()));
  EXPECT_EQ(desktop::ErrPickerUnavailable().Message(), "hộp thoại chọn tệp không khả dụng");
  EXPECT_FALSE(base::Is(base::New("hộp thoại chọn tệp không khả dụng"), desktop::ErrPickerUnavailable()));
}

TEST(FakePlatform, RecordsWithoutSecrets) {
  FakePlatform p;
  p.AddKey("AB12", {"9999", [](std::string_view) { return base::Result<std::string>(std::string("sig")); }});
  auto sealed = p.Protect("123456");
  ASSERT_TRUE(sealed.ok());
  auto signer = p.OpenSigner("AB12", {"9999", true});
  ASSERT_TRUE(signer.ok());
  // The first wrong PIN after a successful open, so the count is 1 and the key is not yet locked.
  EXPECT_EQ(apperr::As(p.TestPIN("AB12", "1111"))->code, "KX-112");
  EXPECT_EQ(p.Pins(), (std::vector<std::string>{"9999", "1111"}));
  // Protect logged "6 bytes" and the PIN calls logged "pin", so none of the three secrets may turn
  // up inside any argument.
  for (const auto& c : p.Calls()) {
    for (const auto& a : c.args) {
      EXPECT_EQ(a.find("9999"), std::string::npos) << c.op;
      EXPECT_EQ(a.find("1111"), std::string::npos) << c.op;
      EXPECT_EQ(a.find("123456"), std::string::npos) << c.op;
    }
  }
  // One entry, although TestPIN opened the key as well: it goes through openHeldKey, which does
  // not record.
  auto opens = p.CallsOf("OpenSigner");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args, (std::vector<std::string>{"AB12", "pin", "silent"}));
}

}  // namespace
}  // namespace testsupport
