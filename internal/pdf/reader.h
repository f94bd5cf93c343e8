// The PDF reader: an opened file, its cross-reference table merged from every revision, its
// newest trailer and a cache of the objects read so far. Damaged files are rebuilt by scanning
// for object headers (Repaired then tells the writer to write a complete table).
//
// The reader never copies the file: Data() and every stream's Data are views into the caller's
// bytes, which must stay alive and unchanged while the reader or anything read from it is used.
// A reader is used by one task at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/pdf/filters.h"
#include "internal/pdf/forward_search.h"
#include "internal/pdf/objects.h"

namespace pdf {

// "PDF đang được đặt mật khẩu hoặc mã hóa, không ký được"
const base::Error& ErrEncrypted();

// The largest object number PDF allows. Entries and headers beyond it are ignored: they would make
// the writer number new objects (and write complete tables) near the limits of 64 bits.
constexpr std::int64_t kMaxObjectNumber = 8388607;

struct XrefEntry {
  int typ = 0;              // 0 free, 1 in use at offset, 2 in object stream stm at idx
  std::int64_t offset = 0;  // type 1
  std::int64_t gen = 0;     // type 1 (and type 0 of classic tables)
  std::int64_t stm = 0;     // type 2
  std::int64_t idx = 0;     // type 2
  friend bool operator==(const XrefEntry&, const XrefEntry&) = default;
};

// The merged cross-reference table: object number to entry. The numbers from 0 up are kept in a
// flat array of 8 bytes a number while they stay dense (the array is never longer than twice the
// entries plus a little), so that a rebuilt table of millions of objects costs little beside the
// file; numbers beyond it, and entries whose values do not fit the packing, are kept in a map.
// Iteration gives (number, entry) pairs by value, the flat part in number order first.
class XrefTable {
 public:
  using value_type = std::pair<std::int64_t, XrefEntry>;
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = XrefTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    iterator() = default;
    value_type operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_ && a.it_ == b.it_; }

   private:
    friend class XrefTable;
    iterator(const XrefTable* t, std::size_t i, std::unordered_map<std::int64_t, XrefEntry>::const_iterator it)
        : t_(t), i_(i), it_(it) {}
    void settle();
    const XrefTable* t_ = nullptr;
    std::size_t i_ = 0;  // into the flat part; its size once there
    std::unordered_map<std::int64_t, XrefEntry>::const_iterator it_;
  };
  using const_iterator = iterator;

  iterator begin() const;
  iterator end() const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  // Makes room for numbers below `numbers` in the flat part when they would be dense enough.
  void reserve(std::size_t entries, std::size_t numbers);
  std::optional<XrefEntry> get(std::int64_t num) const;
  std::size_t count(std::int64_t num) const { return get(num) ? 1 : 0; }
  // Sets or replaces the entry of num.
  void set(std::int64_t num, const XrefEntry& e);
  // Sets the entry of num unless it has one; true when it was set.
  bool emplace(std::int64_t num, const XrefEntry& e);
  // The numbers of the table's entries are all below this.
  std::int64_t highest() const;

 private:
  static constexpr std::uint64_t kAbsent = 0, kFree = 1, kInUse = 2, kPacked = 3, kElsewhere = 4;
  static bool pack(const XrefEntry& e, std::uint64_t& slot);
  static XrefEntry unpack(std::uint64_t slot);
  static std::uint64_t tag(std::uint64_t slot) { return slot >> 61; }
  void grow(std::size_t numbers);
  std::vector<std::uint64_t> flat_;                    // by number; tag in the top 3 bits
  std::unordered_map<std::int64_t, XrefEntry> other_;  // numbers beyond flat_, and kElsewhere slots
  std::size_t count_ = 0;
};

struct ObjStm {
  static constexpr std::size_t kOutside = std::string_view::npos;
  Decoded decoded;
  std::string_view data() const { return decoded.bytes(); }  // the decoded stream
  // The header's pairs by index (what a table entry's index names): the object number each value
  // is labelled with, and where the value starts in data (kOutside when beyond it).
  std::vector<std::int64_t> order;
  std::vector<std::size_t> at;
  std::vector<std::size_t> starts;  // the offsets inside data, sorted
};

struct Page;

