#include "internal/pdf/changes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/pdf/lexer.h"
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

std::string diffDictExcept(const Dict& a, const Dict& b, const std::vector<std::string_view>& ignored,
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

std::int64_t signedEndOf(const SignatureInfo& s) { return s.ByteRange[2] + s.ByteRange[3]; }

// Bytes that no reader interprets: white space and comment lines.
bool onlyWhiteOrComments(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if (isWhite(c)) continue;
    if (c != '%') return false;
    while (i < b.size() && b[i] != '\r' && b[i] != '\n') ++i;
  }
  return true;
}

// The bytes end with "%%EOF" and perhaps white space: the end of a revision.
bool endsARevision(std::string_view b) {
  std::size_t n = b.size();
  while (n > 0 && isWhite(static_cast<unsigned char>(b[n - 1]))) --n;
  return n >= 5 && b.substr(n - 5, 5) == "%%EOF";
}

// Every object number that v names, its dictionaries and arrays followed but not references.
void collectRefs(const Object& v, std::vector<std::int64_t>& out, int depth) {
  if (depth > 32) return;
  if (const Ref* r = v.GetRef()) {
    out.push_back(r->Num);
  } else if (const Array* a = v.GetArray()) {
    for (const Object& e : *a) collectRefs(e, out, depth + 1);
  } else if (Stream st = v.GetStream()) {
    for (const auto& [k, e] : st->Dict.Entries()) collectRefs(e, out, depth + 1);
  } else if (v.IsDict()) {
    for (const auto& [k, e] : v.GetDict().Entries()) collectRefs(e, out, depth + 1);
  }
}

// The object numbers reachable from v through references (v's own values included), bounded in
// depth and count; stream data is not read.
std::set<std::int64_t> reachable(Reader& r, const Object& v) {
  std::set<std::int64_t> seen;
  std::vector<std::pair<std::int64_t, int>> todo;
  std::vector<std::int64_t> refs;
  collectRefs(v, refs, 0);
  for (std::int64_t n : refs) todo.emplace_back(n, 0);
  while (!todo.empty() && seen.size() < 100000) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    if (depth > 8 || !seen.insert(n).second) continue;
    base::Result<Object> o = r.GetObject(n);
    if (!o.ok()) continue;
    refs.clear();
    collectRefs(*o, refs, 0);
    for (std::int64_t m : refs) todo.emplace_back(m, depth + 1);
  }
  return seen;
}

// What a certifying signature of the signed revision allows afterwards: 0 when the document is
// not certified, else its DocMDP level (1 no changes, 2 form filling and signing, 3 also
// annotations). A signature dictionary named by the catalog's /Perms /DocMDP certifies when one of
// its references uses the DocMDP transform; a level outside 1 to 3 counts as 2.
int certificationLevel(Reader& r, const Object& catalog) {
  if (!catalog.IsDict()) return 0;
  Object perms = r.R(catalog.GetDict().Get("Perms"));
  if (!perms.IsDict()) return 0;
  Object sig = r.R(perms.GetDict().Get("DocMDP"));
  if (!sig.IsDict()) return 0;
  Object refs = r.R(sig.GetDict().Get("Reference"));
  const Array* list = refs.GetArray();
  if (!list) return 0;
  for (const Object& e : *list) {
    Object ref = r.R(e);
    if (!ref.IsDict() || !r.R(ref.GetDict().Get("TransformMethod")).IsName("DocMDP")) continue;
    Object params = r.R(ref.GetDict().Get("TransformParams"));
    std::optional<std::int64_t> p;
    if (params.IsDict()) p = AsInt(r.R(params.GetDict().Get("P")));
    return p && *p >= 1 && *p <= 3 ? static_cast<int>(*p) : 2;
  }
  return 0;
}

// The fields that the signatures of the signed revision lock (FieldMDP): by the signature
// field's /Lock and by the signature's FieldMDP references.
struct fieldLocks {
  bool all = false;
  std::set<std::string> named;                    // /Include
  std::vector<std::set<std::string>> allExcept;  // one set per /Exclude

