/*
 * Answers the desktop platform's questions from environment variables and a few system files, and
 * refuses what it cannot do. The data folder is settled once in the constructor, while the
 * documents folder, the machine's id and name and the system's version are looked up again at each
 * call. Refusals returned as errors take three forms: coded application errors for certificates,
 * keys, Office conversion and opening a file, the shared picker error for the dialogs, and a plain
 * "not supported" message for the rest.
 */
#include "cmd/kestrova/standin_platform.h"

#include <cstdlib>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace kestrova {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes "", the same
  // as one set to nothing.
  return v ? std::string(v) : std::string();
}

std::string home() { return env("HOME"); }

std::string firstLine(const std::string& path) {
  auto data = sys::ReadFileToString(path);
  if (!data.ok()) return "";
  const std::string& s = *data;
  // Without a newline, find gives npos and substr keeps the whole text. "abc\n" gives "abc"; an
  // unreadable file and a blank first line both give "".
  return base::TrimSpace(s.substr(0, s.find('\n')));
}

base::Error unsupported(const char* what) { return base::Errorf("%s: không hỗ trợ trên nền tảng này", what); }

}  // namespace

StandinPlatform::StandinPlatform(std::string dataDir) : dataDir_(std::move(dataDir)) {
  if (dataDir_.empty()) {
    // XDG_CONFIG_HOME=/x gives "/x/Kestrova"; with it unset or empty and HOME=/home/u, the folder
    // is "/home/u/.config/Kestrova". The folder is only named here, not created.
    std::string base = env("XDG_CONFIG_HOME");
    if (base.empty()) base = home() + "/.config";
    dataDir_ = base + "/Kestrova";
  }
}

desktop::ChainResult StandinPlatform::CheckChain(const cms::Certificate&, bool) {
  desktop::ChainResult r;
  // Only the explanation is filled in; the other fields keep the defaults of ChainResult.
  r.Detail = "không kiểm tra được chuỗi chứng thư trên nền tảng này";
  return r;
}

base::Error StandinPlatform::ConvertOffice(const base::Context&, const std::string& src, const std::string&, bool) {
  // The error names the file without its folders: "/a/b/c.docx" is reported as "c.docx".
  return apperr::Err(apperr::New("KX-221", std::filesystem::path(sys::NativePath(src)).filename().string()));
}

std::string StandinPlatform::DocumentsDir() { return home() + "/Documents"; }

base::Result<std::vector<desktop::CertEntry>> StandinPlatform::ListCerts() {
  return apperr::Err(apperr::New("KX-101"));
}

std::string StandinPlatform::MachineID() { return firstLine("/etc/machine-id"); }

std::string StandinPlatform::MachineName() {
  std::string n = firstLine("/etc/hostname");
  return n.empty() ? "linux" : n;
}

std::string StandinPlatform::OSVersion() {
  auto data = sys::ReadFileToString("/etc/os-release");
  if (data.ok()) {
    const std::string key = "PRETTY_NAME=";
    auto pos = data->find(key);
    if (pos != std::string::npos) {
      std::string v = data->substr(pos + key.size());
      // The value ends at the line's end: PRETTY_NAME="Debian" followed by other lines is cut to
      // "Debian" with its quotes, which the next step removes.
      v = v.substr(0, v.find('\n'));
      // The length check comes first because a lone quote is both front and back, and size() - 2
      // would wrap around for it.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // An empty value falls through to the same "Linux" as a missing file or key.
      if (!v.empty()) return v;
    }
  }
  return "Linux";
}

base::Error StandinPlatform::OpenPath(const std::string& path) {
  return apperr::Err(apperr::New("KX-211", path)->WithDetail("mở tệp không hỗ trợ trên nền tảng này"));
}

base::Result<std::shared_ptr<desktop::KeySigner>> StandinPlatform::OpenSigner(const std::string&,
                                                                              const desktop::SignerOptions&) {
  return apperr::Err(apperr::New("KX-101"));
}

base::Error StandinPlatform::OpenURL(const std::string&) { return unsupported("mở địa chỉ"); }

base::Result<std::vector<std::string>> StandinPlatform::PickFiles(const std::string&,
                                                                  const std::vector<desktop::FileFilter>&, bool) {
  return desktop::ErrPickerUnavailable();
}

base::Result<std::string> StandinPlatform::PickFolder(const std::string&, const std::string&) {
  return desktop::ErrPickerUnavailable();
}

base::Result<std::string> StandinPlatform::PickImage(const std::string&) { return desktop::ErrPickerUnavailable(); }

base::Result<std::string> StandinPlatform::Protect(std::string_view) { return unsupported("bảo vệ dữ liệu"); }

base::Result<std::string> StandinPlatform::Unprotect(std::string_view) { return unsupported("bảo vệ dữ liệu"); }

base::Error StandinPlatform::RevealPath(const std::string&) { return unsupported("mở thư mục"); }

// Turning it off succeeds, since Autostart answers false here and there is nothing to undo; only
// turning it on is refused.
base::Error StandinPlatform::SetAutostart(bool on) { return on ? unsupported("tự khởi động") : base::Error(); }

base::Error StandinPlatform::TestPIN(const std::string&, const std::string&) { return apperr::Err(apperr::New("KX-101")); }

base::Error StandinPlatform::ViewCert(const std::string&) { return apperr::Err(apperr::New("KX-101")); }

}  // namespace kestrova
