// The Windows platform: the application's Platform over the current user's certificate store and
// key providers, DPAPI, the common dialogs, office automation (or LibreOffice), the shell, the
// registry and the tray.
#pragma once

#include "internal/winplat/win_windows.h"

#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/desktop/core/platform.h"
#include "internal/winplat/office_windows.h"
#include "internal/winplat/signer_windows.h"
#include "internal/winplat/tray_windows.h"

namespace winplat {

// What a test may change; the product takes the defaults.
struct Options {
  std::string dataDir;                        // "": the roaming application-data folder + "Kestrova"
  std::wstring store = L"MY";                 // the current user's system store of certificates
  std::wstring autostartValue = L"Kestrova";  // the value under the Run key
  std::shared_ptr<const CryptoProcs> crypto;  // null: the system's
  std::shared_ptr<Automation> automation;     // null: the system's COM automation
  std::int64_t libreOfficeLimit = 180 * base::kSecond;
};

class Platform : public desktop::Platform,
                 public desktop::ProxyProvider,
                 public desktop::InstallerRunner,
                 public desktop::WindowHider,
                 public desktop::WindowVisibility {
 public:
  explicit Platform(Options opts = {});
  ~Platform() override;

  void SetHost(std::shared_ptr<WindowHost> host);
  void SetTray(std::shared_ptr<Tray> tray);
  // The application window, owner of dialogs, viewers, shell actions and PIN prompts; 0 without.
  HWND hwnd();

  bool Autostart() override;
  desktop::ChainResult CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) override;
  base::Error ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                            bool compress) override;
  std::string DataDir() override { return dataDir_; }
  std::string DocumentsDir() override;
  base::Result<std::vector<desktop::CertEntry>> ListCerts() override;
  std::string MachineID() override;
  std::string MachineName() override;
  std::string Name() override { return "windows"; }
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

  base::Result<std::string> Proxy(const std::string& url) override;
  base::Error RunInstaller(const std::string& path) override;
  void HideWindow() override;
  bool WindowVisible() override;

  // The store and the certificate of a thumbprint, or "KX-101" (the context goes before the
  // store).
  struct Found {
    sys::CertStore store;
    sys::CertContext ctx;
  };
  base::Result<Found> findCert(const std::string& thumbprint);

 private:
  sys::CertStore openStore();
  std::shared_ptr<WindowHost> host();
  base::Error shellExecute(HWND owner, const std::string& target);
  base::Result<std::vector<std::string>> fileDialog(const base::Context& ctx, const std::string& title,
                                                    const std::string& initial,
                                                    const std::vector<desktop::FileFilter>& filters, bool folder,
                                                    bool multi);

  Options opts_;
  base::Mutex mu_;
  std::shared_ptr<WindowHost> host_ GUARDED_BY(mu_);
  std::shared_ptr<Tray> tray_ GUARDED_BY(mu_);
  std::string lastDir_ GUARDED_BY(mu_);  // where the last file dialog picked from
  std::string dataDir_;
  std::string exe_;
};

// The system's message box; the number of the button pressed.
int ShowMessageBox(HWND owner, const std::string& title, const std::string& text, UINT style);

}  // namespace winplat
