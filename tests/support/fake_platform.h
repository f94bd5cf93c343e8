// A scriptable Platform for tests: answers come from its public fields and hooks, and every
// operation asked of it is recorded (PINs only as "pin"/"no pin"; the PINs themselves are kept
// apart in Pins()). It can hold keys of its own that behave like a token: a PIN is checked,
// three wrong PINs in a row lock the key.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/desktop/core/platform.h"

namespace testsupport {

class FakePlatform : public desktop::Platform {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
  };

  // A private key the fake holds for a thumbprint.
  struct Key {
    std::string pin;  // "" accepts any PIN and none
    // Signs a 32-byte digest; the fake checks the length first.
    std::function<base::Result<std::string>(std::string_view digest)> sign;
  };
  static constexpr int kTriesBeforeLock = 3;

  // Answers. Set them before the platform is shared with other tasks.
  std::string dataDir, documentsDir;
  std::string machineID, machineName = "MAY-THU", osVersion = "Test OS 1.0", name = "fake";
  bool autostart = false;
  std::vector<desktop::CertEntry> certs;  // ListCerts; empty gives "KX-101"
  // By thumbprint; others: untrusted, unchecked. With an ended context, revocation is unknown.
  std::map<std::string, desktop::ChainResult> chains;
  // Hooks; when unset: OpenSigner and TestPIN use the keys added with AddKey (else "KX-101"),
  // ConvertOffice gives "KX-221", the pickers ErrPickerUnavailable.
  std::function<base::Result<std::shared_ptr<desktop::KeySigner>>(const std::string&, const desktop::SignerOptions&)>
      onOpenSigner;
  std::function<base::Error(const std::string&, const std::string&)> onTestPIN;
  // Runs inside CheckChain before it answers from chains (a slow revocation fetch ...).
  std::function<void(const base::Context&)> onCheckChain;
  std::function<base::Error(const base::Context&, const std::string&, const std::string&, bool)> onConvertOffice;
  std::function<base::Result<std::vector<std::string>>()> onPickFiles;
  std::function<base::Result<std::string>()> onPickFolder;
  std::function<base::Result<std::string>()> onPickImage;
  // The token's own PIN prompt (OpenSigner without a PIN, not silent): the PIN typed, or nullopt
  // for cancel. Unset: the user cancels.
  std::function<std::optional<std::string>()> onPINPrompt;
  base::Error openPathErr, openURLErr, revealErr, autostartErr;

  // Adds (or replaces) a key; its failed-PIN count starts at zero.
  void AddKey(const std::string& thumbprint, Key key);

  // Everything asked so far, in order, and the calls of one operation.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& op) const;
  std::vector<std::string> Pins() const;
  void ClearCalls();

  bool Autostart() override;
  desktop::ChainResult CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) override;
  base::Error ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                            bool compress) override;
  std::string DataDir() override;
  std::string DocumentsDir() override;
  base::Result<std::vector<desktop::CertEntry>> ListCerts() override;
  std::string MachineID() override;
  std::string MachineName() override;
  std::string Name() override;
  void Notify(const std::string& title, const std::string& text) override;
  std::string OSVersion() override;
  base::Error OpenPath(const std::string& path) override;
  base::Result<std::shared_ptr<desktop::KeySigner>> OpenSigner(const std::string& thumbprint,
                                                               const desktop::SignerOptions& opts) override;
  base::Error OpenURL(const std::string& url) override;
  base::Result<std::vector<std::string>> PickFiles(const base::Context& ctx, const std::string& title,
                                                   const std::vector<desktop::FileFilter>& filters,
                                                   bool multi) override;
  base::Result<std::string> PickFolder(const base::Context& ctx, const std::string& title,
                                       const std::string& initial) override;
  base::Result<std::string> PickImage(const base::Context& ctx, const std::string& title) override;
  // A reversible seal with a check value: the bytes never show in the clear, and a changed seal
  // is refused.
  base::Result<std::string> Protect(std::string_view data) override;
  void Quit() override;
  void ResizeWindow(int width, int height) override;
  base::Error RevealPath(const std::string& path) override;
  base::Error SetAutostart(bool on) override;
  void SetTrayBadge(int count) override;
  void ShowWindow() override;
  base::Error TestPIN(const std::string& thumbprint, const std::string& pin) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;
  base::Error ViewCert(const base::Context& ctx, const std::string& thumbprint) override;

 protected:
  void record(std::string op, std::vector<std::string> args = {});

 private:
  struct HeldKey {
    Key key;
    int failures = 0;
  };
  base::Result<std::shared_ptr<desktop::KeySigner>> openHeldKey(const std::string& thumbprint,
                                                                const desktop::SignerOptions& opts);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::string> pins_;
  std::map<std::string, HeldKey> keys_;
};

// The fake with every optional capability.
class FakePlatformFull : public FakePlatform,
                         public desktop::ProxyProvider,
                         public desktop::InstallerRunner,
                         public desktop::WindowHider,
                         public desktop::WindowVisibility {
 public:
  std::string proxy;  // "" for direct
  bool visible = true;
  base::Error installerErr;

  base::Result<std::string> Proxy(const std::string& url) override;
  base::Error RunInstaller(const std::string& path) override;
  void HideWindow() override;
  bool WindowVisible() override;
};

// A certificate entry made field by field, with no key material behind it: the certificate list's
// filter and order read only these fields. tweak changes the certificate before the entry is made.
desktop::CertEntry MadeUpCert(const std::string& name, base::Time notAfter,
                              const std::function<void(cms::Certificate&)>& tweak = {});

// Points the platform's data and documents folders into a fresh scratch folder named after the
// test and gives it a machine id; returns the folder.
std::string InScratch(FakePlatform& p, const std::string& name, const std::string& machineID = "machine-1");

}  // namespace testsupport