// The object-header scan: every "N G obj" in file order (no overlap), as reconstruction sees them.
struct ObjectHeader {
  std::int64_t num = 0;
  std::int64_t gen = 0;
  std::size_t start = 0;
  std::size_t end = 0;  // after "obj"
};

// The object headers of a file's bytes (as scanObjectHeaders finds them) and its "trailer" and
// "stream" keywords (standing alone), found by one pass over the bytes, in file order. The pass can be fed
// piece by piece while another pass (the hash of the signatures) reads the same bytes, so that a
// large file is read once; what was never fed is read when the index is first asked. The data
// must outlive it; one task at a time.
class KeywordIndex {
 public:
  explicit KeywordIndex(std::string_view data);
  ~KeywordIndex();
  KeywordIndex(const KeywordIndex&) = delete;
  KeywordIndex& operator=(const KeywordIndex&) = delete;

  // The bytes [from, from + n) of the data, which piece holds (the data's own bytes or another
  // view of them): scanned as far as not yet. Bytes before `from` that were never fed are scanned
  // first, so pieces that skip bytes or go back (as the ranges of several signatures do) lose none.
  void Feed(const char* piece, std::size_t from, std::size_t n);
  // Scans what was never fed (in pieces whose pages leave the process behind the scan).
  void Finish();

  // A header as the index keeps it: 8 bytes, for a damaged file can hold one in every dozen bytes.
  // Its start takes 40 bits (headers beyond the first TiB are not indexed) and its number 24: a
  // number beyond kMaxObjectNumber (which names no object) is kept as the largest. The generation
  // is read again from the bytes (GenAt).
  struct Header {
    static constexpr std::uint64_t kStartLimit = std::uint64_t{1} << 40;
    static constexpr std::uint32_t kBeyond = (1u << 24) - 1;
    std::uint64_t bits = 0;
    Header(std::uint64_t start, std::int64_t num)
        : bits(start |
               static_cast<std::uint64_t>(num < 0 || num > kMaxObjectNumber ? kBeyond : static_cast<std::uint32_t>(num))
                   << 40) {}
    std::size_t start() const { return static_cast<std::size_t>(bits & (kStartLimit - 1)); }
    std::int64_t num() const { return static_cast<std::int64_t>(bits >> 40); }
  };
  static_assert(kMaxObjectNumber < Header::kBeyond);
  // Every header in file order (Finish first, when it was not done).
  const std::vector<Header>& Headers();
  // Indices into Headers() of the headers of num, in file order.
  std::pair<const std::uint32_t*, const std::uint32_t*> Of(std::int64_t num);
  // Where each "trailer" keyword starts, in file order.
  const std::vector<std::size_t>& Trailers();
  // Where each "stream" keyword starts (a stream's data follows, or the word stands in other
  // data), in file order.
  const std::vector<std::size_t>& Streams();
  enum class Keyword { trailer, stream };
  // The generation of the header starting at start (the largest 32-bit value when beyond), and
  // where its "obj" ends.
  std::int64_t GenAt(std::size_t start) const;
  std::size_t EndAt(std::size_t start) const;

  class Scan;

 private:
  // From this many bytes left to scan at Finish, they are read in up to kMaxParts parts at once.
  static constexpr std::size_t kParallel = 64u << 20;
  static constexpr std::size_t kMaxParts = 4;
  void start();

  std::string_view data_;
  std::unique_ptr<Scan> scan_;
  std::size_t scanned_ = 0;
  bool finished_ = false;
  // The headers of the number Of was asked last, as indices into byNum_: a rebuild asks for each
  // number once for every viewer it models, one after another.
  std::int64_t lastOf_ = -1;
  std::pair<std::size_t, std::size_t> lastOfRange_;
  std::vector<Header> headers_;
  std::vector<std::uint32_t> byNum_;  // made on first need
  std::vector<std::size_t> trailers_, streams_;
};

