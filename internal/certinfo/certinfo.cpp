/*
 * Turns a parsed certificate into the flat Info record and answers questions about that record.
 * Parse copies the names and dates, then runs MatchIdentifier over the subject's user ID, serial
 * number and unit attributes, keeping the first tax code and the first personal ID. Which of the
 * two were found then decides the kind of holder. The Info methods use only the stored fields and
 * the instant passed in; no clock is read here.
 */
#include "internal/certinfo/certinfo.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/cms/oids.h"
#include "internal/sys/hash.h"

namespace certinfo {

namespace {

namespace oid = cms::oid;

// The white space of the identifier pattern: tab, line feed, form feed, carriage return, space.
bool isPatternSpace(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Case-insensitive match of one pattern letter (upper-case ASCII) by Unicode simple folding:
// besides the two ASCII cases, S also folds with U+017F (long s) and K with U+212A (Kelvin sign).
bool foldEq(char32_t c, char letter) {
  char32_t lower = static_cast<char32_t>(letter) + ('a' - 'A');
  if (c == static_cast<char32_t>(letter) || c == lower) return true;
  if (letter == 'S') return c == 0x017F;
  if (letter == 'K') return c == 0x212A;
  return false;
}

// [0-9A-Za-z\-\.] under case-insensitive matching.
bool isValueChar(char32_t c) {
  // The last two code points fold with s and k, so they count as letters; other non-ASCII
  // characters end the value.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == 0x017F || c == 0x212A;
}

// The text must start with name, while type is what gets reported, so CMT comes out as CMND; tax
// selects which field of Info Parse fills.
struct Prefix {
  const char* name;
  bool tax;
  const char* type;
};

// In the order of the pattern's alternatives: the first that lets the whole value match wins.
constexpr std::array<Prefix, 11> kPrefixes{{
    {"MST", true, "MST"},
    {"MNS", true, "MNS"},
    {"CMND", false, "CMND"},
    {"CCCD", false, "CCCD"},
    {"CMT", false, "CMND"},
    {"HC", false, "HC"},
    {"HCHIEU", false, "HC"},
    {"PASSPORT", false, "HC"},
    {"MSDN", true, "MSDN"},
    {"MDV", true, "MDV"},
    {"DDCN", false, "DDCN"},
}};

// The rest after the prefix: \s*[:=]?\s*(value)\s*$ . The value cannot hold a blank, ':' or '=',
// so the split is unique and no backtracking is needed.
bool matchRest(const std::u32string& s, std::size_t i, std::u32string& value) {
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == ':' || s[i] == '=')) ++i;
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  std::size_t start = i;
  while (i < s.size() && isValueChar(s[i])) ++i;
  // An empty value fails, which also refuses a doubled separator: in "CMND::12" the second ':' is
  // not a value character.
  if (i == start) return false;
  std::size_t end = i;
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  // Anything left after the trailing blanks refuses the match, as the 34 in "CMND:12 34" does.
  if (i != s.size()) return false;
  value = s.substr(start, end - start);
  return true;
}

std::string hexUpper(std::string_view bytes) { return base::HexEncodeUpper(bytes); }

std::string lastOf(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.back(); }
std::string firstOf(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }

std::string keyAlg(const cms::PublicKey& k) {
  switch (k.type) {
    case cms::KeyType::RSA: {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, k.bits);
      // to_chars writes no terminator, so the end of the digits comes from r.ptr.
      return "RSA " + std::string(buf, r.ptr);
    }
    case cms::KeyType::ECDSA:
      switch (k.curve) {
        case cms::Curve::P256: return "ECDSA P-256";
        case cms::Curve::P384: return "ECDSA P-384";
        case cms::Curve::P521: return "ECDSA P-521";
        default: return "ECDSA " + k.curveOid.Dotted();
      }
    case cms::KeyType::DSA: return "DSA";
    case cms::KeyType::Ed25519: return "Ed25519";
    case cms::KeyType::Ed448: return "Ed448";
    case cms::KeyType::Unknown: break;
  }
  return "0";
}

}  // namespace

