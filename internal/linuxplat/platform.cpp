/*
 * Gives the application its Linux desktop: folders, notifications, opening files, autostart,
 * dialogs, token certificates and keys, and sealing of data. Much of it works by running helper
 * programs found on the search path, and a missing helper leads to a fallback, an error or
 * silence, depending on the call. The options are completed once in the constructor, and the
 * token, chain and sealing members are built from them. Certificate calls go through tokens_,
 * which gets its PIN prompt from askPIN() and so from the same zenity() helper as the file
 * pickers. mu_ guards the quit and show callbacks.
 */
#include "internal/linuxplat/platform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/pubkey.h"
#include "internal/linuxplat/process.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"

namespace linuxplat {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kShellWait = 5 * base::kSecond;

// An unset variable and an empty one both give "", so callers test only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string firstLine(const std::string& path) {
  auto data = sys::ReadFileToString(path);
  if (!data.ok()) return "";
  // Without a newline, find gives npos and the whole text is taken.
  return base::TrimSpace(std::string_view(*data).substr(0, data->find('\n')));
}

// Fills only what the caller left empty. With HOME=/home/u and no XDG variables, the data go to
// /home/u/.local/share/Kestrova and the key file is /home/u/.config/kestrova/protect.key.
// configHome has to be settled before keyFile, which is built from it.
Options withDefaults(Options o) {
  const std::string home = env("HOME");
  if (o.configHome.empty()) o.configHome = env("XDG_CONFIG_HOME").empty() ? home + "/.config" : env("XDG_CONFIG_HOME");
  if (o.dataDir.empty()) {
    const std::string data = env("XDG_DATA_HOME").empty() ? home + "/.local/share" : env("XDG_DATA_HOME");
    o.dataDir = data + "/Kestrova";
  }
  if (o.keyFile.empty()) o.keyFile = o.configHome + "/kestrova/protect.key";
  if (o.searchPath.empty()) o.searchPath = env("PATH").empty() ? "/usr/local/bin:/usr/bin:/bin" : env("PATH");
  if (o.pkcs11Modules.empty()) o.pkcs11Modules = base::Split(env("KESTROVA_PKCS11_MODULE"), ':');
  if (o.program.empty()) {
    std::error_code ec;
    // The link names the running executable; if it cannot be read, program stays empty and nothing
    // is thrown.
    o.program = fs::read_symlink("/proc/self/exe", ec).string();
  }
  if (!o.http) o.http = sys::NewHttpTransport();
  return o;
}

}  // namespace

std::string fileURI(const std::string& path) { return "file://" + base::PercentEncode(path, "/"); }

namespace {

// A desktop entry's Exec argument: quoted, with the characters desktop entries reserve for themselves escaped.
std::string execArg(const std::string& s) {
  // Two layers, in this order: first the quoting of an Exec argument, then the escapes of a
  // desktop entry's string value. /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". A percent
  // sign is doubled, because a single one starts a field code.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  std::string out;
  for (char c : q) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// An error while looking, such as a folder that may not be entered, counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(sys::FsPath(path), ec);
}

}  // namespace

// The members after opts_ read the completed options, so the class has to declare opts_ before
// them.
Platform::Platform(Options opts)
    : opts_(withDefaults(std::move(opts))),
      tokens_(opts_.pkcs11Modules),
      chains_(ChainOptions{opts_.trustFile, opts_.trustDir, opts_.dataDir + "/crl", opts_.http}),
      sealer_(opts_.keyFile) {}

Platform::~Platform() = default;

void Platform::SetQuit(std::function<void()> quit) {
  base::MutexLock lock(mu_);
  quit_ = std::move(quit);
}

void Platform::Quit() {
  // The callback is copied under the lock and called outside it, so it may call back into Platform
  // without a deadlock.
  std::function<void()> q;
  {
    base::MutexLock lock(mu_);
    q = quit_;
  }
  if (q) {
    q();
    return;
  }
  // Without a callback the process ends at once: no destructors and no atexit handlers run.
  std::_Exit(0);
}

