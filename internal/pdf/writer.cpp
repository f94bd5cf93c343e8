/*
 * Turns pending object changes into the bytes to append to an opened file. Reserve, Add, Set and
 * Replace fill objects_ and gens_, while order_ fixes the sequence of the output. write()
 * serializes every number in order_, noting where each one starts, and then builds the
 * cross-reference section from those offsets: a complete classic table, a classic table of the
 * changes, or a cross-reference stream. The helpers below do the fixed-width formatting that the
 * two kinds of section need.
 */
#include "internal/pdf/writer.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/pdf/file_id.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/serialize.h"

namespace pdf {
namespace {

// Decimal digits, zero-padded to width (the table's "%010d" and "%05d").
void appendPadded(std::string& out, std::int64_t v, int width) {
  // 32 bytes hold any 64-bit value with its sign, so the conversion can't fail. A value longer
  // than width is written whole, not cut.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int n = static_cast<int>(r.ptr - buf);
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, r.ptr);
}

// 10 + 1 + 5 + 4 characters make the 20-byte entry of a classic table, where readers may compute
// an entry's position instead of scanning for it.
void appendEntry(std::string& out, std::int64_t offset, std::int64_t gen) {
  appendPadded(out, offset, 10);
  out.push_back(' ');
  appendPadded(out, gen, 5);
  out.append(" n\r\n");
}

// Runs of consecutive numbers: (first, count).
std::vector<std::pair<std::int64_t, std::int64_t>> runs(const std::vector<std::int64_t>& sorted) {
  // The input must be ascending and free of duplicates: 7, 8, 9, 12 gives (7, 3) and (12, 1).
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::int64_t n : sorted) {
    if (!out.empty() && out.back().first + out.back().second == n) {
      ++out.back().second;
    } else {
      out.emplace_back(n, 1);
    }
  }
  return out;
}

// The bytes an unsigned big-endian field needs for v (at least one).
int byteWidth(std::uint64_t v) {
  // 255 needs 1 byte, 256 needs 2 and 70000 needs 3. The limit of 8 also keeps the shift below 64
  // bits, beyond which it is undefined.
  int j = 1;
  while (j < 8 && (v >> (8 * j)) != 0) ++j;
  return j;
}