// Compares code points and not bytes, so that a long s counts as one letter. A prefix whose rest
// does not match gives way to the next: in "HCHIEU:123", HC would leave "HIEU:123", which stops at
// the ':', so HCHIEU wins with 123. In "HCHIEU123", HC already matches with the value HIEU123.
Identifier MatchIdentifier(std::string_view text) {
  std::u32string s = base::UTF8ToUTF32(text);
  std::size_t i = 0;
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  for (const Prefix& p : kPrefixes) {
    std::string_view name = p.name;
    // i never exceeds the size, so the subtraction cannot wrap, and the check keeps s[i + k]
    // inside the text.
    if (s.size() - i < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = foldEq(s[i + k], name[k]);
    std::u32string value;
    if (!same || !matchRest(s, i + name.size(), value)) continue;
    Identifier id;
    id.matched = true;
    id.tax = p.tax;
    id.type = p.type;
    id.value = base::UTF32ToUTF8(value);
    return id;
  }
  return Identifier{};
}

std::string SerialHex(const cms::Certificate& cert) {
  std::string m = cms::der::IntegerMagnitude(cert.serial);
  return m.empty() ? "00" : hexUpper(m);
}

std::string Thumbprint(const cms::Certificate& cert) { return hexUpper(sys::SHA1(cert.raw)); }

Info Parse(const cms::Certificate& cert) {
  Info info;
  info.Serial = SerialHex(cert);
  info.Thumbprint = Thumbprint(cert);
  // Of several common names the last one counts, while the organisation, unit and province below
  // take the first.
  info.SubjectCN = lastOf(cert.subject.Values(oid::kCommonName));
  info.IssuerCN = lastOf(cert.issuer.Values(oid::kCommonName));
  info.NotBefore = cert.notBefore;
  info.NotAfter = cert.notAfter;
  info.Org = firstOf(cert.subject.Values(oid::kOrganization));
  info.OrgUnit = firstOf(cert.subject.Values(oid::kOrgUnit));
  info.Province = firstOf(cert.subject.Values(oid::kProvince));
  info.IssuerOrg = firstOf(cert.issuer.Values(oid::kOrganization));
  if (!cert.emailAddresses.empty()) info.Email = cert.emailAddresses.front();

  std::vector<std::string> candidates;
  for (const auto& a : cert.subject.Attributes()) {
    if (!a.text) continue;
    if (a.type == oid::kTitle) {
      info.Title = *a.text;
    } else if (a.type == oid::kEmailAddress) {
      // An address in the subject only fills the gap when the certificate's own address list gave
      // none.
      if (info.Email.empty()) info.Email = *a.text;
    } else if (a.type == oid::kUserID || a.type == oid::kSerialNumber || a.type == oid::kOrgUnit) {
      candidates.push_back(*a.text);
    }
  }
  for (const auto& c : candidates) {
    Identifier id = MatchIdentifier(c);
    if (!id.matched) continue;
    if (id.tax) {
      if (info.TaxCode.empty()) info.TaxCode = id.value;
    } else if (info.PersonalID.empty()) {
      info.PersonalID = id.value;
      info.PersonalIDType = id.type;
    }
  }
  bool tax = !info.TaxCode.empty(), person = !info.PersonalID.empty();
  // A tax code or personal ID outranks the organisation's name, which decides only when neither
  // was found.
  info.Kind = tax && person ? "person_in_org" : tax ? "org" : person ? "person" : !info.Org.empty() ? "org" : "unknown";
  info.KeyAlg = keyAlg(cert.publicKey);
  return info;
}

std::string Info::DisplayName() const { return SubjectCN.empty() ? Org : SubjectCN; }

std::string Info::MaskedID() const {
  if (PersonalID.empty()) return "";
  std::string out = PersonalIDType + ": ";
  std::size_t n = PersonalID.size();
  // An ID this short is shown whole; the check also keeps n - 4 from wrapping around.
  if (n <= 4) return out + PersonalID;
  for (std::size_t i = 0; i < n - 4; ++i) out += "\xE2\x80\xA2";  // •
  return out + PersonalID.substr(n - 4);
}

namespace {
constexpr std::int64_t kHour = 3600LL * 1000000000LL;
// Whole hours plus the remainder as a fraction of an hour.
double hoursOf(std::int64_t d) {
  // Both parts convert to double exactly, being at most about 2.6 million hours and less than
  // 3.6e12 ns; a large d converted in one piece could lose its low digits.
  return static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / static_cast<double>(kHour);
}
}  // namespace

std::int64_t Info::DaysLeft(const base::Time& now) const {
  std::int64_t d = NanosBetween(NotAfter, now);
  if (d >= 0) return static_cast<std::int64_t>(std::trunc(hoursOf(d) / 24));
  // -d saturates like the difference itself.
  std::int64_t neg = d == INT64_MIN ? INT64_MAX : -d;
  // The extra -1 skips day 0: 1 ns after expiry gives 0 - 1 = -1, and 24 hours after gives -1 - 1
  // = -2.
  return -static_cast<std::int64_t>(std::trunc(hoursOf(neg) / 24)) - 1;
}

std::string Info::Status(const base::Time& now) const {
  // Both ends of the validity period belong to it, so at NotAfter itself the certificate is not
  // yet expired.
  if (now > NotAfter) return "expired";
  if (now < NotBefore) return "not_yet";
  // 720 hours are 30 days, compared in nanoseconds: with 720 hours and 1 ns left, DaysLeft still
  // says 30 but the status is already "valid".
  if (NanosBetween(NotAfter, now) <= 720 * kHour) return "expiring";
  return "valid";
}

}  // namespace certinfo
