#include "internal/pdf/role_rules.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/revisions.h"

namespace pdf {
namespace {

std::int64_t refNum(const Object& v) {
  const Ref* r = v.GetRef();
  return r ? r->Num : -1;
}

// /Version as a number (1.7, 2.0); nothing when it is not a version name.
std::optional<double> versionOf(const Object& v) {
  const Name* n = v.GetName();
  if (!n || n->V.empty()) return std::nullopt;
  double out = 0;
  auto r = std::from_chars(n->V.data(), n->V.data() + n->V.size(), out);
  if (r.ec != std::errc() || r.ptr != n->V.data() + n->V.size()) return std::nullopt;
  return out;
}

// A new /Metadata that is an XMP stream of its own, made by the update (several signers write one
// with their signature): what an update of the metadata in place is. An object of the signed
// revision named metadata later stays what it was.
bool newMetadataStream(ChangeCtx& ctx, const Dict& oldCat, const Dict& newCat) {
  const Ref* nr = newCat.Get("Metadata").GetRef();
  const Ref* orf = oldCat.Get("Metadata").GetRef();
  if (!nr || (orf && orf->Num == nr->Num) || !ctx.isNew(nr->Num)) return false;
  Stream st = ctx.newR.R(*nr).GetStream();
  return st && ctx.newR.R(st->Dict.Get("Type")).IsName("Metadata");
}

// The fields of the newest form that its default appearance draws: every field under
// /NeedAppearances, else those without an appearance of their own. formDA: only those that take
// the form's /DA (no /DA of their own along /Parent).
bool formDrawsFields(ChangeCtx& ctx, const Dict& form, bool formDA) {
  Reader& r = ctx.newR;
  const Object needs = r.R(form.Get("NeedAppearances"));
  const bool all = needs.GetBool() && *needs.GetBool();
  bool drawn = false;
  forEachField(r, nullptr, r.R(form.Get("Fields")), [&](const Object& entry, const Dict& d) {
    if (drawn || !d.Has("Rect")) return;
    const std::int64_t num = ChangeCtx::numOf(entry);
    const std::string ft = ctx.fieldType(r, d, num);
    if (ft != "Tx" && ft != "Ch" && ft != "Btn") return;
    if (!all && ownAppearance(r, d)) return;
    drawn = !formDA || ctx.inherited(r, d, num, "DA", [](const Object& v) { return v.IsString(); }).IsNull();
  });
  return drawn;
}

// The form's default appearance and resources: an entry may be added to /DR under a name that no
// default appearance of the signed revision names (a later signer adds its font); while the form
// draws a field, /DA and the resources /DR held may not change.
std::string defaultAppearanceChangeOK(RoleCheck& c, const Dict& o, const Dict& n) {
  ChangeCtx& ctx = c.ctx;
  const bool daChanged = !equalObj(ctx.oldValue(o.Get("DA")), ctx.newR.R(n.Get("DA")), ctx.oldR, ctx.newR);
  bool drChanged = false, namedAdded = false;
  Object odr = ctx.oldValue(o.Get("DR")), ndr = ctx.newR.R(n.Get("DR"));
  Dict od = odr.IsDict() ? odr.GetDict() : NewDict();
  Dict nd = ndr.IsDict() ? ndr.GetDict() : NewDict();
  for (const auto& [kind, ov] : od.Entries()) {
    Object oldKind = ctx.oldValue(ov), newKind = ctx.newR.R(nd.Get(kind));
    if (!oldKind.IsDict()) {
      drChanged = drChanged || !equalObj(oldKind, newKind, ctx.oldR, ctx.newR);
      continue;
    }
    Dict nk = newKind.IsDict() ? newKind.GetDict() : NewDict();
    for (const auto& [name, v] : oldKind.GetDict().Entries())
      drChanged = drChanged || !equalObj(v, nk.Get(name), ctx.oldR, ctx.newR);
  }
  for (const auto& [kind, nv] : nd.Entries()) {
    Object newKind = ctx.newR.R(nv), oldKind = ctx.oldValue(od.Get(kind));
    if (!newKind.IsDict()) continue;
    Dict ok = oldKind.IsDict() ? oldKind.GetDict() : NewDict();
    for (const auto& [name, v] : newKind.GetDict().Entries()) {
      if (!ok.Has(name) && !namedAdded) namedAdded = c.namesInDefaultAppearances().count(name) > 0;
    }
  }
  // A resource added under a name a default appearance names changes the text of every field
  // drawn with it (a font whose glyphs show other digits), whatever appearances they have now.
  if (namedAdded) return "biểu mẫu (AcroForm) bị sửa khóa /DR";
  if (daChanged && formDrawsFields(ctx, n, true)) return "biểu mẫu (AcroForm) bị sửa khóa /DA";
  if (drChanged && formDrawsFields(ctx, n, false)) return "biểu mẫu (AcroForm) bị sửa khóa /DR";
  return {};
}

std::string acroChangeOK(RoleCheck& c, const Object& oldForm, const Object& newForm) {
  ChangeCtx& ctx = c.ctx;
  if (!oldForm.IsDict() || !newForm.IsDict()) return "biểu mẫu (AcroForm) bị thay đổi";
  Dict o = oldForm.GetDict(), n = newForm.GetDict();
  // Real signers add or update the default appearance and resources; XFA and
  // NeedAppearances change what is shown, so they stay strict.
  std::string d = diffDictExcept(o, n, {"SigFlags", "Fields", "DA", "DR"}, "biểu mẫu (AcroForm)", &ctx.oldR, &ctx.newR);
  if (!d.empty()) return d;
  if (std::string drawn = defaultAppearanceChangeOK(c, o, n); !drawn.empty()) return drawn;
  const Ref* nf = n.Get("Fields").GetRef();
  const Ref* of = o.Get("Fields").GetRef();
  // The same field array object on both sides is judged by itself.
  if (nf && of && nf->Num == of->Num) return {};
  return ctx.arrayExtendOK(ChangeCtx::fieldList(ctx.oldR, o), ChangeCtx::fieldList(ctx.newR, n), true, nullptr);
}

// metadataAdded is set when the catalog's only other change is a new metadata stream.
std::string catalogChangeOK(RoleCheck& c, const Object& oldCat, const Object& newCat, bool& metadataAdded) {
  ChangeCtx& ctx = c.ctx;
  if (!oldCat.IsDict() || !newCat.IsDict()) return "mục gốc tài liệu bị thay đổi";
  Dict o = oldCat.GetDict(), n = newCat.GetDict();
  // A raised /Version comes with long-term validation data (a newer extension level).
  const Object& ov = o.Get("Version");
  std::optional<double> nv = versionOf(n.Get("Version"));
  bool raised = nv && (ov.IsNull() || (versionOf(ov) && *nv >= *versionOf(ov)));
  metadataAdded = newMetadataStream(ctx, o, n);
  std::vector<std::string_view> ignored{"AcroForm", "DSS", "Extensions"};
  if (raised) ignored.push_back("Version");
  if (metadataAdded) ignored.push_back("Metadata");
  std::string d = diffDictExcept(o, n, ignored, "mục gốc tài liệu", &ctx.oldR, &ctx.newR);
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
  Object oldForm = ctx.oldValue(oa), newForm = ctx.newR.R(na);
  if (!oldForm.IsDict() && !newForm.IsDict()) return {};
  if (!oldForm.IsDict()) oldForm = Object(NewDict());
  return acroChangeOK(c, oldForm, newForm);
}

std::string pageChangeOK(ChangeCtx& ctx, const Object& oldPage, const Object& newPage, const Page* page) {
  if (!oldPage.IsDict() || !newPage.IsDict()) return "trang bị thay đổi";
  Dict o = oldPage.GetDict(), n = newPage.GetDict();
  std::string d = diffDictExcept(o, n, {"Annots"}, "trang", &ctx.oldR, &ctx.newR);
  if (!d.empty()) return d;
  const Object& oa = o.Get("Annots");
  Array oldList;
  // An indirect old list is read in the signed revision, so existing entries are not judged
  // as added.
  Object oldResolved = ctx.oldValue(oa);
  if (const Array* a = oldResolved.GetArray()) oldList = *a;
  const Object& na = n.Get("Annots");
  if (const Array* a = na.GetArray()) {
    if (oa.IsArray() || oa.IsNull() || oa.IsRef()) return ctx.arrayExtendOK(oldList, *a, false, page);
    return "danh sách chú thích của trang bị thay đổi";
  }
  if (na.IsRef()) {
    // A list that is no array shows no annotations: what it is instead is judged as itself.
    Object resolved = ctx.newR.R(na);
    if (const Array* a = resolved.GetArray()) return ctx.arrayExtendOK(oldList, *a, false, page);
  }
  // No list before and none now (a page written inside /Kids beside the one that changed).
  if (na.IsNull() && oldList.empty()) return {};
  return "danh sách chú thích của trang bị thay đổi";
}

// A signature field empty when signed and signed since: its value may be set, and with it its
// appearance, flags, lock and modification date, but only to a signature that the listing lists.
// A field signed already may not change at all.
bool sigFieldSigned(ChangeCtx& ctx, const Object& oldObj, const Object& newObj, std::int64_t num) {
  if (!oldObj.IsDict() || !newObj.IsDict()) return false;
  Dict o = oldObj.GetDict(), n = newObj.GetDict();
  // A signature field (or its widget) already in the signed revision, not one made so later.
  if (ctx.fieldType(ctx.oldR, o, num) != "Sig" || !ctx.isSigFieldOrWidget(Ref{num, 0})) return false;
  if (o.Has("V") && !o.Get("V").IsNull() && !equalObj(o.Get("V"), n.Get("V"), ctx.oldR, ctx.newR)) return false;
  bool hadValue = !ctx.fieldValue(ctx.oldR, o, num).IsNull();
  if (hadValue || !ctx.carriesListedSignature(n, num)) return false;
  ctx.sigAdded = true;
  if (!diffDictExcept(o, n, {"V", "AP", "F", "Lock", "M"}, "", &ctx.oldR, &ctx.newR).empty()) return false;
  // Its new appearance and flags may show what the signer never saw (a field hidden or empty when
  // signed): one that covers most of its page is an overlay, as a signature added later is.
  if (!ctx.invisible(n)) ctx.shownOnItsPages(n, num);
  return true;
}

// A form field other than a signature filled in (its value, with its appearance): what every
// signature but a certification of level 1 allows. Its appearance changes only with its value.
bool fieldFilled(ChangeCtx& ctx, const Object& oldObj, const Object& newObj, std::int64_t num) {
  if (ctx.level == 1 || !oldObj.IsDict() || !newObj.IsDict()) return false;
  Dict o = oldObj.GetDict(), n = newObj.GetDict();
  std::string ft = ctx.fieldType(ctx.oldR, o, num);
  if ((ft != "Tx" && ft != "Ch" && ft != "Btn") || ctx.fieldType(ctx.newR, n, num) != ft) return false;
  if (!diffDictExcept(o, n, {"V", "AP", "AS"}, "", &ctx.oldR, &ctx.newR).empty()) return false;
  if (!diffDictExcept(o, n, {"V"}, "", &ctx.oldR, &ctx.newR).empty() && !ctx.valueChanged(o, n, num)) return false;
  ctx.filledShown(num);
  return true;
}

// A field whose value changed shows it in every field below it that inherits it (has no value of
// its own): the first of them, the field first, whose full name a signature of the signed revision
// locks or that the signed revision made read-only gives the problem; empty when none does. The
// kids are walked in the signed revision, their names both built along the walk and read up their
// /Parent chains.
std::string refusedValueChange(ChangeCtx& ctx, const FieldLocks& locks, std::int64_t num, const Dict& od,
                               const Dict& nd) {
  auto lockedText = [](const std::string& name) {
    return base::Sprintf("trường \"%s\" bị khóa khi ký nhưng bị đổi giá trị", name);
  };
  const std::string newName = ctx.fullName(ctx.newR, nd);
  if (locks.locked(newName)) return lockedText(newName);
  struct Field {
    Dict d;
    std::int64_t num;
    std::string name;  // built along the walk
    bool readOnly;     // by the flags met along the walk
    int depth;
  };
  std::vector<Field> todo{{od, num, ctx.fullName(ctx.oldR, od), false, 0}};
  std::set<std::int64_t> seen{num};
  while (!todo.empty()) {
    Field f = std::move(todo.back());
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

RoleVerdict problemOf(std::int64_t num, const Object& newObj) {
  return {base::Sprintf("đối tượng %d bị sửa (%s)", num, describe(newObj)), {}, AcceptedAs::change};
}

// The rules, each in the words of what it lets change.

RoleVerdict catalogRule(RoleCheck& c, std::int64_t, const Object& oldObj, const Object& newObj, const SignedUses&) {
  RoleVerdict v;
  bool metadataAdded = false;
  v.problem = catalogChangeOK(c, oldObj, newObj, metadataAdded);
  if (metadataAdded) v.note = "metadata XMP được cập nhật";
  const Dict o = oldObj.GetDict(), n = newObj.GetDict();
  v.information = metadataAdded;
  v.validationData = !equalObj(o.Get("DSS"), n.Get("DSS"), c.ctx.oldR, c.ctx.newR);
  if (diffDictExcept(o, n, {"DSS", "Extensions", "Version"}, "", &c.ctx.oldR, &c.ctx.newR).empty()) {
    v.as = AcceptedAs::validationData;
  } else if (!metadataAdded &&
             diffDictExcept(o, n, {"AcroForm", "DSS", "Extensions", "Version"}, "", &c.ctx.oldR, &c.ctx.newR).empty()) {
    v.as = AcceptedAs::timestampOrNothing;
  }
  return v;
}

RoleVerdict formRule(RoleCheck& c, std::int64_t, const Object& oldObj, const Object& newObj, const SignedUses&) {
  RoleVerdict v;
  v.problem = acroChangeOK(c, oldObj, newObj);
  if (v.problem.empty() &&
      diffDictExcept(oldObj.GetDict(), newObj.GetDict(), {"SigFlags", "Fields"}, "", &c.ctx.oldR, &c.ctx.newR)
          .empty()) {
    v.as = AcceptedAs::timestampOrNothing;
  }
  return v;
}

RoleVerdict fieldArrayRule(RoleCheck& c, std::int64_t, const Object& oldObj, const Object& newObj, const SignedUses&) {
  const Array* na = newObj.GetArray();
  return {na ? c.ctx.arrayExtendOK(*oldObj.GetArray(), *na, true, nullptr) : "danh sách trường biểu mẫu bị xóa bớt",
          {},
          AcceptedAs::timestampOrNothing};
}

RoleVerdict fieldRule(RoleCheck& c, std::int64_t num, const Object& oldObj, const Object& newObj, const SignedUses&) {
  ChangeCtx& ctx = c.ctx;
  Dict od = oldObj.GetDict(), nd = newObj.GetDict();
  if (nd && (!equalObj(od.Get("V"), nd.Get("V"), ctx.oldR, ctx.newR) || ctx.valueChanged(od, nd, num))) {
    if (std::string refused = refusedValueChange(ctx, c.locks(), num, od, nd); !refused.empty()) {
      return {refused, {}, AcceptedAs::change};
    }
  }
  if (sigFieldSigned(ctx, oldObj, newObj, num) || fieldFilled(ctx, oldObj, newObj, num)) return {};
  return problemOf(num, newObj);
}

RoleVerdict pageRule(RoleCheck& c, std::int64_t num, const Object& oldObj, const Object& newObj, const SignedUses&) {
  const auto p = c.ctx.pageOf.find(num);
  return {pageChangeOK(c.ctx, oldObj, newObj, p == c.ctx.pageOf.end() ? nullptr : &p->second),
          {},
          AcceptedAs::timestampOrNothing};
}

RoleVerdict pageTreeRule(RoleCheck& c, std::int64_t num, const Object& oldObj, const Object& newObj,
                         const SignedUses&) {
  return {c.treeNodeChangeOK(num, oldObj, newObj), {}, AcceptedAs::timestampOrNothing};
}

RoleVerdict annotsRule(RoleCheck& c, std::int64_t num, const Object& oldObj, const Object& newObj, const SignedUses&) {
  const Array* na = newObj.GetArray();
  return {na ? c.ctx.arrayExtendOK(*oldObj.GetArray(), *na, false, &c.roles.annots.at(num))
             : "danh sách chú thích của trang bị thay đổi",
          {},
          AcceptedAs::timestampOrNothing};
}

RoleVerdict appearanceRule(RoleCheck& c, std::int64_t num, const Object&, const Object& newObj,
                           const SignedUses& uses) {
  if (c.ownFilledAppearance(num, uses)) return {};
  return problemOf(num, newObj);
}

RoleVerdict infoRule(RoleCheck&, std::int64_t, const Object&, const Object&, const SignedUses&) {
  return {{}, "thông tin tệp (Info) được cập nhật", AcceptedAs::change, false, true};
}

RoleVerdict metadataRule(RoleCheck&, std::int64_t, const Object&, const Object&, const SignedUses&) {
  return {{}, "metadata XMP được cập nhật", AcceptedAs::change, false, true};
}

RoleVerdict validationDataRule(RoleCheck&, std::int64_t, const Object&, const Object&, const SignedUses&) {
  return {{}, {}, AcceptedAs::validationData, true, false};
}

RoleVerdict nothingMayChange(RoleCheck&, std::int64_t num, const Object&, const Object& newObj, const SignedUses&) {
  return problemOf(num, newObj);
}

}  // namespace

const std::vector<RoleRule>& RoleRules() {
  static const std::vector<RoleRule> rules{
      {Role::catalog, "catalog",
       "/AcroForm (judged as the form where it moved), /DSS and /Extensions (validation data), /Version raised, "
       "/Metadata pointed at a new XMP stream; nothing else",
       false, catalogRule},
      {Role::form, "form",
       "/SigFlags; /Fields extended by signature fields; /DR extended under names no default appearance names; "
       "/DA and /DR's entries only while no field is drawn from them; nothing else",
       true, formRule},
      {Role::fieldArray, "field array", "signature fields appended; nothing removed or changed", true, fieldArrayRule},
      {Role::field, "field or widget",
       "an empty signature field: /V set to a listed signature, with /AP, /F, /Lock, /M; any other field (not "
       "after a certification of level 1, nor locked, nor read-only): /V with /AP and /AS",
       false, fieldRule},
      {Role::page, "page", "/Annots extended by signatures and markup annotations; nothing else", false, pageRule},
      {Role::pageTree, "page tree node holding pages in place",
       "a page written in place replaced by a reference to a new object equal to it, or the page itself, "
       "with /Annots extended; nothing else",
       false, pageTreeRule},
      {Role::annots, "page's annotation list", "signatures and markup annotations appended; nothing removed or changed",
       true, annotsRule},
      {Role::appearance, "appearance of a field filled since",
       "rewritten whole with the field's value, while nothing else uses it", false, appearanceRule},
      {Role::info, "document information", "anything (a note)", true, infoRule},
      {Role::metadata, "XMP metadata", "rewritten whole (a note)", true, metadataRule},
      {Role::validationData, "validation data", "anything (certificates, revocation data, VRI entries)", true,
       validationDataRule},
      {Role::extensions, "extensions", "anything (names and levels of extensions)", true, validationDataRule},
      {Role::signature, "signature dictionary", "nothing", false, nothingMayChange},
      {Role::other, "any other object", "nothing", false, nothingMayChange},
  };
  return rules;
}

const RoleRule& RuleOf(Role r) { return RoleRules()[static_cast<std::size_t>(r)]; }

// How viewers draw a field, which this follows: poppler draws the widget's normal appearance and
// builds one from /DA and the form's /DR when there is none (no /AP, an /N that is neither a stream
// nor a dictionary holding the state /AS names) or when /NeedAppearances is set, for every field but
// a signature; PDF.js builds a text field's appearance from /DA and /DR whenever /NeedAppearances is
// set, and otherwise draws the /AP it has. (Poppler also takes the only state of an /N dictionary
// when /AS is missing; a dictionary without /AS is taken here for no appearance, the stricter
// reading.)
bool ownAppearance(Reader& r, const Dict& widget) {
  Object ap = r.R(widget.Get("AP"));
  if (!ap.IsDict()) return false;
  Object n = r.R(ap.GetDict().Get("N"));
  if (n.IsStream()) return true;
  if (!n.IsDict()) return false;
  const Object as = r.R(widget.Get("AS"));
  const Name* state = as.GetName();
  return state && n.GetDict().Has(state->V) && r.R(n.GetDict().Get(state->V)).IsStream();
}

std::vector<std::string> namesInDA(std::string_view da) {
  std::vector<std::string> out;
  Lexer lx(da);
  for (int guard = 0; guard < 4096; ++guard) {
    lx.skipWS();
    if (lx.atEnd()) break;
    const std::size_t at = lx.pos;
    if (da[at] == '/') {
      out.push_back(lx.parseName());
    } else if (!lx.parseObject().ok() || lx.pos == at) {
      lx.pos = at + 1;
    }
  }
  return out;
}

RoleCheck::RoleCheck(ChangeCtx& ctx, const Object& oldCat, std::int64_t root,
                     std::function<std::vector<std::int64_t>(std::int64_t)> refsOf,
                     const std::map<std::int64_t, std::vector<Page>>& directPages)
    : ctx(ctx), oldCat_(oldCat), refsOf_(std::move(refsOf)), directPages_(directPages) {
  Reader& oldR = ctx.oldR;
  roles.root = root;
  roles.info = refNum(oldR.Trailer.Get("Info"));
  if (!oldCat.IsDict()) return;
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
  for (const auto& [num, page] : ctx.pageOf) {
    std::optional<XrefEntry> oe = oldR.Entry(num);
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
}

std::set<std::int64_t> RoleCheck::roleObjects(const std::vector<std::int64_t>& changed) {
  std::set<std::int64_t> out(roles.dss.begin(), roles.dss.end());
  out.insert(roles.dssStreams.begin(), roles.dssStreams.end());
  for (std::int64_t n : {roles.info, roles.metadata, roles.extensions, roles.form, roles.fields}) {
    if (n >= 0) out.insert(n);
  }
  for (const auto& [n, page] : roles.annots) out.insert(n);
  // The appearances of filled fields are found only where a changed object may be one of them.
  const bool maybeAppearance = std::any_of(changed.begin(), changed.end(), [&](std::int64_t m) {
    return !out.count(m) && m != roles.root && !ctx.pageOf.count(m);
  });
  if (maybeAppearance) {
    appearances();
    for (const auto& [n, i] : appearanceIndex_) out.insert(n);
  }
  return out;
}

void RoleCheck::closeValidationData(const SignedUses& uses) {
  // Each container dropped may leave others used from outside.
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto it = roles.dss.begin(); it != roles.dss.end();) {
      if (!usedOnlyBy(*it, roles.dss, "DSS", uses)) {
        it = roles.dss.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
  }
}

Role RoleCheck::roleOf(std::int64_t m, const Object& oldObj, const SignedUses& uses) {
  auto kept = [&](Role r, const std::set<std::int64_t>& allowed, std::string_view key) {
    return usedOnlyBy(m, allowed, key, uses) ? r : Role::other;
  };
  if (m == roles.root) return Role::catalog;
  if (ctx.pageOf.count(m)) return Role::page;
  if (holdsDirectPages(m, oldObj)) return Role::pageTree;
  if (roles.annots.count(m) && oldObj.IsArray()) return kept(Role::annots, roles.annotsPages.at(m), "");
  if (m == roles.fields && oldObj.IsArray()) return kept(Role::fieldArray, {roles.form}, "AcroForm");
  if (m == roles.form) return kept(Role::form, {}, "AcroForm");
  if (m == roles.info) return kept(Role::info, {}, "");
  if (m == roles.metadata) return kept(Role::metadata, {}, "Metadata");
  if (roles.dss.count(m) || (roles.dssStreams.count(m) && oldObj.IsStream())) {
    return kept(Role::validationData, roles.dss, "DSS");
  }
  if (m == roles.extensions) return kept(Role::extensions, {}, "Extensions");
  const Dict d = oldObj.GetDict();
  if (d && !ctx.fieldType(ctx.oldR, d, m).empty()) return Role::field;
  appearances();
  if (appearanceIndex_.count(m)) return Role::appearance;
  if (d && (ctx.oldValue(d.Get("Type")).IsName("Sig") || ctx.oldValue(d.Get("Type")).IsName("DocTimeStamp"))) {
    return Role::signature;
  }
  return Role::other;
}

RoleVerdict RoleCheck::judge(std::int64_t num, const Object& oldObj, const Object& newObj, const SignedUses& uses) {
  return RuleOf(roleOf(num, oldObj, uses)).judge(*this, num, oldObj, newObj, uses);
}

bool RoleCheck::usedOnlyBy(std::int64_t x, const std::set<std::int64_t>& allowed, std::string_view catalogKey,
                           const SignedUses& uses) {
  if (x == roles.root) return false;
  auto names = [&](const std::vector<std::int64_t>& refs) {
    return std::find(refs.begin(), refs.end(), x) != refs.end();
  };
  for (const auto& [k, refs] : roles.catalogRefs) {
    if (k != catalogKey && names(refs)) return false;
  }
  for (const auto& [k, v] : ctx.oldR.Trailer.Entries()) {
    if (k == "Info" && x == roles.info) continue;
    std::vector<std::int64_t> refs;
    collectRefs(v, refs, 0);
    if (names(refs)) return false;
  }
  auto it = uses.users.find(x);
  if (it == uses.users.end()) return true;
  for (std::int64_t n : it->second) {
    if (allowed.count(n) || namesOnlyBackwards(n, x) || !reachable(n)) continue;
    return false;
  }
  return true;
}

bool RoleCheck::reachable(std::int64_t num) {
  if (!reachable_) {
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> todo;
    for (const auto& [k, v] : ctx.oldR.Trailer.Entries()) collectRefs(v, todo, 0);
    while (!todo.empty()) {
      const std::int64_t n = todo.back();
      todo.pop_back();
      if (!seen.insert(n).second) continue;
      for (std::int64_t r : refsOf_(n)) {
        if (!seen.count(r)) todo.push_back(r);
      }
    }
    reachable_ = std::move(seen);
  }
  return reachable_->count(num) > 0;
}

bool RoleCheck::namesOnlyBackwards(std::int64_t user, std::int64_t x) {
  const Object u = ctx.oldValue(Object(Ref{user, ctx.oldR.Gen(user)}));
  bool other = false;
  std::function<void(const Object&, int)> walk = [&](const Object& v, int depth) {
    if (other) return;
    // Deeper than any real structure: counted as a use.
    if (depth > 32) {
      other = true;
      return;
    }
    if (const Ref* r = v.GetRef()) {
      other = r->Num == x;
      return;
    }
    if (const Array* a = v.GetArray()) {
      for (const Object& e : *a) walk(e, depth + 1);
      return;
    }
    Dict d = v.GetDict();
    if (Stream st = v.GetStream()) d = st->Dict;
    if (!d) return;
    for (const auto& [k, e] : d.Entries()) {
      const Ref* r = e.GetRef();
      if ((k == "Parent" || k == "P") && r && r->Num == x) continue;
      walk(e, depth + 1);
    }
  };
  walk(u, 0);
  return !other;
}

bool RoleCheck::holdsDirectPages(std::int64_t num, const Object& oldObj) {
  if (directPages_.count(num)) return true;
  if (!oldObj.IsArray() && !(oldObj.IsDict() && oldObj.GetDict().Has("Kids"))) return false;
  if (!signedHolders_) {
    signedHolders_.emplace();
    if (auto pages = ctx.oldR.Pages(); pages.ok()) {
      for (const Page& p : *pages) {
        if (p.Direct()) signedHolders_->insert(p.Ref.Num);
      }
    }
  }
  return signedHolders_->count(num) > 0;
}

const Page* RoleCheck::directPage(std::int64_t holder, const std::vector<int>& path) const {
  auto it = directPages_.find(holder);
  if (it == directPages_.end()) return nullptr;
  for (const Page& p : it->second) {
    if (p.Path == path) return &p;
  }
  return nullptr;
}

std::optional<std::string> RoleCheck::sameTree(std::int64_t holder, const Object& o, const Object& n,
                                               std::vector<int>& path, int depth) {
  if (depth > 64) return std::nullopt;
  if (const Array* oa = o.GetArray()) {
    const Array* na = n.GetArray();
    if (!na || na->size() != oa->size()) return std::nullopt;
    for (std::size_t i = 0; i < oa->size(); ++i) {
      path.push_back(static_cast<int>(i));
      std::optional<std::string> kid = sameTree(holder, (*oa)[i], (*na)[i], path, depth + 1);
      path.pop_back();
      if (!kid || !kid->empty()) return kid;
    }
    return std::string();
  }
  if (!o.IsDict()) return equalObj(o, n, ctx.oldR, ctx.newR) ? std::optional<std::string>("") : std::nullopt;
  const Dict od = o.GetDict();
  const Object& type = od.Get("Type");
  const Object& kids = od.Get("Kids");
  // An inner node as the page tree reads it: /Pages, or no type and kids.
  if (type.IsName("Pages") || (!type.IsName() && ctx.oldValue(kids).IsArray())) {
    if (!n.IsDict() || !diffDictExcept(od, n.GetDict(), {"Kids"}, "", &ctx.oldR, &ctx.newR).empty())
      return std::nullopt;
    const Object& nk = n.GetDict().Get("Kids");
    // Kids in an array object of their own are judged as that object.
    if (!kids.IsArray()) return equalObj(kids, nk, ctx.oldR, ctx.newR) ? std::optional<std::string>("") : std::nullopt;
    return sameTree(holder, kids, nk, path, depth + 1);
  }
  // A page written in place: kept there, or moved into a new object of its own that the newest
  // page tree reaches.
  if (n.IsDict()) return pageChangeOK(ctx, o, n, directPage(holder, path));
  const Ref* r = n.GetRef();
  if (!r || !ctx.isNew(r->Num)) return std::nullopt;
  auto p = ctx.pageOf.find(r->Num);
  if (p == ctx.pageOf.end()) return std::nullopt;
  return pageChangeOK(ctx, o, ctx.newR.R(n), &p->second);
}

std::string RoleCheck::treeNodeChangeOK(std::int64_t num, const Object& oldObj, const Object& newObj) {
  std::vector<int> path;
  std::optional<std::string> p = sameTree(num, oldObj, newObj, path, 0);
  return p ? *p : base::Sprintf("đối tượng %d bị sửa (%s)", num, describe(newObj));
}

bool RoleCheck::ownFilledAppearance(std::int64_t num, const SignedUses& uses) {
  appearances();
  auto it = appearanceIndex_.find(num);
  if (it == appearanceIndex_.end()) return false;
  for (std::size_t i : it->second) {
    const ChangeCtx::AppearanceOf& a = (*appearances_)[i];
    std::set<std::int64_t> chain = a.objects;
    chain.insert(a.widget);
    if (std::all_of(a.objects.begin(), a.objects.end(),
                    [&](std::int64_t n) { return usedOnlyBy(n, chain, "", uses); })) {
      ctx.filledShown(a.widget);
      return true;
    }
  }
  return false;
}

const FieldLocks& RoleCheck::locks() {
  if (!locks_) locks_ = ctx.locksOf(fieldsOf(ctx.oldR, oldCat_));
  return *locks_;
}

const std::vector<ChangeCtx::AppearanceOf>& RoleCheck::appearances() {
  if (!appearances_) {
    appearances_ = ctx.filledAppearances(fieldsOf(ctx.oldR, oldCat_), locks());
    for (std::size_t i = 0; i < appearances_->size(); ++i) {
      for (std::int64_t n : (*appearances_)[i].objects) appearanceIndex_[n].push_back(i);
    }
  }
  return *appearances_;
}

const std::set<std::string>& RoleCheck::namesInDefaultAppearances() {
  if (!daNames_) {
    std::set<std::string> names;
    auto take = [&](const Object& v) {
      if (const String* s = v.GetString()) {
        for (std::string& n : namesInDA(s->B)) names.insert(std::move(n));
      }
    };
    if (oldCat_.IsDict()) {
      Object form = ctx.oldValue(oldCat_.GetDict().Get("AcroForm"));
      if (form.IsDict()) take(ctx.oldValue(form.GetDict().Get("DA")));
    }
    forEachField(ctx.oldR, &ctx.newR, fieldsOf(ctx.oldR, oldCat_),
                 [&](const Object&, const Dict& d) { take(ctx.oldValue(d.Get("DA"))); });
    daNames_ = std::move(names);
  }
  return *daNames_;
}

}  // namespace pdf
