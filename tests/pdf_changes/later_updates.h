// Later updates of a signed PDF for the change analysis' tests: a signature of ours (with a
// stand-in CMS, which the analysis never reads), updates made with the update writer, raw sections
// appended by hand, and signatures written by hand into fields of the test's choice.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "tests/support/pdf_builder.h"

namespace pdftest {

// The DER of a tiny SEQUENCE: enough for the listing, never verified here.
inline std::string StandInCMS() { return std::string("\x30\x03\x02\x01\x07", 5); }

inline pdf::SignOptions StandInOptions(const std::string& in) {
  pdf::SignOptions o;
  o.Data = in;
  o.ContentsSize = 64;
  o.Time = base::Time::FromUnix(1790000000, 0, 7 * 3600);
  return o;
}

// One signature of ours over in.
inline std::string SignStandIn(const pdf::SignOptions& o) {
  std::string out;
  pdf::SignResult r = pdf::SignTo(
      pdf::StringWriter(&out), o, [](std::string_view) -> base::Result<std::string> { return StandInCMS(); }, nullptr);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  return out;
}

inline std::string SignStandIn(const std::string& in, std::vector<pdf::Placement> placements = {}) {
  pdf::SignOptions o = StandInOptions(in);
  o.Placements = std::move(placements);
  return SignStandIn(o);
}

inline pdf::Placement Box(int page, double x0, double y0, double x1, double y1) {
  pdf::Placement p;
  p.Page = page;
  p.Rect = {x0, y0, x1, y1};
  p.DispW = x1 - x0;
  p.DispH = y1 - y0;
  return p;
}

// An incremental update made by the writer: fn changes objects of the reader's file.
inline std::string UpdateWith(const std::string& in, const std::function<void(pdf::Reader&, pdf::Update&)>& fn) {
  auto r = pdf::Open(in);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return in;
  pdf::Update u(**r);
  fn(**r, u);
  auto w = u.write();
  EXPECT_TRUE(w.ok()) << w.error().Message();
  return w.ok() ? in + w->tail : in;
}

// How SignInto fills a signature in: the ByteRange it writes (the true one, changed by ranges)
// and the CMS made over the bytes that ByteRange names, each range cut to the file.
struct Filling {
  std::int64_t contentsSize = 64;
  std::function<void(std::array<std::int64_t, 4>&)> ranges;
  std::function<std::string(std::string_view signedBytes)> cms;  // default: StandInCMS()
};

// A signature dictionary written by hand: place(reader, update, its reference) puts it into a
// field. The ByteRange and the Contents are filled in as `fill` says (by default the true ranges
// and the stand-in CMS, so the listing lists it). sigExtra adds keys to the signature dictionary.
inline std::string SignInto(const std::string& in,
                            const std::function<void(pdf::Reader&, pdf::Update&, pdf::Ref)>& place,
                            const pdf::Dict& sigExtra = pdf::Dict(), const Filling& fill = {}) {
  auto r = pdf::Open(in);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return in;
  pdf::Update u(**r);
  pdf::Ref sig = u.Reserve();
  pdf::Dict sd = pdf::NewDict();
  sd.Set("Type", pdf::Name{"Sig"});
  sd.Set("Filter", pdf::Name{"Adobe.PPKLite"});
  sd.Set("SubFilter", pdf::Name{"ETSI.CAdES.detached"});
  if (sigExtra) {
    for (const auto& [k, v] : sigExtra.Entries()) sd.Set(k, v);
  }
  sd.Set("ByteRange", pdf::ByteRangePlaceholder{});
  sd.Set("Contents", pdf::ContentsPlaceholder{fill.contentsSize});
  u.Set(sig.Num, sd);
  place(**r, u, sig);
  auto w = u.write();
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (!w.ok()) return in;
  std::array<std::int64_t, 4> range{0, w->contentsStart, w->contentsEnd, w->size() - w->contentsEnd};
  if (fill.ranges) fill.ranges(range);
  std::string br = "[" + Num(range[0]) + " " + Num(range[1]) + " " + Num(range[2]) + " " + Num(range[3]) + "]";
  br.insert(br.size() - 1, static_cast<std::size_t>(w->byteRangeLen) - br.size(), ' ');
  w->tail.replace(static_cast<std::size_t>(w->byteRangePos) - in.size(), br.size(), br);
  std::string out = in + w->tail;
  std::string cms = StandInCMS();
  if (fill.cms) {
    auto part = [&](std::int64_t at, std::int64_t len) {
      at = std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(out.size()));
      return out.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(std::clamp<std::int64_t>(
                                                          len, 0, static_cast<std::int64_t>(out.size()) - at)));
    };
    cms = fill.cms(part(range[0], range[1]) + part(range[2], range[3]));
  }
  const std::string hex = base::HexEncode(cms);
  EXPECT_LE(hex.size(), static_cast<std::size_t>(2 * fill.contentsSize));
  out.replace(static_cast<std::size_t>(w->contentsStart) + 1, hex.size(), hex);
  return out;
}

