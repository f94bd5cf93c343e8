#include "internal/pdf/signatures.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/base/take.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"
#include "internal/sys/hash.h"

namespace pdf {
namespace {

bool isHexOrWhite(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ' ' || c == '\t' ||
         c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// The value of the last "startxref" of the file's last 4096 bytes, as the reader finds it.
std::optional<std::int64_t> lastStartXref(std::string_view data) {
  std::size_t from = data.size() > 4096 ? data.size() - 4096 : 0;
  std::size_t at = data.substr(from).rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  lexer lx(data, from + at + 9);
  auto v = lx.parseObject(0);
  if (!v.ok() || !v->IsInt()) return std::nullopt;
  return *v->GetInt();
}

bool onlyZeros(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

// The gap [b1, b2) of data is one hexadecimal string that decodes to value (an odd last digit
// counts as followed by 0). The bounds must lie within data.
bool gapHolds(std::string_view data, std::int64_t b1, std::int64_t b2, std::string_view value) {
  if (b2 - b1 < 2 || data[static_cast<std::size_t>(b1)] != '<' || data[static_cast<std::size_t>(b2) - 1] != '>') return false;
  std::size_t n = 0;
  int high = -1;
  for (std::size_t i = static_cast<std::size_t>(b1) + 1; i + 1 < static_cast<std::size_t>(b2); ++i) {
    int v = hexValue(data[i]);
    if (v < 0) {
      if (!isHexOrWhite(data[i])) return false;
      continue;
    }
    if (high < 0) {
      high = v;
      continue;
    }
    if (n >= value.size() || static_cast<unsigned char>(value[n]) != high * 16 + v) return false;
    ++n;
    high = -1;
  }
  if (high >= 0) {
    if (n >= value.size() || static_cast<unsigned char>(value[n]) != high * 16) return false;
    ++n;
  }
  return n == value.size();
}

// The end of the second range; a sum beyond 64 bits counts as the largest offset.
std::int64_t signedEndOf(const SignatureInfo& s) {
  const auto [b0, b1, b2, b3] = s.ByteRange;
  if (b3 > 0 && b2 > std::numeric_limits<std::int64_t>::max() - b3) return std::numeric_limits<std::int64_t>::max();
  return b2 + b3;
}

struct walker {
  Reader& r;
  std::string_view data;  // the whole file, also when r reads an earlier revision of it
  // When r reads an earlier revision: the newest one, whose values are taken for the objects both
  // tables place alike (parsed once for the whole listing).
  Reader* newest = nullptr;
  // Ranges of signatures listed already: such a dictionary is passed over.
  const std::set<std::array<std::int64_t, 4>>* known = nullptr;
  std::set<std::int64_t> visited;
  std::vector<SignatureInfo> out;

  // The last byte offset at which any object the walk resolved is written (npos when one's place
  // is unknown): no revision ending after it changed anything the walk read.
  std::size_t latest = 0;

  Object R(const Object& v) {
    if (const Ref* ref = v.GetRef()) latest = std::max(latest, positionOf(ref->Num));
    return newest ? ResolveShared(r, *newest, v) : r.R(v);
  }

  // Where the object num is written in the file (for one in an object stream, where the stream
  // is); npos when the table does not say.
  std::size_t positionOf(std::int64_t num) const {
    auto e = r.Entry(num);
    if (e && e->typ == 2) e = r.Entry(e->stm);
    if (!e || e->typ != 1 || e->offset < 0) return std::string_view::npos;
    return static_cast<std::size_t>(e->offset);
  }

  // Why the ranges of a signature dictionary written at pos are not the ones it signs; empty when
  // they are. contents is its /Contents string, if any.
  std::string rangeProblem(const SignatureInfo& info, const Array* a, std::size_t pos, const String* contents) const {
    if (!a || a->size() != 4) return "không phải một mảng bốn số";
    auto [b0, b1, b2, b3] = info.ByteRange;
    const std::int64_t len = static_cast<std::int64_t>(data.size());
    if (b0 != 0 || b1 <= 0 || b2 <= b1 || b3 < 0) return "hai vùng không đúng thứ tự";
    // Each bound is checked alone first, so the sum below cannot overflow.
    if (b2 > len || b3 > len || b2 + b3 > len) return "vượt quá cuối tệp";
    // Signed bytes beyond the signature's own revision were not there when it was made: once an
    // update makes the file longer, such a range would otherwise seem to fit.
    if (pos != std::string_view::npos) {
      std::size_t end = revisionEnd(data, pos);
      if (end != std::string_view::npos && static_cast<std::uint64_t>(b2 + b3) > end) {
        return "vượt quá phiên bản chứa chữ ký";
      }
    }
    // The gap is this dictionary's own /Contents: after the start of the object holding it, right
    // behind the key, the same bytes. Anything else in it (or another dictionary's Contents) is
    // unsigned content the ranges leave out.
    std::size_t key = static_cast<std::size_t>(b1);
    while (key > 0 && isWhite(static_cast<unsigned char>(data[key - 1]))) --key;
    const bool behindKey = key >= 9 && data.substr(key - 9, 9) == "/Contents";
    if (!contents || !behindKey || (pos != std::string_view::npos && static_cast<std::uint64_t>(b1) <= pos) ||
        !gapHolds(data, b1, b2, contents->B)) {
      return "phần giữa hai vùng không phải đúng giá trị /Contents của chữ ký";
    }
    return {};
  }

  // The listing record (without its digest) of a signature dictionary written at pos, or false
  // when the dictionary is no signature: without ranges and without a CMS it is an unsigned value.
  // A /ByteRange or /Contents key of any other value (a key left without one reads the next key
  // as its name) makes a broken signature, listed as such.
  bool sigInfo(const Dict& sig, std::size_t pos, SignatureInfo& info) {
    Object br = R(sig.Get("ByteRange"));
    const Array* a = br.GetArray();
    Object contents = R(sig.Get("Contents"));
    const String* cms = contents.GetString();
    const bool placeholder = !sig.Has("Contents") || (cms && onlyZeros(cms->B));
    if (!sig.Has("ByteRange") && placeholder) return false;
    if (a && a->size() == 4) {
      for (std::size_t i = 0; i < 4; ++i) info.ByteRange[i] = rangeValue((*a)[i]);
    }
    if (known && known->count(info.ByteRange)) return false;
    Object sf = R(sig.Get("SubFilter")), m = R(sig.Get("M")), name = R(sig.Get("Name")),
           reason = R(sig.Get("Reason"));
    if (const Name* n = sf.GetName()) info.SubFilter = n->V;
    if (cms) info.Contents = trimDER(cms->B);
    if (const String* s = m.GetString()) info.M = s->B;
    if (const String* s = name.GetString()) info.Name = DecodeTextString(s->B);
    if (const String* s = reason.GetString()) info.Reason = DecodeTextString(s->B);
    info.Unsound = rangeProblem(info, a, pos, cms);
    info.CoversRanges = info.Unsound.empty();
    info.CoversWholeFile = info.CoversRanges && info.ByteRange[2] + info.ByteRange[3] == static_cast<std::int64_t>(data.size());
    return true;
  }

  void walk(const Array& fields, int depth) {
    if (depth > 20) return;
    for (const Object& entry : fields) {
      const Ref* ref = entry.GetRef();
      if (ref && !visited.insert(ref->Num).second) continue;
      Object o = R(entry);
      if (!o.IsDict()) continue;
      Dict d = o.GetDict();
      if (R(d.Get("FT")).IsName("Sig")) {
        const Object& vv = d.Get("V");
        Object v = R(vv);
        SignatureInfo info;
        std::size_t pos = vv.GetRef() ? positionOf(vv.GetRef()->Num) : ref ? positionOf(ref->Num) : std::string_view::npos;
        if (v.IsDict() && sigInfo(v.GetDict(), pos, info)) {
          Object t = R(d.Get("T"));
          if (const String* ts = t.GetString()) info.FieldName = DecodeTextString(ts->B);
          out.push_back(std::move(info));
        }
      }
      Object kids = R(d.Get("Kids"));
      if (const Array* k = kids.GetArray()) walk(*k, depth + 1);
    }
  }

  void walkForm(const Dict& catalog) {
    R(r.Trailer.Get("Root"));
    Object form = R(catalog.Get("AcroForm"));
    if (!form.IsDict()) return;
    Object fields = R(form.GetDict().Get("Fields"));
    if (const Array* a = fields.GetArray()) walk(*a, 0);
  }
};

// The object number of /Root in the trailer of the section at offset (a table's trailer or a
// cross-reference stream's dictionary); -1 when it cannot be read there.
std::int64_t sectionRoot(std::string_view data, std::size_t offset, std::size_t end) {
  lexer lx(data.substr(0, end), offset);
  lx.skipWS();
  if (data.substr(lx.pos, 4) == "xref") {
    std::size_t t = data.substr(0, end).find("trailer", lx.pos);
    if (t == std::string_view::npos) return -1;
    lx.pos = t + 7;
  } else {
    for (int i = 0; i < 2; ++i) {
      if (auto n = lx.parseObject(0); !n.ok() || !n->IsInt()) return -1;
    }
    if (!lx.expectKeyword("obj")) return -1;
  }
  auto dict = lx.parseObject(0);
  if (!dict.ok() || !dict->IsDict()) return -1;
  const Ref* root = dict->GetDict().Get("Root").GetRef();
  return root ? root->Num : -1;
}

// The signatures that earlier revisions hold and the newest one no longer does (a value removed or
// replaced, a field taken out of the form), each as the newest revision that still holds it.
// Revisions are those of the newest cross-reference chain; one whose own startxref does not name
// a section of that chain is passed over (opening it would mean rebuilding it), and so is one that
// ends after the last write of anything the newest listing read, with the same /Root: its form is
// the newest one.
std::vector<SignatureInfo> removedSignatures(Reader& newest, std::string_view data,
                                             const std::vector<SignatureInfo>& listed, std::size_t latest) {
  const Ref* newestRoot = newest.Trailer.Get("Root").GetRef();
  std::set<std::array<std::int64_t, 4>> known;
  for (const SignatureInfo& s : listed) known.insert(s.ByteRange);
  const std::set<std::int64_t> sections(newest.Sections.begin(), newest.Sections.end());
  std::set<std::size_t> ends;
  std::vector<SignatureInfo> found;
  const std::size_t last =
      newest.Sections.empty() ? std::string_view::npos : revisionEnd(data, static_cast<std::size_t>(newest.Sections[0]));
  for (std::int64_t section : newest.Sections) {
    if (section < 0) continue;
    std::size_t end = revisionEnd(data, static_cast<std::size_t>(section));
    if (end == std::string_view::npos || end >= data.size() || end == last || !ends.insert(end).second) continue;
    if (latest != std::string_view::npos && end > latest && newestRoot &&
        sectionRoot(data, static_cast<std::size_t>(section), end) == newestRoot->Num) {
      continue;
    }
    std::string_view prefix = data.substr(0, end);
    std::optional<std::int64_t> sx = lastStartXref(prefix);
    if (!sx || (!sections.count(*sx) && !sections.count(*sx + newest.HeaderAt))) continue;
    auto opened = Open(prefix);
    if (!opened.ok()) continue;
    Reader& r = **opened;
    base::Result<Dict> cat = r.Catalog();
    if (!cat.ok()) continue;
    walker w{r, data, &newest, &known, {}, {}};
    w.walkForm(*cat);
    for (SignatureInfo& s : w.out) {
      if (known.insert(s.ByteRange).second) found.push_back(std::move(s));
    }
  }
  return found;
}

// The earlier signatures put among the listed ones: each before the first listed signature whose
// ranges end after its own.
std::vector<SignatureInfo> mergeBySignedEnd(std::vector<SignatureInfo> listed, std::vector<SignatureInfo> earlier) {
  if (earlier.empty()) return listed;
  std::stable_sort(earlier.begin(), earlier.end(),
                   [](const SignatureInfo& a, const SignatureInfo& b) { return signedEndOf(a) < signedEndOf(b); });
  std::vector<SignatureInfo> out;
  out.reserve(listed.size() + earlier.size());
  std::size_t next = 0;
  for (SignatureInfo& s : listed) {
    while (next < earlier.size() && signedEndOf(earlier[next]) < signedEndOf(s)) out.push_back(std::move(earlier[next++]));
    out.push_back(std::move(s));
  }
  while (next < earlier.size()) out.push_back(std::move(earlier[next++]));
  return out;
}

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

Object ResolveShared(Reader& r, Reader& other, const Object& v) {
  const Ref* ref = v.GetRef();
  if (!ref) return v;
  std::optional<xrefEntry> a = r.Entry(ref->Num), b = other.Entry(ref->Num);
  bool same = a && b && *a == *b && (a->typ == 1 || (a->typ == 2 && r.Entry(a->stm) == other.Entry(a->stm)));
  return same ? other.R(v) : r.R(v);
}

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

const base::Error& ErrRangesOutsideFile() {
  static const base::Error e = base::NewSentinel("pdf: vùng được ký (ByteRange) nằm ngoài tệp");
  return e;
}

base::Result<std::string> HashByteRanges(std::string_view data, const std::array<std::int64_t, 4>& br,
                                         sys::HashAlg alg,
                                         const std::function<void(std::int64_t, std::int64_t)>& progress) {
  constexpr std::size_t kChunk = 4u << 20;
  const std::int64_t len = static_cast<std::int64_t>(data.size());
  std::string_view parts[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t off = br[2 * i], n = br[2 * i + 1];
    // Each bound alone first, so that off + n cannot overflow.
    if (off < 0 || n < 0 || off > len || n > len - off) return ErrRangesOutsideFile();
    parts[i] = data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
  }
  const std::int64_t total = static_cast<std::int64_t>(parts[0].size() + parts[1].size());
  std::int64_t done = 0;
  sys::Hasher h(alg);
  for (std::string_view part : parts) {
    for (std::size_t off = 0; off < part.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, part.size() - off);
      h.Update(part.data() + off, n);
      done += static_cast<std::int64_t>(n);
      if (progress) progress(done, total);
    }
  }
  return h.Final();
}

base::Result<std::vector<SignatureInfo>> Signatures(std::string_view data, bool withDigests) {
  KX_TAKE(opened, Open(data));
  return Signatures(*opened, withDigests);
}

base::Result<std::vector<SignatureInfo>> Signatures(Reader& r, bool withDigests) {
  const std::string_view data = r.Data;
  KX_TAKE(cat, r.Catalog());
  walker w{r, data, nullptr, nullptr, {}, {}};
  w.walkForm(cat);
  std::vector<SignatureInfo> earlier = removedSignatures(r, data, w.out, w.latest);
  std::vector<SignatureInfo> out = mergeBySignedEnd(std::move(w.out), std::move(earlier));
  if (withDigests) {
    // Every first range starts at the file's start, so the signatures' digests share the bytes
    // up to the shortest first range, and so on: the file is hashed once in order of the first
    // ranges' ends, and each digest forks off at its own end to add its second range. A file
    // signed n times reads its bytes about once instead of n times.
    std::vector<SignatureInfo*> order;
    for (SignatureInfo& s : out) {
      if (s.CoversRanges) order.push_back(&s);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const SignatureInfo* a, const SignatureInfo* b) { return a->ByteRange[1] < b->ByteRange[1]; });
    sys::Hasher shared(sys::HashAlg::SHA256);
    std::int64_t at = 0;
    for (SignatureInfo* s : order) {
      shared.Update(data.data() + at, static_cast<std::size_t>(s->ByteRange[1] - at));
      at = s->ByteRange[1];
      sys::Hasher h = shared.Clone();
      h.Update(data.data() + s->ByteRange[2], static_cast<std::size_t>(s->ByteRange[3]));
      s->Digest = h.Final();
    }
  }
  return out;
}

}  // namespace pdf
