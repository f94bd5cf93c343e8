#include "internal/pdf/changes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/pdf/change_rules.h"
#include "internal/pdf/change_sections.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/one_reading.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/revisions.h"
#include "internal/pdf/role_rules.h"
#include "internal/pdf/signatures.h"

namespace pdf {

// What the checks of one file's signatures share.
struct FileChanges::Shared {
  base::Context ctx;
  std::string_view data;
  std::vector<SignatureInfo> listed;  // the file's signatures, as the listing gives them
  std::vector<SignatureInfo> usable;  // those whose ranges are their own
  std::set<std::array<std::int64_t, 4>> usableRanges;
  std::vector<std::int64_t> usableEnds;  // where their signed bytes end, ascending
  bool newestOpened = false;
  base::Result<std::unique_ptr<Reader>> newest = std::unique_ptr<Reader>();

  // Of the newest revision, found once.
  Object newCat;
  std::int64_t root = 0;
  std::map<std::int64_t, Page> pageOf;  // page objects
  // Pages written inside another object (a page tree node or a kids array), by its number.
  std::map<std::int64_t, std::vector<Page>> directPages;
  std::vector<std::int64_t> nums;           // the numbers of its table, ascending
  std::vector<std::int64_t> objectStreams;  // the object streams its table places objects in, ascending
  std::map<std::int64_t, Dict> sigKidField;
  std::map<std::int64_t, AddedEntry> added;  // the entries lists gained, as judged once
  bool sigKidsFound = false;

  // The object headers and trailers of the whole file and what each revision reads, found once;
  // and the ends of revisions from `scannedFrom` on (the smallest signed end asked for so far).
  std::unique_ptr<FileReadings> readingsOf;
  std::int64_t scannedFrom = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> eofs;
  // The newest cross-reference chain's sections, read once on first need.
  std::optional<std::vector<Reader::ChainSection>> chain;
  LaterBytes later;  // what the structural checks found in the bytes after the signed ends

  // The references of objects kept in object streams by (the stream's offset, number).
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> streamRefs;
  std::shared_ptr<Reader::SharedSections> sections;  // the tables the signed revisions' readers read
  // The signed revision SignedReadings read last, kept for After of the same signature (the
  // report asks both in turn), with what it parsed.
  std::int64_t keptEnd = -1;
  std::unique_ptr<Reader> kept;

  base::Result<std::unique_ptr<Reader>> openSigned(std::int64_t cut) {
    if (kept && keptEnd == cut) {
      keptEnd = -1;
      return std::move(kept);
    }
    if (!sections) sections = Reader::NewSharedSections();
    return Open(data.substr(0, static_cast<std::size_t>(cut)), sections);
  }

  FileReadings& readings() {
    if (!readingsOf) {
      readingsOf = newest.ok() && *newest ? std::make_unique<FileReadings>(ctx, **newest)
                                          : std::make_unique<FileReadings>(ctx, data);
    }
    return *readingsOf;
  }

  void scanFrom(std::int64_t cut) {
    if (scannedFrom >= 0 && scannedFrom <= cut) return;
    scannedFrom = cut;
    eofs = findEOFs(data, cut);
  }

  const std::optional<ValueScan>& scanAt(std::int64_t offset, std::int64_t num) {
    return readings().ScanAt(offset, num);
  }

  // The object numbers the value of object num refers to, as reader r's table gives it: scanned
  // from the file's bytes once per copy where that copy stands at its offset, else from the value
  // r reads.
  std::vector<std::int64_t> refsOf(Reader& r, std::int64_t num, const XrefEntry& e) {
    auto parsed = [&](Reader& from) {
      std::vector<std::int64_t> out;
      if (base::Result<Object> o = from.GetObject(num); o.ok()) collectRefs(*o, out, 0);
      return out;
    };
    if (e.typ == 1) {
      if (const auto& v = scanAt(e.offset, num)) return v->refs;
      return parsed(r);
    }
    std::optional<XrefEntry> stm = r.Entry(e.stm);
    if (e.typ != 2 || !stm || stm->typ != 1) return parsed(r);
    auto key = std::make_pair(stm->offset, num);
    auto it = streamRefs.find(key);
    if (it == streamRefs.end()) {
      // The newest reader keeps what it parsed for the file's other checks.
      Reader& nr = **newest;
      bool same = nr.Entry(num) == e && nr.Entry(e.stm) == stm;
      it = streamRefs.emplace(key, parsed(same ? nr : r)).first;
    }
    return it->second;
  }

