// A small stand-in platform for the Linux development build until the real Linux platform lands:
// folders under the user's home, the machine id from /etc/machine-id, and "not available" for
// everything that needs a store, a key, a dialog or data protection.
#pragma once

#include <string>

#include "internal/desktop/core/platform.h"

namespace kestrova {

class StandinPlatform : public desktop::Platform {
 public:
  // dataDir: the data folder; empty for "$XDG_CONFIG_HOME/Kestrova" (or "~/.config/Kestrova").
  explicit StandinPlatform(std::string dataDir);

  bool Autostart() override { return false; }
  desktop::ChainResult CheckChain(const cms::Certificate&, bool) override;
  base::Error ConvertOffice(const base::Context&, const std::string& src, const std::string&, bool) override;
  std::string DataDir() override { return dataDir_; }
  std::string DocumentsDir() override;
  base::Result<std::vector<desktop::CertEntry>> ListCerts() override;
  std::string MachineID() override;
  std::string MachineName() override;
  std::string Name() override { return "linux"; }
  void Notify(const std::string&, const std::string&) override {}
  std::string OSVersion() override;
  base::Error OpenPath(const std::string& path) override;
  base::Result<std::shared_ptr<desktop::KeySigner>> OpenSigner(const std::string&, const desktop::SignerOptions&) override;
  base::Error OpenURL(const std::string& url) override;
  base::Result<std::vector<std::string>> PickFiles(const std::string&, const std::vector<desktop::FileFilter>&,
                                                   bool) override;
  base::Result<std::string> PickFolder(const std::string&, const std::string&) override;
  base::Result<std::string> PickImage(const std::string&) override;
  // No sealing here: refusing keeps PINs and tokens from being stored in the clear.
  base::Result<std::string> Protect(std::string_view) override;
  void Quit() override {}
  void ResizeWindow(int, int) override {}
  base::Error RevealPath(const std::string& path) override;
  base::Error SetAutostart(bool on) override;
  void SetTrayBadge(int) override {}
  void ShowWindow() override {}
  base::Error TestPIN(const std::string&, const std::string&) override;
  base::Result<std::string> Unprotect(std::string_view) override;
  base::Error ViewCert(const std::string&) override;

 private:
  std::string dataDir_;
};

}  // namespace kestrova
