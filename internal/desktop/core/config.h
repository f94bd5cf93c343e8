// The configuration: every persistent setting and small persistent state of the application, in
// one record kept as "config.json" in the data folder and owned by one store. Readers get a copy;
// every change goes through Update under the store's lock and is written at once, atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/sigappear/template.h"

namespace desktop {

using Json = nlohmann::ordered_json;

// The last clock measurement against trusted time.
struct ClockState {
  std::int64_t Offset = 0;  // "offset": trusted time minus local time, nanoseconds
  base::Time MeasuredAt;    // "measuredAt"
  std::string Source;       // "source"
  base::Time LastLocal;     // "lastLocal": the latest local time seen at a check
};

// A completed workflow request already fetched.
struct ReceivedEntry {
  std::string Dir;  // "dir"
  base::Time At;    // "at"
};

// Fields in the order of their JSON keys (the order config.json is written in). Records owned by
// other parts of the application that are not typed here yet (boxes, the session user, signed
// records) are kept as their JSON form, exactly as read.
struct Config {
  std::string DeviceID;                                      // "deviceId"
  std::string OutputDir;                                     // "outputDir"
  bool AutoConvert = true;                                   // "autoConvert"
  bool Compress = false;                                     // "compress"
  std::int64_t CompressQuality = 80;                         // "compressQuality"
  std::string Cert;                                          // "cert"
  std::string DefaultTemplate = "mac-dinh";                  // "defaultTemplate"
  std::vector<sigappear::Template> Templates;                // "templates"
  Json DefaultBoxes = Json::array();                         // "defaultBoxes", omitted when empty
  bool UseTSA = false;                                       // "useTsa"
  std::string TSAURL;                                        // "tsaUrl"
  std::string Reason;                                        // "reason"
  std::string Location;                                      // "location"
  std::string NameSuffix = "_signed";                        // "nameSuffix"
  bool Background = false;                                   // "background"
  bool ExpiryReminder = true;                                // "expiryReminder"
  std::optional<bool> ShareCerts;                            // "shareCerts", omitted when absent
  std::string ContactPhone;                                  // "contactPhone", omitted when empty
  std::map<std::string, std::string> SavedPins;              // "savedPins": thumbprint to sealed PIN (base64)
  std::map<std::string, bool> AutoSign;                      // "autoSign"
  std::int64_t AutoSignPerDay = 50;                          // "autoSignPerDay"
  std::string Session;                                       // "session": sealed token (base64)
  Json SessionUser;                                          // "sessionUser", null when absent
  std::string ServerURL;                                     // "serverUrl"
  ClockState Clock;                                          // "clock"
  Json Policy;                                               // "policy", null when absent
  Json Update;                                               // "update", null when absent
  std::map<std::string, base::Time> ExpiryNotice;            // "expiryNotice"
  std::vector<base::Time> AutoSignLog;                       // "autoSignLog"
  bool Welcomed = false;                                     // "welcomed"
  std::map<std::string, ReceivedEntry> Received;             // "received"
  base::Time ReceiveSince;                                   // "receiveSince"

  // Id "invisible" gives a template with only that id and visible false. Otherwise visible is true and the
  // template is the first with that id, else the one of DefaultTemplate, else the first, else the
  // built-in default.
  std::pair<sigappear::Template, bool> resolveTemplate(std::string_view id) const;
};

// The record with every key in its order (omitted keys left out), and back. Decoding starts from
// `into` and replaces only the keys present; a key of the wrong kind is an error.
Json ConfigToJSON(const Config& c);
base::Error ConfigFromJSON(const Json& j, Config& into);
// Two-blank indented text, invalid UTF-8 replaced.
std::string ConfigText(const Config& c);

class configStore {
 public:
  // Loads (and repairs) config.json in dataDir, creating the folder first, and saves at once. A
  // file that does not decode is set aside as "config.json.loi-<local time, 14 digits>" and the
  // defaults are used. Fails when the folder cannot be made, an existing file cannot be read,
  // a broken file cannot be set aside, or the save fails: the user's file is never replaced then.
  static base::Result<std::shared_ptr<configStore>> Load(const std::string& dataDir, const std::string& machineID,
                                                         std::shared_ptr<base::Clock> clock = nullptr);

  // A private copy of the live record.
  Config Get() const;
  // Changes the live record in place under the lock and saves it; returns the save's error (the
  // change stays in memory even then). fn must not block or call back into the store.
  base::Error Update(const std::function<void(Config&)>& fn);

  const std::string& Path() const { return path_; }

 private:
  configStore() = default;
  base::Error saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  Config cfg_;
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
