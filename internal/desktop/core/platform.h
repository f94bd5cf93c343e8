// Platform: the application's only road to the operating system. The Windows build implements it
// over the system's certificate store, key providers, dialogs, data protection and shell; the
// Linux build and the tests supply their own. Every operation may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/x509.h"

namespace desktop {

// One certificate of the user's store that may have a private key.
struct CertEntry {
  cms::CertPtr Cert;
  certinfo::Info Info;
  std::string Provider;  // name of the key provider holding its key; may be empty
  bool HasKey = false;   // a private key is known to be attached
};

// The verdict on a certificate's chain now.
struct ChainResult {
  std::vector<cms::CertPtr> Chain;  // issuers from the signer's issuer up to the root
  bool Trusted = false;             // complete, ends in a trusted root, signatures valid
  bool Revoked = false;
  bool RevocationChecked = false;
  std::string Detail;  // the revocation text, or why the check could not run; else empty
};

struct SignerOptions {
  SignerOptions(std::string pin = "", bool silent = false, base::Context ctx = {})
      : PIN(std::move(pin)), Silent(silent), Ctx(std::move(ctx)) {}
  std::string PIN;      // empty: no PIN supplied
  bool Silent = false;  // never show a token or system prompt
  // The opener's context: a PIN prompt of ours ends with it (the error is then the context's).
  base::Context Ctx;
};

struct FileFilter {
  std::string Name;
  std::vector<std::string> Patterns;  // "*.pdf", ...
};

// An opened private key; usable from any task, one call at a time.
class KeySigner {
 public:
  virtual ~KeySigner() = default;
  // Releases the key; a second call does nothing.
  virtual void Close() = 0;
  // Signs a 32-byte SHA-256 digest: PKCS#1 v1.5 for RSA, DER SEQUENCE{r, s} for ECDSA; or a coded
  // error.
  virtual base::Result<std::string> Sign(std::string_view digest) = 0;
};

// "hộp thoại chọn tệp không khả dụng": what a platform without file dialogs returns from the
// picking operations (compare with Is).
const base::Error& ErrPickerUnavailable();

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool Autostart() = 0;
  // The chain check now. online: the workflow server answered lately (revocation data may then
  // take longer to fetch). ctx ends the check's waits early.
  virtual ChainResult CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) = 0;
  // Writes a PDF at dst; coded "KX-221" without office software, "KX-222" when conversion fails.
  virtual base::Error ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                                    bool compress) = 0;
  virtual std::string DataDir() = 0;
  virtual std::string DocumentsDir() = 0;
  // Store order; no certificate at all is the coded "KX-101".
  virtual base::Result<std::vector<CertEntry>> ListCerts() = 0;
  // Stable identifier of the computer; empty when unknown.
  virtual std::string MachineID() = 0;
  virtual std::string MachineName() = 0;
  virtual std::string Name() = 0;
  // A passing notification; nothing when it cannot be shown.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  virtual std::string OSVersion() = 0;
  // Coded "KX-211" with the path.
  virtual base::Error OpenPath(const std::string& path) = 0;
  // thumbprint: 40 upper-case hexadecimal digits. Coded "KX-101", "KX-111", "KX-112" (wrong PIN),
  // "KX-113" (locked), "KX-114", "KX-120".
  virtual base::Result<std::shared_ptr<KeySigner>> OpenSigner(const std::string& thumbprint,
                                                              const SignerOptions& opts) = 0;
  virtual base::Error OpenURL(const std::string& url) = 0;
  // The dialogs stay open while the user chooses, at most until ctx ends: they are then closed
  // and the error is the context's.
  // Cancel: an empty list and no error. No dialog: ErrPickerUnavailable.
  virtual base::Result<std::vector<std::string>> PickFiles(const base::Context& ctx, const std::string& title,
                                                           const std::vector<FileFilter>& filters, bool multi) = 0;
  // Cancel: an empty path and no error. No dialog: ErrPickerUnavailable.
  virtual base::Result<std::string> PickFolder(const base::Context& ctx, const std::string& title,
                                               const std::string& initial) = 0;
  virtual base::Result<std::string> PickImage(const base::Context& ctx, const std::string& title) = 0;
  // Seals bytes for the current user of this computer; empty input is an error.
  virtual base::Result<std::string> Protect(std::string_view data) = 0;
  virtual void Quit() = 0;
  virtual void ResizeWindow(int width, int height) = 0;
  virtual base::Error RevealPath(const std::string& path) = 0;
  // Turning off an absent setting is no error.
  virtual base::Error SetAutostart(bool on) = 0;
  virtual void SetTrayBadge(int count) = 0;
  virtual void ShowWindow() = 0;
  // Opens the key silently with the PIN, proves it with a test signature, releases it.
  virtual base::Error TestPIN(const std::string& thumbprint, const std::string& pin) = 0;
  // Any failure is an error; the caller treats the value as absent.
  virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;
  // Coded "KX-101" for an unknown thumbprint. The viewer closes when ctx ends.
  virtual base::Error ViewCert(const base::Context& ctx, const std::string& thumbprint) = 0;
};

// Optional capabilities, probed at run time (Probe<T>(platform)).

// The proxy for an outgoing request to url: an address, or "" for a direct connection.
class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual base::Result<std::string> Proxy(const std::string& url) = 0;
};

// Starts a downloaded installer detached and returns at once.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  virtual base::Error RunInstaller(const std::string& path) = 0;
};

class WindowHider {
 public:
  virtual ~WindowHider() = default;
  virtual void HideWindow() = 0;
};

// Whether the application window is shown and not minimised.
class WindowVisibility {
 public:
  virtual ~WindowVisibility() = default;
  virtual bool WindowVisible() = 0;
};

// The capability T of the platform, or nullptr when it does not offer it.
template <class T>
T* Probe(Platform* p) {
  return dynamic_cast<T*>(p);
}

}  // namespace desktop
