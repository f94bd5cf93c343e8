// Program updates: the signed offer of the hello, the check the pages ask for, and the install:
// the installer is downloaded, checked against the offer's size and SHA-256, and only then
// started; the program then quits so that it can be replaced.
#include "internal/desktop/core/policy.h"

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/paths.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

// The answer of the pages' update check.
struct UpdateCheck {
  std::string Current, BuildDate;  // "current", "buildDate"
  bool Online = false;             // "online": the hello went through
  bool Available = false;          // "available"
  // With an offer only: "latest", "notes", "required", "size".
  std::optional<std::string> Latest, Notes;
  std::optional<bool> Required;
  std::optional<std::string> Size;
  apperr::Ptr Error;  // "error", when the hello failed
};
template <class V>
void Fields(V& v, UpdateCheck& r) {
  v("current", r.Current);
  v("buildDate", r.BuildDate);
  v("online", r.Online);
  v("available", r.Available);
  v.omit("latest", r.Latest);
  v.omit("notes", r.Notes);
  v.omit("required", r.Required);
  v.omit("size", r.Size);
  v.omit("error", r.Error);
}

constexpr std::int64_t kCheckLimit = 20 * base::kSecond;
constexpr std::int64_t kDownloadLimit = 1200 * base::kSecond;
constexpr auto kQuitDelay = std::chrono::milliseconds(500);

base::Error updateFailed(std::string detail) {
  return apperr::Err(apperr::New("KX-306")->WithDetail(std::move(detail)));
}

}  // namespace

std::optional<signedrec::UpdateInfo> ProgramUpdates::available() const {
  const Json record = cfg_.Get().Update;
  const cms::PublicKey* key = policy_.key().Get();
  if (record.is_null() || !key) return std::nullopt;
  signedrec::UpdateInfo u;
  if (signedrec::Open(record, *key, u)) return std::nullopt;
  if (base::CompareVersions(u.Version, buildcfg::kVersion) != 1) return std::nullopt;
  return u;
}

Json ProgramUpdates::check(const base::Context& ctx) {
  auto [limited, cancel] = ctx.WithTimeout(kCheckLimit, clock_);
  const base::Error err = policy_.hello(limited);
  cancel();
  UpdateCheck out;
  out.Current = buildcfg::kVersion;
  out.BuildDate = buildcfg::kBuildDate;
  out.Online = !err;
  if (const auto u = available()) {
    out.Available = true;
    out.Latest = u->Version;
    out.Notes = u->Notes;
    out.Required = u->Required;
    out.Size = base::HumanSize(u->Size);
  }
  if (err) out.Error = apperr::Ensure(err);
  return api::ToJSON(out);
}

base::Error ProgramUpdates::apply(const base::Context& ctx) {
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
  sys::RemoveQuietly(file);

  auto [limited, cancel] = ctx.WithTimeout(kDownloadLimit, clock_);
  const base::Error err = srv_.download(limited, path, file, false);
  cancel();
  if (err) return updateFailed(err.Message());
  auto digest = sys::SHA256File(file);
  if (!digest.ok()) {
    sys::RemoveQuietly(file);
    return updateFailed(digest.error().Message());
  }
  const bool sizeOK = offer->Size <= 0 || offer->Size == digest->size;
  if (!sizeOK || offer->SHA256.empty() || !base::EqualFoldASCII(digest->hex, offer->SHA256)) {
    sys::RemoveQuietly(file);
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
