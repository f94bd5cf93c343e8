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

namespace {

// ---- encoding ----

std::string timeText(const base::Time& t) { return t.RFC3339(); }

Json timesJSON(const std::vector<base::Time>& v) {
  Json a = Json::array();
  for (const auto& t : v) a.push_back(timeText(t));
  return a;
}

// ---- decoding: every reader takes the value of a key that is present and not null ----

base::Error kindError(std::string_view key) { return base::Errorf("config: key %q has the wrong kind", key); }

base::Error readText(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return kindError(key);
  out = v.get<std::string>();
  return nullptr;
}

base::Error readBool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return kindError(key);
  out = v.get<bool>();
  return nullptr;
}

base::Error readInt(const Json& v, std::string_view key, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return nullptr;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return kindError(key);
    out = static_cast<std::int64_t>(u);
    return nullptr;
  }
  return kindError(key);
}

base::Error readTime(const Json& v, std::string_view key, base::Time& out) {
  if (!v.is_string()) return kindError(key);
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) return base::Errorf("config: key %q is not a time", key);
  out = *t;
  return nullptr;
}

base::Error readObjectOrNull(const Json& v, std::string_view key, Json& out) {
  if (!v.is_object()) return kindError(key);
  out = v;
  return nullptr;
}

base::Error readArrayOfObjects(const Json& v, std::string_view key, Json& out) {
  if (!v.is_array()) return kindError(key);
  for (const auto& e : v) {
    if (!e.is_object()) return kindError(key);
  }
  out = v;
  return nullptr;
}

template <class T, class F>
base::Error readMap(const Json& v, std::string_view key, std::map<std::string, T>& out, F readOne) {
  if (!v.is_object()) return kindError(key);
  std::map<std::string, T> m;
  for (const auto& [k, e] : v.items()) {
    T value{};
    if (e.is_null()) {
      m[k] = value;
      continue;
    }
    KX_TRY_ERR(readOne(e, key, value));
    m[k] = std::move(value);
  }
  out = std::move(m);
  return nullptr;
}

base::Error readTemplates(const Json& v, std::string_view key, std::vector<sigappear::Template>& out) {
  if (!v.is_array()) return kindError(key);
  std::vector<sigappear::Template> list;
  for (const auto& e : v) {
    auto t = sigappear::TemplateFromJSON(e);
    if (!t.ok()) return kindError(key);
    list.push_back(std::move(*t));
  }
  out = std::move(list);
  return nullptr;
}

base::Error readClock(const Json& v, std::string_view key, ClockState& out) {
  if (!v.is_object()) return kindError(key);
  ClockState c = out;
  for (const auto& [k, e] : v.items()) {
    if (e.is_null()) continue;
    if (k == "offset") KX_TRY_ERR(readInt(e, "clock.offset", c.Offset));
    else if (k == "measuredAt") KX_TRY_ERR(readTime(e, "clock.measuredAt", c.MeasuredAt));
    else if (k == "source") KX_TRY_ERR(readText(e, "clock.source", c.Source));
    else if (k == "lastLocal") KX_TRY_ERR(readTime(e, "clock.lastLocal", c.LastLocal));
  }
  out = c;
  return nullptr;
}

base::Error readReceived(const Json& v, std::string_view key, ReceivedEntry& out) {
  if (!v.is_object()) return kindError(key);
  for (const auto& [k, e] : v.items()) {
    if (e.is_null()) continue;
    if (k == "dir") KX_TRY_ERR(readText(e, "received.dir", out.Dir));
    else if (k == "at") KX_TRY_ERR(readTime(e, "received.at", out.At));
  }
  return nullptr;
}

}  // namespace

