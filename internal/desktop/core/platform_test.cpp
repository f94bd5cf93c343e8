/*
 * Checks the platform contract through fakes: optional capabilities are found by a run-time cast,
 * a missing file dialog is reported by one shared error, and the fake's call record keeps secrets
 * out. Each test builds its own fakes, so recorded calls and handlers do not carry over.
 */
#include "internal/desktop/core/platform.h"

#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/desktop/core/fake_platform.h"

namespace desktop {
namespace {

TEST(Platform, OptionalCapabilitiesAreProbed) {
  FakePlatform bare;
  FakePlatformFull full;
  full.visible = false;
  full.proxy = "http://127.0.0.1:3128";
  Platform* a = &bare;
  Platform* b = &full;
  // The bare fake has none of the capability classes among its bases, so the cast gives nullptr;
  // callers must test the pointer before using it.
  EXPECT_EQ(Probe<ProxyProvider>(a), nullptr);
  EXPECT_EQ(Probe<InstallerRunner>(a), nullptr);
  EXPECT_EQ(Probe<WindowHider>(a), nullptr);
  EXPECT_EQ(Probe<WindowVisibility>(a), nullptr);
  ASSERT_NE(Probe<WindowVisibility>(b), nullptr);
  EXPECT_FALSE(Probe<WindowVisibility>(b)->WindowVisible());
  EXPECT_EQ(*Probe<ProxyProvider>(b)->Proxy("https://s.example/api"), "http://127.0.0.1:3128");
  Probe<WindowHider>(b)->HideWindow();
  EXPECT_FALSE(Probe<InstallerRunner>(b)->RunInstaller("/tmp/setup.exe"));
  std::vector<std::string> ops;
  for (const auto& c : full.Calls()) ops.push_back(c.op);
  // Probing records nothing itself: only the four calls made through the probed pointers appear,
  // in call order.
  EXPECT_EQ(ops, (std::vector<std::string>{"WindowVisible", "Proxy", "HideWindow", "RunInstaller"}));
}

TEST(Platform, PickerUnavailableIsOneSentinel) {
  FakePlatform p;
  auto files = p.PickFiles("Chọn tệp", {{"PDF", {"*.pdf"}}}, true);
  ASSERT_FALSE(files.ok());
  // Wrapping keeps the sentinel recognisable, so code on the way up may add its own context.
  EXPECT_TRUE(base::Is(base::Wrap(files.error(), "add files"), ErrPickerUnavailable()));
  EXPECT_EQ(ErrPickerUnavailable().Message(), "hộp thoại chọn tệp không khả dụng");
  // The same message in a new error does not match, so callers must return the sentinel itself.
  EXPECT_FALSE(base::Is(base::New("hộp thoại chọn tệp không khả dụng"), ErrPickerUnavailable()));
  // Cancel is an empty answer and no error.
  p.onPickFolder = [] { return base::Result<std::string>(std::string()); };
  auto folder = p.PickFolder("Chọn thư mục", "/tmp");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, "");
}

TEST(Platform, FakeRecordsWithoutSecrets) {
  FakePlatform p;
  auto sealed = p.Protect("123456");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("123456"), std::string::npos);
  EXPECT_EQ(*p.Unprotect(*sealed), "123456");
  EXPECT_FALSE(p.Unprotect("123456").ok());
  EXPECT_FALSE(p.Protect("").ok());

  auto signer = p.OpenSigner("AB12", {"9999", true});
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(apperr::As(signer.error())->code, "KX-101");
  EXPECT_EQ(apperr::As(p.ListCerts().error())->code, "KX-101");
  EXPECT_EQ(apperr::As(p.ConvertOffice(base::Context(), "a.docx", "a.pdf", false))->code, "KX-221");
  // The PIN is kept apart from the call record, so a test can check which one was supplied while
  // the loop below finds it in no recorded argument.
  EXPECT_EQ(p.Pins(), std::vector<std::string>{"9999"});
  for (const auto& c : p.Calls()) {
    for (const auto& a : c.args) {
      EXPECT_EQ(a.find("9999"), std::string::npos) << c.op;
      EXPECT_EQ(a.find("123456"), std::string::npos) << c.op;
    }
  }
  auto opens = p.CallsOf("OpenSigner");
  ASSERT_EQ(opens.size(), 1u);
  // The record says that a PIN was supplied, not its value.
  EXPECT_EQ(opens[0].args, (std::vector<std::string>{"AB12", "pin", "silent"}));
}

}  // namespace
}  // namespace desktop