// Bits above width are dropped silently, so width must come from byteWidth of the largest value in
// the column.
void appendField(std::string& out, std::uint64_t v, int width) {
  for (int b = width - 1; b >= 0; --b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// One row of a cross-reference stream with /W [1 j k].
void appendRow(std::string& out, int type, std::uint64_t f2, std::uint64_t f3, int j, int k) {
  out.push_back(static_cast<char>(type));
  appendField(out, f2, j);
  appendField(out, f3, k);
}

// Starts from an empty dictionary, so Prev, Size or W of the old section can't leak into the new
// one; write() sets its own. The first identifier is kept when there is a non-empty one, and the
// second is new on each call.
Dict newTrailer(const Dict& prev) {
  Dict t = NewDict();
  if (prev.Has("Root")) t.Set("Root", prev.Get("Root"));
  if (prev.Has("Info")) t.Set("Info", prev.Get("Info"));
  std::string first;
  if (const Array* id = prev.Get("ID").GetArray(); id && !id->empty()) {
    if (const String* s = (*id)[0].GetString(); s && !s->B.empty()) first = s->B;
  }
  if (first.empty()) first = newID();
  t.Set("ID", Array{String{first, true}, String{newID(), true}});
  return t;
}

}  // namespace

Update::Update(Reader& reader) : reader_(&reader), next_(reader.Size()) {}

// The number enters order_ now, so its place in the output is that of the reservation, not of the
// later Set.
Ref Update::Reserve() {
  std::int64_t n = next_++;
  gens_[n] = 0;
  order_.push_back(n);
  return Ref{n, 0};
}

// Leaves order_ alone: only numbers that came from Reserve, Add or Replace are written.
void Update::Set(std::int64_t num, Object value) { objects_[num] = std::move(value); }

Ref Update::Add(Object value) {
  Ref r = Reserve();
  Set(r.Num, std::move(value));
  return r;
}

// nullptr also covers a number reserved but not yet set. Map entries are never erased, so the
// pointer survives later additions, though Set or Replace changes what it points to.
const Object* Update::Get(std::int64_t num) const {
  auto it = objects_.find(num);
  return it == objects_.end() ? nullptr : &it->second;
}

// A second call for the same number overwrites the value but keeps the first place in order_. The
// search matters for a number that was reserved and has no value yet: it is already listed.
void Update::Replace(std::int64_t num, std::int64_t gen, Object value) {
  bool had = objects_.count(num) > 0;
  objects_[num] = std::move(value);
  gens_[num] = gen;
  if (!had && std::find(order_.begin(), order_.end(), num) == order_.end()) order_.push_back(num);
}

base::Result<WriteResult> Update::write() const {
  const Reader& r = *reader_;
  std::string_view data = r.Data;
  // Counting starts at the old file's length, so s.pos() yields absolute offsets although the
  // buffer holds only the tail.
  Serializer s(static_cast<std::int64_t>(data.size()));
  if (!data.empty() && data.back() != '\n' && data.back() != '\r') s.raw("\n");

  std::map<std::int64_t, std::int64_t> offsets;  // written number -> offset
  for (std::int64_t num : order_) {
    auto it = objects_.find(num);
    if (it == objects_.end()) return base::Errorf("đối tượng %d được cấp số nhưng chưa gán", num);
    auto g = gens_.find(num);
    std::int64_t gen = g == gens_.end() ? 0 : g->second;
    // Taken after the separating line feed and before the number, because an entry must point at
    // the object's first digit.
    offsets[num] = s.pos();
    writeInt(s.buf, num);
    s.raw(" ");
    writeInt(s.buf, gen);
    s.raw(" obj\n");
    KX_TRY_ERR(s.write(it->second));
    s.raw("\nendobj\n");
  }
  auto genOf = [&](std::int64_t num) {
    auto g = gens_.find(num);
    return g == gens_.end() ? std::int64_t{0} : g->second;
  };

  Dict trailer = newTrailer(r.Trailer);
  // Nothing may be added to s between here and the section itself, or startxref would miss it.
  std::int64_t xrefOffset = s.pos();
  // Captures trailer by reference, so Size and Prev set just before the call are included.
  auto writeClassic = [&](const std::string& table) -> base::Error {
    s.raw(table);
    s.raw("trailer\n");
    KX_TRY_ERR(s.write(Object(trailer)));
    s.raw("\nstartxref\n");
    writeInt(s.buf, xrefOffset);
    s.raw("\n%%EOF\n");
    return nullptr;
  };
  bool compressed = false;
  if (r.Repaired) {
    for (const auto& [n, e] : r.xref) compressed = compressed || e.typ == 2;
  }

  if (r.Repaired && !compressed) {
    // A complete table: the rebuilt entries, with the written objects at their new places.
    std::int64_t size = next_;
    size = std::max(size, r.xref.highest() + 1);
    // Replace accepts numbers at or above next_, so the written ones count too.
    for (auto& [n, off] : offsets) size = std::max(size, n + 1);
    std::string table = "xref\n0 ";
    writeInt(table, size);
    table.push_back('\n');
    table.append("0000000000 65535 f\r\n");
    for (std::int64_t n = 1; n < size; ++n) {
      // The written version wins over the rebuilt entry; a number found in neither place becomes a
      // free entry.
      if (auto w = offsets.find(n); w != offsets.end()) {
        appendEntry(table, w->second, genOf(n));
      } else if (auto e = r.xref.get(n); e && e->typ == 1) {
        appendEntry(table, e->offset, e->gen);
      } else {
        table.append("0000000000 00000 f\r\n");
      }
    }
    trailer.Set("Size", Object(size));
    KX_TRY_ERR(writeClassic(table));
  } else if (!r.XrefIsStream && !r.Repaired) {
    std::string table = "xref\n";
    std::vector<std::int64_t> nums;
    for (auto& [n, off] : offsets) nums.push_back(n);
    for (auto [first, count] : runs(nums)) {
      writeInt(table, first);
      table.push_back(' ');
      writeInt(table, count);
      table.push_back('\n');
      for (std::int64_t n = first; n < first + count; ++n) appendEntry(table, offsets[n], genOf(n));
    }
    trailer.Set("Prev", Object(r.StartXref));
    trailer.Set("Size", Object(next_));
    KX_TRY_ERR(writeClassic(table));
  } else {
    // A cross-reference stream: after a stream, only the written objects and /Prev; for a
    // rebuilt file whose objects partly live in object streams (which a classic table cannot
    // name), a complete one.
    std::int64_t x = next_;
    // The stream lists itself, under a number that next_ doesn't record as used, since write() is
    // const.
    offsets[x] = xrefOffset;
    std::map<std::int64_t, XrefEntry> rows;
    if (r.Repaired) {
      for (const auto& [n, e] : r.xref) rows[n] = e;
      rows[0] = XrefEntry{0, 0, 65535, 0, 0};
    }
    for (auto& [n, off] : offsets) rows[n] = XrefEntry{1, off, n == x ? 0 : genOf(n), 0, 0};
    std::uint64_t wide2 = 0, wide3 = 0;
    for (const auto& [n, e] : rows) {
      // For type 2 the two fields are the containing stream's number and the index inside it, not
      // offset and generation.
      wide2 = std::max(wide2, static_cast<std::uint64_t>(e.typ == 2 ? e.stm : e.offset));
      wide3 = std::max(wide3, static_cast<std::uint64_t>(e.typ == 2 ? e.idx : e.gen));
    }
    int j = byteWidth(wide2), k = std::max(2, byteWidth(wide3));
    std::string body;
    std::vector<std::int64_t> nums;
    std::int64_t prevNum = -1;
    for (const auto& [n, e] : rows) {
      // A complete stream lists every number from 0: the gaps are free.
      for (std::int64_t g = prevNum + 1; r.Repaired && g < n; ++g) appendRow(body, 0, 0, 0, j, k);
      prevNum = n;
      nums.push_back(n);
      if (e.typ == 2) {
        appendRow(body, 2, static_cast<std::uint64_t>(e.stm), static_cast<std::uint64_t>(e.idx), j, k);
      } else {
        appendRow(body, e.typ == 1 ? 1 : 0, static_cast<std::uint64_t>(e.offset), static_cast<std::uint64_t>(e.gen), j,
                  k);
      }
    }
    Array index;
    if (r.Repaired) {
      index = Array{Object(0), Object(x + 1)};
    } else {
      for (auto [first, count] : runs(nums)) {
        index.push_back(Object(first));
        index.push_back(Object(count));
      }
    }
    trailer.Set("Type", Name{"XRef"});
    trailer.Set("Size", Object(x + 1));
    trailer.Set("W", Array{Object(1), Object(j), Object(k)});
    trailer.Set("Index", std::move(index));
    if (!r.Repaired) trailer.Set("Prev", Object(r.StartXref));
    writeInt(s.buf, x);
    s.raw(" 0 obj\n");
    KX_TRY_ERR(s.write(Object(NewStream(trailer, std::move(body)))));
    s.raw("\nendobj\n");
    s.raw("startxref\n");
    writeInt(s.buf, xrefOffset);
    s.raw("\n%%EOF\n");
  }

  WriteResult out;
  // Still a view: the bytes the reader was opened on must outlive the result.
  out.orig = data;
  out.tail = std::move(s.buf);
  out.byteRangePos = s.byteRangePos;
  out.byteRangeLen = s.byteRangeLen;
  out.contentsStart = s.contentsStart;
  out.contentsEnd = s.contentsEnd;
  return out;
}

}  // namespace pdf