  void add(Reader& r, const Object& lock) {
    Object d = r.R(lock);
    if (!d.IsDict()) return;
    Object action = r.R(d.GetDict().Get("Action"));
    std::set<std::string> names;
    Object fields = r.R(d.GetDict().Get("Fields"));
    if (const Array* a = fields.GetArray()) {
      for (const Object& f : *a) {
        Object t = r.R(f);
        if (const String* s = t.GetString()) names.insert(DecodeTextString(s->B));
      }
    }
    if (action.IsName("All")) {
      all = true;
    } else if (action.IsName("Include")) {
      named.insert(names.begin(), names.end());
    } else if (action.IsName("Exclude")) {
      allExcept.push_back(std::move(names));
    }
  }

  bool locked(const std::string& name) const {
    if (all || named.count(name)) return true;
    for (const auto& except : allExcept) {
      if (!except.count(name)) return true;
    }
    return false;
  }
};

// Calls fn for every field dictionary of a field tree and their kids, each object once, twenty
// levels deep at most.
void forEachField(Reader& r, const Object& fields, const std::function<void(const Object& entry, const Dict& d)>& fn) {
  std::set<std::int64_t> seen;
  std::vector<std::pair<Object, int>> todo;
  if (const Array* a = fields.GetArray()) {
    for (auto it = a->rbegin(); it != a->rend(); ++it) todo.emplace_back(*it, 0);
  }
  while (!todo.empty()) {
    auto [entry, depth] = todo.back();
    todo.pop_back();
    if (depth > 20) continue;
    if (const Ref* ref = entry.GetRef(); ref && !seen.insert(ref->Num).second) continue;
    Object o = r.R(entry);
    if (!o.IsDict()) continue;
    Dict d = o.GetDict();
    fn(entry, d);
    Object kids = r.R(d.Get("Kids"));
    if (const Array* k = kids.GetArray()) {
      for (auto it = k->rbegin(); it != k->rend(); ++it) todo.emplace_back(*it, depth + 1);
    }
  }
}

// Texts of the certification rules.
constexpr const char* kNoChangesAllowed = "chữ ký chứng thực không cho phép thay đổi";
constexpr const char* kFormsAndSigningOnly = "chữ ký chứng thực chỉ cho phép điền biểu mẫu và ký";

struct changeCtx {
  Reader& oldR;
  Reader& newR;
  revInfo revs;
  std::vector<SignatureInfo> sigs;  // every usable signature of the whole file
  int level = 0;                     // certification of the signed revision (0: none)
  std::vector<std::string> notes;
  std::vector<std::string> overlays;
  bool sigAdded = false;  // a signature (or document timestamp) was added or filled in later
  // Widgets that their signature field names in /Kids, by number, with that field (a widget need
  // not name its field by /Parent).
  std::map<std::int64_t, Dict> sigKidField;

  // The field that holds a widget: its /Parent, else the signature field naming it in /Kids.
  Object parentOf(Reader& r, const Dict& d, std::int64_t num) {
    Object parent = r.R(d.Get("Parent"));
    if (parent.IsDict() || &r != &newR) return parent;
    if (auto it = sigKidField.find(num); it != sigKidField.end()) return Object(it->second);
    return Object();
  }

  // The value of a field or widget, looked up its /Parent chain (ten dictionaries at most).
  Object fieldValue(Reader& r, const Dict& d, std::int64_t num) {
    Dict cur = d;
    for (int i = 0; i < 10 && cur; ++i) {
      Object v = r.R(cur.Get("V"));
      if (!v.IsNull()) return v;
      Object parent = i == 0 ? parentOf(r, cur, num) : r.R(cur.Get("Parent"));
      if (!parent.IsDict()) break;
      cur = parent.GetDict();
    }
    return Object();
  }

  // The field type of a field or widget, inherited along its /Parent chain; empty when none.
  std::string fieldType(Reader& r, const Dict& d, std::int64_t num) {
    Dict cur = d;
    for (int i = 0; i < 10 && cur; ++i) {
      Object ft = r.R(cur.Get("FT"));
      if (const Name* n = ft.GetName()) return n->V;
      Object parent = i == 0 ? parentOf(r, cur, num) : r.R(cur.Get("Parent"));
      if (!parent.IsDict()) break;
      cur = parent.GetDict();
    }
    return {};
  }