// Feeds a keyword index with the pieces another pass (a hash) reads, while their pages are in:
// from kThreaded bytes of data up on a thread of its own, so that the scan costs no time beside
// the hash; else in Start itself. Start a piece, hash it, Wait, then let its pages go.
class KeywordScanAlongside {
 public:
  static constexpr std::size_t kThreaded = 16u << 20;
  KeywordScanAlongside(KeywordIndex& index, std::size_t dataSize);
  ~KeywordScanAlongside();
  KeywordScanAlongside(const KeywordScanAlongside&) = delete;
  KeywordScanAlongside& operator=(const KeywordScanAlongside&) = delete;

  // The bytes [from, from + n) of the data, held by piece.
  void Start(const char* piece, std::size_t from, std::size_t n);
  // Returns once the piece started last is scanned.
  void Wait();

 private:
  struct Job {
    const char* piece = nullptr;
    std::size_t from = 0, n = 0;
  };
  void run();

  KeywordIndex& index_;
  std::mutex mu_;
  std::condition_variable cv_;
  Job job_;
  bool pending_ = false;
  bool quit_ = false;
  std::thread worker_;
};

class Reader {
 public:
  // The whole file (the caller's bytes, not a copy).
  std::string_view Data;
  // The newest trailer (the trailer of the section "startxref" names, or that cross-reference
  // stream's dictionary; after a reconstruction, the rebuilt one).
  Dict Trailer;
  // The offset the last "startxref" names; a new revision points its /Prev here.
  std::int64_t StartXref = 0;
  // The newest section is a cross-reference stream.
  bool XrefIsStream = false;
  // The table was rebuilt by scanning the file.
  bool Repaired = false;
  // A strict reader (PDF.js, poppler) would not take this chain as it stands and rebuild the table
  // instead: a section off its offset or that does not parse as they read it (an entry type other
  // than n or f, numbers that are no integers, a cross-reference stream cut short or with an
  // unknown type), a /Prev or /XRefStm that names no section, a startxref far from the end. Set
  // too when this reader rebuilt the table itself.
  bool ChainLenient = false;
  // Where "%PDF-" starts (0 in a sound file). With bytes before it, the file's offsets may count
  // from the header instead of the file's start; the reader then adds this to each of them.
  std::int64_t HeaderAt = 0;
  // The merged cross-reference table: object number to entry (newest revision wins).
  XrefTable xref;
  // Where the cross-reference sections of the chain start (tables, streams and a hybrid table's
  // /XRefStm), newest first. A rebuilt table (Repaired) comes from none of them.
  std::vector<std::int64_t> Sections;
  // The numbers whose entry in the table comes from a hybrid section's /XRefStm stream where that
  // section's own classic table marks them free, ascending: poppler and qpdf read the stream's
  // entry (as this reader does), PDF.js and MuPDF keep the free one and read nothing there.
  std::vector<std::int64_t> FreeInHybridTable;

  // The value of object num: null for free or unknown numbers. Failures are not cached.
  base::Result<Object> GetObject(std::int64_t num);
  // A Ref gives GetObject of its number; anything else is returned as it is.
  base::Result<Object> Resolve(const Object& v);
  // Resolve with any failure read as null.
  Object R(const Object& v);
  // Resolves; a Stream gives its dictionary, a Dict itself; else "thiếu từ điển" for null, "không phải từ điển" for any other kind.
  base::Result<Dict> GetDict(const Object& v);
  // GetDict of the trailer's /Root; failures become "không đọc được /Root: %v".
  base::Result<Dict> Catalog();
  // The next free object number: the larger of the trailer's /Size and the highest number in the
  // table plus one. A /Size far beyond the table's objects or above kMaxObjectNumber is ignored.
  std::int64_t Size() const;
  // The generation of an in-use entry, else 0.
  std::int64_t Gen(std::int64_t num) const;
  // The page list in document order.
  base::Result<std::vector<Page>> Pages();

  // The entry of a number, if the table has one.
  std::optional<XrefEntry> Entry(std::int64_t num) const;
  // The object numbers that object stream num (as the table places it) labels its values with,
  // in the order of its header.
  base::Result<std::vector<std::int64_t>> ObjectStreamLabels(std::int64_t num);
  // The same for the object whose header starts at offset, wherever the table places that number:
  // none when it is no stream of /Type /ObjStm. The header and dictionary end before limit.
  // readAlone, when given, tells whether the answer came from those bytes alone: false when the
  // stream's dictionary holds a reference, which another revision's table may resolve otherwise.
  base::Result<std::vector<std::int64_t>> ObjectStreamLabelsAt(std::int64_t offset,
                                                               std::size_t limit = std::string_view::npos,
                                                               bool* readAlone = nullptr);
  // The decoded bytes of a stream (FlateDecode and ASCIIHexDecode only; see filters.h), bounded
  // by what a file of this size can justify. The raw bytes are stream->Data.
  base::Result<Decoded> DecodedData(const Stream& s) const;

