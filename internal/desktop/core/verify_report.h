// The verification report of one PDF: for every signature, whether the signed bytes are intact,
// who signed and when (and by whose clock), what changed in the file afterwards, and whether the
// signer's certificate is trusted and not revoked; and a verdict for the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"

namespace desktop {

struct SigReport {
  int Index = 0;           // "index": from 1, in the file's order
  std::string Field;       // "field"
  std::string Signer;      // "signer"
  std::string Org;         // "org"
  std::string TaxCode;     // "taxCode"
  std::string PersonalID;  // "personalId": masked
  std::string Issuer;      // "issuer"
  std::string Serial;      // "serial"
  std::string CertFrom;    // "certFrom": local "02/01/2006"
  std::string CertTo;      // "certTo"
  std::string Time;        // "time": local "15:04:05 02/01/2006", "" when unknown
  std::string TimeSource;  // "timeSource"
  std::string Reason;      // "reason", omitted when empty
  bool Integrity = false;  // "integrity"
  bool Covers = false;     // "covers"
  std::string LaterNote;   // "laterNote"
  std::vector<std::string> Problems;  // "problems", null when none
  std::vector<std::string> Notes;     // "notes", null when none
  bool Trusted = false;     // "trusted"
  bool Revoked = false;     // "revoked"
  bool RevChecked = false;  // "revChecked"
  std::string Verdict;      // "verdict": "valid", "warn", "invalid"
  std::string Title;        // "title"
};

struct VerifyReport {
  std::string Path;                   // "path"
  std::string Name;                   // "name"
  std::string Size;                   // "size": base::HumanSize of the bytes read
  int Pages = 0;                      // "pages": 0 when the page tree cannot be read
  std::vector<SigReport> Signatures;  // "signatures", null when there is none
  std::string Verdict;                // "verdict": "valid", "warn", "invalid", "none"
  std::string Summary;                // "summary"
};

nlohmann::ordered_json SigReportToJSON(const SigReport& s);
nlohmann::ordered_json VerifyReportToJSON(const VerifyReport& r);

// A PDF date ("D:YYYYMMDDHHmmSS" and an optional zone such as "+07'00'"); nothing when fewer than
// 14 characters follow the prefix or the digits do not make a time. Without a zone the computer's
// local zone applies.
std::optional<base::Time> parsePDFDate(std::string_view text);

}  // namespace desktop
