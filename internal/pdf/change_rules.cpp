/*
 * Compares the signed revision of a PDF (oldR) with its newest one (newR) and judges what was
 * added or filled in since. ChangeCtx carries the state: arrayExtendOK judges the entries a list
 * gained, returning a text for a forbidden change and otherwise recording notes, overlays, covered
 * areas and later paint. coverOverlays turns the recorded areas and paint into overlays, so it has
 * to run after the lists and filled fields have been judged. Field lookups climb /Parent and, in
 * the newest revision, fall back on sigKidField, which findSigKids must fill first. The table of
 * added entries holds only facts of the newest revision; what depends on the signed one is worked
 * out again in each context.
 */
#include "internal/pdf/change_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/format.h"
#include "internal/pdf/checked.h"

namespace pdf {
const std::set<std::string, std::less<>>& markupSubtypes() {
  static const std::set<std::string, std::less<>> s{"Stamp",     "Text",      "FreeText", "Popup",    "Highlight",
                                                    "Underline", "StrikeOut", "Squiggly", "Ink",      "Square",
                                                    "Circle",    "Line",      "Polygon",  "PolyLine", "Caret"};
  return s;
}

// Both dictionaries are walked, since a walk of a alone would miss a key that only b has. The
// first differing key ends the search, so the text names one key even when several differ.
std::string diffDictExcept(const Dict& a, const Dict& b, const std::vector<std::string_view>& ignored,
                           std::string_view subject, Reader* ra, Reader* rb) {
  auto skip = [&](std::string_view k) { return std::find(ignored.begin(), ignored.end(), k) != ignored.end(); };
  for (const Dict* d : {&a, &b}) {
    for (const auto& [k, v] : d->Entries()) {
      if (skip(k)) continue;
      const bool same = ra && rb ? equalObj(a.Get(k), b.Get(k), *ra, *rb, k)
                                 : equalObj(a.Get(k), b.Get(k), nullptr, nullptr, k);
      if (!same) return base::Sprintf("%s bị sửa khóa /%s", subject, k);
    }
  }
  return {};
}

// /Type comes before the kind of value because it tells a reader more, and a stream without one
// falls back on its /Subtype. The result is only wording for a message; no decision here rests on
// it.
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

int certificationLevel(Reader& r, const Object& catalog) {
  if (!catalog.IsDict()) return 0;
  Object perms = r.R(catalog.GetDict().Get("Perms"));
  if (!perms.IsDict()) return 0;
  Object sig = r.R(perms.GetDict().Get("DocMDP"));
  if (!sig.IsDict()) return 0;
  Object refs = r.R(sig.GetDict().Get("Reference"));
  const Array* list = refs.GetArray();
  if (!list) return 0;
  // The first reference that uses the DocMDP transform decides, and later ones are not looked at.
  // References that are no dictionary or use another transform are passed over, and when none is
  // left the document counts as not certified.
  for (const Object& e : *list) {
    Object ref = r.R(e);
    if (!ref.IsDict() || !r.R(ref.GetDict().Get("TransformMethod")).IsName("DocMDP")) continue;
    Object params = r.R(ref.GetDict().Get("TransformParams"));
    std::optional<std::int64_t> p;
    if (params.IsDict()) p = AsInt(r.R(params.GetDict().Get("P")));
    // A /P that is missing or no number also gives 2, as does one out of range: /P 3 gives 3, /P 5
    // gives 2, and no /TransformParams gives 2.
    return p && *p >= 1 && *p <= 3 ? static_cast<int>(*p) : 2;
  }
  return 0;
}

// The tree is walked with a stack of its own, not by recursion, so a deeply nested file cannot
// exhaust the call stack. Entries are pushed in reverse so that they come off in file order, a
// field before its kids: with fields [A, B] and A holding [A1, A2], fn sees A, A1, A2, B.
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
    // Roots have depth 0, so an entry at depth 20 is still visited and its kids are dropped. The
    // test stands before the number is marked as seen, so an object met too deep can still be
    // visited by a shorter path.
    if (depth > 20) continue;
    // Only indirect entries can be recognised again, by object number, which is what breaks a
    // /Kids loop. A direct dictionary has no number and is bounded by the depth alone.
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

// A /Parent that is a dictionary wins over the /Kids lookup. The fallback serves the newest
// revision only, because sigKidField describes that one; for the signed revision whatever /Parent
// gave is returned, even null.
Object ChangeCtx::parentOf(Reader& r, const Dict& d, std::int64_t num) {
  Object parent = in(r, d.Get("Parent"));
  if (parent.IsDict() || &r != &newR) return parent;
  if (auto it = sigKidField.find(num); it != sigKidField.end()) return Object(it->second);
  return Object();
}

// A key whose value is not wanted does not end the search, which goes on to the parent. Only the
// first step uses num and the /Kids fallback; further up, /Parent alone is followed. The limit of
// ten dictionaries also ends a /Parent chain that loops.
Object ChangeCtx::inherited(Reader& r, const Dict& d, std::int64_t num, const char* key,
                            bool (*wanted)(const Object&)) {
  Dict cur = d;
  for (int i = 0; i < 10 && cur; ++i) {
    if (cur.Has(key)) {
      Object v = in(r, cur.Get(key));
      if (wanted(v)) return v;
    }
    Object parent = i == 0 ? parentOf(r, cur, num) : in(r, cur.Get("Parent"));
    if (!parent.IsDict()) break;
    cur = parent.GetDict();
  }
  return Object();
}

// A /V that resolves to null counts as absent, so a widget with a null value still takes its
// parent's.
Object ChangeCtx::fieldValue(Reader& r, const Dict& d, std::int64_t num) {
  return inherited(r, d, num, "V", [](const Object& v) { return !v.IsNull(); });
}

std::string ChangeCtx::fieldType(Reader& r, const Dict& d, std::int64_t num) {
  Object ft = inherited(r, d, num, "FT", [](const Object& v) { return v.GetName() != nullptr; });
  const Name* n = ft.GetName();
  return n ? n->V : std::string();
}

// Parts are gathered from the field up and joined in reverse: "Amount" and then "Form" give
// "Form.Amount". An ancestor without a /T string adds no part and no dot. FieldLocks::locked
// compares names in this form.
std::string ChangeCtx::fullName(Reader& r, const Dict& d) {
  std::vector<std::string> parts;
  Dict cur = d;
  for (int i = 0; i < 10 && cur; ++i) {
    Object t = in(r, cur.Get("T"));
    if (const String* s = t.GetString()) parts.push_back(DecodeTextString(s->B));
    Object parent = in(r, cur.Get("Parent"));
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

std::int64_t ChangeCtx::numOf(const Object& entry) {
  const Ref* r = entry.GetRef();
  return r ? r->Num : -1;
}

bool ChangeCtx::isSigFieldOrWidget(const Object& entry) {
  Object o = newR.R(entry);
  if (!o.IsDict()) return false;
  // Viewers draw an annotation by its subtype whatever its field type: only a widget (or a field
  // without one of its own) is a signature's.
  const std::string subtype = subtypeOf(o.GetDict());
  if (!subtype.empty() && subtype != "Widget") return false;
  return fieldType(newR, o.GetDict(), numOf(entry)) == "Sig";
}

// Type 1 is an object with an offset of its own. Type 2 lies inside an object stream, so the
// offset is that of the stream, which must itself be of type 1. A free entry gives -1.
std::int64_t ChangeCtx::writtenAt(std::int64_t num) const {
  std::optional<XrefEntry> e = newR.Entry(num);
  if (!e) return -1;
  if (e->typ == 1) return e->offset;
  if (e->typ != 2) return -1;
  std::optional<XrefEntry> s = newR.Entry(e->stm);
  return s && s->typ == 1 ? s->offset : -1;
}

// The range must be one of sigRanges and the widget must have been written before the range ends.
// With /ByteRange [0 1000 3000 500] the end is 3500: a widget written at 3400 passes, one
// rewritten at 3600 does not. An element that is no number counts as 0, and the sum saturates so
// that huge values cannot overflow.
bool ChangeCtx::carriesListedSignature(const Dict& widget, std::int64_t num) {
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
  return sigRanges.count(range) > 0 && at < saturatingAdd(range[2], range[3]);
}

bool ChangeCtx::isNew(std::int64_t num) const {
  std::optional<XrefEntry> e = oldR.Entry(num);
  return !e || e->typ == 0;
}

// The shape depends on the newest revision alone and can be kept for the whole file, while whether
// an object is new depends on the signed revision at hand. Keeping the two apart lets
// arrayExtendOK reuse the stored shape for each signature.
bool ChangeCtx::docTimestamp(const Object& entry) {
  std::vector<std::int64_t> mustBeNew;
  return docTimestampShape(entry, mustBeNew) &&
         std::all_of(mustBeNew.begin(), mustBeNew.end(), [&](std::int64_t num) { return isNew(num); });
}

// mustBeNew is filled as the checks go on, so it means something only when the result is true. It
// receives the entry, the parent when the entry is a bare widget, and the signature dictionary
// when /V is a reference.
bool ChangeCtx::docTimestampShape(const Object& entry, std::vector<std::int64_t>& mustBeNew) {
  const Ref* ref = entry.GetRef();
  if (!ref) return false;
  mustBeNew.push_back(ref->Num);
  Object o = newR.R(entry);
  if (!o.IsDict()) return false;
  Dict field = o.GetDict();
  if (!field.Has("FT")) {
    // A widget of the field, which it names as its /Parent.
    const Ref* parent = field.Get("Parent").GetRef();
    if (!parent) return false;
    mustBeNew.push_back(parent->Num);
    Object p = newR.R(*parent);
    if (!p.IsDict()) return false;
    field = p.GetDict();
  }
  if (!newR.R(field.Get("FT")).IsName("Sig")) return false;
  const Object& v = field.Get("V");
  if (const Ref* vr = v.GetRef()) mustBeNew.push_back(vr->Num);
  Object sig = newR.R(v);
  if (!sig.IsDict()) return false;
  Dict d = sig.GetDict();
  if (!newR.R(d.Get("Type")).IsName("DocTimeStamp") && !newR.R(d.Get("SubFilter")).IsName("ETSI.RFC3161")) {
    return false;
  }
  // Only a timestamp that shows nothing is exempt; one that shows is judged as any later signature.
  // Its widgets: the entry, the field when it is its own widget, and the field's kids (a dictionary
  // without kids is a widget, judged by its Rect even when it has none).
  auto isWidget = [&](const Dict& w) {
    return w.Has("Rect") || !w.Has("Kids") || newR.R(w.Get("Subtype")).IsName("Widget");
  };
  std::vector<Dict> widgets;
  if (isWidget(o.GetDict())) widgets.push_back(o.GetDict());
  // A field that is its own widget is the same dictionary as the entry and would otherwise be
  // judged twice.
  if (field != o.GetDict() && isWidget(field)) widgets.push_back(field);
  Object kids = newR.R(field.Get("Kids"));
  if (const Array* k = kids.GetArray()) {
    for (const Object& kid : *k) {
      Object w = newR.R(kid);
      if (w.IsDict()) widgets.push_back(w.GetDict());
    }
  }
  return std::all_of(widgets.begin(), widgets.end(), [&](const Dict& w) { return invisible(w); });
}

// forEachField visits a field before its kids, so a kid without /Parent is already in the map when
// its own type is looked up, and nested signature fields are found too. emplace keeps the first
// field that names a kid.
void ChangeCtx::findSigKids(const Object& fields) {
  forEachField(newR, nullptr, fields, [&](const Object& entry, const Dict& d) {
    Object kids = newR.R(d.Get("Kids"));
    const Array* k = kids.GetArray();
    if (!k || fieldType(newR, d, numOf(entry)) != "Sig") return;
    for (const Object& kid : *k) {
      if (const Ref* kr = kid.GetRef()) sigKidField.emplace(kr->Num, d);
    }
  });
}

double ChangeCtx::pageArea(const Page* page) {
  if (!page) return 0;
  // A box with one pair of corners swapped gives a negative product; fabs gives it the same area
  // as the box written in order.
  auto areaOf = [](const Rect& c) { return std::fabs((c[3] - c[1]) * (c[2] - c[0])); };
  // Viewers that inherit along /Parent and those that follow the tree show different boxes: the
  // smaller is the one a cover can fill.
  double a = areaOf(page->CropBox);
  if (page->ParentCropBox) a = std::min(a, areaOf(*page->ParentCropBox));
  // A page whose area is no usable number (a box too small or too large to multiply out) counts as
  // the smallest area: whatever shows there covers most of it.
  return std::isfinite(a) && a > 0 ? a : std::numeric_limits<double>::min();
}

std::string ChangeCtx::subtypeOf(const Dict& d) {
  Object st = newR.R(d.Get("Subtype"));
  const Name* n = st.GetName();
  return n ? n->V : std::string();
}

// num must be that of an indirect object. numOf gives -1 for a direct entry, so a num of -1 would
// match any page that lists a direct annotation.
std::vector<const Page*> ChangeCtx::pagesHolding(const Dict& widget, std::int64_t num) {
  // Viewers draw a widget on each page whose /Annots lists it, whatever its /P names.
  std::vector<const Page*> out;
  for (const auto& [n, page] : pageOf) {
    Object annots = newR.R(page.Dict.Get("Annots"));
    const Array* a = annots.GetArray();
    if (a && std::any_of(a->begin(), a->end(), [&](const Object& e) { return numOf(e) == num; })) {
      out.push_back(&page);
    }
  }
  if (!out.empty()) return out;
  if (const Ref* p = widget.Get("P").GetRef()) {
    if (auto it = pageOf.find(p->Num); it != pageOf.end()) out.push_back(&it->second);
  }
  return out;
}

double ChangeCtx::rectArea(Reader& r, const Object& rect) {
  // Viewers still draw what is not four numbers (strings read as numbers, the first four of more):
  // its size is unknown, counted as covering any page.
  constexpr double unknown = std::numeric_limits<double>::infinity();
  Object o = r.R(rect);
  const Array* a = o.GetArray();
  if (!a || a->size() != 4) return unknown;
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    Object e = r.R((*a)[i]);
    std::optional<double> f = e.IsNumber() ? AsFloat(e) : std::nullopt;
    if (!f || !std::isfinite(*f)) return unknown;
    v[i] = *f;
  }
  return std::fabs((v[2] - v[0]) * (v[3] - v[1]));
}

bool ChangeCtx::invisible(const Dict& widget) {
  // Viewers take the flags only from a positive whole number (6.0 included); anything else, a
  // negative or fractional number among them, leaves the widget with no flags: shown.
  std::int64_t f = 0;
  Object fo = newR.R(widget.Get("F"));
  if (const std::int64_t* i = fo.GetInt(); i && *i > 0) f = *i;
  // The bound is 2^63, the first double too large for int64; converting such a value would be
  // undefined behaviour, so it is tested before the cast.
  if (const double* d = fo.GetReal(); d && *d > 0 && *d < 9223372036854775808.0 && std::trunc(*d) == *d) {
    f = static_cast<std::int64_t>(*d);
  }
  // Hidden (2) shows it nowhere; NoView (32) on no screen, but Print (4) still prints it.
  if ((f & 2) != 0 || ((f & 32) != 0 && (f & 4) == 0)) return true;
  if (rectArea(newR, widget.Get("Rect")) > 0) return false;
  // A Rect without area hides only a widget with nothing to draw: no normal appearance, or one
  // whose box is empty (as our invisible signatures write it).
  Object ap = newR.R(widget.Get("AP"));
  if (!ap.IsDict()) return true;
  Object n = newR.R(ap.GetDict().Get("N"));
  std::vector<Stream> drawn;
  if (Stream st = n.GetStream()) {
    drawn.push_back(st);
  } else if (n.IsDict()) {
    for (const auto& [state, v] : n.GetDict().Entries()) {
      if (Stream st = newR.R(v).GetStream()) drawn.push_back(st);
    }
  }
  // With nothing drawn the result is true. A stream without a /BBox has an unknown, infinite area
  // in rectArea, so it counts as drawing something and the widget as shown.
  return std::all_of(drawn.begin(), drawn.end(),
                     [&](const Stream& st) { return rectArea(newR, st->Dict.Get("BBox")) == 0; });
}

// The object must be absent from the signed revision, written at or after the end of its bytes,
// and in a revision that is itself signed. An object added by an unsigned update fails the last
// test.
bool ChangeCtx::inSignedRevision(const Object& entry) {
  const Ref* ref = entry.GetRef();
  if (!ref || !isNew(ref->Num)) return false;
  std::int64_t offset = writtenAt(ref->Num);
  if (offset < static_cast<std::int64_t>(oldR.Data.size())) return false;
  return revs.signedRevs.count(revs.revisionOf(offset)) > 0;
}

// Only levels 1 and 2 return a problem. At levels 0 and 3 the addition is recorded in notes or
// overlays and the result is empty, which the caller reads as allowed.
std::string ChangeCtx::annotationAdded(const std::string& subtype, bool large, bool stampOfSignature) {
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

bool ChangeCtx::preparedWidgetPlaced(const Object& entry, const Dict& widget, const Page* page) {
  const Ref* ref = entry.GetRef();
  // An object the update made cannot be a signed widget shown again, so it needs none of the tests
  // below.
  if (!ref || isNew(ref->Num)) return true;
  const Ref* p = widget.Get("P").GetRef();
  if (!page || !p || p->Num != page->Ref.Num) return false;
  // A prepared field was still empty when signed.
  Object old = oldValue(entry);
  if (!old.IsDict() || !fieldValue(oldR, old.GetDict(), ref->Num).IsNull()) return false;
  auto pages = oldR.Pages();
  if (!pages.ok()) return false;
  for (const Page& old : *pages) {
    Object annots = oldValue(old.Dict.Get("Annots"));
    const Array* a = annots.GetArray();
    if (a && std::any_of(a->begin(), a->end(), [&](const Object& e) { return numOf(e) == ref->Num; })) return false;
  }
  return true;
}

// The result refers either to the shared table or to scratch, so scratch must outlive its use.
// References into a std::map stay valid when later entries are added. A direct entry has no number
// to be stored under and is worked out at each call.
const AddedEntry& ChangeCtx::addedFacts(const Object& entry, AddedEntry& scratch) {
  const std::int64_t num = numOf(entry);
  if (num >= 0) {
    if (auto it = added.find(num); it != added.end()) return it->second;
  }
  AddedEntry& f = scratch;
  f.resolved = newR.R(entry);
  f.sigWidget = isSigFieldOrWidget(entry);
  f.timestampShape = f.sigWidget && docTimestampShape(entry, f.timestampNew);
  if (Dict d = f.resolved.GetDict()) {
    f.subtype = subtypeOf(d);
    f.area = rectArea(newR, d.Get("Rect"));
    if (f.sigWidget) {
      f.invisible = invisible(d);
      f.carriesListed = carriesListedSignature(d, num);
    }
    if (num >= 0) f.holding = pagesHolding(d, num);
  }
  if (num < 0) return f;
  return added.emplace(num, std::move(f)).first->second;
}

// A list may only grow at its end: the old entries must come first, equal and in the same order.
// From [A, B] to [A, B, C] only C is judged; [A, C, B] is refused at the second place when C
// differs from B.
std::string ChangeCtx::arrayExtendOK(const Array& oldList, const Array& newList, bool fieldMode, const Page* page) {
  std::string subject = fieldMode ? "danh sách trường biểu mẫu" : "chú thích trên trang";
  if (newList.size() < oldList.size()) return subject + " bị xóa bớt";
  for (std::size_t i = 0; i < oldList.size(); ++i) {
    if (!equalObj(oldList[i], newList[i], oldR, newR)) return subject + " bị sửa";
  }
  for (std::size_t i = oldList.size(); i < newList.size(); ++i) {
    const Object& entry = newList[i];
    AddedEntry scratch;
    const AddedEntry& facts = addedFacts(entry, scratch);
    const bool sigWidget = facts.sigWidget;
    // Long-term validation adds invisible document timestamps whatever the certification allows.
    const bool timestamp = sigWidget && facts.timestampShape &&
                           std::all_of(facts.timestampNew.begin(), facts.timestampNew.end(),
                                       [&](std::int64_t num) { return isNew(num); });
    // This flag is only ever raised here, never cleared, so its value from before the call carries
    // over.
    otherAdded = otherAdded || !timestamp;
    if (sigWidget && fieldMode) {
      (timestamp ? tsAdded : sigAdded) = true;
      continue;
    }
    if (!sigWidget && fieldMode) return subject + " được thêm mục không phải chữ ký";
    if (!facts.resolved.IsDict()) return subject + " được thêm mục không hợp lệ";
    Dict d = facts.resolved.GetDict();
    const std::string& subtype = facts.subtype;
    // A list shared by several pages shows the entry on each of them: it is measured on every one.
    std::vector<const Page*> on;
    if (page) on = facts.holding;
    // A direct entry has no pages in facts.holding, so the page being judged is added; otherwise
    // its area would be measured on no page.
    if (page && std::none_of(on.begin(), on.end(), [&](const Page* p) { return p->Ref.Num == page->Ref.Num; })) {
      on.push_back(page);
    }
    std::vector<bool> largeOn;
    for (const Page* p : on) {
      const double area = pageArea(p);
      // On a page of 600 by 800 (480000) the limit is 144000: a 400 by 400 annotation (160000) is
      // large, a 300 by 400 one (120000) is not. An infinite area is large on any page.
      largeOn.push_back(area > 0 && facts.area > 0.3 * area);
    }
    const bool large = std::find(largeOn.begin(), largeOn.end(), true) != largeOn.end();
    auto coverAll = [&] {
      for (std::size_t k = 0; k < on.size(); ++k) cover(on[k], d, numOf(entry), largeOn[k]);
    };
    if (sigWidget) {
      // A signature widget passes when it cannot be seen, or shows a signature of this file
      // (judged by what it paints over, certified or not: a later signer could hide content
      // under it). An empty one that paints over the page is judged as an annotation.
      if (facts.invisible) continue;
      if (preparedWidgetPlaced(entry, d, page) && facts.carriesListed) {
        (timestamp ? tsAdded : sigAdded) = true;
        if (level != 1 || timestamp) paints(on, d, numOf(entry), false);
        continue;
      }
      otherAdded = true;
    } else if (!markupSubtypes().count(subtype)) {
      return subject + " được thêm mục không phải chữ ký hay chú thích";
    }
    // A further stamp of a later signature is judged by what it paints over, whatever its size.
    const bool stamp = !sigWidget && subtype == "Stamp" && inSignedRevision(entry);
    if (stamp) {
      paints(on, d, numOf(entry), false);
    } else {
      coverAll();
    }
    if (std::string p = annotationAdded(subtype, large && !stamp, stamp); !p.empty()) return p;
  }
  return {};
}

// An annotation met again on the same page, through a shared list for instance, is counted once by
// its number. Direct annotations share -1, so they are not checked for repeats and each call adds
// its area.
void ChangeCtx::cover(const Page* page, const Dict& d, std::int64_t num, bool large) {
  if (!page) return;
  PageCover& c = covered[page->Ref.Num];
  if (num >= 0 && !c.counted.insert(num).second) return;
  c.page = pageArea(page);
  const double a = rectArea(newR, d.Get("Rect"));
  c.area += a;
  c.large = c.large || large;
  // The empty-subtype test lets the first annotation name the overlay even when its own area is 0.
  if (a > c.largest || c.subtype.empty()) {
    c.largest = std::max(c.largest, a);
    c.subtype = subtypeOf(d);
  }
}

void ChangeCtx::coverOverlays() {
  for (const auto& [num, c] : covered) {
    // Two annotations of 80000 on a page of 480000 are each below the 30 % limit, but their sum of
    // 160000 exceeds 144000 and gives an overlay. Pages with a large one are skipped because
    // annotationAdded has already reported it.
    if (!c.large && c.page > 0 && c.area > 0.3 * c.page) {
      overlays.push_back("có thêm hình/chú thích lớn (" + c.subtype + ") đè lên trang sau khi ký");
    }
  }
  // A context that ends leaves the judgement unfinished; the caller returns its error.
  base::Result<std::vector<HiddenOnPage>> hidden = PaintedOver(oldR, newR, laterPaint,
                                                               stop ? *stop : base::Context::Background());
  if (!hidden.ok()) return;
  for (const HiddenOnPage& h : *hidden) {
    overlays.push_back(
        base::Sprintf("có thêm hình/chữ (%s) đè lên nội dung đã ký ở trang %d", h.subtype, h.page->Index + 1));
  }
}

Array ChangeCtx::fieldList(Reader& r, const Dict& form) {
  Object f = r.R(form.Get("Fields"));
  if (const Array* a = f.GetArray()) return *a;
  return {};
}

// Inherited values are compared, so a change made in the parent field counts as a change of each
// widget that takes its value from there.
bool ChangeCtx::valueChanged(const Dict& o, const Dict& n, std::int64_t num) {
  return !equalObj(fieldValue(oldR, o, num), fieldValue(newR, n, num), oldR, newR);
}

bool ChangeCtx::readOnly(Reader& r, const Dict& d, std::int64_t num) {
  // The nearest /Ff decides, whatever it holds.
  Object ff = inherited(r, d, num, "Ff", [](const Object&) { return true; });
  // /Ff 3 has bit 1 set and is read-only, /Ff 2 is not; a value that is no number counts as 0.
  return (AsInt(ff).value_or(0) & 1) != 0;
}

void ChangeCtx::filledShown(std::int64_t num) {
  base::Result<Object> now = newR.GetObject(num);
  if (!now.ok() || !now->IsDict()) return;
  Dict n = now->GetDict();
  // The flag is set before visibility is tested, because a filled field counts as filled even when
  // its widget shows nothing.
  if (fieldType(newR, n, num) != "Sig") formFilled = true;
  if (!n.Has("Rect") || invisible(n)) return;
  shownOnItsPages(n, num);
}

void ChangeCtx::shownOnItsPages(const Dict& n, std::int64_t num) { paints(pagesHolding(n, num), n, num, true); }

void ChangeCtx::paints(const std::vector<const Page*>& on, const Dict& d, std::int64_t num, bool replaces) {
  // The same object met again on a page is drawn once there (PaintedOver keeps the first).
  const std::string subtype = subtypeOf(d);
  for (const Page* page : on) laterPaint.push_back({page, d, num, replaces, subtype.empty() ? "Widget" : subtype});
}

std::vector<ChangeCtx::AppearanceOf> ChangeCtx::filledAppearances(const Object& fields, const FieldLocks& locks) {
  std::vector<AppearanceOf> out;
  forEachField(oldR, &newR, fields, [&](const Object& entry, const Dict& d) {
    const Ref* ref = entry.GetRef();
    if (!ref) return;
    std::string ft = fieldType(oldR, d, ref->Num);
    bool form = ft == "Tx" || ft == "Ch" || ft == "Btn";
    // Level 1 rules out form fields but not signature fields, which go on to the tests below.
    if (ft != "Sig" && (!form || level == 1)) return;
    if (locks.locked(fullName(oldR, d)) || (form && readOnly(oldR, d, ref->Num))) return;
    base::Result<Object> now = newR.GetObject(ref->Num);
    if (!now.ok() || !now->IsDict()) return;
    Dict n = now->GetDict();
    // A form field counts once its value differs. A signature field must have been empty when
    // signed and now carry a listed signature, so replacing an existing signature does not
    // qualify.
    bool filled = form ? valueChanged(d, n, ref->Num)
                       : fieldValue(oldR, d, ref->Num).IsNull() && carriesListedSignature(n, ref->Num);
    if (!filled) return;
    AppearanceOf a;
    a.widget = ref->Num;
    const Object& apv = d.Get("AP");
    if (const Ref* r = apv.GetRef()) a.objects.insert(r->Num);
    Object ap = oldValue(apv);
    if (!ap.IsDict()) return;
    // An appearance is either a stream or a dictionary of states, and both levels are collected:
    // /N << /Yes 12 0 R /Off 13 0 R >> gives 12 and 13, plus the number of the /N dictionary if
    // that is indirect. Direct objects have no number and are left out.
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

FieldLocks ChangeCtx::locksOf(const Object& fields) {
  FieldLocks locks;
  forEachField(oldR, &newR, fields, [&](const Object&, const Dict& d) {
    Object v = oldValue(d.Get("V"));
    // A field without a signature dictionary as its value locks nothing, even when it has a /Lock.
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

// A missing or mistyped step gives null, which forEachField treats as no fields. Only the array
// itself is resolved: its entries stay references, and the walk needs their numbers.
Object fieldsOf(Reader& r, const Object& catalog) {
  if (!catalog.IsDict()) return Object();
  Object form = r.R(catalog.GetDict().Get("AcroForm"));
  if (!form.IsDict()) return Object();
  return r.R(form.GetDict().Get("Fields"));
}

}  // namespace pdf
