// The Linux platform: certificates and keys on PKCS#11 tokens (p11-kit), chain checks with
// OpenSSL, sealing under a per-user key file, LibreOffice for office documents, zenity for the
// dialogs and the PIN prompt, xdg-open for the shell, XDG folders and autostart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/desktop/core/platform.h"
#include "internal/linuxplat/chain.h"
#include "internal/linuxplat/pkcs11.h"
#include "internal/linuxplat/protect.h"
#include "internal/sys/http.h"

namespace linuxplat {

// Where things are. Empty fields take the user's environment (XDG variables, HOME, PATH).
struct Options {
  std::string dataDir;     // "$XDG_DATA_HOME/Kestrova" (~/.local/share/Kestrova)
  std::string configHome;  // $XDG_CONFIG_HOME (~/.config): autostart entry, user folders, key file
  std::string keyFile;     // the sealing key: "<configHome>/kestrova/protect.key"
  std::string searchPath;  // where helper programs are looked up: $PATH
  // PKCS#11 modules by path; empty: $KESTROVA_PKCS11_MODULE (paths separated by ':'), else the
  // modules p11-kit is configured with.
  std::vector<std::string> pkcs11Modules;
  std::string trustFile, trustDir;  // roots for chain checks; both empty: the system's store
  std::string machineIDFile = "/etc/machine-id";
  std::string program;                              // the program started at logon: /proc/self/exe
  std::int64_t convertLimit = 180 * base::kSecond;  // the longest a LibreOffice run may take
  std::shared_ptr<sys::HttpTransport> http;         // for CRLs: the system's transport
};

// A file URI of an absolute path, every byte outside the unreserved set percent-encoded (a comma
// or a blank breaks some of the programs that take one).
std::string fileURI(const std::string& path);

class Platform : public desktop::Platform {
 public:
  explicit Platform(Options opts = {});
  ~Platform() override;

  // What Quit does; without it the process ends at once.
  void SetQuit(std::function<void()> quit);
  // What ShowWindow does: there is no window here, the shell opens the pages in the browser
  // again. Without it (or after SetShow(nullptr)) nothing.
  void SetShow(std::function<void()> show);

  bool Autostart() override;
  desktop::ChainResult CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) override;
  base::Error ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                            bool compress) override;
  std::string DataDir() override { return opts_.dataDir; }
  std::string DocumentsDir() override;
  base::Result<std::vector<desktop::CertEntry>> ListCerts() override;
  std::string MachineID() override;
  std::string MachineName() override;
  std::string Name() override { return "linux"; }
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
  void ResizeWindow(int, int) override {}
  base::Error RevealPath(const std::string& path) override;
  base::Error SetAutostart(bool on) override;
  void SetTrayBadge(int) override {}
  void ShowWindow() override;
  base::Error TestPIN(const std::string& thumbprint, const std::string& pin) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;
  base::Error ViewCert(const base::Context& ctx, const std::string& thumbprint) override;

  const Options& options() const { return opts_; }

 private:
  std::string program(const std::string& name) const;
  bool haveDisplay() const;
  // zenity with the arguments: its output, "" with cancel set when the user cancelled, or
  // ErrPickerUnavailable when no dialog can be shown. When ctx ends first, zenity is killed and
  // the error is the context's.
  base::Result<std::string> zenity(const base::Context& ctx, const std::vector<std::string>& args, bool& cancelled);
  base::Result<std::string> askPIN(const base::Context& ctx, const std::string& certName);
  base::Error xdgOpen(const std::string& target);
  std::string autostartFile() const;
  std::vector<cms::CertPtr> tokenCertificates();

  Options opts_;
  Tokens tokens_;
  ChainChecker chains_;
  Sealer sealer_;
  base::Mutex mu_;
  std::function<void()> quit_ GUARDED_BY(mu_);
  std::function<void()> show_ GUARDED_BY(mu_);
};

}  // namespace linuxplat
