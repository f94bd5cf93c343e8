#include "internal/pdf/change_sections.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/one_reading.h"

namespace pdf {
namespace {

// An object kept in an object stream has generation 0.
std::int64_t genOf(const XrefEntry& e) { return e.typ == 1 ? e.gen : 0; }

// A table offset names the header starting at `at`: it is that start or white space just before.
bool names(std::string_view data, std::int64_t offset, std::size_t at) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) > at) return false;
  for (auto p = static_cast<std::size_t>(offset); p < at; ++p) {
    if (!isWhite(static_cast<unsigned char>(data[p]))) return false;
  }
  return true;
}

// The headers of one number after the signed end, as a rebuilt table weighs them: readers that
// rebuild take the last copy, or (some) the one with the highest generation.
struct Copies {
  std::size_t last = 0;             // index of the last header
  std::int64_t highestBefore = -1;  // the highest generation of the headers before it
  std::int64_t idx = -1;            // the last copy is the value at this index of the object stream at `last`
};

}  // namespace

std::vector<std::string> SectionProblems(Reader& oldR, Reader& newR, const std::vector<Reader::ChainSection>& chain,
                                         std::span<const std::int64_t> newestStreams, std::int64_t cut,
                                         std::span<const ObjectHeader> headers,
                                         std::span<const std::int64_t> revisionEnds,
                                         const std::function<std::string(const Object&)>& describe) {
  std::vector<std::string> out;
  std::map<std::int64_t, std::string> found;  // the first problem of each number
  auto inSigned = [&](std::int64_t num) {
    std::optional<XrefEntry> e = oldR.Entry(num);
    return e && e->typ != 0;
  };
  auto removed = [&](std::int64_t num) { found.emplace(num, base::Sprintf("đối tượng %d bị xóa", num)); };

  // Removed from the newest table, by a free entry or by leaving the number out (a table without
  // /Prev lists only what it names).
  for (const auto& [num, old] : oldR.xref) {
    if (old.typ == 0) continue;
    std::optional<XrefEntry> now = newR.Entry(num);
    if (!now || now->typ == 0) {
      removed(num);
    } else if (genOf(*now) != genOf(old)) {
      // A reader that checks the header against the entry's generation fails and rebuilds.
      base::Result<Object> o = newR.GetObject(num);
      found.emplace(num, o.ok() ? base::Sprintf("đối tượng %d bị sửa (%s)", num, describe(*o))
                                : base::Sprintf("đối tượng %d bị sửa và không đọc được", num));
    }
  }
  // Marked free by a later section of its own, whatever a newer section or a hybrid table's stream
  // gives it afterwards.
  for (const Reader::ChainSection& s : chain) {
    if (s.offset < cut) continue;
    for (std::int64_t num : s.tableFree) {
      if (inSigned(num)) removed(num);
    }
    for (const auto& [num, e] : s.entries) {
      if (e.typ == 0 && inSigned(num)) removed(num);
    }
  }
  // A later section must stand where startxref or /Prev points, and the chain must reach the signed
  // revision at its own startxref: readers that take an offset as it is rebuild the table when
  // nothing stands there, and then read every object header and object stream in the bytes.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Reader::ChainSection& s = chain[i];
    if (s.offset >= cut) {
      if (!s.atOffset) {
        out.push_back(base::Sprintf("bảng tham chiếu chéo ghi sau khi ký không nằm đúng vị trí được trỏ tới (byte %d)",
                                    s.offset));
      }
      continue;
    }
    // White space between the two is skipped by every reader.
    if (i > 0 && !oldR.Sections.empty()) {
      const std::int64_t signedAt = oldR.Sections.front();
      const auto [lo, hi] = std::minmax(s.offset, signedAt);
      if (!names(newR.Data, lo, static_cast<std::size_t>(hi))) {
        out.push_back(
            base::Sprintf("bảng tham chiếu chéo ghi sau khi ký trỏ /Prev tới byte %d, không phải bảng của "
                          "phiên bản đã ký (byte %d)",
                          s.offset, signedAt));
      }
    }
    break;
  }
  // Listed twice in one later section, or twice in one later object stream: readers that keep the
  // first and those that keep the last read different objects.
  std::set<std::int64_t> streams;
  for (const Reader::ChainSection& s : chain) {
    if (s.offset < cut) continue;
    for (std::int64_t num : s.repeated) {
      found.emplace(
          num, base::Sprintf("đối tượng %d được liệt kê hai lần trong một bảng tham chiếu chéo ghi sau khi ký", num));
    }
    for (const auto& [num, e] : s.entries) {
      if (e.typ == 2) streams.insert(e.stm);
    }
  }
  streams.insert(newestStreams.begin(), newestStreams.end());
  for (std::int64_t stm : streams) {
    std::optional<XrefEntry> at = newR.Entry(stm);
    if (!at || at->typ != 1 || at->offset < cut) continue;
    base::Result<std::vector<std::int64_t>> labels = newR.ObjectStreamLabels(stm);
    if (!labels.ok()) continue;  // its objects read as unreadable where they are compared
    std::set<std::int64_t> seen;
    for (std::int64_t num : *labels) {
      if (!seen.insert(num).second) {
        found.emplace(num, base::Sprintf("đối tượng %d có hai bản trong object stream %d ghi sau khi ký", num, stm));
      }
    }
  }

  // An update that no section reads is reported by itself, its headers with it.
  std::vector<std::int64_t> sections(newR.Sections.begin(), newR.Sections.end());
  std::sort(sections.begin(), sections.end());
  auto unread = [&](std::size_t at) {
    if (newR.Repaired) return false;
    auto e = std::upper_bound(revisionEnds.begin(), revisionEnds.end(), static_cast<std::int64_t>(at));
    const std::int64_t lo = e == revisionEnds.begin() ? cut : *std::prev(e);
    const std::int64_t hi = e == revisionEnds.end() ? static_cast<std::int64_t>(newR.Data.size()) : *e;
    auto s = std::lower_bound(sections.begin(), sections.end(), lo);
    return s == sections.end() || *s >= hi;
  };
  // Every header after the signed end, inside streams and between objects alike, and every value
  // of an object stream written there (at its stream's header): the last copy of a signed object
  // there must be the one the newest table names.
  std::unordered_map<std::int64_t, Copies> after;
  auto copy = [&](std::int64_t num, std::size_t i, std::int64_t idx) {
    auto [it, fresh] = after.try_emplace(num, Copies{i, -1, idx});
    if (!fresh) {
      const Copies& was = it->second;
      const std::int64_t wasGen = was.idx >= 0 ? 0 : headers[was.last].gen;
      it->second = Copies{i, std::max(was.highestBefore, wasGen), idx};
    }
  };
  // Only an object that a "stream" keyword follows before the next header can be an object stream:
  // the others (a signature's dictionary with its long /Contents, met again at every earlier
  // signature's check) are not read here at all.
  const std::vector<std::size_t>& streamWords = newR.Keywords().Streams();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const ObjectHeader& h = headers[i];
    if (static_cast<std::int64_t>(h.start) < cut || unread(h.start)) continue;
    if (inSigned(h.num)) copy(h.num, i, -1);
    const std::size_t limit = i + 1 < headers.size() ? headers[i + 1].start : std::string_view::npos;
    auto word = std::lower_bound(streamWords.begin(), streamWords.end(), h.start);
    if (word == streamWords.end() || *word >= limit) continue;
    base::Result<std::vector<std::int64_t>> labels = newR.ObjectStreamLabelsAt(static_cast<std::int64_t>(h.start),
                                                                               limit);
    if (!labels.ok()) continue;
    for (std::size_t idx = 0; idx < labels->size(); ++idx) {
      if (inSigned((*labels)[idx])) copy((*labels)[idx], i, static_cast<std::int64_t>(idx));
    }
  }
  for (const auto& [num, c] : after) {
    std::optional<XrefEntry> now = newR.Entry(num);
    if (!now || now->typ == 0) continue;  // removed, reported above
    const ObjectHeader& last = headers[c.last];
    bool named = false;
    if (c.idx >= 0) {
      // A value of a later object stream: named only where the table takes it from that very copy
      // of the stream.
      std::optional<XrefEntry> stm = now->typ == 2 ? newR.Entry(now->stm) : std::nullopt;
      named = now->stm == last.num && now->idx == c.idx && stm && stm->typ == 1 &&
              names(newR.Data, stm->offset, last.start) && c.highestBefore <= 0;
    } else if (now->typ == 1) {
      named = names(newR.Data, now->offset, last.start) && c.highestBefore <= last.gen;
    } else if (std::optional<XrefEntry> stm = newR.Entry(now->stm); stm && stm->typ == 1) {
      // An object stream written after the copy replaces it.
      named = stm->offset > static_cast<std::int64_t>(last.start);
    }
    if (!named) {
      found.emplace(num,
                    base::Sprintf("đối tượng %d được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới", num));
    }
  }

  out.reserve(out.size() + found.size());
  for (auto& [num, text] : found) out.push_back(std::move(text));
  return out;
}

