#include "internal/desktop/core/verify_report.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/ber.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/hash.h"

namespace desktop {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTimeLayout = "15:04:05 02/01/2006";
constexpr const char* kDateLayout = "02/01/2006";
constexpr const char* kSignerClock = "Giờ trên máy tính của người ký";

// The hash of a signature's ranges for the checks of its CMS or token: the listing has already
// hashed them with SHA-256, and that digest is reused. Ranges outside the file give an empty
// digest: they are unsound, and an unsound signature is never valid whatever its CMS says.
cms::ContentHash signedHash(std::string_view data, const pdf::SignatureInfo& sig) {
  return [data, &sig](sys::HashAlg alg) {
    if (alg == sys::HashAlg::SHA256 && sig.Digest.size() == 32) return sig.Digest;
    return pdf::HashByteRanges(data, sig.ByteRange, alg).value_or("");
  };
}

// The end of the second range; a sum beyond int64 means "after everything".
std::int64_t signedEnd(const std::array<std::int64_t, 4>& br) {
  if (br[3] > 0 && br[2] > std::numeric_limits<std::int64_t>::max() - br[3])
    return std::numeric_limits<std::int64_t>::max();
  return br[2] + br[3];
}

// Whether a check could read its bytes.
bool readable(const std::pair<std::optional<cms::VerifyResult>, base::Error>& res) { return res.first.has_value(); }
bool readable(const cms::TokenCheck& tok) { return tok.Info.has_value(); }

// The check of a CMS or of a token; bytes it cannot read are checked once more in their definite
// form, as BER from other signers and writers (indefinite lengths) needs.
template <class Check>
auto checkBERToo(std::string_view der, const Check& check) {
  auto res = check(der);
  if (readable(res)) return res;
  auto definite = cms::der::DefiniteLengths(der);
  if (!definite || *definite == der) return res;
  return check(*definite);
}

// The certificates the newest revision keeps for long-term validation (the streams of /DSS
// /Certs): where other signers' files keep a timestamp authority's certificate that the token
// leaves out. Entries that are not certificates are passed over.
std::vector<cms::CertPtr> dssCertificates(pdf::Reader& rd) {
  std::vector<cms::CertPtr> out;
  auto cat = rd.Catalog();
  if (!cat) return out;
  const pdf::Object certs = rd.R(rd.R(cat->Get("DSS")).GetDict().Get("Certs"));
  const pdf::Array* list = certs.GetArray();
  if (!list) return out;
  for (const pdf::Object& entry : *list) {
    const pdf::Stream st = rd.R(entry).GetStream();
    if (!st) continue;
    auto bytes = rd.DecodedData(st);
    if (!bytes) continue;
    if (auto c = cms::ParseCertificate(bytes->bytes())) out.push_back(*c);
  }
  return out;
}

// A refusal of the verification screen in its own words: the catalogue's texts of these codes
// say what stops a signing, and here nothing is signed.
base::Error forVerification(const base::Error& mapped, const std::string& name) {
  const apperr::Ptr e = apperr::As(mapped);
  if (!e) return mapped;
  const apperr::Ptr worded = apperr::NewFor("verify", e->code, name);
  if (!worded) return mapped;
  // The engine's text of an encrypted file is the signing refusal of the same fact.
  if (e->code != "KX-201") worded->detail = e->detail;
  return worded->Err();
}

bool within(const base::Time& t, const certinfo::Info& info) { return !(t < info.NotBefore) && !(t > info.NotAfter); }

// The certificate's part of a report row: who it names and for how long.
void certFields(SigReport& r, const certinfo::Info& info) {
  r.Signer = info.DisplayName();
  r.Org = info.Org;
  r.TaxCode = info.TaxCode;
  r.PersonalID = info.MaskedID();
  r.Issuer = !base::TrimSpace(info.IssuerCN).empty() ? info.IssuerCN : info.IssuerOrg;
  r.Serial = info.Serial;
  r.CertFrom = info.NotBefore.Local().Format(kDateLayout);
  r.CertTo = info.NotAfter.Local().Format(kDateLayout);
}

// The texts of what happened after a signature or after a document timestamp.
struct LaterTexts {
  const char* failed;
  const char* covers;
  const char* changed;
  const char* overlays;
  const char* signedOnly;  // signatures or document timestamps added, perhaps with more
  const char* filled;      // form fields filled in, and perhaps signatures added
  // Nothing signed or filled: validation data added, the document's information or XMP
  // updated, both, or nothing that changes what the document is.
  const char* validationData;
  const char* information;
  const char* validationAndInformation;
  const char* unchanged;
  // Signed or filled further, but by a later signature (its number) that is not valid.
  const char* signedByInvalid;
};
constexpr LaterTexts kAfterSignature{
    "Không phân tích được phần thay đổi sau chữ ký: ",
    "Chữ ký phủ toàn bộ tài liệu hiện tại.",
    "Tài liệu bị sửa nội dung sau khi ký.",
    "Sau chữ ký này có người thêm chú thích/hình vẽ lên tài liệu.",
    "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).",
    "Sau chữ ký này tài liệu được điền biểu mẫu (hợp lệ).",
    "Sau chữ ký này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký (hợp lệ).",
    "Sau chữ ký này tài liệu chỉ được cập nhật thông tin tệp/metadata (hợp lệ).",
    "Sau chữ ký này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký và cập nhật thông tin tệp/metadata (hợp lệ).",
    "Sau chữ ký này tài liệu được lưu thêm nhưng không thay đổi nội dung (hợp lệ).",
    "Sau chữ ký này tài liệu được ký thêm nhưng chữ ký #%d ký sau không hợp lệ.",
};
constexpr LaterTexts kAfterDocTimestamp{
    "Không phân tích được phần thay đổi sau dấu thời gian: ",
    "Dấu thời gian phủ toàn bộ tài liệu hiện tại.",
    "Tài liệu bị sửa nội dung sau khi đóng dấu thời gian.",
    "Sau dấu thời gian này có người thêm chú thích/hình vẽ lên tài liệu.",
    "Sau dấu thời gian này tài liệu chỉ được ký thêm (hợp lệ).",
    "Sau dấu thời gian này tài liệu được điền biểu mẫu (hợp lệ).",
    "Sau dấu thời gian này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký (hợp lệ).",
    "Sau dấu thời gian này tài liệu chỉ được cập nhật thông tin tệp/metadata (hợp lệ).",
    "Sau dấu thời gian này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký và cập nhật thông tin tệp/metadata (hợp "
    "lệ).",
    "Sau dấu thời gian này tài liệu được lưu thêm nhưng không thay đổi nội dung (hợp lệ).",
    "Sau dấu thời gian này tài liệu được ký thêm nhưng chữ ký #%d ký sau không hợp lệ.",
};

// The note of updates that changed nothing the signer did not allow, naming what they did.
const char* allowedNote(const LaterTexts& t, const pdf::ChangeReport& c) {
  if (c.FormFilled) return t.filled;
  if (c.Signed) return t.signedOnly;
  if (c.ValidationData && c.Information) return t.validationAndInformation;
  if (c.ValidationData) return t.validationData;
  if (c.Information) return t.information;
  return t.unchanged;
}

// The note is one of those allowedNote gives.
bool isAllowedNote(const LaterTexts& t, const std::string& note) {
  for (const char* n :
       {t.filled, t.signedOnly, t.validationAndInformation, t.validationData, t.information, t.unchanged}) {
    if (note == n) return true;
  }
  return false;
}

struct LaterJudgement {
  bool changed = false;   // not an allowed change (an analysis failure counts as one)
  bool overlays = false;  // allowed, but drawn over the pages
};

// The titles of the verdicts of a signature or of a document timestamp.
struct VerdictTitles {
  const char* broken;
  const char* changed;
  const char* notForTimestamps;  // a document timestamp's signer not issued for timestamping
  const char* notValidThen;
  const char* overlays;
  const char* revoked;
  const char* valid;
  const char* withProblems;
  const char* untrusted;
  const char* unchecked;  // an algorithm or form not checked here, the reason among the problems
};
constexpr VerdictTitles kSignatureVerdicts{
    "Chữ ký không hợp lệ: nội dung đã bị thay đổi hoặc chữ ký bị giả",
    "Tài liệu đã bị sửa sau khi ký",
    nullptr,  // a signature's certificate needs no timestamping usage
    "Chứng thư không còn hiệu lực tại thời điểm ký",
    "Chữ ký toàn vẹn nhưng sau khi ký có chú thích/hình vẽ được thêm lên tài liệu (có thể che nội dung)",
    "Chữ ký toàn vẹn nhưng chứng thư hiện đã bị thu hồi",
    "Chữ ký hợp lệ",
    "Chữ ký toàn vẹn nhưng có điểm cần lưu ý",
    "Chữ ký toàn vẹn; máy tính chưa tin cậy nhà cung cấp chứng thư",
    "Chưa kiểm tra được chữ ký: thuật toán hoặc dạng chữ ký chưa được hỗ trợ",
};
constexpr VerdictTitles kDocTimestampVerdicts{
    "Dấu thời gian tài liệu không hợp lệ: nội dung đã bị thay đổi hoặc dấu thời gian bị giả",
    "Tài liệu đã bị sửa sau khi đóng dấu thời gian",
    "Dấu thời gian tài liệu không hợp lệ: chứng thư không dùng để cấp dấu thời gian",
    "Chứng thư của đơn vị cấp dấu thời gian không còn hiệu lực tại thời điểm cấp dấu",
    "Dấu thời gian tài liệu toàn vẹn nhưng sau đó có chú thích/hình vẽ được thêm lên tài liệu (có thể che nội dung)",
    "Dấu thời gian tài liệu toàn vẹn nhưng chứng thư của đơn vị cấp dấu thời gian hiện đã bị thu hồi",
    "Dấu thời gian tài liệu hợp lệ",
    "Dấu thời gian tài liệu toàn vẹn nhưng có điểm cần lưu ý",
    "Dấu thời gian tài liệu toàn vẹn; máy tính chưa tin cậy đơn vị cấp dấu thời gian",
    "Chưa kiểm tra được dấu thời gian tài liệu: thuật toán chưa được hỗ trợ",
};
constexpr const char* kDocTimestampNoCertificate =
    "Chưa kiểm tra được dấu thời gian tài liệu: thiếu chứng thư của đơn vị cấp dấu thời gian";

// The verdict and title of a row whose integrity, chain and problems are filled in: the first
// that holds of broken (integrity false where it could be checked), changed after, a signer not
// for timestamping (usable false), a certificate not valid then (invalid); not checkable here,
// overlays added after, a revoked certificate (warn); trusted without problems (valid); trusted
// with problems, or not trusted (warn). A valid row whose revocation was not checked online says
// so.
void judgeVerdict(SigReport& r, const VerdictTitles& t, const LaterJudgement& later, bool usable, bool validThen,
                  bool unchecked) {
  if (!r.Integrity && !unchecked) {
    r.Verdict = "invalid";
    r.Title = t.broken;
  } else if (later.changed) {
    r.Verdict = "invalid";
    r.Title = t.changed;
  } else if (!usable) {
    r.Verdict = "invalid";
    r.Title = t.notForTimestamps;
  } else if (!validThen) {
    r.Verdict = "invalid";
    r.Title = t.notValidThen;
  } else if (unchecked) {
    r.Verdict = "warn";
    r.Title = t.unchecked;
  } else if (later.overlays) {
    r.Verdict = "warn";
    r.Title = t.overlays;
  } else if (r.Revoked) {
    r.Verdict = "warn";
    r.Title = t.revoked;
  } else if (r.Trusted && r.Problems.empty()) {
    r.Verdict = "valid";
    r.Title = t.valid;
  } else if (r.Trusted) {
    r.Verdict = "warn";
    r.Title = t.withProblems;
  } else {
    r.Verdict = "warn";
    r.Title = t.untrusted;
  }
  if (r.Verdict == "valid" && !r.RevChecked)
    r.Notes.push_back("Chưa kiểm tra trực tuyến tình trạng thu hồi của chứng thư.");
}

// What happened in the file after the signed ranges: the row's note, problems and notes.
LaterJudgement judgeLater(pdf::FileChanges& changes, const pdf::SignatureInfo& sig, const LaterTexts& texts,
                          SigReport& r) {
  LaterJudgement j;
  // A signed revision that viewers read differently: its row warns, whatever came after.
  if (sig.CoversRanges) {
    for (std::string& d : changes.SignedReadings(signedEnd(sig.ByteRange))) r.Problems.push_back(std::move(d));
  }
  if (!sig.CoversRanges) {
    // Nothing to judge after ranges that are not the signature's own.
  } else if (sig.CoversWholeFile) {
    r.LaterNote = texts.covers;
  } else if (auto later = changes.After(signedEnd(sig.ByteRange)); !later) {
    r.Problems.push_back(texts.failed + later.error().Message());
    j.changed = true;
  } else if (!later->Allowed) {
    r.LaterNote = texts.changed;
    r.Problems.insert(r.Problems.end(), later->Problems.begin(), later->Problems.end());
    j.changed = true;
  } else if (!later->Overlays.empty()) {
    r.LaterNote = texts.overlays;
    r.Problems.insert(r.Problems.end(), later->Overlays.begin(), later->Overlays.end());
    r.Notes = later->Notes;
    j.overlays = true;
  } else {
    r.LaterNote = allowedNote(texts, *later);
    r.Notes = later->Notes;
  }
  return j;
}

// A document timestamp: an RFC 3161 token over the ranges in place of a CMS signature. It holds
// when its imprint is the ranges' hash and its own signature verifies; its time counts when its
// signer was issued for timestamping, was valid then and is trusted by the platform.
SigReport checkDocTimestamp(const base::Context& ctx, Platform& plat, std::string_view data,
                            const pdf::SignatureInfo& sig, bool online, pdf::FileChanges& changes,
                            const std::vector<cms::CertPtr>& dss) {
  SigReport r;
  r.Field = sig.FieldName;
  r.Reason = sig.Reason;
  r.Covers = sig.CoversWholeFile;

  const cms::ContentHash hash = signedHash(data, sig);
  const cms::TokenCheck tok = checkBERToo(
      sig.Contents, [&](std::string_view der) { return cms::VerifyTimestampToken(der, hash, dss); });
  if (!tok.Info) {
    r.Verdict = "invalid";
    r.Title = "Dấu thời gian tài liệu hỏng, không đọc được";
    r.Problems.push_back(tok.Err.Message());
    r.Signer = sig.Name;
    return r;
  }
  const certinfo::Info info = tok.Signer ? certinfo::Parse(*tok.Signer) : certinfo::Info();
  if (tok.Signer) {
    certFields(r, info);
  } else {
    r.Signer = sig.Name;
  }
  // A ranges' layout that the listing finds unsound vouches for nothing, whatever they hash to.
  r.Integrity = sig.CoversRanges && tok.SignatureOK && tok.ImprintMatches;
  // A token whose signature cannot be checked (its authority's certificate nowhere to be found, an
  // algorithm not checked here) says nothing either way, unless its imprint is over other bytes.
  const bool unchecked = sig.CoversRanges && tok.Unchecked;
  if (tok.Err) r.Problems.push_back(tok.Err.Message());
  if (!sig.CoversRanges) r.Problems.push_back("vùng dữ liệu được đóng dấu (ByteRange) không hợp lệ: " + sig.Unsound);
  // The time is the authority's word only when the token's own signature holds.
  if (tok.SignatureOK) {
    r.Time = tok.Info->GenTime.Local().Format(kTimeLayout);
    r.TimeSource = info.SubjectCN.empty() ? "Dấu thời gian tài liệu" : "Dấu thời gian tài liệu của " + info.SubjectCN;
  }

  const LaterJudgement later = judgeLater(changes, sig, kAfterDocTimestamp, r);

  bool usable = true, validThen = true;
  if (tok.Signer) {
    usable = tok.SignerTimeStamping;
    validThen = within(tok.Info->GenTime, info);
    if (!usable) r.Problems.push_back("chứng thư của đơn vị cấp dấu thời gian không dùng để cấp dấu thời gian");
    if (!validThen)
      r.Problems.push_back("chứng thư của đơn vị cấp dấu thời gian không có hiệu lực tại thời điểm cấp dấu");
    const ChainResult chain = plat.CheckChain(ctx, *tok.Signer, online);
    r.Trusted = chain.Trusted;
    r.Revoked = chain.Revoked;
    r.RevChecked = chain.RevocationChecked;
  }

  VerdictTitles titles = kDocTimestampVerdicts;
  if (!tok.Signer) titles.unchecked = kDocTimestampNoCertificate;
  judgeVerdict(r, titles, later, usable, validThen, unchecked);
  return r;
}

}  // namespace