  // Both copies stand at their offsets with the same bytes (and are no streams, whose dictionaries
  // may differ only in /Length).
  bool sameBytes(const XrefEntry& a, const XrefEntry& b, std::int64_t num) {
    if (a.typ != 1 || b.typ != 1) return false;
    const std::optional<ValueScan> x = scanAt(a.offset, num);
    const std::optional<ValueScan>& y = scanAt(b.offset, num);
    return x && y && !x->stream && !y->stream &&
           data.substr(x->begin, x->end - x->begin) == data.substr(y->begin, y->end - y->begin);
  }

  base::Error openNewest();

  void sortEnds() {
    for (const SignatureInfo& s : usable) usableEnds.push_back(signedEndOf(s));
    std::sort(usableEnds.begin(), usableEnds.end());
  }
};

base::Error FileChanges::Shared::openNewest() {
  if (!newestOpened) {
    newestOpened = true;
    if (!*newest) newest = Open(data);
    if (newest.ok()) {
      Reader& newR = **newest;
      base::Result<Dict> cat = newR.Catalog();
      newCat = cat.ok() ? Object(*cat) : Object();
      if (const Ref* ref = newR.Trailer.Get("Root").GetRef()) root = ref->Num;
      if (auto p = newR.Pages(); p.ok()) {
        for (const Page& page : *p) {
          if (page.Direct()) {
            directPages[page.Ref.Num].push_back(page);
          } else {
            pageOf.emplace(page.Ref.Num, page);
          }
        }
      }
      nums.reserve(newR.xref.size());
      for (const auto& [n, e] : newR.xref) {
        nums.push_back(n);
        if (e.typ == 2) objectStreams.push_back(e.stm);
      }
      std::sort(nums.begin(), nums.end());
      std::sort(objectStreams.begin(), objectStreams.end());
      objectStreams.erase(std::unique(objectStreams.begin(), objectStreams.end()), objectStreams.end());
    }
  }
  return newest.ok() ? base::Error() : newest.error();
}

FileChanges::FileChanges(const base::Context& ctx, std::string_view data) : s_(std::make_unique<Shared>()) {
  s_->ctx = ctx;
  s_->data = data;
  if (auto listed = Signatures(data, false); listed.ok()) s_->listed = std::move(*listed);
  s_->usable = s_->listed;
  // Only signatures that cover their ranges can account for a later change.
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
  for (const SignatureInfo& s : s_->usable) s_->usableRanges.insert(s.ByteRange);
  s_->sortEnds();
}

FileChanges::FileChanges(const base::Context& ctx, std::unique_ptr<Reader> newest, std::vector<SignatureInfo> listed)
    : s_(std::make_unique<Shared>()) {
  s_->ctx = ctx;
  s_->data = newest->Data;
  s_->newest = std::move(newest);
  s_->listed = std::move(listed);
  s_->usable = s_->listed;
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
  for (const SignatureInfo& s : s_->usable) s_->usableRanges.insert(s.ByteRange);
  s_->sortEnds();
}

FileChanges::~FileChanges() = default;
FileChanges::FileChanges(FileChanges&&) noexcept = default;
FileChanges& FileChanges::operator=(FileChanges&&) noexcept = default;

base::Result<ChangeReport> CheckChangesAfter(const base::Context& ctx, std::string_view data, std::int64_t signedEnd) {
  return FileChanges(ctx, data).After(signedEnd);
}

base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd) {
  return CheckChangesAfter(base::Context::Background(), data, signedEnd);
}