Json ConfigToJSON(const Config& c) {
  Json j;
  j["deviceId"] = c.DeviceID;
  j["outputDir"] = c.OutputDir;
  j["autoConvert"] = c.AutoConvert;
  j["compress"] = c.Compress;
  j["compressQuality"] = c.CompressQuality;
  j["cert"] = c.Cert;
  j["defaultTemplate"] = c.DefaultTemplate;
  Json templates = Json::array();
  for (const auto& t : c.Templates) templates.push_back(sigappear::TemplateToJSON(t));
  j["templates"] = std::move(templates);
  if (c.DefaultBoxes.is_array() && !c.DefaultBoxes.empty()) j["defaultBoxes"] = c.DefaultBoxes;
  j["useTsa"] = c.UseTSA;
  j["tsaUrl"] = c.TSAURL;
  j["reason"] = c.Reason;
  j["location"] = c.Location;
  j["nameSuffix"] = c.NameSuffix;
  j["background"] = c.Background;
  j["expiryReminder"] = c.ExpiryReminder;
  if (c.ShareCerts) j["shareCerts"] = *c.ShareCerts;
  if (!c.ContactPhone.empty()) j["contactPhone"] = c.ContactPhone;
  if (!c.SavedPins.empty()) j["savedPins"] = c.SavedPins;
  if (!c.AutoSign.empty()) j["autoSign"] = c.AutoSign;
  j["autoSignPerDay"] = c.AutoSignPerDay;
  if (!c.Session.empty()) j["session"] = c.Session;
  if (!c.SessionUser.is_null()) j["sessionUser"] = c.SessionUser;
  if (!c.ServerURL.empty()) j["serverUrl"] = c.ServerURL;
  Json clock;
  clock["offset"] = c.Clock.Offset;
  clock["measuredAt"] = timeText(c.Clock.MeasuredAt);
  clock["source"] = c.Clock.Source;
  clock["lastLocal"] = timeText(c.Clock.LastLocal);
  j["clock"] = std::move(clock);
  if (!c.Policy.is_null()) j["policy"] = c.Policy;
  if (!c.Update.is_null()) j["update"] = c.Update;
  if (!c.ExpiryNotice.empty()) {
    Json m = Json::object();
    for (const auto& [k, t] : c.ExpiryNotice) m[k] = timeText(t);
    j["expiryNotice"] = std::move(m);
  }
  if (!c.AutoSignLog.empty()) j["autoSignLog"] = timesJSON(c.AutoSignLog);
  j["welcomed"] = c.Welcomed;
  if (!c.Received.empty()) {
    Json m = Json::object();
    for (const auto& [k, r] : c.Received) {
      Json e;
      e["dir"] = r.Dir;
      e["at"] = timeText(r.At);
      m[k] = std::move(e);
    }
    j["received"] = std::move(m);
  }
  j["receiveSince"] = timeText(c.ReceiveSince);
  return j;
}

