#include "internal/pdf/changes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/pdf/change_sections.h"
#include "internal/pdf/forward_search.h"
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
    auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    if (it != ends.end()) return static_cast<std::size_t>(it - ends.begin());
    return ends.empty() ? 0 : ends.size() - 1;
  }
};

// The end of the second range; a sum beyond 64 bits counts as the largest offset.
std::int64_t signedEndOf(const SignatureInfo& s) {
  const std::int64_t b2 = s.ByteRange[2], b3 = s.ByteRange[3];
  if (b3 > 0 && b2 > std::numeric_limits<std::int64_t>::max() - b3) return std::numeric_limits<std::int64_t>::max();
  return b2 + b3;
}

// Each "%%EOF" from start on, with the end of the revision it closes (past it and at most two
// line-end bytes).
std::vector<std::pair<std::int64_t, std::int64_t>> findEOFs(std::string_view data, std::int64_t start) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::size_t pos = static_cast<std::size_t>(std::max<std::int64_t>(start, 0));
  while (pos < data.size()) {
    std::size_t at = data.find("%%EOF", pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + 5;
    for (int i = 0; i < 2 && end < data.size() && (data[end] == '\r' || data[end] == '\n'); ++i) ++end;
    out.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(end));
    pos = end;
  }
  return out;
}

