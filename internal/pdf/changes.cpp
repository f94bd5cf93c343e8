#include "internal/pdf/changes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/signatures.h"

namespace pdf {
namespace {

const std::set<std::string, std::less<>>& markupSubtypes() {
  static const std::set<std::string, std::less<>> s{"Stamp",     "Text",      "FreeText", "Popup",   "Highlight",
                                                    "Underline", "StrikeOut", "Squiggly", "Ink",     "Square",
                                                    "Circle",    "Line",      "Polygon",  "PolyLine", "Caret"};
  return s;
}

bool equalObj(const Object& a, const Object& b);

bool equalDict(const Dict& a, const Dict& b) {
  if (a.Len() != b.Len()) return false;
  for (const auto& [k, v] : a.Entries()) {
    if (!b.Has(k)) return false;
    if (!equalObj(v, b.Get(k))) return false;
  }
  return true;
}

bool equalObj(const Object& a, const Object& b) {
  if (a.IsNull()) return b.IsNull();
  if (const String* s = a.GetString()) {
    const String* t = b.GetString();
    return t && s->B == t->B;
  }
  if (const Name* n = a.GetName()) {
    const Name* m = b.GetName();
    return m && n->V == m->V;
  }
  if (const bool* x = a.GetBool()) {
    const bool* y = b.GetBool();
    return y && *x == *y;
  }
  if (a.IsNumber()) {
    if (!b.IsNumber()) return false;
    return std::fabs(*AsFloat(a) - *AsFloat(b)) < 1e-6;
  }
  if (const Ref* r = a.GetRef()) {
    const Ref* q = b.GetRef();
    return q && r->Num == q->Num;
  }
  if (Stream s = a.GetStream()) {
    Stream t = b.GetStream();
    if (!t) return false;
    Dict da = s->Dict.Copy(), db = t->Dict.Copy();
    da.Del("Length");
    db.Del("Length");
    return equalDict(da, db) && s->Data == t->Data;
  }
  if (a.IsDict()) {
    return b.IsDict() && equalDict(a.GetDict(), b.GetDict());
  }
  if (const Array* x = a.GetArray()) {
    const Array* y = b.GetArray();
    if (!y || x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!equalObj((*x)[i], (*y)[i])) return false;
    }
    return true;
  }
  return false;
}

std::string diffDictExcept(const Dict& a, const Dict& b, std::initializer_list<std::string_view> ignored,
                           std::string_view subject) {
  auto skip = [&](std::string_view k) { return std::find(ignored.begin(), ignored.end(), k) != ignored.end(); };
  for (const Dict* d : {&a, &b}) {
    for (const auto& [k, v] : d->Entries()) {
      if (skip(k)) continue;
      if (!equalObj(a.Get(k), b.Get(k))) return base::Sprintf("%s bị sửa khóa /%s", subject, k);
    }
  }
  return {};
}

std::string describe(const Object& o) {
  if (o.IsDict()) {
    if (const Name* n = o.GetDict().Get("Type").GetName()) return n->V;
    return "từ điển";
  }
  if (o.IsArray()) return "mảng";
  if (Stream s = o.GetStream()) {
    if (const Name* n = s->Dict.Get("Type").GetName()) return n->V;
    if (const Name* n = s->Dict.Get("Subtype").GetName()) return n->V;
    return "stream";
  }
  if (o.IsInt()) return "int64";
  if (o.IsReal()) return "float64";
  if (o.IsBool()) return "bool";
  if (o.IsName()) return "pdf.Name";
  if (o.IsString()) return "pdf.String";
  if (o.IsRef()) return "pdf.Ref";
  if (o.IsNull()) return "<nil>";
  return o.TypeName();
}

// Where each revision after the signed one ends, and which of them end a signature.
struct revInfo {
  std::vector<std::int64_t> ends;
  std::set<std::size_t> signedRevs;

  std::size_t revisionOf(std::int64_t offset) const {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] > offset) return i;
    }
    return ends.empty() ? 0 : ends.size() - 1;
  }
};