  // The full name of a field: the /T of it and its ancestors joined by dots.
  std::string fullName(Reader& r, const Dict& d) {
    std::vector<std::string> parts;
    Dict cur = d;
    for (int i = 0; i < 10 && cur; ++i) {
      Object t = r.R(cur.Get("T"));
      if (const String* s = t.GetString()) parts.push_back(DecodeTextString(s->B));
      Object parent = r.R(cur.Get("Parent"));
      if (!parent.IsDict()) break;
      cur = parent.GetDict();
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!out.empty()) out += '.';
      out += *it;
    }
    return out;
  }

  static std::int64_t numOf(const Object& entry) {
    const Ref* r = entry.GetRef();
    return r ? r->Num : -1;
  }

  bool isSigFieldOrWidget(const Object& entry) {
    Object o = newR.R(entry);
    return o.IsDict() && fieldType(newR, o.GetDict(), numOf(entry)) == "Sig";
  }

  // The widget's value is one of the file's listed signatures (a sound ByteRange of its own).
  bool carriesListedSignature(const Dict& widget, std::int64_t num) {
    Object v = fieldValue(newR, widget, num);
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

  // Fills sigKidField from the newest field tree.
  void findSigKids(const Object& fields) {
    forEachField(newR, fields, [&](const Object& entry, const Dict& d) {
      Object kids = newR.R(d.Get("Kids"));
      const Array* k = kids.GetArray();
      if (!k || fieldType(newR, d, numOf(entry)) != "Sig") return;
      for (const Object& kid : *k) {
        if (const Ref* kr = kid.GetRef()) sigKidField.emplace(kr->Num, d);
      }
    });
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

  // An annotation added on top of a page: a problem where a certification forbids it, else an
  // overlay (or the note of a further stamp of a later signature).
  std::string annotationAdded(const std::string& subtype, bool large, bool stampOfSignature) {
    if (level == 1 || level == 2) {
      return "có thêm chú thích/hình vẽ (" + subtype + ") dù " + (level == 1 ? kNoChangesAllowed : kFormsAndSigningOnly);
    }
    if (stampOfSignature && !large) {
      notes.push_back("có thêm hình chữ ký ở vị trí khác");
    } else if (large) {
      overlays.push_back("có thêm hình/chú thích lớn (" + subtype + ") đè lên trang sau khi ký");
    } else {
      overlays.push_back("có thêm chú thích/hình vẽ (" + subtype + ") sau khi ký, không kèm chữ ký số");
    }
    return {};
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
      if (sigWidget && fieldMode) {
        sigAdded = true;
        continue;
      }
      if (!sigWidget && fieldMode) return subject + " được thêm mục không phải chữ ký";
      Object o = newR.R(entry);
      if (!o.IsDict()) return subject + " được thêm mục không hợp lệ";
      Dict d = o.GetDict();
      std::string subtype;
      Object st = newR.R(d.Get("Subtype"));
      if (const Name* n = st.GetName()) subtype = n->V;
      bool large = pageArea > 0 && rectArea(newR, d.Get("Rect")) > 0.3 * pageArea;
      if (sigWidget) {
        // A signature widget passes when it cannot be seen, or shows a signature of this file
        // (one that covers most of the page is an overlay all the same, certified or not: a
        // later signer could hide content under it). An empty one that paints over the page is
        // judged as an annotation.
        if (invisible(d)) continue;
        if (carriesListedSignature(d, numOf(entry))) {
          sigAdded = true;
          if (level != 1 && large) overlays.push_back("có thêm hình/chú thích lớn (" + subtype + ") đè lên trang sau khi ký");
          continue;
        }
      } else if (!markupSubtypes().count(subtype)) {
        return subject + " được thêm mục không phải chữ ký hay chú thích";
      }
      bool stamp = !sigWidget && subtype == "Stamp" && inSignedRevision(entry);
      if (std::string p = annotationAdded(subtype, large, stamp); !p.empty()) return p;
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

  // /Version as a number (1.7, 2.0); nothing when it is not a version name.
  static std::optional<double> versionOf(const Object& v) {
    const Name* n = v.GetName();
    if (!n || n->V.empty()) return std::nullopt;
    double out = 0;
    auto r = std::from_chars(n->V.data(), n->V.data() + n->V.size(), out);
    if (r.ec != std::errc() || r.ptr != n->V.data() + n->V.size()) return std::nullopt;
    return out;
  }

  // A new /Metadata that is an XMP stream of its own (several signers write one with their
  // signature): what an update of the metadata in place is.
  bool newMetadataStream(const Dict& oldCat, const Dict& newCat) {
    const Ref* nr = newCat.Get("Metadata").GetRef();
    const Ref* orf = oldCat.Get("Metadata").GetRef();
    if (!nr || (orf && orf->Num == nr->Num)) return false;
    Stream st = newR.R(*nr).GetStream();
    return st && newR.R(st->Dict.Get("Type")).IsName("Metadata");
  }

  // metadataAdded is set when the catalog's only other change is a new metadata stream.
  std::string catalogChangeOK(const Object& oldCat, const Object& newCat, bool& metadataAdded) {
    if (!oldCat.IsDict() || !newCat.IsDict()) return "mục gốc tài liệu bị thay đổi";
    Dict o = oldCat.GetDict(), n = newCat.GetDict();
    // A raised /Version comes with long-term validation data (a newer extension level).
    const Object& ov = o.Get("Version");
    std::optional<double> nv = versionOf(n.Get("Version"));
    bool raised = nv && (ov.IsNull() || (versionOf(ov) && *nv >= *versionOf(ov)));
    metadataAdded = newMetadataStream(o, n);
    std::vector<std::string_view> ignored{"AcroForm", "DSS", "Extensions"};
    if (raised) ignored.push_back("Version");
    if (metadataAdded) ignored.push_back("Metadata");
    std::string d = diffDictExcept(o, n, ignored, "mục gốc tài liệu");
    if (!d.empty()) {
      metadataAdded = false;
      return d;
    }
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

  // A signature field empty when signed and signed since: its value may be set, and with it its
  // appearance, flags, lock and modification date, but only to a signature that the listing lists.
  // A field signed already may not change at all.
  bool sigFieldSigned(const Object& oldObj, const Object& newObj, std::int64_t num) {
    if (!oldObj.IsDict() || !newObj.IsDict()) return false;
    if (!isSigFieldOrWidget(Ref{num, 0})) return false;
    Dict o = oldObj.GetDict(), n = newObj.GetDict();
    if (o.Has("V") && !o.Get("V").IsNull() && !equalObj(o.Get("V"), n.Get("V"))) return false;
    bool hadValue = !fieldValue(oldR, o, num).IsNull();
    if (hadValue || !carriesListedSignature(n, num)) return false;
    sigAdded = true;
    return diffDictExcept(o, n, {"V", "AP", "F", "Lock", "M"}, "").empty();
  }

  // A form field other than a signature filled in (its value, with its appearance): what a
  // certification of level 2 or 3 allows.
  bool fieldFilled(const Object& oldObj, const Object& newObj, std::int64_t num) {
    if (level < 2 || !oldObj.IsDict() || !newObj.IsDict()) return false;
    std::string ft = fieldType(newR, newObj.GetDict(), num);
    if (ft != "Tx" && ft != "Ch" && ft != "Btn") return false;
    return diffDictExcept(oldObj.GetDict(), newObj.GetDict(), {"V", "AP", "AS"}, "").empty();
  }

  // The appearance streams of the form fields other than signatures in the signed revision: a
  // filled field may rewrite them in place.
  std::set<std::int64_t> fieldAppearances(const Object& fields) {
    std::set<std::int64_t> out;
    forEachField(oldR, fields, [&](const Object& entry, const Dict& d) {
      std::string ft = fieldType(oldR, d, numOf(entry));
      if (ft != "Tx" && ft != "Ch" && ft != "Btn") return;
      Object ap = oldR.R(d.Get("AP"));
      if (!ap.IsDict()) return;
      for (const char* k : {"N", "D", "R"}) {
        const Object& a = ap.GetDict().Get(k);
        if (const Ref* r = a.GetRef()) out.insert(r->Num);
        Object states = oldR.R(a);
        if (!states.IsDict()) continue;
        for (const auto& [name, st] : states.GetDict().Entries()) {
          if (const Ref* r = st.GetRef()) out.insert(r->Num);
        }
      }
    });
    return out;
  }

  // The locks of the signatures in the signed revision's field tree.
  fieldLocks locksOf(const Object& fields) {
    fieldLocks locks;
    forEachField(oldR, fields, [&](const Object&, const Dict& d) {
      Object v = oldR.R(d.Get("V"));
      if (!v.IsDict() || !oldR.R(d.Get("FT")).IsName("Sig")) return;
      locks.add(oldR, d.Get("Lock"));
      Object refs = oldR.R(v.GetDict().Get("Reference"));
      const Array* list = refs.GetArray();
      if (!list) return;
      for (const Object& e : *list) {
        Object ref = oldR.R(e);
        if (ref.IsDict() && oldR.R(ref.GetDict().Get("TransformMethod")).IsName("FieldMDP")) {
          locks.add(oldR, ref.GetDict().Get("TransformParams"));
        }
      }
    });
    return locks;
  }
};

// The form's field array of a catalog, resolved (null when there is none).
Object fieldsOf(Reader& r, const Object& catalog) {
  if (!catalog.IsDict()) return Object();
  Object form = r.R(catalog.GetDict().Get("AcroForm"));
  if (!form.IsDict()) return Object();
  return r.R(form.GetDict().Get("Fields"));
}

// Every byte after the signed end must belong to a revision that the newest cross-reference
// chain reads: an update without a section of its own (its startxref pointing back into older
// bytes) hides its objects from some readers and shows them to others, and so does an object
// written after the signature that no table names.
//
// restOfSigned: the signed end lies inside a revision, whose unsigned rest comes first (reported
// by itself).
void checkBytesAfter(std::string_view data, std::int64_t cut, bool restOfSigned, Reader& newR, const revInfo& revs,
                     const std::function<void(std::string)>& problem) {
  std::set<std::int64_t> sections(newR.Sections.begin(), newR.Sections.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> unread;  // updates no section reads
  std::int64_t start = cut;
  for (std::int64_t end : revs.ends) {
    if (std::exchange(restOfSigned, false)) {
      start = end;
      continue;
    }
    std::string_view seg = data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    auto s = sections.lower_bound(start);
    bool hasSection = s != sections.end() && *s < end;
    if (!onlyWhiteOrComments(seg) && !hasSection && !newR.Repaired) {
      problem(base::Sprintf("phần cập nhật sau khi ký (từ byte %d) không có bảng tham chiếu chéo riêng", start));
      unread.emplace_back(start, end);
    }
    start = end;
  }

  // Each object header after the signed end is the copy the newest table names, a copy that a
  // later header replaces, or a section of the chain.
  std::string_view tail = data.substr(static_cast<std::size_t>(cut));
  std::vector<ObjectHeader> headers = scanObjectHeaders(tail);
  std::map<std::int64_t, std::size_t> lastHeader;
  for (std::size_t i = 0; i < headers.size(); ++i) lastHeader[headers[i].num] = i;
  std::int64_t skipUntil = 0;  // the end of the last object read: headers inside it are data
  std::set<std::int64_t> reported;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const ObjectHeader& h = headers[i];
    const std::int64_t at = cut + static_cast<std::int64_t>(h.start);
    if (at < skipUntil) continue;
    if (h.start > 0) {
      auto before = static_cast<unsigned char>(tail[h.start - 1]);
      if (!isWhite(before) && !isDelimiter(before)) continue;
    }
    bool inUnread = false;
    for (auto [a, b] : unread) inUnread = inUnread || (at >= a && at < b);
    if (inUnread) continue;
    // A table offset may point at the white space before the header.
    auto names = [&](std::int64_t offset) {
      if (offset < cut || offset > at) return false;
      for (std::int64_t p = offset; p < at; ++p) {
        if (!isWhite(static_cast<unsigned char>(data[static_cast<std::size_t>(p)]))) return false;
      }
      return true;
    };
    bool isSection = false;
    if (auto s = sections.upper_bound(at); s != sections.begin() && names(*std::prev(s))) isSection = true;
    std::optional<xrefEntry> e = newR.Entry(h.num);
    bool current = isSection || (e && e->typ == 1 && names(e->offset));
    bool accounted = current || lastHeader[h.num] != i || (e && e->typ == 0);
    if (e && e->typ == 2) {
      std::optional<xrefEntry> stm = newR.Entry(e->stm);
      accounted = accounted || (stm && stm->typ == 1 && stm->offset > at);
    }
    if (current) {
      // Skip the object's body, so that bytes of its stream are never taken for headers.
      auto ind = newR.parseIndirectAt(at, h.num);
      if (ind.ok()) {
        if (Stream st = ind->value.GetStream()) {
          skipUntil = static_cast<std::int64_t>(st->Data.data() - data.data() + st->Data.size());
        } else if (std::size_t end = data.find("endobj", static_cast<std::size_t>(at)); end != std::string_view::npos) {
          skipUntil = static_cast<std::int64_t>(end);
        }
      }
    }
    if (!accounted && reported.insert(h.num).second) {
      problem(base::Sprintf("đối tượng %d được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới", h.num));
    }
  }
}

}  // namespace

base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd) {
  ChangeReport rep;
  const auto len = static_cast<std::int64_t>(data.size());
  auto problem = [&](std::string text) {
    rep.Problems.push_back(std::move(text));
    rep.Allowed = false;
  };

  std::vector<SignatureInfo> sigs;
  if (auto listed = Signatures(data, false); listed.ok()) sigs = std::move(*listed);
  // What lies between a signature's two ranges is not signed: it must be its Contents and nothing
  // else, whether or not later bytes follow.
  for (const SignatureInfo& s : sigs) {
    auto [b0, b1, b2, b3] = s.ByteRange;
    bool inFile = b0 == 0 && b1 > 0 && b2 > b1 && b2 <= len;
    if (signedEndOf(s) == signedEnd && (!inFile || !gapIsOneHexString(data, b1, b2))) {
      problem("phần giữa hai vùng được ký không phải đúng một chuỗi hex");
      break;
    }
  }
  if (signedEnd >= len) return rep;

  std::int64_t cut = std::max<std::int64_t>(signedEnd, 0);
  std::string_view signedPart = data.substr(0, static_cast<std::size_t>(cut));
  auto oldOpen = Open(signedPart);
  if (!oldOpen.ok()) return base::Errorf("không đọc được phiên bản đã ký: %v", oldOpen.error().Message());
  auto newOpen = Open(data);
  if (!newOpen.ok()) return newOpen.error();
  Reader& oldR = **oldOpen;
  Reader& newR = **newOpen;

  // Only signatures that cover their ranges can account for a later change.
  std::erase_if(sigs, [](const SignatureInfo& s) { return !s.CoversRanges; });
  changeCtx ctx{oldR, newR, scanRevisions(data, cut, sigs), sigs, 0, {}, {}, false, {}};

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

  // The signed revision itself must be whole: its last bytes signed, its table readable as it
  // stands (a rebuild reads what each reader guesses).
  bool wholeRevision = endsARevision(signedPart);
  if (!wholeRevision) problem("vùng được ký không kết thúc ở cuối một phiên bản của tài liệu");
  if (oldR.Repaired) problem("phiên bản đã ký bị hỏng, chỉ đọc được khi dựng lại bảng tham chiếu chéo");
  checkBytesAfter(data, cut, !wholeRevision, newR, ctx.revs, problem);

  ctx.level = certificationLevel(oldR, oldCat);
  Object oldFields = fieldsOf(oldR, oldCat);
  fieldLocks locks = ctx.locksOf(oldFields);
  std::set<std::int64_t> fillAppearances;
  if (ctx.level >= 2) fillAppearances = ctx.fieldAppearances(oldFields);
  ctx.findSigKids(fieldsOf(newR, newCat));

  // Long-term validation data (/DSS and its parts, /Extensions) may be updated in place: what
  // both revisions reach from there, unless another rule judges it (a page, the form).
  std::set<std::int64_t> ltv;
  if (oldCat.IsDict() && newCat.IsDict()) {
    for (const char* key : {"DSS", "Extensions"}) {
      std::set<std::int64_t> before = reachable(oldR, oldCat.GetDict().Get(key));
      std::set<std::int64_t> after = reachable(newR, newCat.GetDict().Get(key));
      std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::inserter(ltv, ltv.end()));
    }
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
  std::vector<std::int64_t> accepted;  // changed objects no rule objected to
  std::set<std::int64_t> fresh;        // in use now, absent or free in the signed revision
  for (std::int64_t m : nums) {
    const xrefEntry& ne = newR.xref.at(m);
    std::optional<xrefEntry> oe = oldR.Entry(m);
    if (ne.typ == 0) {
      if (oe && oe->typ != 0) problem(base::Sprintf("đối tượng %d bị xóa", m));
      continue;
    }
    if (!oe || oe->typ == 0) {
      fresh.insert(m);
      continue;
    }
    if (*oe == ne) continue;
    base::Result<Object> oldObj = oldR.GetObject(m);
    base::Result<Object> newObj = newR.GetObject(m);
    if (!oldObj.ok() || !newObj.ok()) continue;
    if (equalObj(*oldObj, *newObj)) continue;
    std::string verdict;
    bool validationData = false;  // a change only of long-term validation data
    if (m == root) {
      bool metadataAdded = false;
      verdict = ctx.catalogChangeOK(*oldObj, *newObj, metadataAdded);
      if (metadataAdded) rep.Notes.push_back("metadata XMP được cập nhật");
      validationData = diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"DSS", "Extensions", "Version"}, "").empty();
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
    } else if (ltv.count(m)) {
      validationData = true;
    } else if (Dict od = oldObj->GetDict(), nd = newObj->GetDict();
               od && nd && !equalObj(od.Get("V"), nd.Get("V")) && locks.locked(ctx.fullName(newR, nd))) {
      verdict = base::Sprintf("trường \"%s\" bị khóa khi ký nhưng bị đổi giá trị", ctx.fullName(newR, nd));
    } else if (ctx.sigFieldSigned(*oldObj, *newObj, m) || ctx.fieldFilled(*oldObj, *newObj, m) ||
               fillAppearances.count(m)) {
      // accepted
    } else {
      verdict = base::Sprintf("đối tượng %d bị sửa (%s)", m, describe(*newObj));
    }
    if (!verdict.empty()) {
      problem(std::move(verdict));
    } else if (!validationData) {
      accepted.push_back(m);
    }
  }

  // A number that the signed revision named without holding it, filled in later: a page whose
  // /Contents pointed nowhere can get content without any object of it changing.
  if (!fresh.empty()) {
    std::vector<std::int64_t> oldNums, refs;
    for (const auto& [n, e] : oldR.xref) {
      if (e.typ != 0) oldNums.push_back(n);
    }
    std::sort(oldNums.begin(), oldNums.end());
    std::set<std::int64_t> reported;
    for (std::int64_t n : oldNums) {
      base::Result<Object> o = oldR.GetObject(n);
      if (!o.ok()) continue;
      refs.clear();
      collectRefs(*o, refs, 0);
      for (std::int64_t r : refs) {
        if (fresh.count(r) && reported.insert(r).second) {
          problem(base::Sprintf("đối tượng %d được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký", r));
        }
      }
    }
  }

  std::set<std::string> seen;
  for (auto& n : ctx.notes) {
    if (seen.insert(n).second) rep.Notes.push_back(n);
  }
  seen.clear();
  for (auto& o : ctx.overlays) {
    if (seen.insert(o).second) rep.Overlays.push_back(o);
  }

  // No change at all after a certification that allows none: a later signature, and every change
  // that would otherwise be a note or an overlay, is a problem.
  if (ctx.level == 1 && !accepted.empty()) {
    if (ctx.sigAdded) problem(std::string("có thêm chữ ký dù ") + kNoChangesAllowed);
    bool explained = ctx.sigAdded || !rep.Notes.empty() || !rep.Overlays.empty();
    for (const auto* list : {&rep.Notes, &rep.Overlays}) {
      for (const std::string& t : *list) problem(t + " dù " + kNoChangesAllowed);
    }
    rep.Notes.clear();
    rep.Overlays.clear();
    if (!explained) {
      for (std::int64_t m : accepted) {
        base::Result<Object> o = newR.GetObject(m);
        problem(base::Sprintf("đối tượng %d bị sửa (%s)", m, o.ok() ? describe(*o) : std::string("<nil>")));
      }
    }
  }
  return rep;
}

}  // namespace pdf
