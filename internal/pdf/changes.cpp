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
#include "internal/pdf/signatures.h"

namespace pdf {

// What the checks of one file's signatures share.
struct FileChanges::shared {
  base::Context ctx;
  std::string_view data;
  std::vector<SignatureInfo> listed;  // the file's signatures, as the listing gives them
  std::vector<SignatureInfo> usable;  // those whose ranges are their own
  std::set<std::array<std::int64_t, 4>> usableRanges;
  bool newestOpened = false;
  base::Result<std::unique_ptr<Reader>> newest = std::unique_ptr<Reader>();

  // Of the newest revision, found once.
  Object newCat;
  std::int64_t root = 0;
  std::map<std::int64_t, Page> pageOf;  // page objects
  std::vector<std::int64_t> nums;       // the numbers of its table, ascending
  std::map<std::int64_t, Dict> sigKidField;
  bool sigKidsFound = false;

  // The object headers and trailers of the whole file and what each revision reads, found once;
  // and the ends of revisions from `scannedFrom` on (the smallest signed end asked for so far).
  std::unique_ptr<FileReadings> readingsOf;
  std::int64_t scannedFrom = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> eofs;
  // The newest cross-reference chain's sections, read once on first need.
  std::optional<std::vector<Reader::ChainSection>> chain;
  std::map<std::int64_t, std::int64_t> bodyEnds;  // header offset -> the end of that object's body

  // The references of objects kept in object streams by (the stream's offset, number).
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> streamRefs;
  std::shared_ptr<Reader::SharedSections> sections;  // the tables the signed revisions' readers read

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

  const std::optional<valueScan>& scanAt(std::int64_t offset, std::int64_t num) {
    return readings().ScanAt(offset, num);
  }