// A raw classic section appended by hand (for what the writer never makes: free entries, objects
// no table names). entries are the subsections' lines.
inline std::string AppendSection(const std::string& in, const std::string& objects, const std::string& entries,
                                 const std::string& trailerExtra = "") {
  auto r = pdf::Open(in);
  EXPECT_TRUE(r.ok());
  std::string out = in + objects;
  std::int64_t x = static_cast<std::int64_t>(out.size());
  out += "xref\n" + entries + "trailer\n<< /Size 40 /Root 1 0 R /Prev " + Num(r.ok() ? (*r)->StartXref : 0) +
         trailerExtra + " >>\nstartxref\n" + Num(x) + "\n%%EOF\n";
  return out;
}

// The cross-reference line of an object written at offset.
inline std::string InUse(std::int64_t offset) { return Pad(offset, 10) + " 00000 n\r\n"; }

inline pdf::Dict PageDict(pdf::Reader& r, int i) { return (*r.Pages())[static_cast<std::size_t>(i)].Dict; }
inline std::int64_t PageNum(pdf::Reader& r, int i) { return (*r.Pages())[static_cast<std::size_t>(i)].Ref.Num; }

// Adds an entry to page i's direct /Annots.
inline void AddAnnot(pdf::Reader& r, pdf::Update& u, int i, const pdf::Object& entry) {
  pdf::Dict p = PageDict(r, i).Copy();
  pdf::Array list;
  if (const pdf::Array* old = p.Get("Annots").GetArray()) list = *old;
  list.push_back(entry);
  p.Set("Annots", list);
  u.Replace(PageNum(r, i), 0, p);
}

// Adds a field to the form (an indirect form dictionary with a direct /Fields, as we write it).
inline void AddField(pdf::Reader& r, pdf::Update& u, const pdf::Object& field) {
  pdf::Dict cat = *r.Catalog();
  const pdf::Ref* formRef = cat.Get("AcroForm").GetRef();
  ASSERT_TRUE(formRef);
  pdf::Dict form = r.R(*formRef).GetDict().Copy();
  pdf::Array fields;
  pdf::Object old = r.R(form.Get("Fields"));
  if (const pdf::Array* a = old.GetArray()) fields = *a;
  fields.push_back(field);
  form.Set("Fields", fields);
  u.Replace(formRef->Num, 0, form);
}

inline pdf::Array RectOf(double x0, double y0, double x1, double y1) {
  return pdf::Array{pdf::Object(x0), pdf::Object(y0), pdf::Object(x1), pdf::Object(y1)};
}

inline pdf::Dict Annot(const std::string& subtype, double x0, double y0, double x1, double y1) {
  pdf::Dict d = pdf::NewDict();
  d.Set("Type", pdf::Name{"Annot"});
  d.Set("Subtype", pdf::Name{subtype});
  d.Set("Rect", RectOf(x0, y0, x1, y1));
  return d;
}

// A signature written by hand into a new field whose widget lies on the first page at rect;
// dress adds to the field (a lock, an appearance); sigExtra adds keys to the signature dictionary.
inline std::string SignIntoNewField(const std::string& in, const std::string& name, const pdf::Array& rect,
                                    const std::function<void(pdf::Update&, pdf::Dict& field)>& dress = nullptr,
                                    const pdf::Dict& sigExtra = pdf::Dict(), const Filling& fill = {}) {
  return SignInto(
      in,
      [&](pdf::Reader& r, pdf::Update& u, pdf::Ref sig) {
        pdf::Dict field = pdf::NewDict();
        field.Set("Type", pdf::Name{"Annot"});
        field.Set("Subtype", pdf::Name{"Widget"});
        field.Set("Rect", rect);
        field.Set("FT", pdf::Name{"Sig"});
        field.Set("T", pdf::String{name});
        field.Set("V", sig);
        field.Set("F", pdf::Object(132));
        field.Set("P", pdf::Ref{PageNum(r, 0), 0});
        if (dress) dress(u, field);
        pdf::Ref f = u.Add(field);
        AddField(r, u, f);
        AddAnnot(r, u, 0, f);
      },
      sigExtra, fill);
}

// What a check must find.
struct Verdict {
  std::vector<std::string> problems, notes, overlays;
};

inline void ExpectVerdict(const std::string& name, const std::string& file, std::int64_t signedEnd,
                          const Verdict& want) {
  auto rep = pdf::CheckChangesAfter(file, signedEnd);
  ASSERT_TRUE(rep.ok()) << name << ": " << rep.error().Message();
  EXPECT_EQ(rep->Problems, want.problems) << name;
  EXPECT_EQ(rep->Notes, want.notes) << name;
  EXPECT_EQ(rep->Overlays, want.overlays) << name;
  EXPECT_EQ(rep->Allowed, want.problems.empty()) << name;
}

}  // namespace pdftest
