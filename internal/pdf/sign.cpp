#include "internal/pdf/sign.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/pdf/one_reading.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/serialize.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"

namespace pdf {
namespace {

constexpr std::size_t kChunk = 4u << 20;  // 4 MiB

void collectFieldNames(Reader& r, const Array& fields, std::set<std::string>& names, std::set<std::int64_t>& seen,
                       int depth) {
  if (depth > 20) return;
  for (const Object& entry : fields) {
    if (const Ref* ref = entry.GetRef()) {
      if (!seen.insert(ref->Num).second) continue;
    }
    Object o = r.R(entry);
    Dict d = o.GetDict();
    if (!d || !o.IsDict()) continue;
    Object t = r.R(d.Get("T"));
    if (const String* s = t.GetString()) names.insert(DecodeTextString(s->B));
    Object kids = r.R(d.Get("Kids"));
    if (const Array* k = kids.GetArray()) collectFieldNames(r, *k, names, seen, depth + 1);
  }
}

// A ByteWriter call that must take the whole run.
base::Error writeAll(const ByteWriter& w, std::string_view bytes, std::int64_t& written) {
  KX_TAKE(n, w(bytes));
  written += n;
  if (n != static_cast<std::int64_t>(bytes.size())) return base::New("pdf: ghi thiếu dữ liệu ra tệp đích");
  return nullptr;
}

Array rectArray(const std::array<double, 4>& r) {
  return Array{Object(r[0]), Object(r[1]), Object(r[2]), Object(r[3])};
}

std::string decimal(std::int64_t v) {
  std::string s;
  writeInt(s, v);
  return s;
}

std::string twoDigits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// A copy of `node` in which the page that `path` leads to (through /Kids arrays) is replaced by
// `replacement`; nothing when the objects are not shaped as the path says.
std::optional<Object> withDirectPage(const Object& node, const std::vector<int>& path, std::size_t depth,
                                     const Object& replacement) {
  if (depth == path.size()) {
    if (!node.IsDict()) return std::nullopt;
    return replacement;
  }
  auto at = static_cast<std::size_t>(path[depth]);
  auto into = [&](Array kids) -> std::optional<Array> {
    if (at >= kids.size()) return std::nullopt;
    auto changed = withDirectPage(kids[at], path, depth + 1, replacement);
    if (!changed) return std::nullopt;
    kids[at] = std::move(*changed);
    return kids;
  };
  if (const Array* a = node.GetArray()) {
    auto kids = into(*a);
    if (!kids) return std::nullopt;
    return Object(std::move(*kids));
  }
  if (!node.IsDict()) return std::nullopt;
  Dict d = node.GetDict().Copy();
  const Array* a = d.Get("Kids").GetArray();
  if (!a) return std::nullopt;
  auto kids = into(*a);
  if (!kids) return std::nullopt;
  d.Set("Kids", std::move(*kids));
  return Object(d);
}

}  // namespace

std::string ContentsTooSmall::Message() const { return base::Sprintf("vùng chữ ký quá nhỏ, cần %d byte", Needed); }

base::Error ErrContentsTooSmall(std::int64_t needed) { return base::Error(std::make_shared<ContentsTooSmall>(needed)); }

const base::Error& ErrCertified() {
  static const base::Error e = base::NewSentinel("tài liệu đã được chứng thực và khóa không cho ký thêm");
  return e;
}

const base::Error& ErrSingleAppearance() {
  static const base::Error e = base::NewSentinel(
      "tài liệu chỉ cho phép một hình chữ ký, không đặt ở nhiều vị trí được");
  return e;
}

const base::Error& ErrCertifyFirst() {
  static const base::Error e = base::NewSentinel("chỉ chữ ký đầu tiên của tài liệu mới là chữ ký chứng thực được");
  return e;
}

std::string PDFDate(const base::Time& t) {
  base::CivilTime c = t.Civil();
  std::string out = "D:";
  char year[8];
  auto r = std::to_chars(year, year + sizeof year, c.year);
  for (int i = static_cast<int>(r.ptr - year); i < 4; ++i) out.push_back('0');
  out.append(year, r.ptr);
  out += twoDigits(c.month) + twoDigits(c.day) + twoDigits(c.hour) + twoDigits(c.minute) + twoDigits(c.second);
  int off = t.Offset();
  out.push_back(off < 0 ? '-' : '+');
  off = std::abs(off);
  out += twoDigits(off / 3600) + "'" + twoDigits((off % 3600) / 60) + "'";
  return out;
}

std::int64_t EstimateContentsSize(const std::vector<std::string>& certificates, bool timestamp) {
  std::int64_t s = 3000;
  for (const auto& c : certificates) s += static_cast<std::int64_t>(c.size()) + 16;
  if (timestamp) s += 9000;
  return (s + 3071) / 1024 * 1024;
}

int docMDP(Reader& r, const Dict& catalog) {
  Dict perms = r.R(catalog.Get("Perms")).GetDict();
  if (!perms) return 0;
  Dict mdp = r.R(perms.Get("DocMDP")).GetDict();
  if (!mdp) return 0;
  Object refs = r.R(mdp.Get("Reference"));
  const Array* arr = refs.GetArray();
  if (!arr) return 0;
  Dict ref;
  for (const Object& e : *arr) {
    Object o = r.R(e);
    if (o.IsDict()) {
      ref = o.GetDict();
      break;
    }
  }
  if (!ref) return 0;
  Object tp = r.R(ref.Get("TransformParams"));
  if (!tp.IsDict()) return 2;
  std::optional<std::int64_t> p = AsInt(r.R(tp.GetDict().Get("P")));
  if (p && *p >= 1 && *p <= 3) return static_cast<int>(*p);
  return 2;
}

namespace {

// Every placement names a page of the file.
base::Error checkPlacements(const std::vector<Placement>& placements, const std::vector<Page>& pages) {
  for (const Placement& p : placements) {
    if (p.Page < 0 || static_cast<std::size_t>(p.Page) >= pages.size()) {
      return base::Errorf("trang %d không tồn tại (tệp có %d trang)", static_cast<std::int64_t>(p.Page) + 1,
                          static_cast<std::int64_t>(pages.size()));
    }
  }
  return nullptr;
}

// The interactive form and its field list as the update starts them, with the numbers of the
// objects they live in when they are indirect.
struct FormParts {
  Dict form;
  bool formIndirect = false;
  std::int64_t formNum = 0;
  Array fields;
  bool fieldsIndirect = false;
  std::int64_t fieldsNum = 0;
};

// An indirect form that does not resolve is taken as absent, so its old number is never replaced
// by a dictionary that a new object may also claim.
FormParts readForm(Reader& r, const Dict& catalog) {
  FormParts f;
  const Object& af = catalog.Get("AcroForm");
  if (const Ref* fr = af.GetRef()) {
    Object o = r.R(af);
    if (o.IsDict()) {
      f.form = o.GetDict().Copy();
      f.formIndirect = true;
      f.formNum = fr->Num;
    } else {
      f.form = NewDict();
    }
  } else if (af.IsDict()) {
    f.form = af.GetDict().Copy();
  } else {
    f.form = NewDict();
  }

  const Object& fo = f.form.Get("Fields");
  if (const Ref* fr = fo.GetRef()) {
    Object o = r.R(fo);
    if (const Array* a = o.GetArray()) {
      f.fields = *a;
      f.fieldsIndirect = true;
      f.fieldsNum = fr->Num;
    }
  } else if (const Array* a = fo.GetArray()) {
    f.fields = *a;
  }
  return f;
}

// The asked name (or "Kestrova"), with the first number that makes it unlike every field's name.
std::string uniqueFieldName(Reader& r, const Array& fields, const std::string& asked) {
  std::set<std::string> names;
  std::set<std::int64_t> seen;
  collectFieldNames(r, fields, names, seen, 0);
  std::string base = asked.empty() ? "Kestrova" : asked;
  std::string fieldName = base;
  for (std::int64_t i = 1; names.count(fieldName); ++i) fieldName = base + decimal(i);
  return fieldName;
}

// Where the form asks viewers to make the appearances of its fields, poppler draws the widget
// from one of its own making, for a signature an empty box. A stamp annotation over the widget
// is drawn as it is by every viewer: it then carries the picture, and the widget an empty
// appearance, so that the picture is drawn once. A certification that allows only form filling
// and signing forbids the annotation: the widget keeps the picture there.
bool stampOverWidget(Reader& r, const Dict& catalog, const Dict& form, const SignOptions& opts) {
  const Object needs = r.R(form.Get("NeedAppearances"));
  return !opts.Placements.empty() && needs.GetBool() && *needs.GetBool() && docMDP(r, catalog) != 2;
}

// The signature field's widget on the first placement's page (a zero box without placements),
// showing `appearance`.
Dict signatureWidget(const std::string& fieldName, Ref sigRef, const SignOptions& opts, const Placement& first,
                     const std::vector<Page>& pages, Ref appearance) {
  Dict widget = NewDict();
  widget.Set("Type", Name{"Annot"});
  widget.Set("Subtype", Name{"Widget"});
  widget.Set("FT", Name{"Sig"});
  widget.Set("T", TextString(fieldName));
  widget.Set("V", sigRef);
  widget.Set("F", Object(132));
  if (opts.Placements.empty()) {
    widget.Set("Rect", Array{Object(0), Object(0), Object(0), Object(0)});
  } else {
    widget.Set("Rect", rectArray(first.Rect));
  }
  // /P must be a reference: a page written directly in /Kids (whose annotation list is an object
  // of its own) goes without.
  if (!pages[static_cast<std::size_t>(first.Page)].Direct())
    widget.Set("P", pages[static_cast<std::size_t>(first.Page)].Ref);
  Dict apd = NewDict();
  apd.Set("N", appearance);
  widget.Set("AP", apd);
  return widget;
}

// The picture of placement i as a stamp annotation of its own.
Dict stampAnnotation(const Placement& p, std::size_t i, const std::vector<Page>& pages, const std::string& label,
                     const std::string& fieldName, const std::string& date, Ref picture) {
  Dict st = NewDict();
  st.Set("Type", Name{"Annot"});
  st.Set("Subtype", Name{"Stamp"});
  st.Set("Rect", rectArray(p.Rect));
  if (!pages[static_cast<std::size_t>(p.Page)].Direct()) st.Set("P", pages[static_cast<std::size_t>(p.Page)].Ref);
  st.Set("F", Object(644));
  st.Set("Contents", TextString(label));
  st.Set("NM", TextString(fieldName + "-" + decimal(static_cast<std::int64_t>(i))));
  st.Set("M", String{date, false});
  Dict sap = NewDict();
  sap.Set("N", picture);
  st.Set("AP", sap);
  return st;
}

// A page written directly inside the page tree whose annotation list the signature must write:
// where it was read, and the object of its own it is given.
struct MovedPage {
  Ref holder;
  std::vector<int> path;
  Ref to;
};

// The pages the new annotations go on, each page written directly in the page tree (with no
// annotation list object of its own) given a number of its own, so that the widget can name it
// and the analysis of later changes sees a page equal to the one signed but for /Annots.
std::vector<Page> placedPages(Reader& r, Update& u, const std::vector<Page>& pages, const SignOptions& opts,
                              std::vector<MovedPage>& moved) {
  std::vector<Page> out = pages;
  std::vector<int> used{opts.Placements.empty() ? 0 : opts.Placements.front().Page};
  for (const Placement& p : opts.Placements) used.push_back(p.Page);
  for (int i : used) {
    Page& page = out[static_cast<std::size_t>(i)];
    const Object& annots = page.Dict.Get("Annots");
    // A list of its own is rewritten without the page.
    if (!page.Direct() || (annots.IsRef() && r.R(annots).IsArray())) continue;
    Ref to = u.Reserve();
    moved.push_back({page.Ref, page.Path, to});
    page.Ref = to;
    page.Path.clear();
  }
  return out;
}

// The page tree nodes that held the moved pages name their new objects instead.
base::Error movePages(Reader& r, Update& u, const std::vector<MovedPage>& moved) {
  for (const MovedPage& m : moved) {
    Object held;
    if (const Object* h = u.Get(m.holder.Num)) {
      held = *h;
    } else {
      held = r.R(Object(m.holder));
    }
    auto holder = withDirectPage(held, m.path, 0, Object(m.to));
    if (!holder) return base::New("không ghi được chú thích vào trang");
    u.Replace(m.holder.Num, r.Gen(m.holder.Num), std::move(*holder));
  }
  return nullptr;
}

// Adds the new annotations to their pages' lists, pages in the order of first use.
base::Error addToPages(Reader& r, Update& u, const std::vector<Page>& pages,
                       const std::vector<std::pair<Ref, int>>& annots) {
  std::vector<int> pageOrder;
  for (auto& [ref, pg] : annots) {
    if (std::find(pageOrder.begin(), pageOrder.end(), pg) == pageOrder.end()) pageOrder.push_back(pg);
  }
  for (int pg : pageOrder) {
    const Page& page = pages[static_cast<std::size_t>(pg)];
    const Object& pa = page.Dict.Get("Annots");
    std::vector<Object> added;
    for (auto& [ref, p] : annots) {
      if (p == pg) added.push_back(ref);
    }
    // An indirect list that does not resolve to an array counts as absent: the page gets a list
    // of its own, and the old number (perhaps beyond the table) is never written.
    const Ref* ar = pa.GetRef();
    Array list;
    bool indirect = false;
    if (ar) {
      if (const Object* held = u.Get(ar->Num); held && held->GetArray()) {
        list = *held->GetArray();
        indirect = true;
      } else {
        Object resolved = r.R(pa);
        if (const Array* a = resolved.GetArray()) {
          list = *a;
          indirect = true;
        }
      }
    }
    if (indirect) {
      list.insert(list.end(), added.begin(), added.end());
      u.Replace(ar->Num, r.Gen(ar->Num), list);
      continue;
    }
    std::int64_t num = page.Ref.Num;
    Dict pd;
    if (const Object* h = u.Get(num); h && h->IsDict()) {
      pd = h->GetDict().Copy();
    } else {
      Object held = r.R(Object(page.Ref));
      pd = held.IsDict() ? held.GetDict().Copy() : page.Dict.Copy();
    }
    Array annotsList;
    if (const Array* a = pd.Get("Annots").GetArray()) annotsList = *a;
    annotsList.insert(annotsList.end(), added.begin(), added.end());
    pd.Set("Annots", annotsList);
    u.Replace(num, r.Gen(num), pd);
  }
  return nullptr;
}

// Adds the widget to the form's fields and writes the form, and the catalog where it changes: a
// direct form becomes an object of its own, a certification names the signature in /Perms.
void linkForm(Reader& r, Update& u, const Dict& catalog, std::int64_t rootNum, FormParts& f, Ref widgetRef, Ref sigRef,
              int certify) {
  f.fields.push_back(widgetRef);
  f.form.Set("SigFlags", Object(3));
  if (f.fieldsIndirect) {
    u.Replace(f.fieldsNum, r.Gen(f.fieldsNum), f.fields);
  } else {
    f.form.Set("Fields", f.fields);
  }

  Dict cat;
  if (const Object* held = u.Get(rootNum); held && held->IsDict()) {
    cat = held->GetDict();
  } else {
    cat = catalog.Copy();
  }
  if (f.formIndirect) {
    u.Replace(f.formNum, r.Gen(f.formNum), f.form);
  } else {
    Ref formRef = u.Add(f.form);
    cat.Set("AcroForm", formRef);
    u.Replace(rootNum, r.Gen(rootNum), cat);
  }
  if (certify != 0) {
    Dict perms = r.R(cat.Get("Perms")).GetDict().Copy();
    perms.Set("DocMDP", sigRef);
    cat.Set("Perms", perms);
    u.Replace(rootNum, r.Gen(rootNum), cat);
  }
}

// The signature dictionary with its placeholders for /ByteRange and /Contents.
Dict signatureDict(const SignOptions& opts, const std::string& date) {
  std::string subFilter = opts.SubFilter.empty() ? "ETSI.CAdES.detached" : opts.SubFilter;
  std::int64_t contentsSize = opts.ContentsSize < 1 ? 16384 : opts.ContentsSize;
  Dict sig = NewDict();
  sig.Set("Type", Name{"Sig"});
  sig.Set("Filter", Name{"Adobe.PPKLite"});
  sig.Set("SubFilter", Name{subFilter});
  sig.Set("ByteRange", ByteRangePlaceholder{});
  sig.Set("Contents", ContentsPlaceholder{contentsSize});
  sig.Set("M", String{date, false});
  if (!opts.Name.empty()) sig.Set("Name", TextString(opts.Name));
  if (!opts.Reason.empty()) sig.Set("Reason", TextString(opts.Reason));
  if (!opts.Location.empty()) sig.Set("Location", TextString(opts.Location));
  if (!opts.ContactInfo.empty()) sig.Set("ContactInfo", TextString(opts.ContactInfo));
  if (opts.Certify != 0) {
    Dict params = NewDict();
    params.Set("Type", Name{"TransformParams"});
    params.Set("P", Object(opts.Certify));
    params.Set("V", Name{"1.2"});
    Dict ref = NewDict();
    ref.Set("Type", Name{"SigRef"});
    ref.Set("TransformMethod", Name{"DocMDP"});
    ref.Set("TransformParams", params);
    sig.Set("Reference", Array{ref});
  }
  if (!opts.AppName.empty()) {
    std::string n;
    for (char c : opts.AppName) {
      if (c != ' ') n.push_back(c);
    }
    Dict app = NewDict();
    app.Set("Name", Name{n});
    Dict pb = NewDict();
    pb.Set("App", app);
    sig.Set("Prop_Build", pb);
  }
  return sig;
}

// Writes the real /ByteRange into its placeholder, padded with blanks before the bracket.
base::Error fillByteRange(WriteResult& res) {
  std::string br = "[0 ";
  writeInt(br, res.contentsStart);
  br.push_back(' ');
  writeInt(br, res.contentsEnd);
  br.push_back(' ');
  writeInt(br, res.size() - res.contentsEnd);
  br.push_back(']');
  if (static_cast<std::int64_t>(br.size()) > res.byteRangeLen) return base::New("tệp quá lớn để ghi ByteRange");
  br.insert(br.size() - 1, static_cast<std::size_t>(res.byteRangeLen) - br.size(), ' ');
  std::int64_t at = res.byteRangePos - static_cast<std::int64_t>(res.orig.size());
  res.tail.replace(static_cast<std::size_t>(at), br.size(), br);
  return nullptr;
}

// The update of one signature over an opened file whose catalog and pages are read.
base::Result<WriteResult> prepareOn(Reader& r, const Dict& catalog, const std::vector<Page>& pages,
                                    const SignOptions& opts) {
  KX_TRY_ERR(checkPlacements(opts.Placements, pages));
  base::Time when = opts.Time.IsZero() ? base::SystemClock()->Now() : opts.Time;
  std::string date = PDFDate(when);

  const Ref* rootRef = r.Trailer.Get("Root").GetRef();
  if (!rootRef) return base::New("PDF thiếu tham chiếu /Root");
  std::int64_t rootNum = rootRef->Num;

  Update u(r);
  Ref sigRef = u.Reserve();
  FormParts f = readForm(r, catalog);
  const std::string fieldName = uniqueFieldName(r, f.fields, opts.FieldName);

  // The objects are added in a fixed order (first picture, pages that get an object of their own,
  // widget, stamps, pages, form, catalog, signature): their numbers, and so the output's bytes,
  // follow it.
  AppearanceCache cache;
  Placement first;
  if (!opts.Placements.empty()) first = opts.Placements.front();
  KX_TAKE(ap, placementAppearance(u, cache, first, opts.DefaultAppearance));
  std::vector<MovedPage> moved;
  const std::vector<Page> placed = placedPages(r, u, pages, opts, moved);
  const bool stamp = stampOverWidget(r, catalog, f.form, opts);
  Ref widgetRef = u.Add(
      signatureWidget(fieldName, sigRef, opts, first, placed,
                      stamp ? appearanceForm(u, first.DispW, first.DispH, first.Rotate, Ref{}, false) : ap));

  std::vector<std::pair<Ref, int>> annots{{widgetRef, first.Page}};
  std::string label = opts.Name.empty() ? "Chữ ký số" : "Chữ ký số: " + opts.Name;
  if (stamp) annots.emplace_back(u.Add(stampAnnotation(first, 0, placed, label, fieldName, date, ap)), first.Page);
  for (std::size_t i = 1; i < opts.Placements.size(); ++i) {
    const Placement& p = opts.Placements[i];
    KX_TAKE(pap, placementAppearance(u, cache, p, opts.DefaultAppearance));
    annots.emplace_back(u.Add(stampAnnotation(p, i, placed, label, fieldName, date, pap)), p.Page);
  }
  KX_TRY_ERR(addToPages(r, u, placed, annots));
  KX_TRY_ERR(movePages(r, u, moved));
  linkForm(r, u, catalog, rootNum, f, widgetRef, sigRef, opts.Certify);
  u.Set(sigRef.Num, signatureDict(opts, date));

  KX_TAKE(res, u.write());
  if (res.contentsStart == 0 || res.byteRangePos == 0) return base::New("không tạo được vùng chữ ký");
  KX_TRY_ERR(fillByteRange(res));
  return res;
}

struct Opened {
  std::unique_ptr<Reader> reader;
  Dict catalog;
  std::vector<Page> pages;
  int level = 0;  // the certification level in force, 0 for none
};

// A file that viewers read differently (through the table they rebuild from the bytes, or
// through references a strict reader does not resolve) would carry a signature over what each of
// them shows differently: it is refused before anything is signed.
base::Error refuseAmbiguous(Reader& r) {
  FileReadings readings(base::Context::Background(), r);
  std::vector<std::string> differ = readings.Ambiguities(r);
  return differ.empty() ? base::Error() : base::New(AmbiguityRefusal(differ.front()));
}

// Opens a file for one more signature of `placements` boxes: its catalog, its permission and its
// pages. readings: whether viewers' readings are compared here (else the caller does it, after a
// pass over the bytes that finds their keywords on the way).
base::Result<Opened> openForSigning(std::string_view data, std::size_t placements, bool readings = true) {
  KX_TAKE(r, Open(data));
  // Readers count a signature's ranges over bytes before the header differently (some from the
  // file's start, some from the header, some not at all): no signature on such a file holds in
  // all of them.
  if (r->HeaderAt != 0) return base::New("tệp có dữ liệu lạ trước phần đầu %PDF-, không ký được");
  if (readings) KX_TRY_ERR(refuseAmbiguous(*r));
  Opened o;
  o.reader = std::move(r);
  KX_TAKE(cat, o.reader->Catalog());
  o.catalog = cat;
  o.level = docMDP(*o.reader, o.catalog);
  if (o.level == 1) return ErrCertified();
  if (o.level == 2 && placements > 1) return ErrSingleAppearance();
  KX_TAKE(pages, o.reader->Pages());
  o.pages = std::move(pages);
  return o;
}

}  // namespace

namespace {

base::Result<WriteResult> prepareWith(Opened& o, const SignOptions& opts) {
  if (opts.Certify != 0) {
    if (opts.Certify < 1 || opts.Certify > 3) return base::New("pdf: mức chứng thực phải từ 1 đến 3");
    KX_TAKE(existing, Signatures(opts.Data, false));
    if (o.level != 0 || !existing.empty()) return ErrCertifyFirst();
  }
  return prepareOn(*o.reader, o.catalog, o.pages, opts);
}

}  // namespace

base::Result<WriteResult> prepareSign(const SignOptions& opts) {
  KX_TAKE(o, openForSigning(opts.Data, opts.Placements.size()));
  return prepareWith(o, opts);
}

base::Result<int> CheckSignable(std::string_view data) {
  KX_TAKE(o, openForSigning(data, 0));
  // An invisible signature prepared in full: whatever the file's structure keeps SignTo from
  // writing is refused here, before anyone is asked for a PIN.
  SignOptions trial;
  trial.Data = data;
  KX_TRY_ERR(prepareOn(*o.reader, o.catalog, o.pages, trial).error());
  return static_cast<int>(o.pages.size());
}

SignResult SignTo(const ByteWriter& w, const SignOptions& opts, const SignFunc& sign, const ProgressFunc& progress) {
  base::Result<Opened> o = openForSigning(opts.Data, opts.Placements.size(), false);
  if (!o.ok()) return {0, o.error()};
  base::Result<WriteResult> prepared = prepareWith(*o, opts);
  if (!prepared.ok()) return {0, prepared.error()};
  WriteResult& res = *prepared;
  const std::int64_t origLen = static_cast<std::int64_t>(res.orig.size());
  const std::int64_t size = res.size();
  const std::int64_t total = 2 * size;
  auto report = [&](std::int64_t done) {
    if (progress) progress(done, total);
  };

  // Digest: the original bytes in place, then the tail around the Contents placeholder.
  // The same read finds the file's object headers and trailers, so that how viewers read it is
  // compared before anything is signed without reading it again.
  sys::Hasher h(sys::HashAlg::SHA256);
  {
    KeywordScanAlongside scanner(o->reader->Keywords(), res.orig.size());
    for (std::size_t off = 0; off < res.orig.size(); off += kChunk) {
      if (opts.Ctx.Done()) return {0, opts.Ctx.Err()};
      std::size_t n = std::min(kChunk, res.orig.size() - off);
      std::size_t at = off;
      sys::FeedInPieces(res.orig.data() + off, n, [&](const void* p, std::size_t len) {
        scanner.Start(static_cast<const char*>(p), at, len);
        h.Update(p, len);
        scanner.Wait();
        at += len;
      });
      report(static_cast<std::int64_t>(off + n));
    }
  }
  if (base::Error err = refuseAmbiguous(*o->reader)) return {0, err};
  std::size_t before = static_cast<std::size_t>(res.contentsStart - origLen);
  std::size_t after = static_cast<std::size_t>(res.contentsEnd - origLen);
  h.Update(res.tail.data(), before);
  h.Update(res.tail.data() + after, res.tail.size() - after);
  report(size);
  std::string digest = h.Final();

  if (opts.Ctx.Done()) return {0, opts.Ctx.Err()};
  base::Result<std::string> cms = sign(digest);
  if (!cms.ok()) return {0, cms.error()};
  std::int64_t capacity = (res.contentsEnd - res.contentsStart - 2) / 2;
  if (static_cast<std::int64_t>(cms->size()) > capacity) {
    return {0, ErrContentsTooSmall(static_cast<std::int64_t>(cms->size()))};
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t p = before + 1;
  for (unsigned char c : *cms) {
    res.tail[p++] = kHex[c >> 4];
    res.tail[p++] = kHex[c & 15];
  }

  std::int64_t written = 0;
  for (std::size_t off = 0; off < res.orig.size(); off += kChunk) {
    if (opts.Ctx.Done()) return {written, opts.Ctx.Err()};
    std::size_t n = std::min(kChunk, res.orig.size() - off);
    if (base::Error e = writeAll(w, res.orig.substr(off, n), written)) return {written, e};
    report(size + written);
  }
  if (base::Error e = writeAll(w, res.tail, written)) return {written, e};
  report(total);
  return {written, nullptr};
}

}  // namespace pdf