namespace {

using ProblemFn = std::function<void(std::string)>;

// What lies between a signature's two ranges is not signed: it must be its Contents and nothing
// else, whether or not later bytes follow. Ranges the listing found sound have their own Contents
// there already.
bool gapNotOneHexString(const std::vector<SignatureInfo>& listed, std::string_view data, std::int64_t signedEnd) {
  const auto len = static_cast<std::int64_t>(data.size());
  for (const SignatureInfo& s : listed) {
    auto [b0, b1, b2, b3] = s.ByteRange;
    bool inFile = b0 == 0 && b1 > 0 && b2 > b1 && b2 <= len;
    if (signedEndOf(s) == signedEnd && !s.CoversRanges && (!inFile || !gapIsOneHexString(data, b1, b2))) return true;
  }
  return false;
}

// The objects the newest table names, sorted out by what happened to them since the signed
// revision.
struct ObjectChanges {
  // In use in both with a different value, or removed or made unreadable (with the problem found,
  // kept for the object's turn).
  std::vector<std::pair<std::int64_t, std::string>> changed;
  std::vector<std::int64_t> fresh;     // in use now, absent or free in the signed revision; ascending
  std::vector<std::int64_t> accepted;  // changed objects no rule objected to
};

base::Error scanUses(FileChanges::Shared& file, Reader& oldR, const std::set<std::int64_t>& asked,
                     const std::vector<std::int64_t>& fresh, SignedUses& uses) {
  std::vector<std::pair<std::int64_t, XrefEntry>> old(oldR.xref.begin(), oldR.xref.end());
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::int64_t> named;
  std::size_t k = 0;
  for (const auto& [n, e] : old) {
    if ((++k & 1023) == 0 && file.ctx.Done()) return file.ctx.Err();
    if (e.typ == 0) continue;
    for (std::int64_t r : file.refsOf(oldR, n, e)) {
      if (std::binary_search(fresh.begin(), fresh.end(), r) && named.insert(r).second) uses.freshNamed.push_back(r);
      if (n != file.root && asked.count(r)) uses.users[r].insert(n);
    }
  }
  return base::Error();
}

// Sorts the objects of the newest table; objects in use in both revisions whose copies differ are
// read and compared.
base::Error findChanges(FileChanges::Shared& file, Reader& oldR, Reader& newR, ObjectChanges& out) {
  std::size_t k = 0;
  for (std::int64_t m : file.nums) {
    if ((++k & 1023) == 0 && file.ctx.Done()) return file.ctx.Err();
    std::optional<XrefEntry> found = newR.xref.get(m);
    if (!found) continue;
    const XrefEntry ne = *found;
    // A signed object freed or left out by the newest table is reported by SectionProblems.
    if (ne.typ == 0) continue;
    std::optional<XrefEntry> oe = oldR.Entry(m);
    if (!oe || oe->typ == 0) {
      out.fresh.push_back(m);  // file.nums ascend
      continue;
    }
    // A compressed copy is the same only while its object stream is: a rewritten stream may hold
    // other values under the same entries.
    const bool sameStream = ne.typ != 2 || oldR.Entry(ne.stm) == newR.Entry(ne.stm);
    if ((*oe == ne && sameStream) || file.sameBytes(*oe, ne, m)) continue;
    base::Result<Object> oldObj = oldR.GetObject(m);
    base::Result<Object> newObj = newR.GetObject(m);
    // A copy the update made unreadable shows nothing of what was signed (a page left blank); one
    // unreadable when signed and readable now shows what was not signed. Only an object that no
    // revision can read is passed over.
    if (!oldObj.ok() && !newObj.ok()) continue;
    if (!newObj.ok()) {
      out.changed.emplace_back(m, base::Sprintf("đối tượng %d bị sửa và không đọc được", m));
    } else if (!oldObj.ok()) {
      out.changed.emplace_back(m, base::Sprintf("đối tượng %d bị sửa (%s)", m, describe(*newObj)));
    } else if (!equalObj(*oldObj, *newObj, oldR, newR)) {
      out.changed.emplace_back(m, std::string());
    }
  }
  return base::Error();
}

// Judges every changed object by the rule of the role it had in the signed revision.
void judgeObjects(RoleCheck& roles, const SignedUses& uses, ChangeReport& rep, ObjectChanges& changes,
                  std::vector<std::int64_t>& timestampOrNothing, const ProblemFn& problem) {
  ChangeCtx& ctx = roles.ctx;
  for (const auto& [m, found] : changes.changed) {
    if (!found.empty()) {
      problem(found);
      continue;
    }
    base::Result<Object> oldObj = ctx.oldR.GetObject(m);
    base::Result<Object> newObj = ctx.newR.GetObject(m);
    if (!oldObj.ok() || !newObj.ok()) continue;
    ctx.otherAdded = false;
    RoleVerdict v = roles.judge(m, *oldObj, *newObj, uses);
    if (!v.note.empty()) rep.Notes.push_back(std::move(v.note));
    if (v.problem.empty()) {
      rep.ValidationData = rep.ValidationData || v.validationData;
      rep.Information = rep.Information || v.information;
    }
    if (v.as == AcceptedAs::timestampOrNothing && ctx.otherAdded) v.as = AcceptedAs::change;
    if (!v.problem.empty()) {
      problem(std::move(v.problem));
    } else if (v.as == AcceptedAs::change) {
      changes.accepted.push_back(m);
    } else if (v.as == AcceptedAs::timestampOrNothing) {
      timestampOrNothing.push_back(m);
    }
  }
}

// The rules' notes and overlays, each text once, in the order first met.
void addNotesAndOverlays(const ChangeCtx& ctx, ChangeReport& rep) {
  std::set<std::string> seen;
  for (auto& n : ctx.notes) {
    if (seen.insert(n).second) rep.Notes.push_back(n);
  }
  seen.clear();
  for (auto& o : ctx.overlays) {
    if (seen.insert(o).second) rep.Overlays.push_back(o);
  }
}

// No change at all after a certification that allows none: a later signature, and every change
// that would otherwise be a note or an overlay, is a problem.
void forbidAllChanges(const ChangeCtx& ctx, const std::vector<std::int64_t>& accepted, ChangeReport& rep,
                      const ProblemFn& problem) {
  if (ctx.sigAdded) problem(std::string("có thêm chữ ký dù ") + kNoChangesAllowed);
  bool explained = ctx.sigAdded || !rep.Notes.empty() || !rep.Overlays.empty();
  for (const auto* list : {&rep.Notes, &rep.Overlays}) {
    for (const std::string& t : *list) problem(t + " dù " + kNoChangesAllowed);
  }
  rep.Notes.clear();
  rep.Overlays.clear();
  if (!explained) {
    for (std::int64_t m : accepted) {
      base::Result<Object> o = ctx.newR.GetObject(m);
      problem(base::Sprintf("đối tượng %d bị sửa (%s)", m, o.ok() ? describe(*o) : std::string("<nil>")));
    }
  }
}

}  // namespace

