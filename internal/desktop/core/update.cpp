// Program updates: the signed offer of the hello, the check the pages ask for, and the install:
// the installer is downloaded, checked against the offer's size and SHA-256, and only then
// started; the program then quits so that it can be replaced.
#include "internal/desktop/core/policy.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"

namespace desktop {

namespace {

constexpr std::int64_t kCheckLimit = 20 * base::kSecond;
constexpr std::int64_t kDownloadLimit = 1200 * base::kSecond;
constexpr auto kQuitDelay = std::chrono::milliseconds(500);

std::int64_t versionPiece(std::string_view s) {
  std::size_t at = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) at = 1;
  std::int64_t v = 0;
  const char* first = s.data() + at;
  const char* last = s.data() + s.size();
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last || first == last) return 0;
  return !s.empty() && s[0] == '-' ? -v : v;
}

base::Error updateFailed(std::string detail) { return apperr::New("KX-306")->WithDetail(std::move(detail))->Err(); }

// SHA-256 (lower-case hexadecimal) and length of a file, read in pieces.
base::Error hashFile(const std::string& path, std::string& hex, std::int64_t& length) {
  std::ifstream in(sys::FsPath(path), std::ios::binary);
  if (!in) return base::Errorf("open %s: the file cannot be read", path);
  sys::Hasher h(sys::HashAlg::SHA256);
  std::vector<char> buf(1 << 20);
  length = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    h.Update(buf.data(), n);
    length += static_cast<std::int64_t>(n);
  }
  if (in.bad()) return base::Errorf("read %s: the file cannot be read", path);
  hex = base::HexEncode(h.Final());
  return nullptr;
}

// The size text of the file list (1 GiB up "%.2f GB", 1 MiB up "%.1f MB", both with a decimal
// comma; 1024 up whole KB; else bytes).
std::string humanSizeText(std::int64_t bytes) {
  auto comma = [](std::string s) {
    const auto dot = s.find('.');
    if (dot != std::string::npos) s[dot] = ',';
    return s;
  };
  if (bytes >= (1ll << 30)) return comma(base::FormatFixed(static_cast<double>(bytes) / (1ll << 30), 2)) + " GB";
  if (bytes >= (1ll << 20)) return comma(base::FormatFixed(static_cast<double>(bytes) / (1ll << 20), 1)) + " MB";
  if (bytes >= 1024) return base::Sprintf("%d KB", (bytes + 512) / 1024);
  return base::Sprintf("%d byte", bytes);
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(sys::FsPath(path), ec);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
      const auto dot = s.find('.');
      out.push_back(s.substr(0, dot));
      if (dot == std::string_view::npos) return out;
      s.remove_prefix(dot + 1);
    }
  };
  const auto pa = split(a), pb = split(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? versionPiece(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? versionPiece(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string sanitizeSuffix(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string kept;
  for (char c : trimmed) {
    if (static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) continue;
    kept.push_back(c);
  }
  if (kept.size() <= 40) return kept;
  std::size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;  // not inside a letter
  return kept.substr(0, cut);
}

std::optional<signedrec::UpdateInfo> programUpdates::available() const {
  const Json record = cfg_.Get().Update;
  const cms::PublicKey* key = policy_.key().Get();
  if (record.is_null() || !key) return std::nullopt;
  signedrec::UpdateInfo u;
  if (signedrec::Open(record, *key, u)) return std::nullopt;
  if (CompareVersions(u.Version, buildcfg::kVersion) != 1) return std::nullopt;
  return u;
}

Json programUpdates::check(const base::Context& ctx) {
  auto [limited, cancel] = ctx.WithTimeout(kCheckLimit, clock_);
  const base::Error err = policy_.hello(limited);
  cancel();
  Json out;
  out["current"] = buildcfg::kVersion;
  out["buildDate"] = buildcfg::kBuildDate;
  out["online"] = !err;
  if (const auto u = available()) {
    out["available"] = true;
    out["latest"] = u->Version;
    out["notes"] = u->Notes;
    out["required"] = u->Required;
    out["size"] = humanSizeText(u->Size);
  } else {
    out["available"] = false;
  }
  if (err) out["error"] = apperr::Ensure(err)->ToJSON();
  return out;
}

base::Error programUpdates::apply(const base::Context& ctx) {
  const auto offer = available();
  if (!offer) return updateFailed("chưa có phiên bản mới hơn");
  auto* runner = Probe<InstallerRunner>(plat_.get());
  if (!runner) return updateFailed("nền tảng này không hỗ trợ tự cập nhật");
  // A full address always leads to the configured server's "/dl/" path.
  std::string path = offer->URL;
  if (!path.starts_with("/")) {
    const auto dl = path.find("/dl/");
    if (dl == std::string::npos) return updateFailed("địa chỉ tải không hợp lệ");
    path = path.substr(dl);
  }
  const std::string file = sys::JoinPath(tmpDir_, "Kestrova-Setup-" + sanitizeSuffix(offer->Version) + ".exe");
  removeFile(file);

  auto [limited, cancel] = ctx.WithTimeout(kDownloadLimit, clock_);
  const base::Error err = srv_.download(limited, path, file, false);
  cancel();
  if (err) return updateFailed(err.Message());
  std::string hex;
  std::int64_t length = 0;
  if (base::Error e = hashFile(file, hex, length)) {
    removeFile(file);
    return updateFailed(e.Message());
  }
  const bool sizeOK = offer->Size <= 0 || offer->Size == length;
  if (!sizeOK || offer->SHA256.empty() || !base::EqualFoldASCII(hex, offer->SHA256)) {
    removeFile(file);
    return updateFailed("bộ cài tải về không khớp mã kiểm tra, đã hủy để bảo đảm an toàn");
  }
  log_.Logf("Cập nhật lên phiên bản %s", offer->Version);
  if (base::Error e = runner->RunInstaller(file)) return updateFailed(e.Message());
  // The answer reaches the page before the program ends.
  std::thread([plat = plat_] {
    std::this_thread::sleep_for(kQuitDelay);
    plat->Quit();
  }).detach();
  return nullptr;
}

}  // namespace desktop