revInfo scanRevisions(std::string_view data, std::int64_t start, const std::vector<SignatureInfo>& sigs) {
  revInfo info;
  std::size_t pos = static_cast<std::size_t>(std::max<std::int64_t>(start, 0));
  while (pos < data.size()) {
    std::size_t at = data.find("%%EOF", pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + 5;
    for (int i = 0; i < 2 && end < data.size() && (data[end] == '\r' || data[end] == '\n'); ++i) ++end;
    info.ends.push_back(static_cast<std::int64_t>(end));
    pos = end;
  }
  const auto len = static_cast<std::int64_t>(data.size());
  if (info.ends.empty() || info.ends.back() < len) info.ends.push_back(len);
  for (std::size_t i = 0; i < info.ends.size(); ++i) {
    for (const SignatureInfo& s : sigs) {
      std::int64_t e = s.ByteRange[2] + s.ByteRange[3];
      if (std::llabs(e - info.ends[i]) <= 2) {
        info.signedRevs.insert(i);
        break;
      }
    }
  }
  return info;
}

struct changeCtx {
  Reader& oldR;
  Reader& newR;
  revInfo revs;
  std::vector<SignatureInfo> sigs;  // every usable signature of the whole file
  std::vector<std::string> notes;
  std::vector<std::string> overlays;

  // The value of a field or widget, looked up its /Parent chain (ten dictionaries at most).
  static Object fieldValue(Reader& r, const Dict& d) {
    Dict cur = d;
    for (int i = 0; i < 10 && cur; ++i) {
      Object v = r.R(cur.Get("V"));
      if (!v.IsNull()) return v;
      Object parent = r.R(cur.Get("Parent"));
      if (!parent.IsDict()) break;
      cur = parent.GetDict();
    }
    return Object();
  }

  bool isSigFieldOrWidget(const Object& entry) {
    Object o = newR.R(entry);
    if (!o.IsDict()) return false;
    Dict cur = o.GetDict();
    for (int i = 0; i < 10 && cur; ++i) {
      if (newR.R(cur.Get("FT")).IsName("Sig")) return true;
      Object parent = newR.R(cur.Get("Parent"));
      if (!parent.IsDict()) break;
      cur = parent.GetDict();
    }
    return false;
  }

  // The widget's value is one of the file's listed signatures (a sound ByteRange of its own).
  bool carriesListedSignature(const Dict& widget) {
    Object v = fieldValue(newR, widget);
    if (!v.IsDict()) return false;
    Object br = newR.R(v.GetDict().Get("ByteRange"));
    const Array* a = br.GetArray();
    if (!a || a->size() != 4) return false;
    std::array<std::int64_t, 4> range{};
    for (std::size_t i = 0; i < 4; ++i) {
      const Object& e = (*a)[i];
      range[i] = e.IsNumber() ? AsInt(e).value_or(0) : 0;
    }
    for (const SignatureInfo& s : sigs) {
      if (s.ByteRange == range) return true;
    }
    return false;
  }

  static double rectArea(Reader& r, const Object& rect) {
    Object o = r.R(rect);
    const Array* a = o.GetArray();
    if (!a || a->size() != 4) return 0;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      Object e = r.R((*a)[i]);
      v[i] = AsFloat(e).value_or(0);
    }
    return std::fabs((v[2] - v[0]) * (v[3] - v[1]));
  }

  // A widget that cannot be seen: no area, or hidden / not viewable by its flags.
  bool invisible(const Dict& widget) {
    if (rectArea(newR, widget.Get("Rect")) <= 0) return true;
    std::int64_t f = AsInt(newR.R(widget.Get("F"))).value_or(0);
    return (f & 2) != 0 || (f & 32) != 0;
  }

  bool inSignedRevision(const Object& entry) {
    const Ref* ref = entry.GetRef();
    if (!ref) return false;
    std::optional<xrefEntry> e = newR.Entry(ref->Num);
    if (!e) return false;
    std::int64_t offset = -1;
    if (e->typ == 1) {
      offset = e->offset;
    } else if (e->typ == 2) {
      std::optional<xrefEntry> s = newR.Entry(e->stm);
      if (s && s->typ == 1) offset = s->offset;
    }
    if (offset < 0) return false;
    return revs.signedRevs.count(revs.revisionOf(offset)) > 0;
  }

  std::string arrayExtendOK(const Array& oldList, const Array& newList, bool fieldMode, const Page* page) {
    std::string subject = fieldMode ? "danh sách trường biểu mẫu" : "chú thích trên trang";
    if (newList.size() < oldList.size()) return subject + " bị xóa bớt";
    for (std::size_t i = 0; i < oldList.size(); ++i) {
      if (!equalObj(oldList[i], newList[i])) return subject + " bị sửa";
    }
    double pageArea = 0;
    if (page) {
      const auto& c = page->CropBox;
      pageArea = std::fabs((c[3] - c[1]) * (c[2] - c[0]));
    }
    for (std::size_t i = oldList.size(); i < newList.size(); ++i) {
      const Object& entry = newList[i];
      bool sigWidget = isSigFieldOrWidget(entry);
      if (sigWidget && fieldMode) continue;
      if (!sigWidget && fieldMode) return subject + " được thêm mục không phải chữ ký";
      Object o = newR.R(entry);
      if (!o.IsDict()) return subject + " được thêm mục không hợp lệ";
      Dict d = o.GetDict();
      // A signature widget passes silently only when it shows a signature of this file, or
      // cannot be seen; an empty one that paints over the page is judged as an overlay.
      if (sigWidget && (carriesListedSignature(d) || invisible(d))) continue;
      std::string subtype;
      Object st = newR.R(d.Get("Subtype"));
      if (const Name* n = st.GetName()) subtype = n->V;
      if (!sigWidget && !markupSubtypes().count(subtype)) {
        return subject + " được thêm mục không phải chữ ký hay chú thích";
      }
      bool large = pageArea > 0 && rectArea(newR, d.Get("Rect")) > 0.3 * pageArea;
      if (!sigWidget && subtype == "Stamp" && inSignedRevision(entry) && !large) {
        notes.push_back("có thêm hình chữ ký ở vị trí khác");
      } else if (large) {
        overlays.push_back("có thêm hình/chú thích lớn (" + subtype + ") đè lên trang sau khi ký");
      } else {
        overlays.push_back("có thêm chú thích/hình vẽ (" + subtype + ") sau khi ký, không kèm chữ ký số");
      }
    }
    return {};
  }

  // The /Fields of a form as a list, resolved in its own revision (empty unless an array).
  static Array fieldList(Reader& r, const Dict& form) {
    Object f = r.R(form.Get("Fields"));
    if (const Array* a = f.GetArray()) return *a;
    return {};
  }

  std::string acroChangeOK(const Object& oldForm, const Object& newForm) {
    if (!oldForm.IsDict() || !newForm.IsDict()) return "biểu mẫu (AcroForm) bị thay đổi";
    Dict o = oldForm.GetDict(), n = newForm.GetDict();
    // Real signers add or update the default appearance and resources; XFA and
    // NeedAppearances change what is shown, so they stay strict.
    std::string d = diffDictExcept(o, n, {"SigFlags", "Fields", "DA", "DR"}, "biểu mẫu (AcroForm)");
    if (!d.empty()) return d;
    const Ref* nf = n.Get("Fields").GetRef();
    const Ref* of = o.Get("Fields").GetRef();
    // The same field array object on both sides is judged by itself.
    if (nf && of && nf->Num == of->Num) return {};
    return arrayExtendOK(fieldList(oldR, o), fieldList(newR, n), true, nullptr);
  }

  std::string catalogChangeOK(const Object& oldCat, const Object& newCat) {
    if (!oldCat.IsDict() || !newCat.IsDict()) return "mục gốc tài liệu bị thay đổi";
    Dict o = oldCat.GetDict(), n = newCat.GetDict();
    std::string d = diffDictExcept(o, n, {"AcroForm", "DSS", "Extensions"}, "mục gốc tài liệu");
    if (!d.empty()) return d;
    // A form dictionary that stays in the same object is judged as that object; one that moved
    // (re-pointed, or made indirect) is compared here as resolved values.
    const Object& oa = o.Get("AcroForm");
    const Object& na = n.Get("AcroForm");
    const Ref* orf = oa.GetRef();
    const Ref* nrf = na.GetRef();
    if (orf && nrf && orf->Num == nrf->Num) return {};
    Object oldForm = oldR.R(oa), newForm = newR.R(na);
    if (!oldForm.IsDict() && !newForm.IsDict()) return {};
    if (!oldForm.IsDict()) oldForm = Object(NewDict());
    return acroChangeOK(oldForm, newForm);
  }

  std::string pageChangeOK(const Object& oldPage, const Object& newPage, const Page* page) {
    if (!oldPage.IsDict() || !newPage.IsDict()) return "trang bị thay đổi";
    Dict o = oldPage.GetDict(), n = newPage.GetDict();
    std::string d = diffDictExcept(o, n, {"Annots"}, "trang");
    if (!d.empty()) return d;
    const Object& oa = o.Get("Annots");
    Array oldList;
    // An indirect old list is read in the signed revision, so existing entries are not judged
    // as added.
    Object oldResolved = oldR.R(oa);
    if (const Array* a = oldResolved.GetArray()) oldList = *a;
    const Object& na = n.Get("Annots");
    if (const Array* a = na.GetArray()) {
      if (oa.IsArray() || oa.IsNull() || oa.IsRef()) return arrayExtendOK(oldList, *a, false, page);
      return "danh sách chú thích của trang bị thay đổi";
    }
    if (na.IsRef()) {
      Object resolved = newR.R(na);
      Array list;
      if (const Array* a = resolved.GetArray()) list = *a;
      return arrayExtendOK(oldList, list, false, page);
    }
    return "danh sách chú thích của trang bị thay đổi";
  }

  // A signature field empty when signed and signed since: only its value and, for a field that
  // was empty then, its appearance, flags and lock may change.
  bool sigFieldSigned(const Object& oldObj, const Object& newObj) {
    if (!oldObj.IsDict() || !newObj.IsDict()) return false;
    if (!isSigFieldOrWidget(newObj)) return false;
    Dict o = oldObj.GetDict(), n = newObj.GetDict();
    if (o.Has("V") && !o.Get("V").IsNull() && !equalObj(o.Get("V"), n.Get("V"))) return false;
    bool hadValue = !fieldValue(oldR, o).IsNull();
    if (hadValue) return diffDictExcept(o, n, {"V"}, "").empty();
    return diffDictExcept(o, n, {"V", "AP", "F", "Lock"}, "").empty();
  }
};

}  // namespace

