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
  for (std::size_t i = 0; i < info.ends.size(); ++i) {
    for (const SignatureInfo& s : sigs) {
      std::int64_t e = signedEndOf(s);
      if (e >= info.ends[i] - 2 && e <= info.ends[i] + 2) {
        info.signedRevs.insert(i);
        break;
      }
    }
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
  bool sigAdded = false;  // a signature (or document timestamp) was added or filled in later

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
    forEachField(oldR, &newR, fields, [&](const Object& entry, const Dict& d) {
      std::string ft = fieldType(oldR, d, numOf(entry));
      if (ft != "Tx" && ft != "Ch" && ft != "Btn") return;
      Object ap = oldValue(d.Get("AP"));
      if (!ap.IsDict()) return;
      for (const char* k : {"N", "D", "R"}) {
        const Object& a = ap.GetDict().Get(k);
        if (const Ref* r = a.GetRef()) out.insert(r->Num);
        Object states = oldValue(a);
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

std::optional<valueScan> scanValue(std::string_view data, std::int64_t offset, std::int64_t num) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size()) return std::nullopt;
  const std::size_t n = data.size();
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
  // An array of numbers and brackets alone (widths, a matrix) names nothing: found with a few byte
  // searches instead of token by token. Its brackets balance before the first "endobj", so the
  // array the parser reads closes before it, whatever words lie inside.
  skipWS();
  if (std::size_t e = p < n && data[p] == '[' ? data.find("endobj", p) : std::string_view::npos; e != std::string_view::npos) {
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
      std::size_t close = data.find('>', p);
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
  std::string_view data;
  std::vector<SignatureInfo> listed;  // the file's signatures, as the listing gives them
  std::vector<SignatureInfo> usable;  // those whose ranges are their own
  bool newestOpened = false;
  base::Result<std::unique_ptr<Reader>> newest = std::unique_ptr<Reader>();

  // Of the newest revision, found once.
  Object newCat;
  std::int64_t root = 0;
  std::map<std::int64_t, Page> pageOf;    // page objects
  std::map<std::int64_t, Page> annotsOf;  // indirect /Annots arrays
  std::int64_t formNum = -1, fieldsNum = -1, infoNum = -1, metaNum = -1;
  std::vector<std::int64_t> nums;  // the numbers of its table, ascending
  std::map<std::int64_t, Dict> sigKidField;
  bool sigKidsFound = false;
  std::map<std::string, std::set<std::int64_t>> ltvReach;  // what /DSS and /Extensions reach, by key

  // Byte scans from `scannedFrom` on (the smallest signed end asked for so far).
  std::int64_t scannedFrom = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> eofs;
  std::vector<ObjectHeader> headers;         // with offsets into data
  std::map<std::int64_t, std::int64_t> bodyEnds;  // header offset -> the end of that object's body

  // Value scans by (offset, number) of objects written at an offset, and the references of
  // objects kept in object streams by (the stream's offset, number).
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<valueScan>> scans;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> streamRefs;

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
    if (it == scans.end()) it = scans.emplace(key, scanValue(data, offset, num)).first;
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
    const ObjectHeader& h = all[i];
    const auto at = static_cast<std::int64_t>(h.start);
    if (at < skipUntil) continue;
    if (at > cut) {
      auto before = static_cast<unsigned char>(data[h.start - 1]);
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
      // Skip the object's body, so that bytes of its stream are never taken for headers; found
      // once for the file's checks.
      auto known = file.bodyEnds.find(at);
      if (known == file.bodyEnds.end()) {
        std::int64_t end = 0;
        if (const auto& v = file.scanAt(at, h.num); v && !v->stream) {
          end = static_cast<std::int64_t>(v->end);
        } else if (auto ind = newR.parseIndirectAt(at, h.num); ind.ok()) {
          if (Stream st = ind->value.GetStream()) {
            end = static_cast<std::int64_t>(st->Data.data() - data.data() + st->Data.size());
          } else if (std::size_t e2 = data.find("endobj", static_cast<std::size_t>(at)); e2 != std::string_view::npos) {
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
        for (const Page& page : *p) {
          pageOf.emplace(page.Ref.Num, page);
          if (const Ref* a = page.Dict.Get("Annots").GetRef()) annotsOf.emplace(a->Num, page);
        }
      }
      if (newCat.IsDict()) {
        Dict c = newCat.GetDict();
        const Object& af = c.Get("AcroForm");
        // An indirect form or field list that does not resolve counts as absent.
        Object form = newR.R(af);
        if (form.IsDict()) {
          if (const Ref* r = af.GetRef()) formNum = r->Num;
          const Object& ff = form.GetDict().Get("Fields");
          Object fields = newR.R(ff);
          if (const Ref* r = ff.GetRef(); r && fields.IsArray()) fieldsNum = r->Num;
        }
        if (const Ref* r = c.Get("Metadata").GetRef()) metaNum = r->Num;
        for (const char* key : {"DSS", "Extensions"}) ltvReach[key] = reachable(newR, c.Get(key));
      }
      if (const Ref* r = newR.Trailer.Get("Info").GetRef()) infoNum = r->Num;
      nums.reserve(newR.xref.size());
      for (const auto& [n, e] : newR.xref) nums.push_back(n);
      std::sort(nums.begin(), nums.end());
    }
  }
  return newest.ok() ? base::Error() : newest.error();
}

FileChanges::FileChanges(std::string_view data) : s_(std::make_unique<shared>()) {
  s_->data = data;
  if (auto listed = Signatures(data, false); listed.ok()) s_->listed = std::move(*listed);
  s_->usable = s_->listed;
  // Only signatures that cover their ranges can account for a later change.
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
}

FileChanges::FileChanges(std::unique_ptr<Reader> newest, std::vector<SignatureInfo> listed)
    : s_(std::make_unique<shared>()) {
  s_->data = newest->Data;
  s_->newest = std::move(newest);
  s_->listed = std::move(listed);
  s_->usable = s_->listed;
  std::erase_if(s_->usable, [](const SignatureInfo& s) { return !s.CoversRanges; });
}

FileChanges::~FileChanges() = default;
FileChanges::FileChanges(FileChanges&&) noexcept = default;
FileChanges& FileChanges::operator=(FileChanges&&) noexcept = default;

base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd) {
  return FileChanges(data).After(signedEnd);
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

// Long-term validation data (/DSS and its parts, /Extensions) may be updated in place: what
// both revisions reach from there, unless another rule judges it (a page, the form).
std::set<std::int64_t> validationObjects(FileChanges::shared& file, Reader& oldR, const Object& oldCat) {
  std::set<std::int64_t> ltv;
  if (oldCat.IsDict() && file.newCat.IsDict()) {
    for (const char* key : {"DSS", "Extensions"}) {
      std::set<std::int64_t> before = reachable(oldR, oldCat.GetDict().Get(key));
      const std::set<std::int64_t>& after = file.ltvReach[key];
      std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::inserter(ltv, ltv.end()));
    }
  }
  return ltv;
}

// What the signed revision fixes for the judgement of later changes.
struct signedRules {
  fieldLocks locks;
  std::set<std::int64_t> fillAppearances;  // appearances that filling a field may change
  std::set<std::int64_t> ltv;              // long-term validation data both revisions reach
};

// The object numbers the newest table uses, sorted out by what happened to them since the signed
// revision.
struct objectChanges {
  std::vector<std::int64_t> accepted;  // changed objects no rule objected to
  std::set<std::int64_t> fresh;        // in use now, absent or free in the signed revision
};

// Judges every object the newest table names against its copy in the signed revision: a removed
// or changed object is a problem unless a rule allows its change.
objectChanges judgeObjects(FileChanges::shared& file, changeCtx& ctx, const signedRules& rules, ChangeReport& rep,
                           const problemFn& problem) {
  Reader& oldR = ctx.oldR;
  Reader& newR = ctx.newR;
  const auto& pageOf = file.pageOf;
  const auto& annotsOf = file.annotsOf;
  const std::int64_t root = file.root, formNum = file.formNum, fieldsNum = file.fieldsNum, infoNum = file.infoNum,
                     metaNum = file.metaNum;
  objectChanges out;
  for (std::int64_t m : file.nums) {
    const xrefEntry& ne = newR.xref.at(m);
    std::optional<xrefEntry> oe = oldR.Entry(m);
    if (ne.typ == 0) {
      if (oe && oe->typ != 0) problem(base::Sprintf("đối tượng %d bị xóa", m));
      continue;
    }
    if (!oe || oe->typ == 0) {
      out.fresh.insert(m);
      continue;
    }
    if (*oe == ne || file.sameBytes(*oe, ne, m)) continue;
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
    } else if (rules.ltv.count(m)) {
      validationData = true;
    } else if (Dict od = oldObj->GetDict(), nd = newObj->GetDict();
               od && nd && !equalObj(od.Get("V"), nd.Get("V")) && rules.locks.locked(ctx.fullName(newR, nd))) {
      verdict = base::Sprintf("trường \"%s\" bị khóa khi ký nhưng bị đổi giá trị", ctx.fullName(newR, nd));
    } else if (ctx.sigFieldSigned(*oldObj, *newObj, m) || ctx.fieldFilled(*oldObj, *newObj, m) ||
               rules.fillAppearances.count(m)) {
      // accepted
    } else {
      verdict = base::Sprintf("đối tượng %d bị sửa (%s)", m, describe(*newObj));
    }
    if (!verdict.empty()) {
      problem(std::move(verdict));
    } else if (!validationData) {
      out.accepted.push_back(m);
    }
  }
  return out;
}

// A number that the signed revision named without holding it, filled in later: a page whose
// /Contents pointed nowhere can get content without any object of it changing. The references
// are read from the bytes of each object copy, once for the file's checks.
void checkFreshReferences(FileChanges::shared& file, Reader& oldR, const std::set<std::int64_t>& fresh,
                          const problemFn& problem) {
  if (fresh.empty()) return;
  std::vector<std::pair<std::int64_t, xrefEntry>> old(oldR.xref.begin(), oldR.xref.end());
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::int64_t> reported;
  for (const auto& [n, e] : old) {
    if (e.typ == 0) continue;
    for (std::int64_t r : file.refsOf(oldR, n, e)) {
      if (fresh.count(r) && reported.insert(r).second) {
        problem(base::Sprintf("đối tượng %d được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký", r));
      }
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
  const std::string_view data = file.data;
  ChangeReport rep;
  const auto len = static_cast<std::int64_t>(data.size());
  auto problem = [&](std::string text) {
    rep.Problems.push_back(std::move(text));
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
  changeCtx ctx{oldR, newR, scanRevisions(data, cut, file.eofs, file.usable), file.usable, file.sigKidField, 0, {}, {}, false};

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

  ctx.level = certificationLevel(oldR, oldCat);
  signedRules rules;
  Object oldFields = fieldsOf(oldR, oldCat);
  rules.locks = ctx.locksOf(oldFields);
  if (ctx.level >= 2) rules.fillAppearances = ctx.fieldAppearances(oldFields);
  if (!file.sigKidsFound) {
    file.sigKidsFound = true;
    ctx.findSigKids(fieldsOf(newR, file.newCat));
  }
  rules.ltv = validationObjects(file, oldR, oldCat);

  const objectChanges changes = judgeObjects(file, ctx, rules, rep, problem);
  checkFreshReferences(file, oldR, changes.fresh, problem);
  addNotesAndOverlays(ctx, rep);
  if (ctx.level == 1 && !changes.accepted.empty()) forbidAllChanges(ctx, changes.accepted, rep, problem);
  return rep;
}

}  // namespace pdf