// Every byte after the signed end must belong to a revision that the newest cross-reference
// chain reads: an update without a section of its own (its startxref pointing back into older
// bytes) hides its objects from some readers and shows them to others, and so does an object
// written after the signature that no table names.
//
// restOfSigned: the signed end lies inside a revision, whose unsigned rest comes first (reported
// by itself).
void BytesAfterProblems(const base::Context& ctx, std::int64_t cut, bool restOfSigned, Reader& newR,
                        std::span<const std::int64_t> revisionEnds, FileReadings& readings, LaterBytes& seen,
                        const std::function<void(std::string)>& problem) {
  const std::string_view data = newR.Data;
  // The newest chain's sections, ascending (a table offset listed twice counts once).
  std::vector<std::int64_t>& sections = seen.sections;
  if (!seen.sectionsSorted) {
    seen.sectionsSorted = true;
    sections.assign(newR.Sections.begin(), newR.Sections.end());
    std::sort(sections.begin(), sections.end());
    sections.erase(std::unique(sections.begin(), sections.end()), sections.end());
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> unread;  // updates no section reads
  std::int64_t start = cut;
  for (std::int64_t end : revisionEnds) {
    if (std::exchange(restOfSigned, false)) {
      start = end;
      continue;
    }
    std::string_view seg = data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    auto s = std::lower_bound(sections.begin(), sections.end(), start);
    bool hasSection = s != sections.end() && *s < end;
    if (!onlyWhiteOrComments(seg) && !hasSection && !newR.Repaired) {
      problem(base::Sprintf("phần cập nhật sau khi ký (từ byte %d) không có bảng tham chiếu chéo riêng", start));
      unread.emplace_back(start, end);
    }
    start = end;
  }

  // Each object header after the signed end is the copy the newest table names, a copy that a
  // later header replaces, or a section of the chain.
  const std::vector<ObjectHeader>& all = readings.HeadersFrom(static_cast<std::size_t>(cut));
  auto first = std::lower_bound(all.begin(), all.end(), static_cast<std::size_t>(cut),
                                [](const ObjectHeader& h, std::size_t pos) { return h.start < pos; });
  const std::size_t from = static_cast<std::size_t>(first - all.begin());
  // The last header of a number after the cut is its last in the data: found once for the file,
  // over the headers from the smallest cut asked for so far.
  std::unordered_map<std::int64_t, std::size_t>& lastHeader = seen.lastHeader;
  if (seen.lastHeaderFrom == std::string_view::npos || seen.lastHeaderFrom > static_cast<std::size_t>(cut)) {
    lastHeader.clear();
    for (std::size_t i = from; i < all.size(); ++i) lastHeader[all[i].num] = all[i].start;
    seen.lastHeaderFrom = static_cast<std::size_t>(cut);
  }
  std::map<std::int64_t, std::int64_t>& bodyEnds = seen.bodyEnds;
  std::int64_t skipUntil = 0;  // the end of the last object read: headers inside it are data
  std::set<std::int64_t> reported;
  bool splitReported = false;
  for (std::size_t i = from; i < all.size(); ++i) {
    if ((i & 1023) == 0 && ctx.Done()) return;
    const ObjectHeader& h = all[i];
    const auto at = static_cast<std::int64_t>(h.start);
    // No writer puts a comment inside "N G obj", and readers disagree on where one starts (a "%"
    // in a string before it on its line): such a header may name another number for each of them.
    if (!splitReported && data.substr(h.start, h.end - h.start).find('%') != std::string_view::npos) {
      splitReported = true;
      problem(base::Sprintf("đối tượng ghi sau khi ký (từ byte %d) có chú thích chen giữa phần đầu", at));
    }
    if (at < skipUntil) continue;
    if (at > cut) {
      auto before = static_cast<unsigned char>(data[h.start - 1]);
      if (!isWhite(before) && !isDelimiter(before)) continue;
    }
    // The updates no section reads come in file order.
    auto u = std::upper_bound(unread.begin(), unread.end(), at,
                              [](std::int64_t x, const auto& seg) { return x < seg.second; });
    if (u != unread.end() && at >= u->first) continue;
    const std::size_t fromEnd = all.size() - i;
    if (seen.headerFacts.size() <= fromEnd) seen.headerFacts.resize(fromEnd + 1);
    LaterBytes::HeaderFacts& facts = seen.headerFacts[fromEnd];
    if (!facts.known) {
      facts.known = true;
      // A table offset may point at the white space before the header.
      auto names = [&](std::int64_t offset) {
        if (offset < 0 || offset > at) return false;
        for (std::int64_t p = offset; p < at; ++p) {
          if (!isWhite(static_cast<unsigned char>(data[static_cast<std::size_t>(p)]))) return false;
        }
        return true;
      };
      if (auto s = std::upper_bound(sections.begin(), sections.end(), at);
          s != sections.begin() && names(*std::prev(s)))
        facts.section = *std::prev(s);
      std::optional<XrefEntry> e = newR.Entry(h.num);
      if (e && e->typ == 1 && names(e->offset)) facts.entry = e->offset;
      facts.replaced = lastHeader[h.num] != h.start || (e && e->typ == 0);
      if (e && e->typ == 2) {
        std::optional<XrefEntry> stm = newR.Entry(e->stm);
        facts.replaced = facts.replaced || (stm && stm->typ == 1 && stm->offset > at);
      }
    }
    bool current = (facts.section >= 0 && facts.section >= cut) || (facts.entry >= 0 && facts.entry >= cut);
    bool accounted = current || facts.replaced;
    if (current) {
      // Skip the object's body, so that bytes of its stream are never taken for headers; found
      // once for the file's checks.
      auto known = bodyEnds.find(at);
      if (known == bodyEnds.end()) {
        std::int64_t end = 0;
        if (const auto& v = readings.ScanAt(at, h.num); v && !v->stream) {
          end = static_cast<std::int64_t>(v->end);
        } else if (auto ind = newR.parseIndirectAt(at, h.num,
                                                   i + 1 < all.size() ? all[i + 1].start : std::string_view::npos);
                   ind.ok()) {
          // The value ends before the next header (as a rebuilt table reads it); a stream's data may
          // run on past it.
          if (Stream st = ind->value.GetStream()) {
            end = static_cast<std::int64_t>(st->Data.data() - data.data() + st->Data.size());
          }
          // Any other value ends before the next header: nothing between is taken for one.
        }
        known = bodyEnds.emplace(at, end).first;
      }
      skipUntil = std::max(skipUntil, known->second);
    }
    if (!accounted && reported.insert(h.num).second) {
      problem(base::Sprintf("đối tượng %d được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới", h.num));
    }
  }
}

// A viewer that takes the first object for a linearization dictionary trusts it only when its /L
// is the file's length (counted from the header it finds among the first bytes), and then shows
// its /O as the first page and /N as the page count, whatever the page tree holds. A truly
// linearized file is longer than its /L once anything is appended; a dictionary whose /L is the
// length after the signature was written for the update.
bool LinearizedAsUpdated(std::string_view data) {
  std::size_t start = data.substr(0, 1024).find("%PDF-");
  if (start == std::string_view::npos) start = 0;
  auto whole = [](const Object& o) {
    if (o.GetInt()) return true;
    const double* d = o.GetReal();
    return d && std::isfinite(*d) && std::trunc(*d) == *d;
  };
  Lexer lx(data, start);
  for (int i = 0; i < 2; ++i) {
    base::Result<Object> n = lx.parseObject();
    if (!n.ok() || !whole(*n)) return false;
  }
  if (!lx.expectKeyword("obj")) return false;
  base::Result<Object> d = lx.parseObject();
  if (!d.ok() || !d->IsDict()) return false;
  std::optional<double> lin = AsFloat(d->GetDict().Get("Linearized"));
  const Object& l = d->GetDict().Get("L");
  if (!lin || *lin <= 0 || !whole(l)) return false;
  const double want = *AsFloat(l);
  return want == static_cast<double>(data.size() - start) || want == static_cast<double>(data.size());
}

}  // namespace pdf
