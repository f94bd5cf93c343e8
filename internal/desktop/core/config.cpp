/*
 * Turns the settings record into JSON and back, picks signature templates, derives identifiers and
 * keeps the record in config.json. Load fills a record with defaults, decodes the file over them,
 * repairs what is out of range and saves the result before the caller gets the store. Afterwards
 * Get copies the record out, while Update and UpdateHeld change it in place and leave it to
 * saveLocked to write the whole record as one text. One mutex covers the record, the writer and
 * the save itself, so files are written in the order of the changes.
 */
#include "internal/desktop/core/config.h"

#include <filesystem>
#include <system_error>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"

namespace desktop {
namespace fs = std::filesystem;

Json ConfigToJSON(const Config& c) { return api::ToJSON(c); }

base::Error ConfigFromJSON(const Json& j, Config& into) {
  if (!j.is_object()) return base::New("config: not a JSON object");
  return api::FromJSON(j, into);
}

std::string ConfigText(const Config& c) { return ConfigToJSON(c).dump(2, ' ', false, Json::error_handler_t::replace); }

std::pair<sigappear::Template, bool> Config::resolveTemplate(std::string_view id) const {
  if (id == "invisible") {
    sigappear::Template t;
    t.ID = "invisible";
    return {t, false};
  }
  auto find = [&](std::string_view want) -> const sigappear::Template* {
    for (const auto& t : Templates) {
      if (t.ID == want) return &t;
    }
    return nullptr;
  };
  if (const auto* t = find(id)) return {*t, true};
  if (const auto* t = find(DefaultTemplate)) return {*t, true};
  if (!Templates.empty()) return {Templates.front(), true};
  return {sigappear::Default(), true};
}

// ---- identifiers ----

std::string deriveDeviceID(std::string_view machineID) {
  const std::string id = base::ToLowerASCII(base::TrimSpace(machineID));
  // Without this, every machine lacking an id would share one hash.
  if (id.empty()) return "";
  std::string input = "Kestrova/machine/v1";
  // Pushed separately because a NUL inside the literal would end the string there.
  input.push_back('\0');
  input += id;
  return base::HexEncode(sys::SHA256(input)).substr(0, 32);
}

// 24 bytes are 192 bits, exactly 32 characters of 6 bits, so nothing needs padding.
std::string newToken() { return base::Base64URLEncode(sys::RandomBytes(24)); }

std::string newID(int n) { return sys::NewID(n); }

std::string fmtDuration(std::int64_t nanos) {
  // The absolute value, without overflow for the most negative duration.
  const std::uint64_t abs = nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  const std::uint64_t h = abs / static_cast<std::uint64_t>(base::kHour);
  // 125 minutes give h = 2 and m = 125 % 60 = 5; leftover seconds are dropped.
  const std::uint64_t m = (abs / static_cast<std::uint64_t>(base::kMinute)) % 60;
  if (h > 0 && m > 0) return base::Sprintf("%d giờ %d phút", h, m);
  if (h > 0) return base::Sprintf("%d giờ", h);
  return base::Sprintf("%d phút", m);
}

// ---- the store ----

base::Result<std::shared_ptr<ConfigStore>> ConfigStore::Load(const std::string& dataDir, const std::string& machineID,
                                                             std::shared_ptr<base::Clock> clock) {
  if (!clock) clock = base::SystemClock();
  std::error_code ec;
  const fs::path dir = sys::FsPath(dataDir);
  if (!fs::is_directory(dir, ec)) {
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec) return base::Errorf("mkdir %s: %s", dataDir, ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);  // best effort
  }

  std::shared_ptr<ConfigStore> store(new ConfigStore());
  store->path_ = dataDir + "/config.json";

  Config cfg;
  // Set before decoding, so a file without the key keeps this random id, while a file that stores
  // an empty id gets the derived one below.
  cfg.DeviceID = newID(16);
  cfg.Templates = {sigappear::Default()};
  const std::string randomID = cfg.DeviceID;

  bool fresh = false;
  auto data = sys::ReadFileToString(store->path_);
  if (!data.ok()) {
    // Only a missing file is a first start; a file we cannot read is never replaced.
    if (!sys::IsNotFound(data.error())) return base::Errorf("read config.json: %w", data.error());
    fresh = true;
  } else {
    Json j = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
    Config decoded = cfg;
    bool ok = !j.is_discarded() && !ConfigFromJSON(j, decoded);
    if (ok) {
      cfg = std::move(decoded);
    } else {
      // Set the broken file aside; never overwrite it (nor an earlier one set aside).
      const std::string stamp = clock->Now().Format("20060102150405");
      std::string aside = store->path_ + ".loi-" + stamp;
      for (int n = 2; fs::exists(sys::FsPath(aside), ec); ++n) {
        aside = store->path_ + ".loi-" + stamp + "-" + base::Sprintf("%d", n);
      }
      fs::rename(sys::FsPath(store->path_), sys::FsPath(aside), ec);
      if (ec) return base::Errorf("rename config.json: %s", ec.message());
      fresh = true;
      cfg = Config();
      cfg.DeviceID = randomID;
      cfg.Templates = {sigappear::Default()};
    }
  }

  const std::string derived = deriveDeviceID(machineID);
  // A stored id wins over the machine's, so it stays the same when the machine id changes.
  if (fresh && !derived.empty()) cfg.DeviceID = derived;
  if (cfg.DeviceID.empty()) cfg.DeviceID = derived.empty() ? newID(16) : derived;
  // The stored default may name a template that is gone, so it is reset along with the list.
  if (cfg.Templates.empty()) {
    cfg.Templates = {sigappear::Default()};
    cfg.DefaultTemplate = "mac-dinh";
  }
  // Out of range means the default, not the nearest bound: 101 becomes 80.
  if (cfg.CompressQuality < 1 || cfg.CompressQuality > 100) cfg.CompressQuality = 80;
  if (cfg.AutoSignPerDay < 1) cfg.AutoSignPerDay = 50;

  base::MutexLock lock(store->mu_);
  store->cfg_ = std::move(cfg);
  KX_TRY_ERR(store->saveLocked());
  return store;
}

Config ConfigStore::Get() const {
  base::MutexLock lock(mu_);
  return cfg_;
}

base::Error ConfigStore::Update(const std::function<void(Config&)>& fn) {
  base::MutexLock lock(mu_);
  Config before = cfg_;
  fn(cfg_);
  base::Error err = saveLocked();
  // Undone before the lock is released, so Get cannot return the unsaved change.
  if (err) cfg_ = std::move(before);
  return err;
}

base::Error ConfigStore::UpdateHeld(const std::function<void(Config&)>& fn) {
  base::MutexLock lock(mu_);
  // A change that failed to save stays in cfg_ and reaches the disk with the next successful save.
  fn(cfg_);
  return saveLocked();
}

void ConfigStore::SetWriter(Writer writer) {
  base::MutexLock lock(mu_);
  writer_ = std::move(writer);
}

base::Error ConfigStore::saveLocked() {
  const std::string text = ConfigText(cfg_);
  base::Error err = writer_ ? writer_(path_, text) : sys::WriteFileAtomic(path_, text, 0600);
  if (err) return base::Errorf("save config.json: %w", err);
  return nullptr;
}

}  // namespace desktop