base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd) {
  ChangeReport rep;
  const auto len = static_cast<std::int64_t>(data.size());
  if (signedEnd >= len) return rep;
  std::int64_t cut = std::max<std::int64_t>(signedEnd, 0);
  auto oldOpen = Open(data.substr(0, static_cast<std::size_t>(cut)));
  if (!oldOpen.ok()) return base::Errorf("không đọc được phiên bản đã ký: %v", oldOpen.error().Message());
  auto newOpen = Open(data);
  if (!newOpen.ok()) return newOpen.error();
  Reader& oldR = **oldOpen;
  Reader& newR = **newOpen;

  std::vector<SignatureInfo> sigs;
  if (auto listed = Signatures(data, false); listed.ok()) sigs = std::move(*listed);
  std::erase_if(sigs, [](const SignatureInfo& s) { return !s.CoversRanges; });
  changeCtx ctx{oldR, newR, scanRevisions(data, cut, sigs), sigs, {}, {}};

  auto problem = [&](std::string text) {
    rep.Problems.push_back(std::move(text));
    rep.Allowed = false;
  };

  base::Result<Dict> oldCatRes = oldR.Catalog();
  base::Result<Dict> newCatRes = newR.Catalog();
  Object oldCat = oldCatRes.ok() ? Object(*oldCatRes) : Object();
  Object newCat = newCatRes.ok() ? Object(*newCatRes) : Object();
  auto rootNum = [](Reader& r) -> std::int64_t {
    const Ref* ref = r.Trailer.Get("Root").GetRef();
    return ref ? ref->Num : 0;
  };
  std::int64_t root = rootNum(newR);
  if (rootNum(oldR) != root) {
    problem("mục gốc (Root) của tài liệu bị thay thế");
    return rep;
  }

  std::map<std::int64_t, Page> pageOf;   // page objects
  std::map<std::int64_t, Page> annotsOf;  // indirect /Annots arrays
  std::vector<Page> pages;
  if (auto p = newR.Pages(); p.ok()) pages = std::move(*p);
  for (const Page& p : pages) {
    pageOf.emplace(p.Ref.Num, p);
    if (const Ref* a = p.Dict.Get("Annots").GetRef()) annotsOf.emplace(a->Num, p);
  }
  std::int64_t formNum = -1, fieldsNum = -1, infoNum = -1, metaNum = -1;
  if (newCat.IsDict()) {
    Dict cat = newCat.GetDict();
    const Object& af = cat.Get("AcroForm");
    // An indirect form or field list that does not resolve counts as absent.
    Object form = newR.R(af);
    if (form.IsDict()) {
      if (const Ref* r = af.GetRef()) formNum = r->Num;
      const Object& ff = form.GetDict().Get("Fields");
      Object fields = newR.R(ff);
      if (const Ref* r = ff.GetRef(); r && fields.IsArray()) fieldsNum = r->Num;
    }
    if (const Ref* r = cat.Get("Metadata").GetRef()) metaNum = r->Num;
  }
  if (const Ref* r = newR.Trailer.Get("Info").GetRef()) infoNum = r->Num;

  std::vector<std::int64_t> nums;
  nums.reserve(newR.xref.size());
  for (const auto& [n, e] : newR.xref) nums.push_back(n);
  std::sort(nums.begin(), nums.end());
  for (std::int64_t m : nums) {
    const xrefEntry& ne = newR.xref.at(m);
    std::optional<xrefEntry> oe = oldR.Entry(m);
    if (ne.typ == 0) {
      if (oe && oe->typ != 0) problem(base::Sprintf("đối tượng %d bị xóa", m));
      continue;
    }
    if (!oe || oe->typ == 0) continue;
    if (*oe == ne) continue;
    base::Result<Object> oldObj = oldR.GetObject(m);
    base::Result<Object> newObj = newR.GetObject(m);
    if (!oldObj.ok() || !newObj.ok()) continue;
    if (equalObj(*oldObj, *newObj)) continue;
    std::string verdict;
    if (m == root) {
      verdict = ctx.catalogChangeOK(*oldObj, *newObj);
    } else if (auto p = pageOf.find(m); p != pageOf.end()) {
      verdict = ctx.pageChangeOK(*oldObj, *newObj, &p->second);
    } else if (auto a = annotsOf.find(m); a != annotsOf.end() || m == fieldsNum) {
      const Array* oa = oldObj->GetArray();
      const Array* na = newObj->GetArray();
      verdict = ctx.arrayExtendOK(oa ? *oa : Array{}, na ? *na : Array{}, m == fieldsNum,
                                  a != annotsOf.end() ? &a->second : nullptr);
    } else if (m == formNum) {
      verdict = ctx.acroChangeOK(*oldObj, *newObj);
    } else if (m == infoNum) {
      rep.Notes.push_back("thông tin tệp (Info) được cập nhật");
    } else if (m == metaNum) {
      rep.Notes.push_back("metadata XMP được cập nhật");
    } else if (!ctx.sigFieldSigned(*oldObj, *newObj)) {
      verdict = base::Sprintf("đối tượng %d bị sửa (%s)", m, describe(*newObj));
    }
    if (!verdict.empty()) problem(std::move(verdict));
  }

  std::set<std::string> seen;
  for (auto& n : ctx.notes) {
    if (seen.insert(n).second) rep.Notes.push_back(n);
  }
  seen.clear();
  for (auto& o : ctx.overlays) {
    if (seen.insert(o).second) rep.Overlays.push_back(o);
  }
  return rep;
}

}  // namespace pdf