Json SigReportToJSON(const SigReport& s) { return api::ToJSON(s); }

Json VerifyReportToJSON(const VerifyReport& r) { return api::ToJSON(r); }

std::optional<base::Time> parsePDFDate(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.rfind("D:", 0) == 0) s.erase(0, 2);
  if (s.size() < 14) return std::nullopt;
  auto digits = [](std::string_view d, int& out) {
    if (d.empty()) return false;
    int v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  std::string zone = s.substr(14);
  zone.erase(std::remove(zone.begin(), zone.end(), '\''), zone.end());
  bool local = false;
  std::int32_t offset = 0;
  if (!zone.empty() && zone[0] == 'Z') {
    offset = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-') && zone.size() >= 2) {
    int h = 0, m = 0;
    if (zone.size() >= 5) {
      if (!digits(std::string_view(zone).substr(1, 2), h)) h = 0;
      if (!digits(std::string_view(zone).substr(3, 2), m)) m = 0;
    } else if (zone.size() <= 3) {
      if (!digits(std::string_view(zone).substr(1, 2), h)) h = 0;
    } else {
      local = true;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  } else {
    local = true;
  }
  int year, month, day, hour, minute, second;
  std::string_view v(s);
  if (!digits(v.substr(0, 4), year) || !digits(v.substr(4, 2), month) || !digits(v.substr(6, 2), day) ||
      !digits(v.substr(8, 2), hour) || !digits(v.substr(10, 2), minute) || !digits(v.substr(12, 2), second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  if (local) {
    // The local offset of that civil time: first guess it from the time read as UTC, then settle.
    base::Time guess = base::Time::FromCivil(year, month, day, hour, minute, second, 0, 0);
    offset = base::LocalOffsetAt(guess.Unix());
    offset = base::LocalOffsetAt(guess.Unix() - offset);
  }
  return base::Time::FromCivil(year, month, day, hour, minute, second, 0, offset);
}

// One signature of the file's bytes, judged with the platform's chain check and the file's change
// analysis; the index is left to the caller. dss: the certificates the file keeps for validation.
static SigReport checkSignature(const base::Context& ctx, Platform& plat, const std::function<base::Time()>& trustedNow,
                                std::string_view data, const pdf::SignatureInfo& sig, bool online,
                                pdf::FileChanges& changes, const std::vector<cms::CertPtr>& dss) {
  if (sig.SubFilter == "ETSI.RFC3161") return checkDocTimestamp(ctx, plat, data, sig, online, changes, dss);
  SigReport r;
  r.Field = sig.FieldName;
  r.Reason = sig.Reason;
  r.Covers = sig.CoversWholeFile;

  const cms::ContentHash hash = signedHash(data, sig);
  // adbe.x509.rsa_sha1 holds a bare PKCS#1 signature with its certificates beside it, not a CMS.
  const bool bareForm = sig.SubFilter == "adbe.x509.rsa_sha1" && !sig.Contents.empty();
  const cms::PDFContent form = sig.SubFilter == "adbe.pkcs7.sha1" ? cms::PDFContent::SHA1OfRanges
                                                                  : cms::PDFContent::Detached;
  std::pair<std::optional<cms::VerifyResult>, base::Error> checked;
  if (!bareForm)
    checked = checkBERToo(sig.Contents, [&](std::string_view der) { return cms::VerifyPDF(der, form, hash, dss); });
  const auto& [res, err] = checked;
  // Ranges that are not the signature's own (the listing says why) leave its bytes unvouched for,
  // whatever the CMS says of them.
  const std::string rangeProblem = sig.CoversRanges ? "" : "Vùng được ký không hợp lệ: " + sig.Unsound;
  // What cannot be checked here (an algorithm, a form) is said so, never called forged.
  const base::Error uncheckedWhy = bareForm ? base::New("dạng chữ ký adbe.x509.rsa_sha1 chưa hỗ trợ")
                                   : res && res->parsed.Signer ? res->Unchecked
                                                               : base::Error();
  const bool unchecked = sig.CoversRanges && uncheckedWhy;
  if (!unchecked && (err || !res || !res->parsed.Signer)) {
    r.Verdict = "invalid";
    r.Title = "Chữ ký hỏng, không đọc được";
    if (sig.Contents.empty()) {
      r.Problems.push_back("Chữ ký không có dữ liệu CMS (/Contents trống hoặc chỉ có số 0)");
    } else if (err) {
      r.Problems.push_back(err.Message());
    }
    if (!rangeProblem.empty()) r.Problems.push_back(rangeProblem);
    r.Signer = sig.Name;
    return r;
  }
  const cms::CertPtr cert = res ? res->parsed.Signer : nullptr;
  const certinfo::Info info = cert ? certinfo::Parse(*cert) : certinfo::Info();
  if (cert) {
    certFields(r, info);
  } else {
    r.Signer = sig.Name;
  }
  r.Integrity = res && res->DigestMatches && res->SignatureOK && sig.CoversRanges;
  if (res && res->FormErr) r.Problems.push_back("Chữ ký không đúng dạng: " + res->FormErr.Message());
  if (!rangeProblem.empty()) r.Problems.push_back(rangeProblem);
  if (unchecked) r.Problems.push_back("Không kiểm tra được chữ ký: " + uncheckedWhy.Message());

  // Signing time. Only a timestamp whose signer the computer trusts for timestamping vouches for
  // the time; anything else is what the signer's own computer said.
  std::optional<base::Time> when;
  bool trustedTime = false;
  if (res && res->parsed.TimestampToken) {
    base::Error tsErr = res->TimestampErr;
    if (!tsErr && res->Timestamp) {
      const base::Time gen = res->Timestamp->GenTime;
      const cms::CertPtr& tsa = res->TimestampSigner;
      const certinfo::Info tsaInfo = tsa ? certinfo::Parse(*tsa) : certinfo::Info();
      if (!tsa) {
        tsErr = base::New("thiếu chứng thư của đơn vị cấp dấu thời gian");
      } else if (!res->TimestampSignerTimeStamping) {
        tsErr = base::New("chứng thư của đơn vị cấp dấu thời gian không dùng để cấp dấu thời gian");
      } else if (!within(gen, tsaInfo)) {
        tsErr = base::New("chứng thư của đơn vị cấp dấu thời gian không có hiệu lực tại thời điểm cấp dấu");
      } else {
        const ChainResult tsaChain = plat.CheckChain(ctx, *tsa, online);
        if (!tsaChain.Trusted) tsErr = base::New("máy tính chưa tin cậy đơn vị cấp dấu thời gian");
        else if (tsaChain.Revoked) tsErr = base::New("chứng thư của đơn vị cấp dấu thời gian đã bị thu hồi");
      }
      if (!tsErr) {
        when = gen;
        trustedTime = true;
        r.TimeSource = tsaInfo.SubjectCN.empty() ? "Dấu thời gian" : "Dấu thời gian của " + tsaInfo.SubjectCN;
      }
    }
    if (tsErr) r.Problems.push_back("Dấu thời gian lỗi: " + tsErr.Message());
  }
  if (!trustedTime) {
    when = parsePDFDate(sig.M);
    if (!when && res && !res->parsed.SigningTime.IsZero()) when = res->parsed.SigningTime;
    r.TimeSource = kSignerClock;
  }
  if (when) r.Time = when->Local().Format(kTimeLayout);

  // What happened after the signature.
  const LaterJudgement later = judgeLater(changes, sig, kAfterSignature, r);

  bool validAtSigning = true;
  if (cert) {
    const ChainResult chain = plat.CheckChain(ctx, *cert, online);
    r.Trusted = chain.Trusted;
    r.Revoked = chain.Revoked;
    r.RevChecked = chain.RevocationChecked;
    validAtSigning = !when || within(*when, info);
    // A certificate that is not valid now leaves only the signer's word that it was valid then.
    if (!trustedTime && !within(trustedNow(), info)) {
      r.Problems.push_back(when ? "Thời điểm ký chỉ theo giờ trên máy tính của người ký (không có dấu thời gian tin "
                                  "cậy) trong khi chứng thư hiện không có hiệu lực."
                                : "Không rõ thời điểm ký (không có dấu thời gian tin cậy) trong khi chứng thư hiện "
                                  "không có hiệu lực.");
    }
  }

  judgeVerdict(r, kSignatureVerdicts, later, true, validAtSigning, unchecked);
  return r;
}

base::Result<VerifyReport> verifyFile(const base::Context& ctx, Platform& plat,
                                      const std::function<base::Time()>& trustedNow, bool isOnline,
                                      const std::string& path) {
  const std::string name = baseName(path);
  KX_TAKE_OR(file, readFileMapped(path),
             [&](const base::Error& err) { return forVerification(mapFileErr(err, name), name); });
  const std::string_view data = file->bytes();
  // Bytes of a mapping that faulted (the file cut short by another program while it was read)
  // read as zeros: nothing computed from them is a verdict on the file.
  const auto faulted = [&]() -> base::Error {
    base::Error f = file->Fault();
    return f ? forVerification(mapFileErr(f, name), name) : f;
  };

  auto reader = pdf::Open(data);
  if (!reader) {
    if (base::Error f = faulted()) return f;
    return forVerification(mapPDFErr(reader.error(), name), name);
  }
  VerifyReport rep;
  rep.Path = path;
  rep.Name = name;
  rep.Size = base::HumanSize(static_cast<std::int64_t>(data.size()));
  if (auto pages = (*reader)->Pages(); pages) rep.Pages = static_cast<int>(pages->size());

  auto sigs = pdf::Signatures(ctx, **reader);
  if (base::Error f = faulted()) return f;
  if (!sigs) return ctx.Done() ? ctx.Err() : forVerification(mapPDFErr(sigs.error(), name), name);
  if (sigs->empty()) {
    rep.Verdict = "none";
    rep.Summary = "Tệp chưa có chữ ký số nào.";
    return rep;
  }
  // What the signatures' change checks share is done once for the file, over the reader that has
  // read its signatures already.
  const std::vector<cms::CertPtr> dss = dssCertificates(**reader);
  pdf::FileChanges changes(ctx, std::move(*reader), *sigs);
  bool anyInvalid = false, anyWarn = false, anyUnchecked = false;
  for (std::size_t i = 0; i < sigs->size(); ++i) {
    // The one who asked has gone (the pages, the program's quit): no report is wanted.
    if (ctx.Done()) return ctx.Err();
    SigReport s = checkSignature(ctx, plat, trustedNow, data, (*sigs)[i], isOnline, changes, dss);
    s.Index = static_cast<int>(i + 1);
    anyInvalid = anyInvalid || s.Verdict == "invalid";
    anyWarn = anyWarn || s.Verdict == "warn";
    // Only a signature that could not be checked is a warning without integrity.
    anyUnchecked = anyUnchecked || (s.Verdict == "warn" && !s.Integrity);
    rep.Signatures.push_back(std::move(s));
  }
  if (base::Error f = faulted()) return f;
  // A check that its call's end stopped judged nothing: no verdict, only the reason it stopped.
  if (ctx.Done()) return ctx.Err();
  // The change analysis takes a later signature for one by its ranges alone: a row does not call
  // what was signed after it allowed while a signature over more of the file is not valid (that
  // signature's own row says why).
  for (std::size_t i = 0; i < sigs->size(); ++i) {
    SigReport& s = rep.Signatures[i];
    const LaterTexts& texts = (*sigs)[i].SubFilter == "ETSI.RFC3161" ? kAfterDocTimestamp : kAfterSignature;
    if (!isAllowedNote(texts, s.LaterNote)) continue;
    const std::int64_t end = signedEnd((*sigs)[i].ByteRange);
    for (std::size_t j = 0; j < sigs->size(); ++j) {
      if (rep.Signatures[j].Verdict == "invalid" && signedEnd((*sigs)[j].ByteRange) > end) {
        s.LaterNote = base::Sprintf(texts.signedByInvalid, static_cast<std::int64_t>(j + 1));
        break;
      }
    }
  }
  const auto n = static_cast<std::int64_t>(rep.Signatures.size());
  if (anyInvalid) {
    rep.Verdict = "invalid";
    rep.Summary = "Có chữ ký KHÔNG hợp lệ hoặc tài liệu đã bị sửa sau khi ký.";
  } else if (anyUnchecked) {
    rep.Verdict = "warn";
    rep.Summary = base::Sprintf("%d chữ ký, trong đó có chữ ký chưa kiểm tra được (xem từng chữ ký).", n);
  } else if (anyWarn) {
    rep.Verdict = "warn";
    rep.Summary = base::Sprintf("%d chữ ký toàn vẹn nhưng có điểm cần lưu ý (xem từng chữ ký).", n);
  } else {
    rep.Verdict = "valid";
    rep.Summary = base::Sprintf("Tất cả %d chữ ký đều hợp lệ, tài liệu không bị sửa sau khi ký.", n);
  }
  return rep;
}

base::Result<VerifyReport> FileVerifier::verify(const base::Context& ctx, const std::string& path) {
  return verifyFile(
      ctx, plat_, [this] { return time_.now(); }, online_.load(), path);
}

}  // namespace desktop
