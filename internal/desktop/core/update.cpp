// Program updates: the signed offer of the hello, the check the pages ask for, and the install:
// the installer is downloaded, checked against the offer's size and SHA-256, and only then
// started; the program then quits so that it can be replaced.
#include "internal/desktop/core/policy.h"

#include <filesystem>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/files.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

constexpr std::int64_t kCheckLimit = 20 * base::kSecond;
constexpr std::int64_t kDownloadLimit = 1200 * base::kSecond;
constexpr auto kQuitDelay = std::chrono::milliseconds(500);

base::Error updateFailed(std::string detail) { return apperr::Err(apperr::New("KX-306")->WithDetail(std::move(detail))); }

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(sys::FsPath(path), ec);
}

}  // namespace

std::optional<signedrec::UpdateInfo> programUpdates::available() const {
  const Json record = cfg_.Get().Update;
  const cms::PublicKey* key = policy_.key().Get();
  if (record.is_null() || !key) return std::nullopt;
  signedrec::UpdateInfo u;
  if (signedrec::Open(record, *key, u)) return std::nullopt;
  if (base::CompareVersions(u.Version, buildcfg::kVersion) != 1) return std::nullopt;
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
    out["size"] = base::HumanSize(u->Size);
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
  auto digest = sys::SHA256File(file);
  if (!digest.ok()) {
    removeFile(file);
    return updateFailed(digest.error().Message());
  }
  const bool sizeOK = offer->Size <= 0 || offer->Size == digest->size;
  if (!sizeOK || offer->SHA256.empty() || !base::EqualFoldASCII(digest->hex, offer->SHA256)) {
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
