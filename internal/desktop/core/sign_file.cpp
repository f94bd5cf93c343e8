#include "internal/desktop/core/sign_file.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/cms/sign.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/paths.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The name without its extension (from the last "." of the last path element).
std::string stem(const std::string& name) {
  std::size_t slash = name.find_last_of("/\\");
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

bool exists(const std::string& path) { return sys::Stat(path).ok(); }

// The numbered name "base (n).pdf" that follows a taken one: "x.pdf" gives "x (2).pdf", "x (2).pdf"
// gives "x (3).pdf".
std::string nextName(const std::string& path) {
  const std::string dir = folderOf(path);
  std::string base = stem(baseName(path));
  int n = 2;
  if (base.size() > 4 && base.back() == ')') {
    std::size_t open = base.rfind(" (");
    if (open != std::string::npos) {
      const std::string digits = base.substr(open + 2, base.size() - open - 3);
      if (!digits.empty() && digits.size() < 6 && digits.find_first_not_of("0123456789") == std::string::npos) {
        n = std::stoi(digits) + 1;
        base = base.substr(0, open);
      }
    }
  }
  return sys::JoinPath(dir, base::Sprintf("%s (%d).pdf", base, n));
}

}  // namespace

std::string outputPath(const std::string& outDir, const FileRow& row, const std::string& suffix) {
  std::string base = stem(row.Name);
  if (!row.Uploaded && samePath(outDir, folderOf(row.Path)) && !suffix.empty() && !base.ends_with(suffix)) {
    base += suffix;
  }
  std::string candidate = sys::JoinPath(outDir, base + ".pdf");
  for (int n = 2; exists(candidate) || samePathText(candidate, row.Path); ++n) {
    candidate = sys::JoinPath(outDir, base::Sprintf("%s (%d).pdf", base, n));
  }
  return candidate;
}

base::Error ensureOutputDir(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return apperr::Err(apperr::New("KX-213", "(chưa chọn)"));
  std::error_code ec;
  const fs::path p = sys::FsPath(dir);
  if (!fs::is_directory(p, ec)) {
    ec.clear();
    fs::create_directories(p, ec);
    if (!ec)
      fs::permissions(p,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      ec);
    if (!fs::is_directory(p, ec)) {
      const base::Error why = ec ? base::NewWithSystemText(base::Sprintf("không tạo được thư mục (mã %d)", ec.value()),
                                                           "create_directories " + dir + ": " + ec.message())
                                 : base::New("đường dẫn này không phải thư mục");
      return apperr::Err(apperr::Wrap("KX-213", why, dir));
    }
  }
  // The probe leaves nothing in the user's folder, even when the program is killed meanwhile.
  if (base::Error probe = sys::ProbeNewFile(dir, kProbePattern)) {
    if (sys::IsDiskFull(probe)) return apperr::Err(apperr::Wrap("KX-214", probe));
    return apperr::Err(apperr::Wrap("KX-213", probe, dir));
  }
  return base::Error();
}

namespace {

// The least a signature adds to a file: the room reserved for a CMS without any certificate, as
// hexadecimal digits between angle brackets.
std::int64_t leastSignature() { return 2 * pdf::EstimateContentsSize({}, false) + 2; }

// The digest of a signature's two byte ranges, each clamped to the file, hashed in pieces; empty
// once ctx ends (the caller then gives the context's error).
std::string hashRanges(const base::Context& ctx, std::string_view data, const std::array<std::int64_t, 4>& br,
                       sys::HashAlg alg, const std::function<void(std::int64_t, std::int64_t)>& progress) {
  constexpr std::int64_t kPiece = 4 << 20;
  const std::int64_t len = static_cast<std::int64_t>(data.size());
  std::int64_t total = 0;
  std::string_view parts[2];
  for (int i = 0; i < 2; ++i) {
    const std::int64_t off = std::clamp<std::int64_t>(br[2 * i], 0, len);
    const std::int64_t n = std::clamp<std::int64_t>(br[2 * i + 1], 0, len - off);
    parts[i] = data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
    total += n;
  }
  sys::Hasher h(alg);
  std::int64_t done = 0;
  for (std::string_view part : parts) {
    for (std::size_t at = 0; at < part.size(); at += kPiece) {
      if (ctx.Done()) return "";
      const std::string_view piece = part.substr(at, kPiece);
      h.Update(piece);
      done += static_cast<std::int64_t>(piece.size());
      if (progress) progress(done, total);
    }
  }
  return h.Final();
}

}  // namespace

