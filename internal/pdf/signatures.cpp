#include "internal/pdf/signatures.h"

#include <algorithm>
#include <set>

#include "internal/pdf/reader.h"
#include "internal/sys/hash.h"

namespace pdf {
namespace {

bool isHexOrWhite(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ' ' || c == '\t' ||
         c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

std::int64_t rangeValue(const Object& o) {
  if (o.IsInt() || o.IsReal()) return AsInt(o).value_or(0);
  return 0;
}

// The end of the revision holding an object written at pos: past the "%%EOF" (and its line end)
// that follows the next "startxref"; npos when the file has none after pos.
std::size_t revisionEnd(std::string_view data, std::size_t pos) {
  std::size_t sx = data.find("startxref", pos);
  if (sx == std::string_view::npos) return std::string_view::npos;
  std::size_t eof = data.find("%%EOF", sx);
  if (eof == std::string_view::npos) return std::string_view::npos;
  std::size_t end = eof + 5;
  for (int i = 0; i < 2 && end < data.size() && (data[end] == '\r' || data[end] == '\n'); ++i) ++end;
  return end;
}

bool onlyZeros(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

struct walker {
  Reader& r;
  std::string_view data;
  bool withDigests;
  std::set<std::int64_t> visited;
  std::vector<SignatureInfo> out;

  // Where the object num is written in the file (for one in an object stream, where the stream
  // is); npos when the table does not say.
  std::size_t positionOf(std::int64_t num) const {
    auto e = r.Entry(num);
    if (e && e->typ == 2) e = r.Entry(e->stm);
    if (!e || e->typ != 1 || e->offset < 0) return std::string_view::npos;
    return static_cast<std::size_t>(e->offset);
  }

  // The listing record of a signature dictionary written at pos, or false when the dictionary
  // is not a signature.
  bool sigInfo(const Dict& sig, std::size_t pos, SignatureInfo& info) {
    Object br = r.R(sig.Get("ByteRange"));
    const Array* a = br.GetArray();
    Object contents = r.R(sig.Get("Contents"));
    const String* cms = contents.GetString();
    if (cms ? onlyZeros(cms->B) : !a) return false;
    Object sf = r.R(sig.Get("SubFilter")), m = r.R(sig.Get("M")), name = r.R(sig.Get("Name")),
           reason = r.R(sig.Get("Reason"));
    if (const Name* n = sf.GetName()) info.SubFilter = n->V;
    if (cms) info.Contents = trimDER(cms->B);
    if (const String* s = m.GetString()) info.M = s->B;
    if (const String* s = name.GetString()) info.Name = DecodeTextString(s->B);
    if (const String* s = reason.GetString()) info.Reason = DecodeTextString(s->B);
    if (!a || a->size() != 4) return true;
    for (int i = 0; i < 4; ++i) info.ByteRange[static_cast<std::size_t>(i)] = rangeValue((*a)[static_cast<std::size_t>(i)]);
    auto [b0, b1, b2, b3] = info.ByteRange;
    const std::int64_t len = static_cast<std::int64_t>(data.size());
    // Each bound is checked alone first, so the sum below cannot overflow.
    if (b0 != 0 || b1 <= 0 || b2 <= b1 || b3 < 0 || b2 > len || b3 > len || b2 + b3 > len) return true;
    // Signed bytes beyond the signature's own revision were not there when it was made: once an
    // update makes the file longer, such a range would otherwise seem to fit.
    if (pos != std::string_view::npos) {
      std::size_t end = revisionEnd(data, pos);
      if (end != std::string_view::npos && static_cast<std::uint64_t>(b2 + b3) > end) return true;
    }
    info.CoversRanges = true;
    info.CoversWholeFile = b2 + b3 == len && gapIsOneHexString(data, b1, b2);
    if (withDigests) {
      sys::Hasher h(sys::HashAlg::SHA256);
      h.Update(data.data(), static_cast<std::size_t>(b1));
      h.Update(data.data() + b2, static_cast<std::size_t>(b3));
      info.Digest = h.Final();
    }
    return true;
  }

  void walk(const Array& fields, int depth) {
    if (depth > 20) return;
    for (const Object& entry : fields) {
      const Ref* ref = entry.GetRef();
      if (ref && !visited.insert(ref->Num).second) continue;
      Object o = r.R(entry);
      if (!o.IsDict()) continue;
      Dict d = o.GetDict();
      if (r.R(d.Get("FT")).IsName("Sig")) {
        const Object& vv = d.Get("V");
        Object v = r.R(vv);
        SignatureInfo info;
        std::size_t pos = vv.GetRef() ? positionOf(vv.GetRef()->Num) : ref ? positionOf(ref->Num) : std::string_view::npos;
        if (v.IsDict() && sigInfo(v.GetDict(), pos, info)) {
          Object t = r.R(d.Get("T"));
          if (const String* ts = t.GetString()) info.FieldName = DecodeTextString(ts->B);
          out.push_back(std::move(info));
        }
      }
      Object kids = r.R(d.Get("Kids"));
      if (const Array* k = kids.GetArray()) walk(*k, depth + 1);
    }
  }
};

// The end of the BER element at pos (its header and content), or 0 when it does not parse.
// Indefinite lengths are followed through their end-of-contents octets, so a CMS written that
// way (as NSS writes it) keeps its closing zeros.
std::size_t berEnd(std::string_view b, std::size_t pos, int depth) {
  if (depth > 64 || pos + 2 > b.size()) return 0;
  std::size_t p = pos + 1;
  if ((static_cast<unsigned char>(b[pos]) & 0x1F) == 0x1F) {  // high tag number
    while (p < b.size() && (static_cast<unsigned char>(b[p]) & 0x80)) ++p;
    ++p;
  }
  if (p >= b.size()) return 0;
  auto first = static_cast<unsigned char>(b[p++]);
  if (first == 0x80) {
    if (!(static_cast<unsigned char>(b[pos]) & 0x20)) return 0;  // only constructed forms
    while (p + 2 <= b.size()) {
      if (b[p] == '\0' && b[p + 1] == '\0') return p + 2;
      std::size_t e = berEnd(b, p, depth + 1);
      if (e == 0) return 0;
      p = e;
    }
    return 0;
  }
  std::uint64_t len = first;
  if (first > 0x80) {
    unsigned n = first & 0x7F;
    if (n > 4 || p + n > b.size()) return 0;
    len = 0;
    for (unsigned i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(b[p++]);
  }
  if (len > b.size() - p) return 0;
  return p + static_cast<std::size_t>(len);
}

}  // namespace

bool gapIsOneHexString(std::string_view data, std::int64_t b1, std::int64_t b2) {
  if (b2 - b1 < 2) return false;
  std::string_view gap = data.substr(static_cast<std::size_t>(b1), static_cast<std::size_t>(b2 - b1));
  if (gap.front() != '<' || gap.back() != '>') return false;
  for (char c : gap.substr(1, gap.size() - 2)) {
    if (!isHexOrWhite(c)) return false;
  }
  return true;
}

std::string trimDER(std::string_view b) {
  // A SEQUENCE, definite or indefinite, that ends within the bytes: exactly that element.
  if (!b.empty() && static_cast<unsigned char>(b[0]) == 0x30) {
    if (std::size_t end = berEnd(b, 0, 0)) return std::string(b.substr(0, end));
  }
  std::size_t end = b.size();
  while (end > 0 && b[end - 1] == '\0') --end;
  return std::string(b.substr(0, end));
}

base::Result<std::vector<SignatureInfo>> Signatures(std::string_view data, bool withDigests) {
  auto opened = Open(data);
  if (!opened.ok()) return opened.error();
  Reader& r = **opened;
  base::Result<Dict> cat = r.Catalog();
  if (!cat.ok()) return cat.error();
  walker w{r, data, withDigests, {}, {}};
  Object form = r.R(cat->Get("AcroForm"));
  if (!form.IsDict()) return std::move(w.out);
  Object fields = r.R(form.GetDict().Get("Fields"));
  if (const Array* a = fields.GetArray()) w.walk(*a, 0);
  return std::move(w.out);
}

}  // namespace pdf