void Platform::SetShow(std::function<void()> show) {
  base::MutexLock lock(mu_);
  show_ = std::move(show);
}

void Platform::ShowWindow() {
  // Copied and called as in Quit(), but without a callback nothing happens.
  std::function<void()> s;
  {
    base::MutexLock lock(mu_);
    s = show_;
  }
  if (s) s();
}

std::string Platform::program(const std::string& name) const { return findProgram(name, opts_.searchPath); }

// Either an X11 or a Wayland display will do.
bool Platform::haveDisplay() const { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

// ---- folders and names ----

std::string Platform::DocumentsDir() {
  const std::string home = env("HOME");
  auto dirs = sys::ReadFileToString(opts_.configHome + "/user-dirs.dirs");
  if (dirs.ok()) {
    for (const auto& line : base::Split(*dirs, '\n')) {
      const std::string key = "XDG_DOCUMENTS_DIR=";
      std::string t = base::TrimSpace(line);
      if (t.rfind(key, 0) != 0) continue;
      // Traced with HOME=/home/u: the line XDG_DOCUMENTS_DIR="$HOME/Docs" loses its key and
      // quotes, then $HOME (5 characters) is replaced, which gives /home/u/Docs.
      std::string v = t.substr(key.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
      // An entry that points at the home folder itself means the folder is switched off, and a
      // relative path is not valid there; both lead to the default.
      if (!v.empty() && v.front() == '/' && v != home && v != home + "/") return v;
    }
  }
  return home + "/Documents";
}

std::string Platform::MachineID() { return firstLine(opts_.machineIDFile); }

std::string Platform::MachineName() {
  // The array is zeroed and its last byte is never offered to gethostname, so even a truncated
  // name ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "linux";
  return name;
}

std::string Platform::OSVersion() {
  std::string name = "Linux";
  auto release = sys::ReadFileToString("/etc/os-release");
  if (release.ok()) {
    for (const auto& line : base::Split(*release, '\n')) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // 12 is the length of "PRETTY_NAME=". Without a usable name the result is just "Linux" and
      // the kernel release, such as "Linux (6.1.0)".
      std::string v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!v.empty()) name = v;
    }
  }
  struct utsname u {};
  if (::uname(&u) == 0) name += base::Sprintf(" (%s)", std::string(u.release));
  return name;
}

// ---- shell ----

void Platform::Notify(const std::string& title, const std::string& text) {
  // Best effort: without the program or a display nothing is shown, and the outcome of the start
  // is dropped. The "--" keeps a title that begins with a dash from being read as an option.
  const std::string notify = program("notify-send");
  if (notify.empty() || !haveDisplay()) return;
  (void)start({notify, "--app-name=Kestrova", "--", title, text}, 0);
}

base::Error Platform::xdgOpen(const std::string& target) {
  // xdg-open would read a target with a leading dash as an option.
  if (target.empty() || target[0] == '-') return base::Errorf("đích không hợp lệ: %q", target);
  const std::string xdg = program("xdg-open");
  if (xdg.empty()) return base::New("máy chưa cài xdg-open (gói xdg-utils)");
  KX_TAKE(code, start({xdg, target}, kShellWait));
  if (code != 0) return base::Errorf("xdg-open trả mã %d", code);
  return nullptr;
}

base::Error Platform::OpenPath(const std::string& path) {
  // Checked first, so a missing file gets its own detail instead of an exit code from xdg-open.
  if (!exists(path)) return apperr::Err(apperr::New("KX-211", path)->WithDetail("không tìm thấy"));
  if (base::Error err = xdgOpen(path)) return apperr::Err(apperr::Wrap("KX-211", err, path));
  return nullptr;
}

base::Error Platform::OpenURL(const std::string& url) { return xdgOpen(url); }