base::Error verifyNewSignatures(const base::Context& ctx, const std::string& path, int expected,
                                const std::function<void(std::int64_t, std::int64_t)>& progress) {
  KX_TAKE(bytes, readFileMapped(path));
  const std::string_view data = bytes->bytes();
  // Counting needs no digests; the newest signature's ranges are hashed once below.
  auto sigs = pdf::Signatures(data, false);
  if (base::Error f = bytes->Fault()) return f;
  if (!sigs.ok()) return base::Errorf("không đọc lại được tệp đã ký: %v", sigs.error());
  if (static_cast<int>(sigs->size()) != expected) {
    return base::Errorf("tệp đã ký có %d chữ ký, cần %d", sigs->size(), expected);
  }
  if (sigs->empty() || !sigs->back().CoversWholeFile) return base::New("chữ ký mới không phủ toàn bộ tệp");
  const pdf::SignatureInfo& last = sigs->back();
  auto [result, err] = cms::Verify(
      last.Contents, [&](sys::HashAlg alg) { return hashRanges(ctx, data, last.ByteRange, alg, progress); });
  if (ctx.Done()) return ctx.Err();
  if (base::Error f = bytes->Fault()) return f;
  if (err) return base::Errorf("không đọc được chữ ký vừa tạo: %v", err);
  if (!result || !result->DigestMatches || !result->SignatureOK)
    return base::New("chữ ký vừa tạo không khớp nội dung tệp");
  return base::Error();
}

namespace {

// One signing of a file: its passes, the temporary files they made, and the progress.
class FileSigning {
 public:
  FileSigning(TempRecord& record, TrustedClock& time, JobRunner& runner, const base::Context& ctx, std::string rowName,
              const signProgress& progress, std::string outDir, Config cfg, const std::string& templatesDir)
      : record_(record),
        time_(time),
        runner_(runner),
        ctx_(ctx),
        rowName_(std::move(rowName)),
        progress_(progress),
        outDir_(std::move(outDir)),
        cfg_(std::move(cfg)),
        cache_(templatesDir) {}
  ~FileSigning() {
    for (const std::string& t : temps_) record_.remove(t);
  }

  base::Result<std::string> run(const std::string& src, const std::string& outPath, const std::vector<sigGroup>& groups,
                                const signerSource& signers);

 private:
  base::Error pass(const openSigner& signer, const pdf::Placement* placement, const base::Time& when);
  // "KX-219" when a file of `size` bytes with `more` signatures still to come, each adding at
  // least leastSignature(), would pass the reading limit.
  base::Error checkRoom(std::int64_t size, int more) const;
  base::Error signOnce(sys::OutputFile& out, const FileBytesPtr& bytes, const openSigner& signer,
                       const pdf::SignOptions& opts);
  void report(double fraction, const std::string& step) {
    if (progress_) progress_(fraction, step);
  }
  base::Result<std::string> moveToOutput(const std::string& outPath);