  // One cross-reference section of the chain: where it starts, its entries (a hybrid table's
  // with its /XRefStm stream's) and its dictionary.
  struct ChainSection {
    std::int64_t offset = 0;
    std::unordered_map<std::int64_t, XrefEntry> entries;
    Dict dict;
    // The numbers a classic table's own lines mark free, whether or not its /XRefStm stream
    // fills them in: readers differ on which of the two they keep.
    std::vector<std::int64_t> tableFree;
    // The numbers the section lists twice with different entries (the first is kept, as viewers
    // keep it; readers that keep the last read another object), ascending.
    std::vector<std::int64_t> repeated;
    // The section stands at its offset (after white space); false when it was found by the search
    // around an offset a few bytes off, which readers that take the offset as it is do not do.
    bool atOffset = true;
    // A strict reader refuses the section as it stands (see ChainLenient).
    bool lenient = false;
  };
  // The sections of the chain, newest first, read again as Open read them (a section that does
  // not read ends the list). A rebuilt table may place objects otherwise.
  std::vector<ChainSection> ReadChain();
  // The value of object num where an earlier revision's table places it: e, and for a compressed
  // object stmEntry, that table's entry of its object stream. Nothing at or past `limit` (the end
  // of that revision) is read. An object stream the reader's own table places alike is shared
  // with it; others are kept apart, each decoded once.
  base::Result<Object> ObjectAt(std::int64_t num, const XrefEntry& e, const std::optional<XrefEntry>& stmEntry,
                                std::size_t limit);

  // The object headers and trailer keywords of Data, found once (fed by the signatures' hash where
  // it reads the file, else on first need).
  KeywordIndex& Keywords();

  // Classic cross-reference tables already read by readers of the same bytes (prefixes of one
  // file, as its revisions are opened one after another): each table is read once, and taken again
  // by a reader whose bytes hold all that reading went through. Shared by one task at a time.
  struct SharedSections;
  static std::shared_ptr<SharedSections> NewSharedSections();

  // Internal steps, public for the engine's other parts and tests.
  struct Indirect {
    Object value;
    std::int64_t num = 0;
    std::int64_t gen = 0;
  };
  // Reads "N G obj value [stream]" at offset; expected < 0 takes any number. The header and the
  // value must end before `limit` (a stream's data may run on past it).
  base::Result<Indirect> parseIndirectAt(std::int64_t offset, std::int64_t expected,
                                         std::size_t limit = std::string_view::npos);
  base::Result<std::int64_t> findStartXref() const;

 private:
  friend base::Result<std::unique_ptr<Reader>> Open(std::string_view data);
  friend base::Result<std::unique_ptr<Reader>> Open(std::string_view data, std::shared_ptr<SharedSections> sections);
  explicit Reader(std::string_view data) : Data(data) {}