std::vector<std::string> FileChanges::SignedReadings(std::int64_t signedEnd) {
  Shared& file = *s_;
  std::vector<std::string> out;
  if (file.ctx.Done() || file.openNewest()) return out;
  const auto len = static_cast<std::int64_t>(file.data.size());
  Reader* r = file.newest->get();
  if (signedEnd < len) {
    const std::int64_t cut = std::max<std::int64_t>(signedEnd, 0);
    auto opened = file.openSigned(cut);
    if (!opened.ok()) return out;
    file.kept = std::move(*opened);
    file.keptEnd = cut;
    r = file.kept.get();
  }
  for (const std::string& d : file.readings().Ambiguities(*r)) out.push_back(AmbiguityWarning(d));
  return out;
}

base::Result<ChangeReport> FileChanges::After(std::int64_t signedEnd) {
  Shared& file = *s_;
  if (file.ctx.Done()) return file.ctx.Err();
  const std::string_view data = file.data;
  ChangeReport rep;
  const auto len = static_cast<std::int64_t>(data.size());
  // Each text once: the structural checks and the object comparison may find the same change.
  auto problem = [&](std::string text) {
    if (std::find(rep.Problems.begin(), rep.Problems.end(), text) == rep.Problems.end())
      rep.Problems.push_back(std::move(text));
    rep.Allowed = false;
  };

  if (gapNotOneHexString(file.listed, data, signedEnd)) {
    problem("phần giữa hai vùng được ký không phải đúng một chuỗi hex");
  }
  if (signedEnd >= len) return rep;

  std::int64_t cut = std::max<std::int64_t>(signedEnd, 0);
  std::string_view signedPart = data.substr(0, static_cast<std::size_t>(cut));
  auto oldOpen = file.openSigned(cut);
  if (!oldOpen.ok()) return base::Errorf("không đọc được phiên bản đã ký: %v", oldOpen.error().Message());
  if (base::Error err = file.openNewest()) return err;
  Reader& oldR = **oldOpen;
  Reader& newR = **file.newest;
  file.scanFrom(cut);
  ChangeCtx ctx{oldR,
                newR,
                scanRevisions(data, cut, file.eofs, file.usableEnds),
                file.usableRanges,
                file.sigKidField,
                file.pageOf,
                file.added,
                0,
                {},
                {},
                false,
                false,
                false,
                {},
                false,
                {},
                &file.ctx};

  base::Result<Dict> oldCatRes = oldR.Catalog();
  Object oldCat = oldCatRes.ok() ? Object(*oldCatRes) : Object();
  const Ref* oldRoot = oldR.Trailer.Get("Root").GetRef();
  if ((oldRoot ? oldRoot->Num : 0) != file.root) {
    problem("mục gốc (Root) của tài liệu bị thay thế");
    return rep;
  }

  // The signed revision itself must be whole: its last bytes signed, its table readable as it
  // stands (a rebuild reads what each reader guesses).
  bool wholeRevision = endsARevision(signedPart);
  if (!wholeRevision) problem("vùng được ký không kết thúc ở cuối một phiên bản của tài liệu");
  if (oldR.Repaired) problem("phiên bản đã ký bị hỏng, chỉ đọc được khi dựng lại bảng tham chiếu chéo");
  BytesAfterProblems(file.ctx, cut, !wholeRevision, newR, ctx.revs.ends, file.readings(), file.later, problem);
  if (LinearizedAsUpdated(data)) {
    problem("tệp được sửa sau khi ký để trình xem đọc theo kiểu tuyến tính hóa (Linearized) khác với bản đã ký");
  }
  if (file.ctx.Done()) return file.ctx.Err();
  const std::vector<ObjectHeader>& all = file.readings().HeadersFrom(static_cast<std::size_t>(cut));
  auto headers = std::lower_bound(all.begin(), all.end(), static_cast<std::size_t>(cut),
                                  [](const ObjectHeader& h, std::size_t pos) { return h.start < pos; });
  if (!file.chain) file.chain = newR.ReadChain();
  for (std::string& p : SectionProblems(oldR, newR, *file.chain, file.objectStreams, cut, {headers, all.end()},
                                        ctx.revs.ends, describe)) {
    problem(std::move(p));
  }
  // What viewers that give up on the newest chain read from the table they rebuild.
  for (std::string& p : file.readings().Problems(oldR, newR)) problem(std::move(p));

  ctx.level = certificationLevel(oldR, oldCat);
  if (!file.sigKidsFound) {
    file.sigKidsFound = true;
    ctx.findSigKids(fieldsOf(newR, file.newCat));
  }
  RoleCheck roles(
      ctx, oldCat, file.root,
      [&](std::int64_t n) {
        std::optional<XrefEntry> e = oldR.Entry(n);
        return e && e->typ != 0 ? file.refsOf(oldR, n, *e) : std::vector<std::int64_t>();
      },
      file.directPages);

  ObjectChanges changes;
  KX_TRY_ERR(findChanges(file, oldR, newR, changes));
  // Who uses the objects whose roles may be taken away, and which numbers the signed revision
  // names that only later objects fill: one pass over the signed revision's objects.
  SignedUses uses;
  std::set<std::int64_t> asked;
  std::vector<std::int64_t> judged;
  for (const auto& [m, found] : changes.changed) {
    if (found.empty()) judged.push_back(m);
  }
  const std::set<std::int64_t> candidates = roles.roleObjects(judged);
  bool roleChanged = std::any_of(judged.begin(), judged.end(), [&](std::int64_t m) { return candidates.count(m) > 0; });
  if (roleChanged) asked = candidates;
  if (roleChanged || !changes.fresh.empty()) KX_TRY_ERR(scanUses(file, oldR, asked, changes.fresh, uses));
  if (roleChanged) roles.closeValidationData(uses);

  std::vector<std::int64_t> timestampOrNothing;
  judgeObjects(roles, uses, rep, changes, timestampOrNothing, problem);
  if (file.ctx.Done()) return file.ctx.Err();
  for (std::int64_t r : uses.freshNamed) {
    problem(base::Sprintf("đối tượng %d được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký", r));
  }
  ctx.coverOverlays();
  if (file.ctx.Done()) return file.ctx.Err();
  addNotesAndOverlays(ctx, rep);
  rep.FormFilled = ctx.formFilled;
  rep.Signed = ctx.sigAdded || ctx.tsAdded;
  // The trailer names another information dictionary.
  rep.Information = rep.Information ||
                    !equalObj(oldR.Trailer.Get("Info"), newR.Trailer.Get("Info"), oldR, newR, "Info");
  // What only a document timestamp changed is no change when a timestamp came; otherwise it is one.
  if (!ctx.tsAdded)
    changes.accepted.insert(changes.accepted.end(), timestampOrNothing.begin(), timestampOrNothing.end());
  std::sort(changes.accepted.begin(), changes.accepted.end());
  if (ctx.level == 1 && !changes.accepted.empty()) forbidAllChanges(ctx, changes.accepted, rep, problem);
  return rep;
}

}  // namespace pdf