  // The object numbers the value of object num refers to, as reader r's table gives it: scanned
  // from the file's bytes once per copy where that copy stands at its offset, else from the value
  // r reads.
  std::vector<std::int64_t> refsOf(Reader& r, std::int64_t num, const xrefEntry& e) {
    auto parsed = [&](Reader& from) {
      std::vector<std::int64_t> out;
      if (base::Result<Object> o = from.GetObject(num); o.ok()) collectRefs(*o, out, 0);
      return out;
    };
    if (e.typ == 1) {
      if (const auto& v = scanAt(e.offset, num)) return v->refs;
      return parsed(r);
    }
    std::optional<xrefEntry> stm = r.Entry(e.stm);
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
  bool sameBytes(const xrefEntry& a, const xrefEntry& b, std::int64_t num) {
    if (a.typ != 1 || b.typ != 1) return false;
    const std::optional<valueScan> x = scanAt(a.offset, num);
    const std::optional<valueScan>& y = scanAt(b.offset, num);
    return x && y && !x->stream && !y->stream &&
           data.substr(x->begin, x->end - x->begin) == data.substr(y->begin, y->end - y->begin);
  }

  base::Error openNewest();
};

base::Error FileChanges::shared::openNewest() {
  if (!newestOpened) {
    newestOpened = true;
    if (!*newest) newest = Open(data);
    if (newest.ok()) {
      Reader& newR = **newest;
      base::Result<Dict> cat = newR.Catalog();
      newCat = cat.ok() ? Object(*cat) : Object();
      if (const Ref* ref = newR.Trailer.Get("Root").GetRef()) root = ref->Num;
      if (auto p = newR.Pages(); p.ok()) {
        for (const Page& page : *p) pageOf.emplace(page.Ref.Num, page);
      }
      nums.reserve(newR.xref.size());
      for (const auto& [n, e] : newR.xref) nums.push_back(n);
      std::sort(nums.begin(), nums.end());
    }
  }
  return newest.ok() ? base::Error() : newest.error();
}

FileChanges::FileChanges(const base::Context& ctx, std::string_view data) : s_(std::make_unique<shared>()) {
  s_->ctx = ctx;
  s_->data = data;
  if (auto listed = Signatures(data, false); listed.ok()) s_->listed = std::move(*listed);
  s_->usable = s_->listed;
  // Only signatures that cover their ranges can account for a later change.
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
  for (const SignatureInfo& s : s_->usable) s_->usableRanges.insert(s.ByteRange);
}

FileChanges::FileChanges(const base::Context& ctx, std::unique_ptr<Reader> newest, std::vector<SignatureInfo> listed)
    : s_(std::make_unique<shared>()) {
  s_->ctx = ctx;
  s_->data = newest->Data;
  s_->newest = std::move(newest);
  s_->listed = std::move(listed);
  s_->usable = s_->listed;
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
  for (const SignatureInfo& s : s_->usable) s_->usableRanges.insert(s.ByteRange);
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

using problemFn = std::function<void(std::string)>;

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

// The objects to which the signed revision gave a role that lets them change: an exemption holds
// for the object that had the role when signed, and only while nothing else of that revision uses
// it (whatever later trailers and catalogs call the objects).
struct signedRoles {
  std::int64_t info = -1;        // the trailer's /Info
  std::int64_t metadata = -1;    // the catalog's /Metadata
  std::int64_t extensions = -1;  // the catalog's /Extensions (names and numbers: nothing beyond it)
  std::int64_t form = -1;        // the catalog's /AcroForm
  std::int64_t fields = -1;      // the form's /Fields, an array
  // The validation data: the /DSS dictionary, its /Certs, /CRLs, /OCSPs and /VRI containers and
  // the VRI entries and their lists; and the streams these name.
  std::set<std::int64_t> dss, dssStreams;
  // Indirect /Annots arrays, with the page of the newest revision that names each, and the pages
  // that named each in the signed revision.
  std::map<std::int64_t, Page> annots;
  std::map<std::int64_t, std::set<std::int64_t>> annotsPages;
  std::vector<changeCtx::appearanceOf> appearances;                  // of fields filled in since
  std::map<std::int64_t, std::vector<std::size_t>> appearanceIndex;  // object -> its appearances
  // The references of the catalog, by key.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> catalogRefs;
  fieldLocks locks;
};

std::int64_t refNum(const Object& v) {
  const Ref* r = v.GetRef();
  return r ? r->Num : -1;
}

signedRoles findRoles(FileChanges::shared& file, changeCtx& ctx, const Object& oldCat) {
  Reader& oldR = ctx.oldR;
  signedRoles roles;
  roles.info = refNum(oldR.Trailer.Get("Info"));
  if (!oldCat.IsDict()) return roles;
  Dict c = oldCat.GetDict();
  for (const auto& [k, v] : c.Entries()) collectRefs(v, roles.catalogRefs[k], 0);
  roles.metadata = refNum(c.Get("Metadata"));
  roles.extensions = refNum(c.Get("Extensions"));
  roles.form = refNum(c.Get("AcroForm"));
  Object form = ctx.oldValue(c.Get("AcroForm"));
  if (form.IsDict()) {
    const Object& f = form.GetDict().Get("Fields");
    if (ctx.oldValue(f).IsArray()) roles.fields = refNum(f);
  }

  // A list of streams: the list itself (when indirect) is a container, its entries streams.
  auto list = [&](const Object& v) {
    if (const Ref* r = v.GetRef()) roles.dss.insert(r->Num);
    Object a = ctx.oldValue(v);
    if (const Array* entries = a.GetArray()) {
      for (const Object& e : *entries) {
        if (const Ref* r = e.GetRef()) roles.dssStreams.insert(r->Num);
      }
    }
  };
  const Object& dssv = c.Get("DSS");
  if (const Ref* r = dssv.GetRef()) roles.dss.insert(r->Num);
  Object dss = ctx.oldValue(dssv);
  if (dss.IsDict()) {
    Dict d = dss.GetDict();
    for (const char* k : {"Certs", "CRLs", "OCSPs"}) list(d.Get(k));
    const Object& vriv = d.Get("VRI");
    if (const Ref* r = vriv.GetRef()) roles.dss.insert(r->Num);
    Object vri = ctx.oldValue(vriv);
    if (vri.IsDict()) {
      for (const auto& [key, ev] : vri.GetDict().Entries()) {
        if (const Ref* r = ev.GetRef()) roles.dss.insert(r->Num);
        Object entry = ctx.oldValue(ev);
        if (!entry.IsDict()) continue;
        for (const char* k : {"Cert", "CRL", "OCSP"}) list(entry.GetDict().Get(k));
        if (const Ref* r = entry.GetDict().Get("TS").GetRef()) roles.dssStreams.insert(r->Num);
      }
    }
  }

  // The pages' annotation lists as the signed revision had them (a page's copy there, read only
  // where it differs from the newest).
  for (const auto& [num, page] : file.pageOf) {
    std::optional<xrefEntry> oe = oldR.Entry(num);
    if (!oe || oe->typ == 0) continue;
    Dict od;
    if (*oe == ctx.newR.Entry(num)) {
      od = page.Dict;
    } else if (base::Result<Object> o = oldR.GetObject(num); o.ok() && o->IsDict()) {
      od = o->GetDict();
    } else {
      continue;
    }
    const Ref* a = od.Get("Annots").GetRef();
    if (!a || !ctx.oldValue(*a).IsArray()) continue;
    // A page that also names the list under another key uses it for more than its annotations.
    bool elsewhere = false;
    for (const auto& [k, v] : od.Entries()) {
      if (k == "Annots") continue;
      std::vector<std::int64_t> refs;
      collectRefs(v, refs, 0);
      elsewhere = elsewhere || std::find(refs.begin(), refs.end(), a->Num) != refs.end();
    }
    if (elsewhere) continue;
    roles.annots.emplace(a->Num, page);
    roles.annotsPages[a->Num].insert(num);
  }

  Object fields = fieldsOf(oldR, oldCat);
  roles.locks = ctx.locksOf(fields);
  roles.appearances = ctx.filledAppearances(fields, roles.locks);
  for (std::size_t i = 0; i < roles.appearances.size(); ++i) {
    for (std::int64_t n : roles.appearances[i].objects) roles.appearanceIndex[n].push_back(i);
  }
  return roles;
}

// The objects the newest table names, sorted out by what happened to them since the signed
// revision.
struct objectChanges {
  // In use in both with a different value, or removed or made unreadable (with the problem found,
  // kept for the object's turn).
  std::vector<std::pair<std::int64_t, std::string>> changed;
  std::set<std::int64_t> fresh;        // in use now, absent or free in the signed revision
  std::vector<std::int64_t> accepted;  // changed objects no rule objected to
};

// Who uses what in the signed revision: for the objects asked about, the objects whose values name
// them (the catalog apart, by key), and the numbers it names that only the update filled in.
struct signedUses {
  std::map<std::int64_t, std::set<std::int64_t>> users;
  std::vector<std::int64_t> freshNamed;  // in the order first named
};

base::Error scanUses(FileChanges::shared& file, Reader& oldR, const std::set<std::int64_t>& asked,
                     const std::set<std::int64_t>& fresh, signedUses& uses) {
  std::vector<std::pair<std::int64_t, xrefEntry>> old(oldR.xref.begin(), oldR.xref.end());
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::int64_t> named;
  std::size_t k = 0;
  for (const auto& [n, e] : old) {
    if ((++k & 1023) == 0 && file.ctx.Done()) return file.ctx.Err();
    if (e.typ == 0) continue;
    for (std::int64_t r : file.refsOf(oldR, n, e)) {
      if (fresh.count(r) && named.insert(r).second) uses.freshNamed.push_back(r);
      if (n != file.root && asked.count(r)) uses.users[r].insert(n);
    }
  }
  return base::Error();
}

// The validation data's containers keep their role only while nothing but the validation data
// uses them: an object that the signed trailer or a catalog key other than /DSS names, or that an
// object outside the set uses (a page naming it as its content list or resources, the page tree
// holding it), is the document's own, and each one dropped may leave others used from outside.
void closeValidationData(signedRoles& roles, const signedUses& uses, const Dict& trailer, std::int64_t root) {
  std::vector<std::int64_t> named;
  for (const auto& [k, v] : trailer.Entries()) collectRefs(v, named, 0);
  for (const auto& [k, refs] : roles.catalogRefs) {
    if (k != "DSS") named.insert(named.end(), refs.begin(), refs.end());
  }
  named.push_back(root);
  for (std::int64_t n : named) roles.dss.erase(n);
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto it = roles.dss.begin(); it != roles.dss.end();) {
      auto u = uses.users.find(*it);
      if (u != uses.users.end() &&
          std::any_of(u->second.begin(), u->second.end(), [&](std::int64_t n) { return !roles.dss.count(n); })) {
        it = roles.dss.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
  }
}

// A cross-reference stream of the signed revision's chain: its dictionary is a trailer.
bool isSection(Reader& r, std::int64_t num) {
  std::optional<xrefEntry> e = r.Entry(num);
  if (!e || e->typ != 1) return false;
  auto start = [&](std::int64_t at) {
    while (at >= 0 && static_cast<std::uint64_t>(at) < r.Data.size() &&
           isWhite(static_cast<unsigned char>(r.Data[static_cast<std::size_t>(at)]))) {
      ++at;
    }
    return at;
  };
  for (std::int64_t s : r.Sections) {
    if (start(s) == start(e->offset)) return true;
  }
  return false;
}

// Nothing of the signed revision uses object x but the objects `allowed`, the catalog's key
// `catalogKey` and (for the document information) the trailers' /Info.
bool usedOnlyBy(Reader& oldR, const signedRoles& roles, const signedUses& uses, std::int64_t root, std::int64_t x,
                const std::set<std::int64_t>& allowed, std::string_view catalogKey) {
  if (x == root) return false;
  for (const auto& [k, refs] : roles.catalogRefs) {
    if (k != catalogKey && std::find(refs.begin(), refs.end(), x) != refs.end()) return false;
  }
  auto it = uses.users.find(x);
  if (it == uses.users.end()) return true;
  for (std::int64_t n : it->second) {
    if (allowed.count(n)) continue;
    if (x == roles.info && isSection(oldR, n)) {
      base::Result<Object> o = oldR.GetObject(n);
      Stream st = o.ok() ? o->GetStream() : Stream();
      if (st) {
        std::vector<std::int64_t> refs;
        for (const auto& [k, v] : st->Dict.Entries()) {
          if (k != "Info") collectRefs(v, refs, 0);
        }
        if (std::find(refs.begin(), refs.end(), x) == refs.end()) continue;
      }
    }
    return false;
  }
  return true;
}

// The objects whose roles in the signed revision may exempt a change: their uses are looked up.
std::set<std::int64_t> roleObjects(const signedRoles& roles) {
  std::set<std::int64_t> out(roles.dss.begin(), roles.dss.end());
  out.insert(roles.dssStreams.begin(), roles.dssStreams.end());
  for (std::int64_t n : {roles.info, roles.metadata, roles.extensions, roles.form, roles.fields}) {
    if (n >= 0) out.insert(n);
  }
  for (const auto& [n, page] : roles.annots) out.insert(n);
  for (const auto& [n, i] : roles.appearanceIndex) out.insert(n);
  return out;
}

// The rule that judged an accepted change, as far as long-term validation cares.
enum class acceptedAs {
  change,              // a change certification level 1 forbids
  validationData,      // validation data, allowed at every level
  timestampOrNothing,  // nothing but a document timestamp added (or no visible change at all)
};

// Sorts the objects of the newest table; objects in use in both revisions whose copies differ are
// read and compared.
base::Error findChanges(FileChanges::shared& file, Reader& oldR, Reader& newR, objectChanges& out) {
  std::size_t k = 0;
  for (std::int64_t m : file.nums) {
    if ((++k & 1023) == 0 && file.ctx.Done()) return file.ctx.Err();
    std::optional<xrefEntry> found = newR.xref.get(m);
    if (!found) continue;
    const xrefEntry ne = *found;
    // A signed object freed or left out by the newest table is reported by SectionProblems.
    if (ne.typ == 0) continue;
    std::optional<xrefEntry> oe = oldR.Entry(m);
    if (!oe || oe->typ == 0) {
      out.fresh.insert(m);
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

// A field whose value changed shows it in every field below it that inherits it (has no value of
// its own): the first of them, the field first, whose full name a signature of the signed revision
// locks or that the signed revision made read-only gives the problem; empty when none does. The
// kids are walked in the signed revision, their names both built along the walk and read up their
// /Parent chains.
std::string refusedValueChange(changeCtx& ctx, const fieldLocks& locks, std::int64_t num, const Dict& od,
                               const Dict& nd) {
  auto lockedText = [](const std::string& name) {
    return base::Sprintf("trường \"%s\" bị khóa khi ký nhưng bị đổi giá trị", name);
  };
  const std::string newName = ctx.fullName(ctx.newR, nd);
  if (locks.locked(newName)) return lockedText(newName);
  struct field {
    Dict d;
    std::int64_t num;
    std::string name;  // built along the walk
    bool readOnly;     // by the flags met along the walk
    int depth;
  };
  std::vector<field> todo{{od, num, ctx.fullName(ctx.oldR, od), false, 0}};
  std::set<std::int64_t> seen{num};
  while (!todo.empty()) {
    field f = std::move(todo.back());
    todo.pop_back();
    const std::string up = ctx.fullName(ctx.oldR, f.d);
    if (locks.locked(f.name)) return lockedText(f.name);
    if (locks.locked(up)) return lockedText(up);
    const Object ff = ctx.oldValue(f.d.Get("Ff"));
    const bool readOnly = ff.IsNull() ? f.readOnly || ctx.readOnly(ctx.oldR, f.d, f.num)
                                      : (AsInt(ff).value_or(0) & 1) != 0;
    // A signature field is signed, not filled in: its flags are judged where it is.
    if (readOnly && ctx.fieldType(ctx.oldR, f.d, f.num) != "Sig") {
      return base::Sprintf("trường \"%s\" chỉ đọc nhưng bị đổi giá trị", up.empty() ? f.name : up);
    }
    if (f.depth >= 20) continue;
    Object kids = ctx.oldValue(f.d.Get("Kids"));
    const Array* k = kids.GetArray();
    if (!k) continue;
    for (auto it = k->rbegin(); it != k->rend(); ++it) {
      const Ref* ref = it->GetRef();
      if (ref && !seen.insert(ref->Num).second) continue;
      Object kid = ctx.oldValue(*it);
      if (!kid.IsDict() || !ctx.oldValue(kid.GetDict().Get("V")).IsNull()) continue;
      Dict kd = kid.GetDict();
      std::string name = f.name;
      const Object t = ctx.oldValue(kd.Get("T"));
      if (const String* s = t.GetString()) name += (name.empty() ? "" : ".") + DecodeTextString(s->B);
      todo.push_back({kd, ref ? ref->Num : -1, std::move(name), readOnly, f.depth + 1});
    }
  }
  return {};
}

// Judges every changed object against its copy in the signed revision: a change is a problem
// unless a rule allows it.
void judgeObjects(FileChanges::shared& file, changeCtx& ctx, const signedRoles& roles, const signedUses& uses,
                  ChangeReport& rep, objectChanges& changes, std::vector<std::int64_t>& timestampOrNothing,
                  const problemFn& problem) {
  Reader& oldR = ctx.oldR;
  Reader& newR = ctx.newR;
  const std::int64_t root = file.root;
  auto onlyBy = [&](std::int64_t x, const std::set<std::int64_t>& allowed, std::string_view key) {
    return usedOnlyBy(oldR, roles, uses, root, x, allowed, key);
  };
  // One of the appearances of a filled field holds the object, and nothing else uses any object of
  // that appearance.
  auto ownAppearance = [&](std::int64_t m) {
    auto it = roles.appearanceIndex.find(m);
    if (it == roles.appearanceIndex.end()) return false;
    for (std::size_t i : it->second) {
      const changeCtx::appearanceOf& a = roles.appearances[i];
      std::set<std::int64_t> chain = a.objects;
      chain.insert(a.widget);
      bool own = std::all_of(a.objects.begin(), a.objects.end(), [&](std::int64_t n) { return onlyBy(n, chain, ""); });
      if (own) {
        ctx.filledShown(a.widget);
        return true;
      }
    }
    return false;
  };
  for (const auto& [m, found] : changes.changed) {
    if (!found.empty()) {
      problem(found);
      continue;
    }
    base::Result<Object> oldObj = oldR.GetObject(m);
    base::Result<Object> newObj = newR.GetObject(m);
    if (!oldObj.ok() || !newObj.ok()) continue;
    std::string verdict;
    acceptedAs as = acceptedAs::change;
    ctx.otherAdded = false;
    if (m == root) {
      bool metadataAdded = false;
      verdict = ctx.catalogChangeOK(*oldObj, *newObj, metadataAdded);
      if (metadataAdded) rep.Notes.push_back("metadata XMP được cập nhật");
      if (diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"DSS", "Extensions", "Version"}, "", &oldR, &newR)
              .empty()) {
        as = acceptedAs::validationData;
      } else if (!metadataAdded && diffDictExcept(oldObj->GetDict(), newObj->GetDict(),
                                                  {"AcroForm", "DSS", "Extensions", "Version"}, "", &oldR, &newR)
                                       .empty()) {
        as = acceptedAs::timestampOrNothing;
      }
    } else if (auto p = file.pageOf.find(m); p != file.pageOf.end()) {
      verdict = ctx.pageChangeOK(*oldObj, *newObj, &p->second);
      as = acceptedAs::timestampOrNothing;
    } else if (auto a = roles.annots.find(m);
               a != roles.annots.end() && oldObj->IsArray() && onlyBy(m, roles.annotsPages.at(m), "")) {
      const Array* na = newObj->GetArray();
      verdict = na ? ctx.arrayExtendOK(*oldObj->GetArray(), *na, false, &a->second)
                   : "danh sách chú thích của trang bị thay đổi";
      as = acceptedAs::timestampOrNothing;
    } else if (m == roles.fields && oldObj->IsArray() && onlyBy(m, {roles.form}, "AcroForm")) {
      const Array* na = newObj->GetArray();
      verdict = na ? ctx.arrayExtendOK(*oldObj->GetArray(), *na, true, nullptr)
                   : "danh sách trường biểu mẫu bị xóa bớt";
      as = acceptedAs::timestampOrNothing;
    } else if (m == roles.form && onlyBy(m, {}, "AcroForm")) {
      verdict = ctx.acroChangeOK(*oldObj, *newObj);
      if (verdict.empty() &&
          diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"SigFlags", "Fields"}, "", &oldR, &newR).empty()) {
        as = acceptedAs::timestampOrNothing;
      }
    } else if (m == roles.info && onlyBy(m, {}, "")) {
      rep.Notes.push_back("thông tin tệp (Info) được cập nhật");
    } else if (m == roles.metadata && onlyBy(m, {}, "Metadata")) {
      rep.Notes.push_back("metadata XMP được cập nhật");
    } else if ((roles.dss.count(m) || (roles.dssStreams.count(m) && oldObj->IsStream())) &&
               onlyBy(m, roles.dss, "DSS")) {
      as = acceptedAs::validationData;
    } else if (m == roles.extensions && onlyBy(m, {}, "Extensions")) {
      as = acceptedAs::validationData;
    } else if (Dict od = oldObj->GetDict(), nd = newObj->GetDict();
               od && nd && (!equalObj(od.Get("V"), nd.Get("V"), oldR, newR) || ctx.valueChanged(od, nd, m)) &&
               !(verdict = refusedValueChange(ctx, roles.locks, m, od, nd)).empty()) {
      // refused
    } else if (ctx.sigFieldSigned(*oldObj, *newObj, m) || ctx.fieldFilled(*oldObj, *newObj, m) || ownAppearance(m)) {
      // accepted
    } else {
      verdict = base::Sprintf("đối tượng %d bị sửa (%s)", m, describe(*newObj));
    }
    if (as == acceptedAs::timestampOrNothing && ctx.otherAdded) as = acceptedAs::change;
    if (!verdict.empty()) {
      problem(std::move(verdict));
    } else if (as == acceptedAs::change) {
      changes.accepted.push_back(m);
    } else if (as == acceptedAs::timestampOrNothing) {
      timestampOrNothing.push_back(m);
    }
  }
}

// The rules' notes and overlays, each text once, in the order first met.
void addNotesAndOverlays(const changeCtx& ctx, ChangeReport& rep) {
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
void forbidAllChanges(const changeCtx& ctx, const std::vector<std::int64_t>& accepted, ChangeReport& rep,
                      const problemFn& problem) {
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
  shared& file = *s_;
  std::vector<std::string> out;
  if (file.ctx.Done() || file.openNewest()) return out;
  const auto len = static_cast<std::int64_t>(file.data.size());
  std::unique_ptr<Reader> part;
  Reader* r = file.newest->get();
  if (signedEnd < len) {
    if (!file.sections) file.sections = Reader::NewSharedSections();
    auto opened = Open(file.data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(signedEnd, 0))),
                       file.sections);
    if (!opened.ok()) return out;
    part = std::move(*opened);
    r = part.get();
  }
  for (const std::string& d : file.readings().Ambiguities(*r)) out.push_back(AmbiguityWarning(d));
  return out;
}

base::Result<ChangeReport> FileChanges::After(std::int64_t signedEnd) {
  shared& file = *s_;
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
  if (!file.sections) file.sections = Reader::NewSharedSections();
  auto oldOpen = Open(signedPart, file.sections);
  if (!oldOpen.ok()) return base::Errorf("không đọc được phiên bản đã ký: %v", oldOpen.error().Message());
  if (base::Error err = file.openNewest()) return err;
  Reader& oldR = **oldOpen;
  Reader& newR = **file.newest;
  file.scanFrom(cut);
  changeCtx ctx{oldR,
                newR,
                scanRevisions(data, cut, file.eofs, file.usable),
                file.usableRanges,
                file.sigKidField,
                file.pageOf,
                0,
                {},
                {},
                false,
                false,
                false,
                {},
                false};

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
  BytesAfterProblems(file.ctx, cut, !wholeRevision, newR, ctx.revs.ends, file.readings(), file.bodyEnds, problem);
  if (LinearizedAsUpdated(data)) {
    problem("tệp được sửa sau khi ký để trình xem đọc theo kiểu tuyến tính hóa (Linearized) khác với bản đã ký");
  }
  if (file.ctx.Done()) return file.ctx.Err();
  const std::vector<ObjectHeader>& all = file.readings().HeadersFrom(static_cast<std::size_t>(cut));
  auto headers = std::lower_bound(all.begin(), all.end(), static_cast<std::size_t>(cut),
                                  [](const ObjectHeader& h, std::size_t pos) { return h.start < pos; });
  if (!file.chain) file.chain = newR.ReadChain();
  for (std::string& p : SectionProblems(oldR, newR, *file.chain, cut, {headers, all.end()}, ctx.revs.ends, describe)) {
    problem(std::move(p));
  }
  // What viewers that give up on the newest chain read from the table they rebuild.
  for (std::string& p : file.readings().Problems(oldR, newR)) problem(std::move(p));

  ctx.level = certificationLevel(oldR, oldCat);
  if (!file.sigKidsFound) {
    file.sigKidsFound = true;
    ctx.findSigKids(fieldsOf(newR, file.newCat));
  }
  signedRoles roles = findRoles(file, ctx, oldCat);

  objectChanges changes;
  KX_TRY_ERR(findChanges(file, oldR, newR, changes));
  // Who uses the objects whose roles may exempt their change, and which numbers the signed
  // revision names that only later objects fill: one pass over the signed revision's objects.
  signedUses uses;
  std::set<std::int64_t> asked;
  const std::set<std::int64_t> candidates = roleObjects(roles);
  bool roleChanged = std::any_of(changes.changed.begin(), changes.changed.end(),
                                 [&](const auto& c) { return c.second.empty() && candidates.count(c.first) > 0; });
  if (roleChanged) asked = candidates;
  if (roleChanged || !changes.fresh.empty()) KX_TRY_ERR(scanUses(file, oldR, asked, changes.fresh, uses));
  if (roleChanged) closeValidationData(roles, uses, oldR.Trailer, file.root);

  std::vector<std::int64_t> timestampOrNothing;
  judgeObjects(file, ctx, roles, uses, rep, changes, timestampOrNothing, problem);
  if (file.ctx.Done()) return file.ctx.Err();
  for (std::int64_t r : uses.freshNamed) {
    problem(base::Sprintf("đối tượng %d được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký", r));
  }
  ctx.coverOverlays();
  addNotesAndOverlays(ctx, rep);
  rep.FormFilled = ctx.formFilled;
  // What only a document timestamp changed is no change when a timestamp came; otherwise it is one.
  if (!ctx.tsAdded)
    changes.accepted.insert(changes.accepted.end(), timestampOrNothing.begin(), timestampOrNothing.end());
  std::sort(changes.accepted.begin(), changes.accepted.end());
  if (ctx.level == 1 && !changes.accepted.empty()) forbidAllChanges(ctx, changes.accepted, rep, problem);
  return rep;
}

}  // namespace pdf
