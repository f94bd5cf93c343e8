/*
 * Operations append themselves to one call log first and then answer, so a call that fails or
 * whose hook blocks is still on record. Where a hook is set it decides the outcome; otherwise the
 * public fields or the keys given to AddKey do. OpenSigner and TestPIN both end in openHeldKey, so
 * wrong PINs from either count towards the same lock. One mutex guards the log, the PIN list and
 * the held keys, but not the public fields. It is not recursive, so it is released before any hook
 * runs.
 */
#include "tests/support/fake_platform.h"

#include <cstdint>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"
#include "tests/support/tool.h"

namespace testsupport {
namespace {

using desktop::CertEntry;
using desktop::ChainResult;
using desktop::FileFilter;
using desktop::KeySigner;
using desktop::SignerOptions;

// Ten bytes: nine letters and signs, then the byte 1. Unprotect takes data without this prefix as
// not sealed here.
constexpr std::string_view kSealPrefix = "FAKE-SEAL\x01";
// XOR with the same byte twice gives the input back, so mask both hides and reveals. The top bit
// is set, so an ASCII byte always leaves the ASCII range: '1' (0x31) becomes 0x94.
constexpr unsigned char kSealMask = 0xA5;

std::string flag(bool b) { return b ? "true" : "false"; }

// FNV-1a, as four bytes: the seal's check value.
std::string check(std::string_view data) {
  // The arithmetic wraps modulo 2^32 on purpose. Bytes are read as unsigned char, since a negative
  // char would be sign-extended and disturb the upper bits of h.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  // Most significant byte first. Unprotect compares these four bytes as a string, so the order
  // only has to be the same on both sides.
  return std::string{static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
                     static_cast<char>(h)};
}

std::string mask(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ kSealMask));
  return out;
}

// A signer with its own copy of the key's sign function, so it goes on working after AddKey
// replaces the key, until Close drops the function. The lock is held while signing: Close waits
// for a running signature, and the sign function must not call back into the same signer.
class FakeSigner : public KeySigner {
 public:
  explicit FakeSigner(std::function<base::Result<std::string>(std::string_view)> sign) : sign_(std::move(sign)) {}
  void Close() override {
    std::lock_guard lock(mu_);
    sign_ = nullptr;
  }
  base::Result<std::string> Sign(std::string_view digest) override {
    // Checked before the lock and before the closed state, so a digest of the wrong length gives
    // this error even on a closed signer.
    if (digest.size() != 32) return base::New("giá trị băm không phải SHA-256");
    std::lock_guard lock(mu_);
    if (!sign_) return base::New("khóa đã đóng");
    return sign_(digest);
  }

 private:
  std::mutex mu_;
  std::function<base::Result<std::string>(std::string_view)> sign_;
};

}  // namespace

// Only notBefore is read back from the certificate after tweak; the entry's NotAfter and SubjectCN
// come from the arguments, so a tweak of those fields does not show in Info.
desktop::CertEntry MadeUpCert(const std::string& name, base::Time notAfter,
                              const std::function<void(cms::Certificate&)>& tweak) {
  auto c = std::make_shared<cms::Certificate>();
  c->issuer.raw = "issuer CA";
  c->subject.raw = "subject " + name;
  c->notBefore = notAfter.AddSeconds(-730 * 86400);
  c->notAfter = notAfter;
  if (tweak) tweak(*c);
  desktop::CertEntry e;
  e.Cert = c;
  // Hashes the name, not the certificate: equal names give equal thumbprints, whatever the dates
  // or the tweak.
  e.Info.Thumbprint = base::HexEncodeUpper(sys::SHA1(name));
  // Up to four leading bytes of the name in hex: "signer" gives "7369676E". Names that share those
  // bytes share a serial but not a thumbprint.
  e.Info.Serial = base::HexEncodeUpper(name.substr(0, 4));
  e.Info.SubjectCN = name;
  e.Info.NotBefore = c->notBefore;
  e.Info.NotAfter = notAfter;
  e.HasKey = true;
  return e;
}

// Sets the two paths only; the data and docs subfolders are not created here.
std::string InScratch(FakePlatform& p, const std::string& name, const std::string& machineID) {
  std::string root = ScratchDir(name);
  p.dataDir = root + "/data";
  p.documentsDir = root + "/docs";
  p.machineID = machineID;
  return root;
}

// Replacing the whole entry is also the one way to unlock a locked key.
void FakePlatform::AddKey(const std::string& thumbprint, Key key) {
  std::lock_guard lock(mu_);
  keys_[thumbprint] = HeldKey{std::move(key), 0};
}

// Takes mu_ itself, so it must not be called with the lock held.
void FakePlatform::record(std::string op, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{std::move(op), std::move(args)});
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<FakePlatform::Call> FakePlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakePlatform::Call> FakePlatform::CallsOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakePlatform::Pins() const {
  std::lock_guard lock(mu_);
  return pins_;
}

// Leaves the PIN list and the failed-PIN counts as they are.
void FakePlatform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

