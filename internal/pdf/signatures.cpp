#include "internal/pdf/signatures.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/result.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/forward_search.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"
#include "internal/sys/file.h"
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
// that follows the next "startxref"; npos when the file has none after pos. Asked for every
// section of a chain and every signature, at the cost of searching the file's bytes about once:
// each answer is remembered for the stretch of positions that share it (a chain of many sections
// sharing one startxref would otherwise search to the end from each of them).
class RevisionEnds {
 public:
  explicit RevisionEnds(std::string_view data) : data_(data) {}

  std::size_t at(std::size_t pos) {
    std::size_t sx = startxrefs_.next(pos, data_.size(),
                                      [&](std::size_t lo, std::size_t hi) { return first("startxref", lo, hi); });
    if (sx == std::string_view::npos) return std::string_view::npos;
    std::size_t eof = eofs_.next(sx, data_.size(),
                                 [&](std::size_t lo, std::size_t hi) { return first("%%EOF", lo, hi); });
    if (eof == std::string_view::npos) return std::string_view::npos;
    std::size_t end = eof + 5;
    for (int i = 0; i < 2 && end < data_.size() && (data_[end] == '\r' || data_[end] == '\n'); ++i) ++end;
    return end;
  }

 private:
  // The first match of word starting in [lo, hi).
  std::size_t first(std::string_view word, std::size_t lo, std::size_t hi) const {
    std::size_t f = data_.substr(0, std::min(data_.size(), hi + word.size() - 1)).find(word, lo);
    return f < hi ? f : std::string_view::npos;
  }

  std::string_view data_;
  ForwardSearch startxrefs_, eofs_;
};

// The value of the last "startxref" of the file's last 4096 bytes, as the reader finds it.
std::optional<std::int64_t> lastStartXref(std::string_view data) {
  std::size_t from = data.size() > 4096 ? data.size() - 4096 : 0;
  std::size_t at = data.substr(from).rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  Lexer lx(data, from + at + 9);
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
  if (!gapIsOneHexString(data, b1, b2)) return false;
  std::size_t n = 0;
  // Within the data and at least two bytes apart, as the check above found.
  const auto from = static_cast<std::size_t>(b1) + 1, to = static_cast<std::size_t>(b2) - 1;
  forEachHexByte(data.substr(from, to - from), [&](unsigned char b) {
    if (n >= value.size() || static_cast<unsigned char>(value[n]) != b) {
      n = value.size() + 1;
      return false;
    }
    ++n;
    return true;
  });
  return n == value.size();
}

// What a walk of a field tree reads objects through: the newest revision (the reader itself) or
// an earlier one.
struct RevisionView {
  virtual ~RevisionView() = default;
  virtual Object R(const Object& v) = 0;
  virtual std::optional<XrefEntry> Entry(std::int64_t num) const = 0;
  virtual const Dict& Trailer() const = 0;
};

struct NewestView : RevisionView {
  Reader& r;
  explicit NewestView(Reader& reader) : r(reader) {}
  Object R(const Object& v) override { return r.R(v); }
  std::optional<XrefEntry> Entry(std::int64_t num) const override { return r.Entry(num); }
  const Dict& Trailer() const override { return r.Trailer; }
};

// The node of the form's root (trailer, catalog, form dictionary, field list) in a walk's record.
constexpr std::int64_t kFormRoot = -1;

// What the walks of the revisions read, so that a walk of an earlier revision goes only where that
// revision differs from those walked already: which objects each field (or the form's root) read
// for itself, which fields list which as kids, and which fields changed since they were walked.
struct WalkRecord {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> readers;  // object -> nodes that read it
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> parents;  // field -> nodes listing it
  std::unordered_set<std::uint64_t> reads, lists;                       // the pairs above met so far, as keys
  std::unordered_set<std::int64_t> walked, dirty;
  bool incremental = false;  // walked fields that have not changed are passed over