// The revisions after start, from the file's "%%EOF"s (those found at or after start).
revInfo scanRevisions(std::string_view data, std::int64_t start,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& eofs,
                      const std::vector<SignatureInfo>& sigs) {
  revInfo info;
  for (auto [at, end] : eofs) {
    if (at >= start) info.ends.push_back(end);
  }
  const auto len = static_cast<std::int64_t>(data.size());
  if (info.ends.empty() || info.ends.back() < len) info.ends.push_back(len);
  std::vector<std::int64_t> sigEnds;
  for (const SignatureInfo& s : sigs) sigEnds.push_back(signedEndOf(s));
  std::sort(sigEnds.begin(), sigEnds.end());
  for (std::size_t i = 0; i < info.ends.size(); ++i) {
    auto e = std::lower_bound(sigEnds.begin(), sigEnds.end(), info.ends[i] - 2);
    if (e != sigEnds.end() && *e <= info.ends[i] + 2) info.signedRevs.insert(i);
  }
  return info;
}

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
// Objects that `other` places as r does are taken from it (ResolveShared).
void forEachField(Reader& r, Reader* other, const Object& fields,
                  const std::function<void(const Object& entry, const Dict& d)>& fn) {
  auto resolve = [&](const Object& v) { return other ? ResolveShared(r, *other, v) : r.R(v); };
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
    Object o = resolve(entry);
    if (!o.IsDict()) continue;
    Dict d = o.GetDict();
    fn(entry, d);
    Object kids = resolve(d.Get("Kids"));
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
  const std::vector<SignatureInfo>& sigs;  // every usable signature of the whole file
  // Widgets that their signature field names in /Kids, by number, with that field (a widget need
  // not name its field by /Parent); of the newest revision, so shared by the file's checks.
  std::map<std::int64_t, Dict>& sigKidField;
  int level = 0;                     // certification of the signed revision (0: none)
  std::vector<std::string> notes;
  std::vector<std::string> overlays;
  bool sigAdded = false;  // a signature was added or filled in later
  bool tsAdded = false;   // a document timestamp was added in a new field
  bool otherAdded = false;  // the list just judged gained an entry that is no document timestamp

  // A value of the signed revision; what it shares with the newest is read once for the file.
  Object oldValue(const Object& v) { return ResolveShared(oldR, newR, v); }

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

  // The widget's value is one of the file's listed signatures (a sound ByteRange of its own)...
  // Where the newest copy of object num was written: its own offset, or that of its object
  // stream; -1 when neither is known.
  std::int64_t writtenAt(std::int64_t num) const {
    std::optional<xrefEntry> e = newR.Entry(num);
    if (!e) return -1;
    if (e->typ == 1) return e->offset;
    if (e->typ != 2) return -1;
    std::optional<xrefEntry> s = newR.Entry(e->stm);
    return s && s->typ == 1 ? s->offset : -1;
  }

  // ...and that signature covers the widget as it stands now: a widget that a later update made or
  // changed shows nothing that signature signed, whatever value it names.
  bool carriesListedSignature(const Dict& widget, std::int64_t num) {
    const std::int64_t at = writtenAt(num);
    if (at < 0) return false;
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
      if (s.ByteRange == range && at < signedEndOf(s)) return true;
    }
    return false;
  }

  // The number is free or absent in the signed revision: an object the update made.
  bool isNew(std::int64_t num) const {
    std::optional<xrefEntry> e = oldR.Entry(num);
    return !e || e->typ == 0;
  }

  // A document timestamp in a field of its own that the update made: the field and its widget
  // new, and the field's own value a new signature dictionary of a document timestamp.
  bool docTimestamp(const Object& entry) {
    const Ref* ref = entry.GetRef();
    if (!ref || !isNew(ref->Num)) return false;
    Object o = newR.R(entry);
    if (!o.IsDict()) return false;
    Dict field = o.GetDict();
    if (!field.Has("FT")) {
      // A widget of the field, which it names as its /Parent.
      const Ref* parent = field.Get("Parent").GetRef();
      if (!parent || !isNew(parent->Num)) return false;
      Object p = newR.R(*parent);
      if (!p.IsDict()) return false;
      field = p.GetDict();
    }
    if (!newR.R(field.Get("FT")).IsName("Sig")) return false;
    const Object& v = field.Get("V");
    if (const Ref* vr = v.GetRef(); vr && !isNew(vr->Num)) return false;
    Object sig = newR.R(v);
    if (!sig.IsDict()) return false;
    Dict d = sig.GetDict();
    return newR.R(d.Get("Type")).IsName("DocTimeStamp") || newR.R(d.Get("SubFilter")).IsName("ETSI.RFC3161");
  }

  // Fills sigKidField from the newest field tree.
  void findSigKids(const Object& fields) {
    forEachField(newR, nullptr, fields, [&](const Object& entry, const Dict& d) {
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

  // The entry is an object a later signed revision made (not one of the signed revision's own,
  // which a later update could put on a page).
  bool inSignedRevision(const Object& entry) {
    const Ref* ref = entry.GetRef();
    if (!ref || !isNew(ref->Num)) return false;
    std::int64_t offset = writtenAt(ref->Num);
    if (offset < static_cast<std::int64_t>(oldR.Data.size())) return false;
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
      // Long-term validation adds document timestamps whatever the certification allows.
      bool timestamp = sigWidget && docTimestamp(entry);
      otherAdded = otherAdded || !timestamp;
      if (sigWidget && fieldMode) {
        (timestamp ? tsAdded : sigAdded) = true;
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
          (timestamp ? tsAdded : sigAdded) = true;
          if ((level != 1 || timestamp) && large) {
            overlays.push_back("có thêm hình/chú thích lớn (" + subtype + ") đè lên trang sau khi ký");
          }
          continue;
        }
        otherAdded = true;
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

  // A new /Metadata that is an XMP stream of its own, made by the update (several signers write
  // one with their signature): what an update of the metadata in place is. An object of the signed
  // revision named metadata later stays what it was.
  bool newMetadataStream(const Dict& oldCat, const Dict& newCat) {
    const Ref* nr = newCat.Get("Metadata").GetRef();
    const Ref* orf = oldCat.Get("Metadata").GetRef();
    if (!nr || (orf && orf->Num == nr->Num) || !isNew(nr->Num)) return false;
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
    Object oldForm = oldValue(oa), newForm = newR.R(na);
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
    Object oldResolved = oldValue(oa);
    if (const Array* a = oldResolved.GetArray()) oldList = *a;
    const Object& na = n.Get("Annots");
    if (const Array* a = na.GetArray()) {
      if (oa.IsArray() || oa.IsNull() || oa.IsRef()) return arrayExtendOK(oldList, *a, false, page);
      return "danh sách chú thích của trang bị thay đổi";
    }
    if (na.IsRef()) {
      // A list that is no array shows no annotations: what it is instead is judged as itself.
      Object resolved = newR.R(na);
      if (const Array* a = resolved.GetArray()) return arrayExtendOK(oldList, *a, false, page);
    }
    return "danh sách chú thích của trang bị thay đổi";
  }

  // A signature field empty when signed and signed since: its value may be set, and with it its
  // appearance, flags, lock and modification date, but only to a signature that the listing lists.
  // A field signed already may not change at all.
  bool sigFieldSigned(const Object& oldObj, const Object& newObj, std::int64_t num) {
    if (!oldObj.IsDict() || !newObj.IsDict()) return false;
    Dict o = oldObj.GetDict(), n = newObj.GetDict();
    // A signature field (or its widget) already in the signed revision, not one made so later.
    if (fieldType(oldR, o, num) != "Sig" || !isSigFieldOrWidget(Ref{num, 0})) return false;
    if (o.Has("V") && !o.Get("V").IsNull() && !equalObj(o.Get("V"), n.Get("V"))) return false;
    bool hadValue = !fieldValue(oldR, o, num).IsNull();
    if (hadValue || !carriesListedSignature(n, num)) return false;
    sigAdded = true;
    return diffDictExcept(o, n, {"V", "AP", "F", "Lock", "M"}, "").empty();
  }

  // A form field other than a signature filled in (its value, with its appearance): what a
  // certification of level 2 or 3 allows.
  // The field's value (its own or inherited) differs between the revisions.
  bool valueChanged(const Dict& o, const Dict& n, std::int64_t num) {
    return !equalObj(fieldValue(oldR, o, num), fieldValue(newR, n, num));
  }

  // A form field other than a signature filled in (its value, with its appearance): what a
  // certification of level 2 or 3 allows. Its appearance changes only with its value.
  bool fieldFilled(const Object& oldObj, const Object& newObj, std::int64_t num) {
    if (level < 2 || !oldObj.IsDict() || !newObj.IsDict()) return false;
    Dict o = oldObj.GetDict(), n = newObj.GetDict();
    std::string ft = fieldType(oldR, o, num);
    if ((ft != "Tx" && ft != "Ch" && ft != "Btn") || fieldType(newR, n, num) != ft) return false;
    if (!diffDictExcept(o, n, {"V", "AP", "AS"}, "").empty()) return false;
    return diffDictExcept(o, n, {"V"}, "").empty() || valueChanged(o, n, num);
  }

  // A widget of the signed revision that has been filled in since, with the objects of its
  // appearance there (its /AP dictionary, state dictionaries and streams, where indirect).
  struct appearanceOf {
    std::int64_t widget = 0;
    std::set<std::int64_t> objects;
  };

  // The appearances that filling their fields may rewrite in place: of a form field whose value
  // changed where the certification allows filling, and of a signature field empty when signed
  // that now holds one of the file's signatures. Each holds only while nothing else of the signed
  // revision uses its objects (checked where they changed).
  std::vector<appearanceOf> filledAppearances(const Object& fields) {
    std::vector<appearanceOf> out;
    forEachField(oldR, &newR, fields, [&](const Object& entry, const Dict& d) {
      const Ref* ref = entry.GetRef();
      if (!ref) return;
      std::string ft = fieldType(oldR, d, ref->Num);
      bool form = ft == "Tx" || ft == "Ch" || ft == "Btn";
      if (ft != "Sig" && (!form || level < 2)) return;
      base::Result<Object> now = newR.GetObject(ref->Num);
      if (!now.ok() || !now->IsDict()) return;
      Dict n = now->GetDict();
      bool filled = form ? valueChanged(d, n, ref->Num)
                         : fieldValue(oldR, d, ref->Num).IsNull() && carriesListedSignature(n, ref->Num);
      if (!filled) return;
      appearanceOf a;
      a.widget = ref->Num;
      const Object& apv = d.Get("AP");
      if (const Ref* r = apv.GetRef()) a.objects.insert(r->Num);
      Object ap = oldValue(apv);
      if (!ap.IsDict()) return;
      for (const char* k : {"N", "D", "R"}) {
        const Object& v = ap.GetDict().Get(k);
        if (const Ref* r = v.GetRef()) a.objects.insert(r->Num);
        Object states = oldValue(v);
        if (!states.IsDict()) continue;
        for (const auto& [name, st] : states.GetDict().Entries()) {
          if (const Ref* r = st.GetRef()) a.objects.insert(r->Num);
        }
      }
      if (!a.objects.empty()) out.push_back(std::move(a));
    });
    return out;
  }

  // The locks of the signatures in the signed revision's field tree.
  fieldLocks locksOf(const Object& fields) {
    fieldLocks locks;
    forEachField(oldR, &newR, fields, [&](const Object&, const Dict& d) {
      Object v = oldValue(d.Get("V"));
      if (!v.IsDict() || !oldValue(d.Get("FT")).IsName("Sig")) return;
      locks.add(oldR, d.Get("Lock"));
      Object refs = oldValue(v.GetDict().Get("Reference"));
      const Array* list = refs.GetArray();
      if (!list) return;
      for (const Object& e : *list) {
        Object ref = oldValue(e);
        if (ref.IsDict() && oldValue(ref.GetDict().Get("TransformMethod")).IsName("FieldMDP")) {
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

// A lexical scan of the indirect object num written at offset, without building its value: where
// its value's bytes lie (behind "obj", up to "endobj" or "stream"), whether a stream follows, and
// the object numbers it names ("N G R", its stream's data not read). The bytes it gives hold all
// that the parser reads of the value (perhaps more), and its numbers all that the parser takes for
// references: wherever it could not follow the parser (a keyword or a stray bracket inside the
// value, which the parser passes over), it gives nothing, and its callers parse the object instead.
// Nothing also when no "num G obj" starts there or the value does not end.
struct valueScan {
  std::size_t begin = 0, end = 0;
  bool stream = false;
  std::vector<std::int64_t> refs;
};

// The array that opens at b[0] closes within b, counting only brackets (b holds no strings, names
// or dictionaries); bracket to bracket with memchr, since a widths array holds few of them.
bool closesWithin(std::string_view b) {
  const char* s = b.data();
  const std::size_t len = b.size();
  auto next = [&](char c, std::size_t from) {
    const void* q = from < len ? std::memchr(s + from, c, len - from) : nullptr;
    return q ? static_cast<std::size_t>(static_cast<const char*>(q) - s) : len;
  };
  std::size_t depth = 0, open = next('[', 0), close = next(']', 0);
  while (open < len || close < len) {
    if (open < close) {
      ++depth;
      open = next('[', open + 1);
    } else {
      if (depth <= 1) return depth == 1;
      --depth;
      close = next(']', close + 1);
    }
  }
  return false;
}

// nextEndobj(pos) gives where the first "endobj" at or after pos starts (npos when none): the scan
// reads no further than the first one after "obj", so that a value that does not end there (a
// string left open, "endobj" inside a string or a name) costs no more than its own bytes, and the
// parser, bounded as the reader bounds it, decides.
std::optional<valueScan> scanValue(std::string_view data, std::int64_t offset, std::int64_t num,
                                   const std::function<std::size_t(std::size_t)>& nextEndobj) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size()) return std::nullopt;
  std::size_t n = data.size();
  std::size_t p = static_cast<std::size_t>(offset);
  auto skipWS = [&] {
    while (p < n) {
      auto c = static_cast<unsigned char>(data[p]);
      if (isWhite(c)) {
        ++p;
      } else if (c == '%') {
        while (p < n && data[p] != '\r' && data[p] != '\n') ++p;
      } else {
        break;
      }
    }
  };
  auto regular = [&] {
    std::size_t from = p;
    while (p < n && isRegular(static_cast<unsigned char>(data[p]))) ++p;
    return data.substr(from, p - from);
  };
  auto digits = [](std::string_view t) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) return std::nullopt;
    return v;
  };
  // The object number of a reference as the parser reads it: signs in a row count as the last
  // one, and "+" or "-" may lead ("-0" is 0).
  auto refNumber = [&](std::string_view t) -> std::optional<std::int64_t> {
    auto sign = [](char c) { return c == '+' || c == '-'; };
    while (t.size() > 1 && sign(t[0]) && sign(t[1])) t.remove_prefix(1);
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && sign(t[0])) t.remove_prefix(1);
    std::optional<std::int64_t> v = digits(t);
    if (!v || (negative && *v != 0)) return std::nullopt;
    return v;
  };
  skipWS();
  std::optional<std::int64_t> got = digits(regular());
  skipWS();
  std::optional<std::int64_t> gen = digits(regular());
  skipWS();
  if (!got || *got != num || !gen || regular() != "obj") return std::nullopt;
  valueScan v;
  v.begin = p;
  // The "endobj" that ends the value, unless its bytes run on into a longer word.
  const std::size_t stop = nextEndobj(p);
  if (stop != std::string_view::npos) {
    n = stop + 6 < data.size() && isRegular(static_cast<unsigned char>(data[stop + 6])) ? stop : stop + 6;
  }
  // An array of numbers and brackets alone (widths, a matrix) names nothing: found with a few byte
  // searches instead of token by token. Its brackets balance before the first "endobj", so the
  // array the parser reads closes before it, whatever words lie inside.
  skipWS();
  if (std::size_t e = p < n && data[p] == '[' ? stop : std::string_view::npos; e != std::string_view::npos && e >= p) {
    std::string_view body = data.substr(p, e - p);
    if (std::none_of(std::begin("R(%/<s"), std::end("R(%/<s") - 1,
                     [&](char c) { return std::memchr(body.data(), c, body.size()) != nullptr; }) &&
        closesWithin(body)) {
      v.end = e;
      return v;
    }
  }
  std::vector<char> open;           // the dictionaries ('<') and arrays ('[') open, innermost last
  std::string_view before2, before1;  // the two regular tokens just before, with nothing between
  while (true) {
    skipWS();
    if (p >= n) return std::nullopt;
    const std::size_t at = p;
    const char c = data[p];
    if (c == '(') {
      int depth = 0;
      do {
        if (data[p] == '\\') ++p;
        else if (data[p] == '(') ++depth;
        else if (data[p] == ')') --depth;
        ++p;
      } while (p < n && depth > 0);
    } else if (c == '<' && p + 1 < n && data[p + 1] == '<') {
      open.push_back('<');
      p += 2;
    } else if (c == '<') {
      std::size_t close = data.substr(0, n).find('>', p);
      p = close == std::string_view::npos ? n : close + 1;
    } else if (c == '>') {
      // The parser closes a dictionary at a ">" after a key, skips one elsewhere, and reads ">>"
      // in an array as two words: only ">>" closing a dictionary is followed here.
      if (p + 1 >= n || data[p + 1] != '>' || open.empty() || open.back() != '<') return std::nullopt;
      open.pop_back();
      p += 2;
    } else if (c == '[') {
      open.push_back('[');
      ++p;
    } else if (c == ']') {
      if (open.empty() || open.back() != '[') return std::nullopt;
      open.pop_back();
      ++p;
    } else if (c == '/') {
      ++p;
      regular();
    } else if (!isRegular(static_cast<unsigned char>(c))) {
      ++p;
    } else {
      std::string_view t = regular();
      // Most tokens are numbers: only a letter can start a keyword.
      const bool word = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
      if (word && (t == "endobj" || t == "stream" || t == "obj" || t == "xref" || t == "trailer" || t == "startxref")) {
        // Inside a dictionary or an array the parser reads on past it.
        if (!open.empty()) return std::nullopt;
        v.end = at;
        v.stream = t == "stream";
        return v;
      }
      if (word && t == "R" && digits(before1)) {
        if (std::optional<std::int64_t> r = refNumber(before2)) v.refs.push_back(*r);
      }
      before2 = before1;
      before1 = t;
      continue;
    }
    before2 = before1 = {};
  }
}

}  // namespace

// What the checks of one file's signatures share.
struct FileChanges::shared {
  base::Context ctx;
  std::string_view data;
  std::vector<SignatureInfo> listed;  // the file's signatures, as the listing gives them
  std::vector<SignatureInfo> usable;  // those whose ranges are their own
  bool newestOpened = false;
  base::Result<std::unique_ptr<Reader>> newest = std::unique_ptr<Reader>();

  // Of the newest revision, found once.
  Object newCat;
  std::int64_t root = 0;
  std::map<std::int64_t, Page> pageOf;    // page objects
  std::vector<std::int64_t> nums;  // the numbers of its table, ascending
  std::map<std::int64_t, Dict> sigKidField;
  bool sigKidsFound = false;

  // Byte scans from `scannedFrom` on (the smallest signed end asked for so far).
  std::int64_t scannedFrom = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> eofs;
  std::vector<ObjectHeader> headers;         // with offsets into data
  std::map<std::int64_t, std::int64_t> bodyEnds;  // header offset -> the end of that object's body

  // Value scans by (offset, number) of objects written at an offset, and the references of
  // objects kept in object streams by (the stream's offset, number).
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<valueScan>> scans;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> streamRefs;
  forwardSearch endobjs;  // the "endobj" keywords searched so far

  std::size_t nextEndobj(std::size_t from) {
    return endobjs.next(from, data.size(), [&](std::size_t lo, std::size_t hi) {
      // A match starting before hi may end after it.
      std::size_t f = data.substr(0, std::min(data.size(), hi + 5)).find("endobj", lo);
      return f < hi ? f : std::string_view::npos;
    });
  }

  void scanFrom(std::int64_t cut) {
    if (scannedFrom >= 0 && scannedFrom <= cut) return;
    scannedFrom = cut;
    eofs = findEOFs(data, cut);
    headers = scanObjectHeaders(data.substr(static_cast<std::size_t>(cut)));
    for (ObjectHeader& h : headers) {
      h.start += static_cast<std::size_t>(cut);
      h.end += static_cast<std::size_t>(cut);
    }
  }

  const std::optional<valueScan>& scanAt(std::int64_t offset, std::int64_t num) {
    auto key = std::make_pair(offset, num);
    auto it = scans.find(key);
    if (it == scans.end()) {
      it = scans.emplace(key, scanValue(data, offset, num, [&](std::size_t from) { return nextEndobj(from); })).first;
    }
    return it->second;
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

namespace {

// Every byte after the signed end must belong to a revision that the newest cross-reference
// chain reads: an update without a section of its own (its startxref pointing back into older
// bytes) hides its objects from some readers and shows them to others, and so does an object
// written after the signature that no table names.
//
// restOfSigned: the signed end lies inside a revision, whose unsigned rest comes first (reported
// by itself).
void checkBytesAfter(FileChanges::shared& file, std::int64_t cut, bool restOfSigned, Reader& newR, const revInfo& revs,
                     const std::function<void(std::string)>& problem) {
  const std::string_view data = file.data;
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
  const std::vector<ObjectHeader>& all = file.headers;
  auto first = std::lower_bound(all.begin(), all.end(), static_cast<std::size_t>(cut),
                                [](const ObjectHeader& h, std::size_t pos) { return h.start < pos; });
  const std::size_t from = static_cast<std::size_t>(first - all.begin());
  std::map<std::int64_t, std::size_t> lastHeader;
  for (std::size_t i = from; i < all.size(); ++i) lastHeader[all[i].num] = i;
  std::int64_t skipUntil = 0;  // the end of the last object read: headers inside it are data
  std::set<std::int64_t> reported;
  for (std::size_t i = from; i < all.size(); ++i) {
    if ((i & 1023) == 0 && file.ctx.Done()) return;
    const ObjectHeader& h = all[i];
    const auto at = static_cast<std::int64_t>(h.start);
    if (at < skipUntil) continue;
    if (at > cut) {
      auto before = static_cast<unsigned char>(data[h.start - 1]);
      if (!isWhite(before) && !isDelimiter(before)) continue;
    }
    // The updates no section reads come in file order.
    auto u = std::upper_bound(unread.begin(), unread.end(), at, [](std::int64_t x, const auto& seg) { return x < seg.second; });
    if (u != unread.end() && at >= u->first) continue;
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
      // Skip the object's body, so that bytes of its stream are never taken for headers; found
      // once for the file's checks.
      auto known = file.bodyEnds.find(at);
      if (known == file.bodyEnds.end()) {
        std::int64_t end = 0;
        if (const auto& v = file.scanAt(at, h.num); v && !v->stream) {
          end = static_cast<std::int64_t>(v->end);
        } else if (auto ind = newR.parseIndirectAt(at, h.num, i + 1 < all.size() ? all[i + 1].start : std::string_view::npos);
                   ind.ok()) {
          // The value ends before the next header (as a rebuilt table reads it); a stream's data may
          // run on past it.
          if (Stream st = ind->value.GetStream()) {
            end = static_cast<std::int64_t>(st->Data.data() - data.data() + st->Data.size());
          } else if (std::size_t e2 = file.nextEndobj(static_cast<std::size_t>(at)); e2 != std::string_view::npos) {
            end = static_cast<std::int64_t>(e2);
          }
        }
        known = file.bodyEnds.emplace(at, end).first;
      }
      skipUntil = std::max(skipUntil, known->second);
    }
    if (!accounted && reported.insert(h.num).second) {
      problem(base::Sprintf("đối tượng %d được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới", h.num));
    }
  }
}

}  // namespace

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
}

FileChanges::FileChanges(const base::Context& ctx, std::unique_ptr<Reader> newest, std::vector<SignatureInfo> listed)
    : s_(std::make_unique<shared>()) {
  s_->ctx = ctx;
  s_->data = newest->Data;
  s_->newest = std::move(newest);
  s_->listed = std::move(listed);
  s_->usable = s_->listed;
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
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
  std::vector<changeCtx::appearanceOf> appearances;  // of fields filled in since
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
  roles.appearances = ctx.filledAppearances(fields);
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
    const xrefEntry ne = newR.xref.at(m);
    std::optional<xrefEntry> oe = oldR.Entry(m);
    if (ne.typ == 0) {
      if (oe && oe->typ != 0) out.changed.emplace_back(m, base::Sprintf("đối tượng %d bị xóa", m));
      continue;
    }
    if (!oe || oe->typ == 0) {
      out.fresh.insert(m);
      continue;
    }
    if (*oe == ne || file.sameBytes(*oe, ne, m)) continue;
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
    } else if (!equalObj(*oldObj, *newObj)) {
      out.changed.emplace_back(m, std::string());
    }
  }
  return base::Error();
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
      if (own) return true;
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
      if (diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"DSS", "Extensions", "Version"}, "").empty()) {
        as = acceptedAs::validationData;
      } else if (!metadataAdded &&
                 diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"AcroForm", "DSS", "Extensions", "Version"}, "").empty()) {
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
      verdict = na ? ctx.arrayExtendOK(*oldObj->GetArray(), *na, true, nullptr) : "danh sách trường biểu mẫu bị xóa bớt";
      as = acceptedAs::timestampOrNothing;
    } else if (m == roles.form && onlyBy(m, {}, "AcroForm")) {
      verdict = ctx.acroChangeOK(*oldObj, *newObj);
      if (verdict.empty() && diffDictExcept(oldObj->GetDict(), newObj->GetDict(), {"SigFlags", "Fields"}, "").empty()) {
        as = acceptedAs::timestampOrNothing;
      }
    } else if (m == roles.info && onlyBy(m, {}, "")) {
      rep.Notes.push_back("thông tin tệp (Info) được cập nhật");
    } else if (m == roles.metadata && onlyBy(m, {}, "Metadata")) {
      rep.Notes.push_back("metadata XMP được cập nhật");
    } else if ((roles.dss.count(m) || (roles.dssStreams.count(m) && oldObj->IsStream())) && onlyBy(m, roles.dss, "DSS")) {
      as = acceptedAs::validationData;
    } else if (m == roles.extensions && onlyBy(m, {}, "Extensions")) {
      as = acceptedAs::validationData;
    } else if (Dict od = oldObj->GetDict(), nd = newObj->GetDict();
               od && nd && !equalObj(od.Get("V"), nd.Get("V")) && roles.locks.locked(ctx.fullName(newR, nd))) {
      verdict = base::Sprintf("trường \"%s\" bị khóa khi ký nhưng bị đổi giá trị", ctx.fullName(newR, nd));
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

base::Result<ChangeReport> FileChanges::After(std::int64_t signedEnd) {
  shared& file = *s_;
  if (file.ctx.Done()) return file.ctx.Err();
  const std::string_view data = file.data;
  ChangeReport rep;
  const auto len = static_cast<std::int64_t>(data.size());
  // Each text once: the structural checks and the object comparison may find the same change.
  auto problem = [&](std::string text) {
    if (std::find(rep.Problems.begin(), rep.Problems.end(), text) == rep.Problems.end()) rep.Problems.push_back(std::move(text));
    rep.Allowed = false;
  };

  if (gapNotOneHexString(file.listed, data, signedEnd)) {
    problem("phần giữa hai vùng được ký không phải đúng một chuỗi hex");
  }
  if (signedEnd >= len) return rep;

  std::int64_t cut = std::max<std::int64_t>(signedEnd, 0);
  std::string_view signedPart = data.substr(0, static_cast<std::size_t>(cut));
  auto oldOpen = Open(signedPart);
  if (!oldOpen.ok()) return base::Errorf("không đọc được phiên bản đã ký: %v", oldOpen.error().Message());
  if (base::Error err = file.openNewest()) return err;
  Reader& oldR = **oldOpen;
  Reader& newR = **file.newest;
  file.scanFrom(cut);
  changeCtx ctx{oldR, newR, scanRevisions(data, cut, file.eofs, file.usable), file.usable, file.sigKidField, 0, {}, {}, false, false, false};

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
  checkBytesAfter(file, cut, !wholeRevision, newR, ctx.revs, problem);
  if (file.ctx.Done()) return file.ctx.Err();
  auto headers = std::lower_bound(file.headers.begin(), file.headers.end(), static_cast<std::size_t>(cut),
                                  [](const ObjectHeader& h, std::size_t pos) { return h.start < pos; });
  for (std::string& p : SectionProblems(oldR, newR, cut, {headers, file.headers.end()}, ctx.revs.ends, describe)) {
    problem(std::move(p));
  }

  ctx.level = certificationLevel(oldR, oldCat);
  if (!file.sigKidsFound) {
    file.sigKidsFound = true;
    ctx.findSigKids(fieldsOf(newR, file.newCat));
  }
  const signedRoles roles = findRoles(file, ctx, oldCat);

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

  std::vector<std::int64_t> timestampOrNothing;
  judgeObjects(file, ctx, roles, uses, rep, changes, timestampOrNothing, problem);
  if (file.ctx.Done()) return file.ctx.Err();
  for (std::int64_t r : uses.freshNamed) {
    problem(base::Sprintf("đối tượng %d được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký", r));
  }
  addNotesAndOverlays(ctx, rep);
  // What only a document timestamp changed is no change when a timestamp came; otherwise it is one.
  if (!ctx.tsAdded) changes.accepted.insert(changes.accepted.end(), timestampOrNothing.begin(), timestampOrNothing.end());
  std::sort(changes.accepted.begin(), changes.accepted.end());
  if (ctx.level == 1 && !changes.accepted.empty()) forbidAllChanges(ctx, changes.accepted, rep, problem);
  return rep;
}

}  // namespace pdf