  struct Section {
    std::unordered_map<std::int64_t, XrefEntry> entries;
    Dict dict;
    bool isStream = false;
    std::vector<std::int64_t> tableFree;
    std::vector<std::int64_t> repeated;
    bool atOffset = true;
    bool lenient = false;
  };
  // A section as read, never changed after: readers of the same bytes share it (SharedSections).
  using SectionPtr = std::shared_ptr<const Section>;
  base::Error readXrefChain();
  // Follows the chain from startxref through /Prev, handing each section read to take; only a
  // failure of the newest section is returned.
  base::Error followChain(const std::function<void(std::int64_t offset, const Section& sec)>& take);
  // The value at index idx of object stream stm, which must be labelled num.
  base::Result<Object> valueInObjStm(const ObjStm& os, std::int64_t num, std::int64_t idx, std::int64_t stm);
  // Reads the chain and the catalog; false when either fails (the table is then left as read).
  bool chainReads();
  void resetTable();
  base::Result<SectionPtr> readXrefSection(std::int64_t offset);
  base::Result<SectionPtr> readXrefTable(std::size_t pos);
  base::Result<SectionPtr> readXrefStreamAt(std::size_t pos);
  // The entries of a cross-reference stream; numbers it lists twice with different entries are
  // added to repeated, and lenient is set where a strict reader refuses the stream.
  base::Result<std::unordered_map<std::int64_t, XrefEntry>> parseXrefStream(const Stream& s,
                                                                            std::vector<std::int64_t>& repeated,
                                                                            bool& lenient);
  base::Result<std::shared_ptr<ObjStm>> loadObjStmFrom(const Stream& s);
  base::Result<std::shared_ptr<ObjStm>> getObjStm(std::int64_t num);
  std::optional<std::int64_t> streamLength(const Object& lengthValue, std::int64_t ownNum);
  // The first "endstream" at or after pos, or npos.
  std::size_t findEndstream(std::size_t pos);
  // Where the object at a table offset must end: the next offset the table names.
  std::size_t tableLimit(std::int64_t offset);
  void indexTableOffsets();
  // A number from a table that names an object; entries beyond kMaxObjectNumber are ignored and
  // the chain counts as broken.
  bool acceptNumber(std::int64_t num);

  // Reconstruction (reconstruct.cpp).
  base::Error reconstruct();
  base::Result<Object> searchNear(std::int64_t num, std::int64_t offset);
  const std::vector<KeywordIndex::Header>& headers();
  // Where the object whose header starts at pos must end: the start of the next object header.
  std::size_t headerLimit(std::size_t pos);
  std::size_t decodeLimit() const;

  std::shared_ptr<SharedSections> sharedSections_;  // tables other readers of these bytes read
  std::unordered_map<std::int64_t, Object> cache_;
  std::unordered_set<std::int64_t> loading_;
  std::unordered_map<std::int64_t, std::shared_ptr<ObjStm>> objStms_;
  std::unordered_map<std::int64_t, std::shared_ptr<ObjStm>> earlierObjStms_;  // by offset, for ObjectAt
  std::shared_ptr<KeywordIndex> keywords_;  // every object header in the file, found once on first need
  // ObjectStreamLabelsAt's answers by offset, with the limit each was read to (the change analysis
  // asks again at every earlier signature's check): at most kMaxLabelsKept.
  static constexpr std::size_t kMaxLabelsKept = 1u << 16;
  struct LabelsRead {
    std::size_t end;  // the limit it was read to
    base::Result<std::vector<std::int64_t>> labels;
    bool alone;  // as readAlone
  };
  std::unordered_map<std::int64_t, LabelsRead> labelsAt_;
  ForwardSearch endstreams_;                // the "endstream" keywords searched so far
  std::vector<std::int64_t> tableOffsets_;  // the in-use offsets of xref, sorted
  std::uint64_t lexed_ = 0;                 // bytes the object parser went through, for the budget
  int lengthDepth_ = 0;                     // nesting of /Length look-ups
  bool brokenChain_ = false;                // a section of the chain could not be read or pointed nowhere
  std::int64_t shift_ = 0;                  // added to every offset the file's tables give
  bool boundByHeaders_ = false;             // objects end at the next header (a rebuilt table)
};

// Opens a file held in memory. Errors: "tệp không phải PDF", "không đọc được cấu trúc PDF: %v",
// "PDF thiếu /Root", ErrEncrypted(), "không đọc được /Root: %v".
base::Result<std::unique_ptr<Reader>> Open(std::string_view data);
// The same, taking the classic tables that other readers of a prefix of the same bytes read (and
// leaving its own there).
base::Result<std::unique_ptr<Reader>> Open(std::string_view data, std::shared_ptr<Reader::SharedSections> sections);
// The reader keeps a view of the bytes: opening a temporary string would leave it dangling.
base::Result<std::unique_ptr<Reader>> Open(std::string&& data) = delete;
inline base::Result<std::unique_ptr<Reader>> Open(const char* data) { return Open(std::string_view(data)); }

std::vector<ObjectHeader> scanObjectHeaders(std::string_view data);

}  // namespace pdf

#include "internal/pdf/pages.h"