  // Only numbers up to kMaxObjectNumber are recorded (no other names an object): both fit in 32 bits.
  static std::uint64_t pair(std::int64_t a, std::int64_t b) {
    return static_cast<std::uint64_t>(a) << 32 ^ static_cast<std::uint32_t>(b + 1);
  }
  void read(std::int64_t object, std::int64_t node) {
    if (reads.insert(pair(object, node)).second) readers[object].push_back(node);
  }
  void listedBy(std::int64_t field, std::int64_t parent) {
    if (lists.insert(pair(field, parent)).second) parents[field].push_back(parent);
  }
  bool skip(std::int64_t field) const { return incremental && walked.count(field) && !dirty.count(field); }
  // The objects changed: every node that read one, and every field above it, is walked again.
  void changed(const std::vector<std::int64_t>& objects) {
    std::vector<std::int64_t> todo;
    std::unordered_set<std::int64_t> marked;
    for (std::int64_t o : objects) {
      if (auto it = readers.find(o); it != readers.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    while (!todo.empty()) {
      std::int64_t n = todo.back();
      todo.pop_back();
      if (!marked.insert(n).second) continue;
      dirty.insert(n);
      if (auto it = parents.find(n); it != parents.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
};

struct FieldTreeWalker {
  RevisionView& r;
  std::string_view data;  // the whole file, also when r reads an earlier revision of it
  // Ranges of signatures listed already: such a dictionary is passed over.
  const std::set<std::array<std::int64_t, 4>>* known = nullptr;
  WalkRecord* record = nullptr;
  const base::Context* ctx = nullptr;
  std::unordered_set<std::int64_t> visited;
  std::vector<SignatureInfo> out;
  std::int64_t node = kFormRoot;  // the field whose own objects are being read
  std::size_t steps = 0;
  bool stopped = false;          // the context ended
  RevisionEnds* ends = nullptr;  // of the whole file, shared by the walks of its revisions

  static bool names(const Ref* ref) { return ref->Num >= 0 && ref->Num <= kMaxObjectNumber; }

  Object R(const Object& v) {
    if (const Ref* ref = v.GetRef()) {
      if (!names(ref)) return Object();
      if (record) record->read(ref->Num, node);
    }
    return r.R(v);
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
    if (b0 != 0 || b1 <= 0 || b2 <= b1 || b3 < 0) return "hai vùng không đúng thứ tự";
    std::optional<std::size_t> gapStart = offsetIn(b1, data.size());
    std::optional<std::size_t> signedTo = offsetIn(signedEndOf(info), data.size(), true);
    if (!gapStart || !rangeIn(b2, b3, data.size()) || !signedTo) return "vượt quá cuối tệp";
    // Signed bytes beyond the signature's own revision were not there when it was made: once an
    // update makes the file longer, such a range would otherwise seem to fit.
    if (pos != std::string_view::npos) {
      std::size_t end = ends->at(pos);
      if (end != std::string_view::npos && *signedTo > end) return "vượt quá phiên bản chứa chữ ký";
    }
    // The gap is this dictionary's own /Contents: after the start of the object holding it, right
    // behind the key, the same bytes. Anything else in it (or another dictionary's Contents) is
    // unsigned content the ranges leave out.
    std::size_t key = *gapStart;
    while (key > 0 && isWhite(static_cast<unsigned char>(data[key - 1]))) --key;
    const bool behindKey = key >= 9 && data.substr(key - 9, 9) == "/Contents";
    if (!contents || !behindKey || (pos != std::string_view::npos && *gapStart <= pos) ||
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
    Object sf = R(sig.Get("SubFilter")), m = R(sig.Get("M")), name = R(sig.Get("Name")), reason = R(sig.Get("Reason"));
    if (const Name* n = sf.GetName()) info.SubFilter = n->V;
    if (cms) info.Contents = trimDER(cms->B);
    if (const String* s = m.GetString()) info.M = s->B;
    if (const String* s = name.GetString()) info.Name = DecodeTextString(s->B);
    if (const String* s = reason.GetString()) info.Reason = DecodeTextString(s->B);
    info.Unsound = rangeProblem(info, a, pos, cms);
    info.CoversRanges = info.Unsound.empty();
    info.CoversWholeFile = info.CoversRanges && signedEndOf(info) == toI64(data.size());
    return true;
  }

  // What a list holds: fields (the form's list, a field's kids), page tree nodes (whose pages'
  // annotations are walked in turn), or a page's annotations (of which widgets count as fields).
  enum class ListOf { fields, pageTree, annots };

  void walk(const Array& list, int depth, ListOf kind = ListOf::fields) {
    if (depth > 20) return;
    const std::int64_t parent = node;
    for (const Object& entry : list) {
      if (stopped) return;
      if (ctx && ++steps % 1024 == 0 && ctx->Done()) {
        stopped = true;
        return;
      }
      const Ref* ref = entry.GetRef();
      if (ref && (!names(ref) || !visited.insert(ref->Num).second)) continue;
      if (ref && record) {
        record->listedBy(ref->Num, parent);
        if (record->skip(ref->Num)) continue;
        record->walked.insert(ref->Num);
        record->dirty.erase(ref->Num);
      }
      // A field written in its parent's list is part of the parent.
      node = ref ? ref->Num : parent;
      Object o = R(entry);
      if (o.IsDict()) {
        Dict d = o.GetDict();
        if (kind == ListOf::annots) {
          const Object subtype = R(d.Get("Subtype"));
          if (!subtype.IsNull() && !subtype.IsName("Widget")) {
            node = parent;
            continue;
          }
        }
        if (kind != ListOf::pageTree && R(d.Get("FT")).IsName("Sig")) {
          const Object& vv = d.Get("V");
          Object v = R(vv);
          SignatureInfo info;
          std::size_t pos = vv.GetRef() ? positionOf(vv.GetRef()->Num)
                            : ref       ? positionOf(ref->Num)
                                        : std::string_view::npos;
          if (v.IsDict() && sigInfo(v.GetDict(), pos, info)) {
            Object t = R(d.Get("T"));
            if (const String* ts = t.GetString()) info.FieldName = DecodeTextString(ts->B);
            out.push_back(std::move(info));
          }
        }
        Object kids = R(d.Get("Kids"));
        if (const Array* k = kids.GetArray()) {
          walk(*k, depth + 1, kind == ListOf::pageTree ? ListOf::pageTree : ListOf::fields);
        } else if (kind == ListOf::pageTree) {
          Object annots = R(d.Get("Annots"));
          if (const Array* a = annots.GetArray()) walk(*a, 0, ListOf::annots);
        }
      }
      node = parent;
    }
  }

  void walkForm(const Dict& catalog) {
    node = kFormRoot;
    if (record) {
      record->walked.insert(kFormRoot);
      record->dirty.erase(kFormRoot);
    }
    R(r.Trailer().Get("Root"));
    Object form = R(catalog.Get("AcroForm"));
    if (form.IsDict()) {
      Object fields = R(form.GetDict().Get("Fields"));
      if (const Array* a = fields.GetArray()) walk(*a, 0);
    }
    // Then the signature widgets of the pages that the form's list does not reach: viewers take
    // each as a field of its own (poppler lists it as a signature), and pdfsig leaves its own out
    // of a form dictionary written inside the catalog.
    walk(Array{catalog.Get("Pages")}, 0, ListOf::pageTree);
  }
};

// The file's revisions before the newest, read through the newest reader: one reading of the
// cross-reference chain, each section's entries kept by object, and each object read once for
// all the revisions that place it alike.
class RevisionHistory {
 public:
  explicit RevisionHistory(Reader& newest) : newest_(newest), chain_(newest.ReadChain()) {
    // The entries of each object, newest section first. Objects only the oldest section holds
    // are left to the newest reader's table, which holds them alike, unless it was rebuilt.
    const std::size_t n = chain_.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (const auto& [num, e] : chain_[i].entries) versions_[num].emplace_back(static_cast<int>(i), e);
    }
    if (n > 0) {
      for (const auto& [num, e] : chain_[n - 1].entries) {
        auto it = versions_.find(num);
        if (it != versions_.end()) it->second.emplace_back(static_cast<int>(n - 1), e);
        else if (newest.Repaired) versions_[num].emplace_back(static_cast<int>(n - 1), e);
      }
      // No revision is older than the oldest section: its entries are not needed again (in the
      // first revision of a large file they are most of the table).
      std::unordered_map<std::int64_t, XrefEntry>().swap(chain_.back().entries);
    }
  }

  const std::vector<Reader::ChainSection>& chain() const { return chain_; }

  // The entry of num in the revision whose newest section is chain()[j].
  std::optional<XrefEntry> entryAt(std::int64_t num, int j) const {
    auto it = versions_.find(num);
    // Only the oldest section (or none) holds it: the newest table's entry is that one.
    if (it == versions_.end()) return newest_.Repaired ? std::nullopt : newest_.Entry(num);
    for (const auto& [sec, e] : it->second) {
      if (sec >= j) return e;
    }
    return std::nullopt;
  }

  // The value of num in revision j, which ends at `end`.
  Object get(std::int64_t num, int j, std::size_t end) {
    std::optional<XrefEntry> e = entryAt(num, j);
    if (!e || e->typ == 0) return Object();
    std::optional<XrefEntry> stm = e->typ == 2 ? entryAt(e->stm, j) : std::nullopt;
    // Placed as the newest table places it: the newest reader's value.
    if (newest_.Entry(num) == e && (e->typ != 2 || newest_.Entry(e->stm) == stm)) {
      const std::size_t at = e->typ == 1 ? static_cast<std::size_t>(std::max<std::int64_t>(e->offset, 0)) : 0;
      if (e->typ == 2 || at < end) return newest_.R(Ref{num, 0});
      return Object();
    }
    const Key k{num, e->typ == 1 ? e->offset : stm ? stm->offset : -1, e->typ == 2 ? e->idx : -1};
    if (auto it = values_.find(k); it != values_.end()) return it->second;
    auto v = newest_.ObjectAt(num, *e, stm, end);
    Object value = v.ok() ? std::move(*v) : Object();
    values_[k] = value;
    return value;
  }

 private:
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  Reader& newest_;
  std::vector<Reader::ChainSection> chain_;
  std::unordered_map<std::int64_t, std::vector<std::pair<int, XrefEntry>>> versions_;
  std::map<Key, Object> values_;
};

struct EarlierView : RevisionView {
  RevisionHistory& h;
  int j;
  std::size_t end;
  EarlierView(RevisionHistory& history, int section, std::size_t revisionEnd)
      : h(history), j(section), end(revisionEnd) {}
  Object R(const Object& v) override {
    const Ref* ref = v.GetRef();
    return ref ? h.get(ref->Num, j, end) : v;
  }
  std::optional<XrefEntry> Entry(std::int64_t num) const override { return h.entryAt(num, j); }
  const Dict& Trailer() const override { return h.chain()[static_cast<std::size_t>(j)].dict; }
};

// The signatures that earlier revisions hold and the newest one no longer does (a value removed or
// replaced, a field taken out of the form), each as the newest revision that still holds it.
// Revisions are those of the newest cross-reference chain, each the bytes up to the end of one of
// its sections' revisions, read from the section that revision's own startxref names (one that
// names no section of the chain is passed over). A revision is walked only where it differs from
// the revisions walked before it (what the record says its walks read), so the whole history costs
// about one reading of the file.
base::Result<std::vector<SignatureInfo>> removedSignatures(const base::Context& ctx, Reader& newest,
                                                           std::string_view data,
                                                           const std::vector<SignatureInfo>& listed, WalkRecord& record,
                                                           RevisionEnds& revEnds) {
  std::vector<SignatureInfo> found;
  if (newest.Sections.size() < 2) return found;
  RevisionHistory history(newest);
  const auto& chain = history.chain();
  if (chain.size() < 2) return found;
  std::set<std::array<std::int64_t, 4>> known;
  for (const SignatureInfo& s : listed) known.insert(s.ByteRange);
  std::unordered_map<std::int64_t, int> sectionAt;
  for (std::size_t i = 0; i < chain.size(); ++i) sectionAt.emplace(chain[i].offset, static_cast<int>(i));
  const std::size_t last = revEnds.at(static_cast<std::size_t>(std::max<std::int64_t>(chain[0].offset, 0)));
  // Each revision: the section its startxref names, and where it ends.
  std::map<int, std::size_t> revisions;
  std::set<std::size_t> ends;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if ((i & 1023) == 0 && ctx.Done()) return ctx.Err();
    if (chain[i].offset < 0) continue;
    std::size_t end = revEnds.at(static_cast<std::size_t>(chain[i].offset));
    if (end == std::string_view::npos || end >= data.size() || end == last || !ends.insert(end).second) continue;
    std::optional<std::int64_t> sx = lastStartXref(data.substr(0, end));
    if (!sx) continue;
    auto at = sectionAt.find(*sx);
    if (at == sectionAt.end()) at = sectionAt.find(*sx + newest.HeaderAt);
    if (at == sectionAt.end() || at->second == 0) continue;
    revisions.emplace(at->second, end);
  }
  // A rebuilt newest table is no merge of the chain: the first revision is walked whole.
  bool whole = newest.Repaired;
  int done = 0;
  const Ref* newestRoot = newest.Trailer.Get("Root").GetRef();
  std::int64_t rootNum = newestRoot ? newestRoot->Num : -1;
  for (const auto& [j, end] : revisions) {
    if (ctx.Done()) return ctx.Err();
    const Dict& trailer = chain[static_cast<std::size_t>(j)].dict;
    // What the sections between the last revision walked and this one wrote reads differently here.
    std::vector<std::int64_t> changed;
    for (int i = done; i < j; ++i) {
      for (const auto& [num, e] : chain[static_cast<std::size_t>(i)].entries) changed.push_back(num);
    }
    done = j;
    record.changed(changed);
    const Ref* root = trailer.Get("Root").GetRef();
    if (!root || !trailer.Get("Encrypt").IsNull()) continue;
    if (root->Num != rootNum) {
      record.dirty.insert(kFormRoot);
      rootNum = root->Num;
    }
    if (!whole && !record.dirty.count(kFormRoot)) continue;
    record.incremental = !whole;
    whole = false;
    EarlierView view(history, j, end);
    Object cat = view.R(*root);
    if (!cat.IsDict()) continue;
    FieldTreeWalker w{view, data, &known, &record, &ctx, {}, {}};
    w.ends = &revEnds;
    w.walkForm(cat.GetDict());
    if (w.stopped) return ctx.Err();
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
    while (next < earlier.size() && signedEndOf(earlier[next]) < signedEndOf(s))
      out.push_back(std::move(earlier[next++]));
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

std::int64_t signedEndOf(const SignatureInfo& s) { return saturatingAdd(s.ByteRange[2], s.ByteRange[3]); }

Object ResolveShared(Reader& r, Reader& other, const Object& v) {
  const Ref* ref = v.GetRef();
  if (!ref) return v;
  std::optional<XrefEntry> a = r.Entry(ref->Num), b = other.Entry(ref->Num);
  bool same = a && b && *a == *b && (a->typ == 1 || (a->typ == 2 && r.Entry(a->stm) == other.Entry(a->stm)));
  return same ? other.R(v) : r.R(v);
}

bool gapIsOneHexString(std::string_view data, std::int64_t b1, std::int64_t b2) {
  std::optional<std::size_t> from = offsetIn(b1, data.size()), to = offsetIn(b2, data.size(), true);
  if (!from || !to || *to < *from + 2) return false;
  std::string_view gap = data.substr(*from, *to - *from);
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

base::Result<std::string> HashByteRanges(std::string_view data, const std::array<std::int64_t, 4>& br, sys::HashAlg alg,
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
  return Signatures(base::Context::Background(), data, withDigests);
}

base::Result<std::vector<SignatureInfo>> Signatures(const base::Context& ctx, std::string_view data, bool withDigests) {
  KX_TAKE(opened, Open(data));
  return Signatures(ctx, *opened, withDigests);
}

base::Result<std::vector<SignatureInfo>> Signatures(Reader& r, bool withDigests) {
  return Signatures(base::Context::Background(), r, withDigests);
}

base::Result<std::vector<SignatureInfo>> Signatures(const base::Context& ctx, Reader& r, bool withDigests) {
  const std::string_view data = r.Data;
  KX_TAKE(cat, r.Catalog());
  if (ctx.Done()) return ctx.Err();
  NewestView view(r);
  WalkRecord record;
  FieldTreeWalker w{view, data, nullptr, &record, &ctx, {}, {}};
  RevisionEnds ends(data);
  w.ends = &ends;
  w.walkForm(cat);
  if (w.stopped) return ctx.Err();
  KX_TAKE(earlier, removedSignatures(ctx, r, data, w.out, record, ends));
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
    // The same read finds the file's object headers and trailers for the change analysis: each
    // piece is scanned while its pages are in, before the hash lets them go.
    constexpr std::int64_t kChunk = 4 << 20;
    KeywordScanAlongside scanner(r.Keywords(), data.size());
    auto feed = [&](sys::Hasher& h, std::int64_t from, std::int64_t n) -> bool {
      for (std::int64_t off = 0; off < n; off += kChunk) {
        if (ctx.Done()) return false;
        auto at = static_cast<std::size_t>(from + off);
        sys::FeedInPieces(data.data() + at, static_cast<std::size_t>(std::min(kChunk, n - off)),
                          [&](const void* p, std::size_t len) {
                            scanner.Start(static_cast<const char*>(p), at, len);
                            h.Update(p, len);
                            scanner.Wait();
                            at += len;
                          });
      }
      return true;
    };
    sys::Hasher shared(sys::HashAlg::SHA256);
    std::int64_t at = 0;
    for (SignatureInfo* s : order) {
      if (!feed(shared, at, s->ByteRange[1] - at)) return ctx.Err();
      at = s->ByteRange[1];
      sys::Hasher h = shared.Clone();
      if (!feed(h, s->ByteRange[2], s->ByteRange[3])) return ctx.Err();
      s->Digest = h.Final();
    }
  }
  return out;
}

}  // namespace pdf