  TempRecord& record_;
  TrustedClock& time_;
  JobRunner& runner_;
  const base::Context& ctx_;
  std::string rowName_;
  const signProgress& progress_;
  std::string outDir_;
  Config cfg_;
  AppearanceCache cache_;
  std::string current_;
  std::vector<std::string> temps_;
  int done_ = 0;
  int planned_ = 0;
};

base::Result<std::string> FileSigning::run(const std::string& src, const std::string& outPath,
                                           const std::vector<sigGroup>& groups, const signerSource& signers) {
  // Without a group nothing would be signed, and the "last pass" would be the source itself.
  if (groups.empty()) return apperr::Err(apperr::New("KX-101"));

  // The file as it is now: its signatures and pages plan the passes. A file that cannot be read,
  // or that the signing would refuse, is refused here, before any key (and any PIN prompt).
  int existing = 0, pages = 0;
  {
    KX_TAKE_OR(bytes, readFileMapped(src), fileErrOf(rowName_));
    const std::string_view data = bytes->bytes();
    auto signable = pdf::CheckSignable(data);
    if (signable.ok()) pages = *signable;
    if (auto sigs = pdf::Signatures(data, false); sigs.ok()) existing = static_cast<int>(sigs->size());
    if (base::Error f = bytes->Fault()) return mapFileErr(f, rowName_);
    for (const sigGroup& g : groups) {
      if (g.invisible || g.boxes.empty()) {
        ++planned_;
        continue;
      }
      for (const Box& b : g.boxes) planned_ += b.All && pages > 0 ? pages : 1;
    }
    if (planned_ == 0) planned_ = static_cast<int>(groups.size());
    // Every pass re-reads the file as signed so far, and the last one is read again to verify it:
    // each must stay within the reading limit. Each signature adds at least the room reserved for
    // its CMS, so a file that this already takes past the limit is refused before any key.
    KX_TRY_ERR(checkRoom(static_cast<std::int64_t>(data.size()), planned_));
    if (!signable.ok()) return mapPDFErr(signable.error(), rowName_);
  }

  // What an ended run left in this folder goes before this signing adds its own.
  record_.removeStale(outDir_);
  current_ = src;
  for (const sigGroup& g : groups) {
    if (ctx_.Done()) return ctx_.Err();
    KX_TAKE(signer, signers(ctx_, g.thumb));
    const base::Time when = time_.now();
    if (g.invisible) {
      KX_TRY_ERR(pass(*signer, nullptr, when));
      continue;
    }
    std::vector<pdf::Placement> places;
    {
      KX_TAKE_OR(bytes, readFileMapped(current_), fileErrOf(rowName_));
      auto reader = pdf::Open(bytes->bytes());
      if (base::Error f = bytes->Fault()) return mapFileErr(f, rowName_);
      if (!reader.ok()) return mapPDFErr(reader.error(), rowName_);
      auto list = (*reader)->Pages();
      if (base::Error f = bytes->Fault()) return mapFileErr(f, rowName_);
      if (!list.ok()) return mapPDFErr(list.error(), rowName_);
      KX_TAKE(made, placements(*list, g, signer->entry, when, cfg_, cache_, rowName_));
      places = std::move(made);
    }
    if (places.empty()) {
      KX_TRY_ERR(pass(*signer, nullptr, when));
      continue;
    }
    for (const pdf::Placement& p : places) {
      if (ctx_.Done()) return ctx_.Err();
      KX_TRY_ERR(pass(*signer, &p, when));
    }
  }

  report(static_cast<double>(planned_) / (planned_ + 1), "Đang kiểm tra lại chữ ký");
  const double base = static_cast<double>(planned_) / (planned_ + 1);
  base::Error verr = verifyNewSignatures(ctx_, current_, existing + done_, [&](std::int64_t d, std::int64_t t) {
    if (t > 0)
      report(base + (1 - base) * 0.99 * static_cast<double>(d) / static_cast<double>(t), "Đang kiểm tra lại chữ ký");
  });
  if (ctx_.Done()) return ctx_.Err();
  if (verr) return apperr::Err(apperr::Wrap("KX-120", verr));
  // The last moment to stop: a cancelled signing leaves nothing under a final name.
  if (ctx_.Done()) return ctx_.Err();
  auto moved = moveToOutput(outPath);
  if (!moved.ok()) return moved;
  report(1, "Đã ký");
  return moved;
}

base::Result<std::string> FileSigning::moveToOutput(const std::string& outPath) {
  // Only a file this signing made is ever renamed.
  if (temps_.empty() || current_ != temps_.back()) {
    return apperr::Err(apperr::Wrap("KX-120", base::New("không có tệp đã ký để lưu")));
  }
  std::string target = outPath;
  // A file that took the name meanwhile is never replaced: the next free number is used.
  for (int attempt = 0;; ++attempt) {
    base::Error err = sys::MoveNoReplace(current_, target);
    if (!err) break;
    if (!sys::IsExists(err) || attempt == 1000) return apperr::Err(apperr::Wrap("KX-213", err, outDir_));
    target = nextName(target);
  }
  record_.forget(current_);
  temps_.pop_back();
  return target;
}

base::Error FileSigning::checkRoom(std::int64_t size, int more) const {
  const std::int64_t least = leastSignature();
  const std::int64_t needed = size + std::max(more, 0) * least;
  if (needed <= sys::kMaxWholeFile) return base::Error();
  apperr::Ptr e = apperr::New("KX-219", rowName_);
  e->WithDetail(base::Sprintf("bản đã ký cần ít nhất %d byte, giới hạn đọc %d byte", needed, sys::kMaxWholeFile));
  // One signature more would still fit: fewer of them is a way out.
  if (more > 0 && size + least <= sys::kMaxWholeFile)
    e->WithFix("Ký ít chữ ký hơn: bỏ Ký tất cả trang hoặc bớt vị trí ký.");
  return e->Err();
}

base::Error FileSigning::signOnce(sys::OutputFile& out, const FileBytesPtr& bytes, const openSigner& signer,
                                  const pdf::SignOptions& opts) {
  const std::string step = planned_ > 1 ? base::Sprintf("Đang ký chữ ký %d/%d", done_ + 1, planned_)
                                        : std::string("Đang ký");
  report(static_cast<double>(done_) / (planned_ + 1), step);
  const cms::TSAClient* tsa = signer.tsa ? &*signer.tsa : nullptr;
  auto sign = [&](std::string_view digest) -> base::Result<std::string> {
    // A signing stopped while it hashed goes no further: neither to the key nor to the TSA.
    if (ctx_.Done()) return ctx_.Err();
    auto der = cms::SignDetached(
        digest, signer.entry.Cert, signer.chain, [&](std::string_view d) { return signer.key->Sign(d); }, tsa, false,
        base::Time(), ctx_);
    if (der.ok()) return der;
    if (ctx_.Done()) return ctx_.Err();
    if (apperr::As(der.error())) return der.error();
    if (der.error().Is(cms::ErrTimestampFailed())) {
      return apperr::Err(apperr::Wrap("KX-305", der.error()));
    }
    return apperr::Err(apperr::Wrap("KX-120", der.error()));
  };
  auto onProgress = [&](std::int64_t written, std::int64_t total) {
    if (total > 0) {
      report((done_ + static_cast<double>(written) / static_cast<double>(total)) / (planned_ + 1), step);
    }
  };
  pdf::SignResult r = pdf::SignTo(sys::SinkTo(&out, bytes), opts, sign, onProgress);
  if (r.Err && r.Written == 0) {
    if (const auto* small = r.Err.As<pdf::ContentsTooSmall>()) {
      pdf::SignOptions more = opts;
      more.ContentsSize = small->Needed + 4096;
      r = pdf::SignTo(sys::SinkTo(&out, bytes), more, sign, onProgress);
    }
  }
  return r.Err;
}

base::Error FileSigning::pass(const openSigner& signer, const pdf::Placement* placement, const base::Time& when) {
  KX_TAKE_OR(bytes, readFileMapped(current_), fileErrOf(rowName_));

  std::vector<std::string> ders{signer.entry.Cert ? signer.entry.Cert->raw : std::string()};
  for (const auto& c : signer.chain) {
    if (c) ders.push_back(c->raw);
  }
  pdf::SignOptions opts;
  opts.Data = bytes->bytes();
  if (placement) opts.Placements = {*placement};
  opts.Name = signer.entry.Info.DisplayName();
  opts.Reason = cfg_.Reason;
  opts.Location = cfg_.Location;
  opts.Time = when;
  opts.ContentsSize = pdf::EstimateContentsSize(ders, signer.tsa.has_value());
  opts.AppName = "Kestrova";
  opts.Ctx = ctx_;
  // Now that the room for this signer's CMS is known: this pass and the ones after it must still
  // fit, before anything is written.
  KX_TRY_ERR(checkRoom(static_cast<std::int64_t>(bytes->size()) + 2 * opts.ContentsSize + 2, planned_ - done_ - 1));

  KX_TAKE_OR(out, record_.create(outDir_), apperr::Wrapping("KX-213", outDir_));
  temps_.push_back(out->path());
  // The unchanged bytes are copied while SignTo hashes them; its writes of them then only wait.
  out->CopyAhead(bytes, ctx_);

  base::Error err = signOnce(*out, bytes, signer, opts);
  // Bytes from a mapping that faulted are not the file: nothing made from them is kept.
  if (base::Error f = bytes->Fault()) err = f;
  if (ctx_.Done()) err = ctx_.Err();
  if (err) {
    // Its name goes first where the system removes an open file (not Windows, where the removal
    // below fails and the caller's succeeds): a kill while the copy stops leaves nothing. Then
    // nothing more is written or flushed into it.
    record_.remove(out->path());
    out->Abandon();
    if (ctx_.Done()) return ctx_.Err();
    // A wrong or locking saved PIN is never presented again.
    if (signer.usedSavedPIN && isPINError(err)) runner_.forgetPIN(signer.thumb);
    if (apperr::As(err)) return err;
    if (sys::IsChanged(err)) return mapFileErr(err, rowName_);
    if (sys::IsDiskFull(err)) return apperr::Err(apperr::Wrap("KX-214", err));
    if (err.Is(pdf::ErrEncrypted()) || err.Is(pdf::ErrCertified())) return mapPDFErr(err, rowName_);
    return apperr::Err(apperr::Wrap("KX-120", err));
  }
  if (base::Error e = out->Sync()) {
    (void)out->Close();
    return mapFileErr(e, rowName_);
  }
  if (base::Error e = out->Close()) return mapFileErr(e, rowName_);
  // Released before the file it maps (the previous pass's) is deleted.
  bytes.reset();
  // What the signature really added, the appearance and all: the next read must still take it.
  if (auto st = sys::Stat(temps_.back()); st.ok()) KX_TRY_ERR(checkRoom(st->size, planned_ - done_ - 1));

  // The previous pass's file is no longer needed once this one is complete: at most two copies
  // are on the disk at any time, however many boxes there are.
  if (temps_.size() > 1) {
    record_.remove(temps_[temps_.size() - 2]);
    temps_.erase(temps_.end() - 2);
  }
  current_ = temps_.back();
  ++done_;
  return base::Error();
}

}  // namespace

base::Result<std::string> FileSigner::sign(const base::Context& ctx, const std::string& src, const std::string& outPath,
                                           const std::string& rowName, const std::vector<sigGroup>& groups,
                                           const signProgress& progress, const signerSource& signers,
                                           const Config* settings) {
  FileSigning s(temps_, time_, runner_, ctx, rowName, progress, folderOf(outPath), settings ? *settings : cfg_.Get(),
                templatesDir_);
  return s.run(src, outPath, groups, signers);
}

}  // namespace desktop