base::Error Platform::RevealPath(const std::string& path) {
  // The file manager's own "show this item"; else its folder.
  const std::string dbus = program("dbus-send");
  if (!dbus.empty() && exists(path)) {
    // --print-reply makes dbus-send wait for the answer, so a file manager that lacks this call
    // shows up as a non-zero code and the folder is opened instead.
    auto code = start({dbus, "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                       "array:string:" + fileURI(path), "string:"},
                      kShellWait);
    if (code.ok() && *code == 0) return nullptr;
  }
  return OpenPath(sys::PathUTF8(sys::FsPath(path).parent_path()));
}

std::string Platform::autostartFile() const { return opts_.configHome + "/autostart/kestrova.desktop"; }

// On means that the entry exists and is not hidden: desktop entries treat Hidden=true as if the
// file had been deleted.
bool Platform::Autostart() {
  auto data = sys::ReadFileToString(autostartFile());
  if (!data.ok()) return false;
  for (const auto& line : base::Split(*data, '\n')) {
    if (base::TrimSpace(line) == "Hidden=true") return false;
  }
  return true;
}

base::Error Platform::SetAutostart(bool on) {
  const std::string file = autostartFile();
  std::error_code ec;
  if (!on) {
    // Removing an entry that is not there sets no error, so switching off twice succeeds.
    fs::remove(sys::FsPath(file), ec);
    if (ec) return base::Errorf("không xóa được %s: %s", file, ec.message());
    return nullptr;
  }
  fs::create_directories(sys::FsPath(file).parent_path(), ec);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Kestrova\nExec=" + execArg(opts_.program) +
                            " --background\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return sys::WriteFileAtomic(file, entry, 0644);
}

// ---- dialogs ----

base::Result<std::string> Platform::zenity(const base::Context& ctx, const std::vector<std::string>& args,
                                           bool& cancelled) {
  // Callers must tell three outcomes apart: an error when no dialog could be shown or the context
  // ended, cancelled with an empty string when the user closed it, and otherwise the text zenity
  // printed.
  cancelled = false;
  const std::string z = program("zenity");
  if (z.empty() || !haveDisplay()) return desktop::ErrPickerUnavailable();
  std::vector<std::string> argv = {z};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions ro;
  // Toolkit warnings on stderr would otherwise mix with the chosen path.
  ro.mergeStderr = false;
  auto r = run(argv, ctx, ro);
  if (!r.ok()) return base::Wrap(desktop::ErrPickerUnavailable(), r.error().Message());
  if (r->timedOut) return ctx.Err();
  if (r->exitCode == 1) {
    cancelled = true;
    return std::string();
  }
  if (r->exitCode != 0) {
    return base::Wrap(desktop::ErrPickerUnavailable(), base::Sprintf("zenity trả mã %d", r->exitCode));
  }
  std::string out = std::move(r->output);
  // Only the one newline zenity adds is removed; spaces at the end of a file name stay.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// zenity's filter: "Name | *.pdf *.PDF" (its patterns heed letter case).
std::string zenityFilter(const desktop::FileFilter& f) {
  std::string s = f.Name + " |";
  for (const auto& p : f.Patterns) {
    s += " " + p;
    const std::string upper = base::ToUpperASCII(p);
    // A pattern without lowercase letters, such as "*.*", is not listed twice.
    if (upper != p) s += " " + upper;
  }
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> Platform::PickFiles(const base::Context& ctx, const std::string& title,
                                                           const std::vector<desktop::FileFilter>& filters,
                                                           bool multi) {
  std::vector<std::string> args = {"--file-selection", "--title", title};
  // zenity separates names with "|" by default, which is more likely in a file name than a
  // newline.
  if (multi) args.insert(args.end(), {"--multiple", "--separator=\n"});
  for (const auto& f : filters) args.push_back("--file-filter=" + zenityFilter(f));
  bool cancelled = false;
  KX_TAKE(out, zenity(ctx, args, cancelled));
  // A cancelled dialog is an empty list, not an error.
  if (cancelled) return std::vector<std::string>{};
  return base::Split(out, '\n');
}

base::Result<std::string> Platform::PickFolder(const base::Context& ctx, const std::string& title,
                                               const std::string& initial) {
  std::vector<std::string> args = {"--file-selection", "--directory", "--title", title};
  // The slash at the end makes the dialog start inside the folder instead of selecting it in its
  // parent.
  if (!initial.empty()) args.push_back("--filename=" + initial + "/");
  bool cancelled = false;
  return zenity(ctx, args, cancelled);
}

base::Result<std::string> Platform::PickImage(const base::Context& ctx, const std::string& title) {
  bool cancelled = false;
  return zenity(ctx,
                {"--file-selection", "--title", title,
                 "--file-filter=" + zenityFilter({"Ảnh", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"}})},
                cancelled);
}

base::Result<std::string> Platform::askPIN(const base::Context& ctx, const std::string& certName) {
  // An empty entry is treated like a cancel, so no empty PIN reaches open(), where it would stand
  // for a PIN pad.
  bool cancelled = false;
  // A hidden entry rather than zenity's password dialog, whose own words are English.
  auto pin = zenity(
      ctx,
      {"--entry", "--hide-text", "--title", "Nhập mã PIN của USB Token cho “" + certName + "”", "--text",
       "Mã PIN của USB Token chứa chứng thư “" + certName + "”:", "--ok-label", "Đồng ý", "--cancel-label", "Hủy"},
      cancelled);
  // Not the user's cancel: the one who asked went away (a cancelled job, the program's quit).
  if (!pin.ok() && ctx.Done()) return ctx.Err();
  if (!pin.ok()) return apperr::Err(apperr::New("KX-111")->WithDetail("không có hộp thoại nhập mã PIN"));
  if (cancelled || pin->empty()) return apperr::Err(apperr::New("KX-111"));
  return pin;
}

// ---- certificates and keys ----

// The application asks for the list when the user refreshes it (and when a lookup misses): the
// moment to see tokens plugged in since the last time.
base::Result<std::vector<desktop::CertEntry>> Platform::ListCerts() {
  KX_TAKE(certs, tokens_.certificates(true));
  std::vector<desktop::CertEntry> out;
  for (const auto& c : certs) {
    // Certificates without a key, such as a CA's, are left out here but still serve
    // tokenCertificates().
    if (c.hasKey) out.push_back(desktop::CertEntry{c.cert, certinfo::Parse(*c.cert), c.provider, true});
  }
  if (out.empty()) {
    // With nothing to list, modules that failed to load are the likely reason, so their messages
    // go into the error.
    const base::Error failed = tokens_.failures();
    return apperr::Err(failed ? apperr::Wrap("KX-101", failed) : apperr::New("KX-101"));
  }
  return out;
}

// Candidates for building a chain, CA certificates on the token included. A failed listing gives
// an empty pool, and the chain check still runs.
std::vector<cms::CertPtr> Platform::tokenCertificates() {
  std::vector<cms::CertPtr> pool;
  auto certs = tokens_.certificates();
  if (certs.ok()) {
    for (const auto& c : *certs) pool.push_back(c.cert);
  }
  return pool;
}

desktop::ChainResult Platform::CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) {
  return chains_.check(ctx, cert, online, tokenCertificates());
}

base::Result<std::shared_ptr<desktop::KeySigner>> Platform::OpenSigner(const std::string& thumbprint,
                                                                       const desktop::SignerOptions& opts) {
  // The lambda holds its own copy of the context, so a cancelled job also ends its PIN dialog.
  return tokens_.open(thumbprint, opts, [this, ctx = opts.Ctx](const std::string& name) { return askPIN(ctx, name); });
}

base::Error Platform::TestPIN(const std::string& thumbprint, const std::string& pin) {
  // Silent, so an empty PIN gives an error and never a dialog.
  KX_TAKE(signer, OpenSigner(thumbprint, desktop::SignerOptions{pin, true}));
  // 32 random bytes stand in for a SHA-256 digest, which is the length Sign() demands. The
  // signature is then checked against the certificate's public key, so a PIN that works with the
  // wrong key is noticed too.
  const std::string data = sys::RandomBytes(32);
  auto sig = signer->Sign(data);
  // Closed before the result is looked at, so the key is given up on the error path as well.
  signer->Close();
  if (!sig.ok()) return sig.error();
  KX_TAKE(certs, tokens_.certificates());
  const std::string wanted = base::ToUpperASCII(base::TrimSpace(thumbprint));
  for (const auto& c : certs) {
    if (c.thumbprint != wanted) continue;
    if (cms::VerifyDigestSignature(c.cert->publicKey, sys::HashAlg::SHA256, data, *sig)) {
      return apperr::Err(apperr::New("KX-120")->WithDetail("chữ ký thử không khớp khóa công khai"));
    }
    return nullptr;
  }
  return apperr::Err(apperr::New("KX-101"));
}

base::Error Platform::ViewCert(const base::Context& ctx, const std::string& thumbprint) {
  const std::string wanted = base::ToUpperASCII(base::TrimSpace(thumbprint));
  KX_TAKE(certs, tokens_.certificates());
  const TokenCert* found = nullptr;
  for (const auto& c : certs) {
    if (c.thumbprint == wanted) found = &c;
  }
  if (!found) return apperr::Err(apperr::New("KX-101"));
  // The desktop's certificate viewer, else a summary in a message box.
  const std::string gcr = program("gcr-viewer");
  if (!gcr.empty() && haveDisplay()) {
    // The viewer needs a file. The random part of the name keeps two views apart, and the file is
    // removed only after run() returns.
    const std::string tmp = (fs::temp_directory_path() / ("kestrova-" + sys::NewID(6) + ".crt")).string();
    KX_TRY_ERR(sys::WriteFileAtomic(tmp, found->cert->raw, 0600));
    auto r = run({gcr, tmp}, ctx);
    sys::RemoveQuietly(tmp);
    // Any exit of the viewer counts as shown; the summary follows only when it could not be run.
    if (r.ok()) return r->timedOut ? ctx.Err() : nullptr;
  }
  const certinfo::Info info = certinfo::Parse(*found->cert);
  const std::string date = "02/01/2006";
  std::string text = "Chủ thể: " + info.DisplayName() + "\n";
  if (!info.Org.empty()) text += "Tổ chức: " + info.Org + "\n";
  if (!info.TaxCode.empty()) text += "Mã số thuế: " + info.TaxCode + "\n";
  text += "Nhà cung cấp: " + (info.IssuerCN.empty() ? info.IssuerOrg : info.IssuerCN) + "\n";
  text += "Số sê-ri: " + info.Serial + "\n";
  text += "Hiệu lực: " + info.NotBefore.Local().Format(date) + " – " + info.NotAfter.Local().Format(date) + "\n";
  text += "Dấu vân tay SHA-1: " + info.Thumbprint;
  bool cancelled = false;
  // --no-markup shows characters such as & and < in a certificate's names as they are.
  auto shown = zenity(ctx, {"--info", "--no-markup", "--title", "Chứng thư số", "--text", text}, cancelled);
  if (!shown.ok() && ctx.Done()) return ctx.Err();
  if (!shown.ok()) return base::New("không có trình xem chứng thư trên máy này");
  return nullptr;
}

// ---- sealing ----

base::Result<std::string> Platform::Protect(std::string_view data) { return sealer_.Seal(data); }

// Uses the same sealer_ as Protect(), so both depend on the key file chosen in the constructor.
base::Result<std::string> Platform::Unprotect(std::string_view sealed) { return sealer_.Open(sealed); }

}  // namespace linuxplat
