// The verification report of one PDF: for every signature, whether the signed bytes are intact,
// who signed and when (and by whose clock), what changed in the file afterwards, and whether the
// signer's certificate is trusted and not revoked; and a verdict for the whole file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/json.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace desktop {

struct SigReport {
  int Index = 0;  // from 1, in the file's order
  std::string Field;
  std::string Signer;
  std::string Org;
  std::string TaxCode;
  std::string PersonalID;  // masked
  std::string Issuer;
  std::string Serial;
  std::string CertFrom;  // local "02/01/2006"
  std::string CertTo;
  std::string Time;  // local "15:04:05 02/01/2006", "" when unknown
  std::string TimeSource;
  std::string Reason;
  bool Integrity = false;
  bool Covers = false;
  std::string LaterNote;
  std::vector<std::string> Problems;
  std::vector<std::string> Notes;
  bool Trusted = false;
  bool Revoked = false;
  bool RevChecked = false;
  std::string Verdict;  // "valid", "warn", "invalid"
  std::string Title;
};

template <class V>
void Fields(V& v, SigReport& s) {
  using api::json::NullWhenEmpty;
  v("index", s.Index);
  v("field", s.Field);
  v("signer", s.Signer);
  v("org", s.Org);
  v("taxCode", s.TaxCode);
  v("personalId", s.PersonalID);
  v("issuer", s.Issuer);
  v("serial", s.Serial);
  v("certFrom", s.CertFrom);
  v("certTo", s.CertTo);
  v("time", s.Time);
  v("timeSource", s.TimeSource);
  v.omit("reason", s.Reason);
  v("integrity", s.Integrity);
  v("covers", s.Covers);
  v("laterNote", s.LaterNote);
  v("problems", NullWhenEmpty<std::string>{s.Problems});
  v("notes", NullWhenEmpty<std::string>{s.Notes});
  v("trusted", s.Trusted);
  v("revoked", s.Revoked);
  v("revChecked", s.RevChecked);
  v("verdict", s.Verdict);
  v("title", s.Title);
}

struct VerifyReport {
  std::string Path;
  std::string Name;
  std::string Size;  // base::HumanSize of the bytes read
  int Pages = 0;     // 0 when the page tree cannot be read
  std::vector<SigReport> Signatures;
  std::string Verdict;  // "valid", "warn", "invalid", "none"
  std::string Summary;
};

template <class V>
void Fields(V& v, VerifyReport& r) {
  v("path", r.Path);
  v("name", r.Name);
  v("size", r.Size);
  v("pages", r.Pages);
  v("signatures", api::json::NullWhenEmpty<SigReport>{r.Signatures});
  v("verdict", r.Verdict);
  v("summary", r.Summary);
}

nlohmann::ordered_json SigReportToJSON(const SigReport& s);
nlohmann::ordered_json VerifyReportToJSON(const VerifyReport& r);

// A PDF date ("D:YYYYMMDDHHmmSS" and an optional zone such as "+07'00'"); nothing when fewer than
// 14 characters follow the prefix or the digits do not make a time. Without a zone the computer's
// local zone applies.
std::optional<base::Time> parsePDFDate(std::string_view text);

class Platform;
class TrustedClock;

// The report of every signature of one file, its chains checked by the platform (online or not)
// and certificates judged at the trusted time; a coded error when the file cannot be read or is
// not a PDF.
base::Result<VerifyReport> verifyFile(const base::Context& ctx, Platform& plat,
                                      const std::function<base::Time()>& trustedNow, bool isOnline,
                                      const std::string& path);

// The verification of the pages: verifyFile over the platform's chain checks, online or not as
// the application is, at the trusted time.
class FileVerifier {
 public:
  FileVerifier(Platform& plat, TrustedClock& time, const std::atomic<bool>& online)
      : plat_(plat), time_(time), online_(online) {}
  base::Result<VerifyReport> verify(const base::Context& ctx, const std::string& path);

 private:
  Platform& plat_;
  TrustedClock& time_;
  const std::atomic<bool>& online_;
};

}  // namespace desktop