bool FakePlatform::Autostart() {
  record("Autostart");
  return autostart;
}

ChainResult FakePlatform::CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) {
  const std::string thumb = certinfo::Thumbprint(cert);
  record("CheckChain", {thumb, flag(online)});
  if (onCheckChain) onCheckChain(ctx);
  auto it = chains.find(thumb);
  ChainResult r = it == chains.end() ? ChainResult{} : it->second;
  // Tested after the hook, so a context that ends while the hook runs counts too. Trusted and
  // Chain keep their scripted values.
  if (ctx.Done()) {
    // An ended context fetches no revocation data.
    r.Revoked = r.RevocationChecked = false;
    r.Detail.clear();
  }
  return r;
}

base::Error FakePlatform::ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                                        bool compress) {
  record("ConvertOffice", {src, dst, flag(compress)});
  if (onConvertOffice) return onConvertOffice(ctx, src, dst, compress);
  return apperr::Err(apperr::New("KX-221", src));
}

std::string FakePlatform::DataDir() {
  record("DataDir");
  return dataDir;
}

std::string FakePlatform::DocumentsDir() {
  record("DocumentsDir");
  return documentsDir;
}

base::Result<std::vector<CertEntry>> FakePlatform::ListCerts() {
  record("ListCerts");
  // An empty store is reported as an error, not as an empty list.
  if (certs.empty()) return apperr::Err(apperr::New("KX-101"));
  return certs;
}

std::string FakePlatform::MachineID() {
  record("MachineID");
  return machineID;
}

std::string FakePlatform::MachineName() {
  record("MachineName");
  return machineName;
}

std::string FakePlatform::Name() {
  record("Name");
  return name;
}

void FakePlatform::Notify(const std::string& title, const std::string& text) { record("Notify", {title, text}); }

std::string FakePlatform::OSVersion() {
  record("OSVersion");
  return osVersion;
}

base::Error FakePlatform::OpenPath(const std::string& path) {
  record("OpenPath", {path});
  // A scripted error wins over the check for existence, so it shows for existing paths as well.
  if (openPathErr) return openPathErr;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(sys::NativePath(path)), ec)) {
    return apperr::Err(apperr::New("KX-211", path)->WithDetail("không tìm thấy"));
  }
  return nullptr;
}

base::Result<std::shared_ptr<KeySigner>> FakePlatform::OpenSigner(const std::string& thumbprint,
                                                                  const SignerOptions& opts) {
  record("OpenSigner", {thumbprint, opts.PIN.empty() ? "no pin" : "pin", opts.Silent ? "silent" : "prompt"});
  // Noted before the hook or the key check, so Pins() also holds PINs that were refused. The lock
  // ends with this block because openHeldKey takes it again.
  if (!opts.PIN.empty()) {
    std::lock_guard lock(mu_);
    pins_.push_back(opts.PIN);
  }
  if (onOpenSigner) return onOpenSigner(thumbprint, opts);
  return openHeldKey(thumbprint, opts);
}

// Works in two locked steps with the prompt between them, unlocked, so that onPINPrompt may call
// the platform. The key is therefore looked up a second time; at() finds it, because keys are
// replaced but never removed.
base::Result<std::shared_ptr<KeySigner>> FakePlatform::openHeldKey(const std::string& thumbprint,
                                                                   const SignerOptions& opts) {
  std::string pin = opts.PIN;
  bool needsPIN = false;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(thumbprint);
    if (it == keys_.end()) return apperr::Err(apperr::New("KX-101"));
    needsPIN = !it->second.key.pin.empty();
  }
  // Neither a silent call without a PIN nor a cancelled prompt counts as a failed try. An empty
  // PIN typed at the prompt does: it goes on to the comparison below.
  if (needsPIN && pin.empty()) {
    if (opts.Silent) return apperr::Err(apperr::New("KX-111")->WithDetail("cần mã PIN"));
    std::optional<std::string> typed = onPINPrompt ? onPINPrompt() : std::nullopt;
    if (!typed) return apperr::Err(apperr::New("KX-111"));
    pin = *typed;
  }
  std::lock_guard lock(mu_);
  HeldKey& held = keys_.at(thumbprint);
  // Comes before the comparison, so even the right PIN is refused once the key is locked.
  if (held.failures >= kTriesBeforeLock) return apperr::Err(apperr::New("KX-113"));
  if (needsPIN && pin != held.key.pin) {
    // Counts first, then chooses the code: the first and second wrong PIN give KX-112, the third
    // brings failures to 3 and gives KX-113.
    return apperr::Err(apperr::New(++held.failures >= kTriesBeforeLock ? "KX-113" : "KX-112"));
  }
  // Only wrong PINs in a row add up: two wrong, one right and two wrong again leave the key open.
  held.failures = 0;
  return std::shared_ptr<KeySigner>(std::make_shared<FakeSigner>(held.key.sign));
}

