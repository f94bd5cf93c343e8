// The configuration: every persistent setting and small persistent state of the application, in
// one record kept as "config.json" in the data folder and owned by one store. Readers get a copy;
// every change goes through Update under the store's lock and is written at once, atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/json.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/sigappear/template.h"

namespace desktop {

using Json = api::Json;

// The last clock measurement against trusted time.
struct ClockState {
  std::int64_t Offset = 0;  // trusted time minus local time, nanoseconds
  base::Time MeasuredAt;
  std::string Source;
  base::Time LastLocal;  // the latest local time seen at a check
};

template <class V>
void Fields(V& v, ClockState& r) {
  v("offset", r.Offset);
  v("measuredAt", r.MeasuredAt);
  v("source", r.Source);
  v("lastLocal", r.LastLocal);
}

// A completed workflow request already fetched.
struct ReceivedEntry {
  std::string Dir;
  base::Time At;
};

template <class V>
void Fields(V& v, ReceivedEntry& r) {
  v("dir", r.Dir);
  v("at", r.At);
}

// Records owned by other parts of the application that are not typed here yet (boxes, the
// session user, signed records) are kept as their JSON form, exactly as read. The initial values
// are what a file written before a key existed gets.
struct Config {
  std::string DeviceID;
  std::string OutputDir;
  bool AutoConvert = true;
  bool Compress = false;
  std::int64_t CompressQuality = 80;
  std::string Cert;
  std::string DefaultTemplate = "mac-dinh";
  std::vector<sigappear::Template> Templates;
  Json DefaultBoxes = Json::array();
  bool UseTSA = false;
  std::string TSAURL;
  std::string Reason;
  std::string Location;
  std::string NameSuffix = "_signed";
  bool Background = false;
  bool ExpiryReminder = true;
  std::optional<bool> ShareCerts;
  std::string ContactPhone;
  std::map<std::string, std::string> SavedPins;  // thumbprint to sealed PIN (base64)
  std::map<std::string, bool> AutoSign;
  std::int64_t AutoSignPerDay = 50;
  std::string Session;  // sealed token (base64)
  Json SessionUser;     // null when absent
  std::string ServerURL;
  ClockState Clock;
  Json Policy;  // null when absent
  Json Update;  // null when absent
  std::map<std::string, base::Time> ExpiryNotice;
  std::vector<base::Time> AutoSignLog;
  bool Welcomed = false;
  std::map<std::string, ReceivedEntry> Received;
  base::Time ReceiveSince;

  // Id "invisible" gives a template with only that id and visible false. Otherwise visible is true and the
  // template is the first with that id, else the one of DefaultTemplate, else the first, else the
  // built-in default.
  std::pair<sigappear::Template, bool> resolveTemplate(std::string_view id) const;
};

// The order of config.json; the omitted keys are left out while empty.
template <class V>
void Fields(V& v, Config& c) {
  using api::json::AnObject, api::json::NoNulls, api::json::Objects;
  v("deviceId", c.DeviceID);
  v("outputDir", c.OutputDir);
  v("autoConvert", c.AutoConvert);
  v("compress", c.Compress);
  v("compressQuality", c.CompressQuality);
  v("cert", c.Cert);
  v("defaultTemplate", c.DefaultTemplate);
  v("templates", NoNulls<sigappear::Template>{c.Templates});
  v.omit("defaultBoxes", Objects{c.DefaultBoxes});
  v("useTsa", c.UseTSA);
  v("tsaUrl", c.TSAURL);
  v("reason", c.Reason);
  v("location", c.Location);
  v("nameSuffix", c.NameSuffix);
  v("background", c.Background);
  v("expiryReminder", c.ExpiryReminder);
  v.omit("shareCerts", c.ShareCerts);
  v.omit("contactPhone", c.ContactPhone);
  v.omit("savedPins", c.SavedPins);
  v.omit("autoSign", c.AutoSign);
  v("autoSignPerDay", c.AutoSignPerDay);
  v.omit("session", c.Session);
  v.omit("sessionUser", AnObject{c.SessionUser});
  v.omit("serverUrl", c.ServerURL);
  v("clock", c.Clock);
  v.omit("policy", AnObject{c.Policy});
  v.omit("update", AnObject{c.Update});
  v.omit("expiryNotice", c.ExpiryNotice);
  v.omit("autoSignLog", c.AutoSignLog);
  v("welcomed", c.Welcomed);
  v.omit("received", c.Received);
  v("receiveSince", c.ReceiveSince);
}

// The record with every key in its order (omitted keys left out), and back. Decoding starts from
// `into` and replaces only the keys present; a key of the wrong kind is an error.
Json ConfigToJSON(const Config& c);
base::Error ConfigFromJSON(const Json& j, Config& into);
// Two-blank indented text, invalid UTF-8 replaced.
std::string ConfigText(const Config& c);

class ConfigStore {
 public:
  // Loads (and repairs) config.json in dataDir, creating the folder first, and saves at once. A
  // file that does not decode is set aside as "config.json.loi-<local time, 14 digits>" and the
  // defaults are used. Fails when the folder cannot be made, an existing file cannot be read,
  // a broken file cannot be set aside, or the save fails: the user's file is never replaced then.
  static base::Result<std::shared_ptr<ConfigStore>> Load(const std::string& dataDir, const std::string& machineID,
                                                         std::shared_ptr<base::Clock> clock = nullptr);

  // A private copy of the live record.
  Config Get() const;
  // Changes the live record in place under the lock and saves it. When the save fails the live
  // record goes back to what it was, so that nothing reads as kept what the next start will not
  // see, and the save's error is returned. fn must not block or call back into the store.
  base::Error Update(const std::function<void(Config&)>& fn);
  // The same, but the change holds for this run even when it cannot be saved: for what must not
  // go back while the program runs (a PIN the token refused, an ended session, the automatic
  // signings counted against their daily limit, the clock's marks).
  base::Error UpdateHeld(const std::function<void(Config&)>& fn);

  // What writes config.json (sys::WriteFileAtomic); tests make it fail.
  using Writer = std::function<base::Error(const std::string& path, const std::string& data)>;
  void SetWriter(Writer writer);

  const std::string& Path() const { return path_; }

 private:
  ConfigStore() = default;
  base::Error saveLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::string path_;  // set once, before the store is shared
  Config cfg_ GUARDED_BY(mu_);
  Writer writer_ GUARDED_BY(mu_);
};

// First 32 hexadecimal digits of SHA-256("Kestrova/machine/v1" 0x00 lower(trim(machineID)));
// empty for an empty (after trimming) machine id.
std::string deriveDeviceID(std::string_view machineID);
// 24 random bytes, unpadded URL-safe base64 (32 characters).
std::string newToken();
// n random bytes as 2n lower-case hexadecimal digits.
std::string newID(int n);
// "%d giờ %d phút", "%d giờ" or "%d phút" of the duration's absolute value.
std::string fmtDuration(std::int64_t nanos);

}  // namespace desktop