base::Error ConfigFromJSON(const Json& j, Config& into) {
  if (!j.is_object()) return base::New("config: not a JSON object");
  Config c = into;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;  // as absent
    base::Error err;
    if (k == "deviceId") err = readText(v, k, c.DeviceID);
    else if (k == "outputDir") err = readText(v, k, c.OutputDir);
    else if (k == "autoConvert") err = readBool(v, k, c.AutoConvert);
    else if (k == "compress") err = readBool(v, k, c.Compress);
    else if (k == "compressQuality") err = readInt(v, k, c.CompressQuality);
    else if (k == "cert") err = readText(v, k, c.Cert);
    else if (k == "defaultTemplate") err = readText(v, k, c.DefaultTemplate);
    else if (k == "templates") err = readTemplates(v, k, c.Templates);
    else if (k == "defaultBoxes") err = readArrayOfObjects(v, k, c.DefaultBoxes);
    else if (k == "useTsa") err = readBool(v, k, c.UseTSA);
    else if (k == "tsaUrl") err = readText(v, k, c.TSAURL);
    else if (k == "reason") err = readText(v, k, c.Reason);
    else if (k == "location") err = readText(v, k, c.Location);
    else if (k == "nameSuffix") err = readText(v, k, c.NameSuffix);
    else if (k == "background") err = readBool(v, k, c.Background);
    else if (k == "expiryReminder") err = readBool(v, k, c.ExpiryReminder);
    else if (k == "shareCerts") {
      bool b = false;
      err = readBool(v, k, b);
      if (!err) c.ShareCerts = b;
    } else if (k == "contactPhone") err = readText(v, k, c.ContactPhone);
    else if (k == "savedPins") err = readMap(v, k, c.SavedPins, readText);
    else if (k == "autoSign") err = readMap(v, k, c.AutoSign, readBool);
    else if (k == "autoSignPerDay") err = readInt(v, k, c.AutoSignPerDay);
    else if (k == "session") err = readText(v, k, c.Session);
    else if (k == "sessionUser") err = readObjectOrNull(v, k, c.SessionUser);
    else if (k == "serverUrl") err = readText(v, k, c.ServerURL);
    else if (k == "clock") err = readClock(v, k, c.Clock);
    else if (k == "policy") err = readObjectOrNull(v, k, c.Policy);
    else if (k == "update") err = readObjectOrNull(v, k, c.Update);
    else if (k == "expiryNotice") err = readMap(v, k, c.ExpiryNotice, readTime);
    else if (k == "autoSignLog") {
      if (!v.is_array()) {
        err = kindError(k);
      } else {
        std::vector<base::Time> log;
        for (const auto& e : v) {
          base::Time t;
          if (!e.is_null()) {
            err = readTime(e, k, t);
            if (err) break;
          }
          log.push_back(t);
        }
        if (!err) c.AutoSignLog = std::move(log);
      }
    } else if (k == "welcomed") err = readBool(v, k, c.Welcomed);
    else if (k == "received") err = readMap(v, k, c.Received, readReceived);
    else if (k == "receiveSince") err = readTime(v, k, c.ReceiveSince);
    // Unknown keys are dropped.
    if (err) return err;
  }
  into = std::move(c);
  return nullptr;
}

std::string ConfigText(const Config& c) {
  return ConfigToJSON(c).dump(2, ' ', false, Json::error_handler_t::replace);
}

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
  if (id.empty()) return "";
  std::string input = "Kestrova/machine/v1";
  input.push_back('\0');
  input += id;
  return base::HexEncode(sys::SHA256(input)).substr(0, 32);
}

std::string newToken() { return base::Base64URLEncode(sys::RandomBytes(24)); }

std::string newID(int n) { return sys::NewID(n); }

std::string fmtDuration(std::int64_t nanos) {
  // The absolute value, without overflow for the most negative duration.
  const std::uint64_t abs = nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  const std::uint64_t h = abs / static_cast<std::uint64_t>(base::kHour);
  const std::uint64_t m = (abs / static_cast<std::uint64_t>(base::kMinute)) % 60;
  if (h > 0 && m > 0) return base::Sprintf("%d giờ %d phút", h, m);
  if (h > 0) return base::Sprintf("%d giờ", h);
  return base::Sprintf("%d phút", m);
}

// ---- the store ----

base::Result<std::shared_ptr<configStore>> configStore::Load(const std::string& dataDir, const std::string& machineID,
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

  std::shared_ptr<configStore> store(new configStore());
  store->path_ = dataDir + "/config.json";

  Config cfg;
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
  if (fresh && !derived.empty()) cfg.DeviceID = derived;
  if (cfg.DeviceID.empty()) cfg.DeviceID = derived.empty() ? newID(16) : derived;
  if (cfg.Templates.empty()) {
    cfg.Templates = {sigappear::Default()};
    cfg.DefaultTemplate = "mac-dinh";
  }
  if (cfg.CompressQuality < 1 || cfg.CompressQuality > 100) cfg.CompressQuality = 80;
  if (cfg.AutoSignPerDay < 1) cfg.AutoSignPerDay = 50;

  store->cfg_ = std::move(cfg);
  std::lock_guard lock(store->mu_);
  KX_TRY_ERR(store->saveLocked());
  return store;
}

Config configStore::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

base::Error configStore::Update(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
  return saveLocked();
}

base::Error configStore::saveLocked() {
  base::Error err = sys::WriteFileAtomic(path_, ConfigText(cfg_), 0600);
  if (err) return base::Errorf("save config.json: %w", err);
  return nullptr;
}

}  // namespace desktop