base::Error FakePlatform::OpenURL(const std::string& url) {
  record("OpenURL", {url});
  return openURLErr;
}

base::Result<std::vector<std::string>> FakePlatform::PickFiles(const base::Context&, const std::string& title,
                                                               const std::vector<FileFilter>& filters, bool multi) {
  // Title, multi flag, then the filter names; the filters' patterns are not recorded.
  std::vector<std::string> args = {title, flag(multi)};
  for (const auto& f : filters) args.push_back(f.Name);
  record("PickFiles", std::move(args));
  if (onPickFiles) return onPickFiles();
  return desktop::ErrPickerUnavailable();
}

base::Result<std::string> FakePlatform::PickFolder(const base::Context&, const std::string& title,
                                                   const std::string& initial) {
  record("PickFolder", {title, initial});
  if (onPickFolder) return onPickFolder();
  return desktop::ErrPickerUnavailable();
}

base::Result<std::string> FakePlatform::PickImage(const base::Context&, const std::string& title) {
  record("PickImage", {title});
  if (onPickImage) return onPickImage();
  return desktop::ErrPickerUnavailable();
}

base::Result<std::string> FakePlatform::Protect(std::string_view data) {
  // Only the size goes into the log, so the plain data cannot be read from it.
  record("Protect", {base::Sprintf("%d bytes", data.size())});
  if (data.empty()) return base::New("dữ liệu rỗng");
  // The check value is taken over the plain data and masked with it. Six bytes of data give a seal
  // of 10 + 6 + 4 = 20 bytes.
  return std::string(kSealPrefix) + mask(std::string(data) + check(data));
}

base::Result<std::string> FakePlatform::Unprotect(std::string_view sealed) {
  record("Unprotect", {base::Sprintf("%d bytes", sealed.size())});
  // Anything up to 14 bytes has no room for data, which fits Protect's refusal of empty input.
  // Passing this test leaves at least five bytes after the prefix, so the subtractions of 4 below
  // cannot wrap around.
  if (sealed.size() <= kSealPrefix.size() + 4 || sealed.substr(0, kSealPrefix.size()) != kSealPrefix) {
    return base::New("unprotect: not sealed by this platform");
  }
  std::string plain = mask(sealed.substr(kSealPrefix.size()));
  const std::string sum = plain.substr(plain.size() - 4);
  plain.resize(plain.size() - 4);
  if (check(plain) != sum) return base::New("unprotect: the seal was changed");
  return plain;
}

void FakePlatform::Quit() { record("Quit"); }

void FakePlatform::ResizeWindow(int width, int height) {
  record("ResizeWindow", {base::Sprintf("%d", width), base::Sprintf("%d", height)});
}

base::Error FakePlatform::RevealPath(const std::string& path) {
  record("RevealPath", {path});
  return revealErr;
}

base::Error FakePlatform::SetAutostart(bool on) {
  record("SetAutostart", {flag(on)});
  // On a scripted error the field stays, so Autostart() goes on reporting the old state.
  if (!autostartErr) autostart = on;
  return autostartErr;
}

void FakePlatform::SetTrayBadge(int count) { record("SetTrayBadge", {base::Sprintf("%d", count)}); }

void FakePlatform::ShowWindow() { record("ShowWindow"); }

base::Error FakePlatform::TestPIN(const std::string& thumbprint, const std::string& pin) {
  record("TestPIN", {thumbprint, pin.empty() ? "no pin" : "pin"});
  if (!pin.empty()) {
    std::lock_guard lock(mu_);
    pins_.push_back(pin);
  }
  if (onTestPIN) return onTestPIN(thumbprint, pin);
  // Silent, so an empty PIN for a key that has one gives KX-111 instead of a prompt. A wrong PIN
  // here uses up a try for OpenSigner too.
  KX_TAKE(signer, openHeldKey(thumbprint, SignerOptions{pin, true}));
  // Opening alone does not prove the key works, so a throwaway digest of the 32 bytes FakeSigner
  // demands is signed, and a failure there becomes the result.
  auto sig = signer->Sign(sys::RandomBytes(32));
  signer->Close();
  return sig.ok() ? base::Error() : sig.error();
}

base::Error FakePlatform::ViewCert(const base::Context&, const std::string& thumbprint) {
  record("ViewCert", {thumbprint});
  // Looks in certs, not among the held keys: a key added without a certificate entry is not found.
  for (const auto& c : certs) {
    if (c.Info.Thumbprint == thumbprint) return nullptr;
  }
  return apperr::Err(apperr::New("KX-101"));
}

base::Result<std::string> FakePlatformFull::Proxy(const std::string& url) {
  record("Proxy", {url});
  return proxy;
}

base::Error FakePlatformFull::RunInstaller(const std::string& path) {
  record("RunInstaller", {path});
  return installerErr;
}

void FakePlatformFull::HideWindow() { record("HideWindow"); }

bool FakePlatformFull::WindowVisible() {
  record("WindowVisible");
  return visible;
}

}  // namespace testsupport
