// One reading of a file whichever way a viewer reads it: the objects a signed revision used must
// read the same through the newest cross-reference chain (as this engine's reader takes it),
// through a strict reader, and through the table a viewer rebuilds from the object headers of the
// bytes when it gives up on the chain. Values are compared here exactly, as viewers resolve them.
//
// What viewers do, from their sources (PDF.js 3.2 src/core/xref.js and document.js, poppler 22
// poppler/XRef.cc and Page.cc, MuPDF 1.21 source/pdf/pdf-repair.c):
// - References. PDF.js and poppler resolve "N G R" only when G is the generation of N's entry
//   (PDF.js throws, poppler reads null or rebuilds); an object in an object stream is taken under
//   any generation; MuPDF ignores generations.
// - Numbers. PDF.js has one kind of number (an annotation's /F counts when Number.isInteger, so 2
//   and 2.0 read alike there); poppler keeps integers and reals apart and takes /F, /Ff, /Rotate,
//   /Q, /MaxLen, /P, /Count and the like only from an integer (Page.cc: "if (obj1.isInt()) rotate
//   = ..."), but a box, a rectangle, a matrix or a colour from either (readBox: isNum). So integer 2
//   and real 2.0 are the same value only under the keys of the second kind.
// - Giving up on the chain. PDF.js rebuilds when any section of the chain does not parse as it
//   reads it (an entry type other than n or f, a cross-reference stream cut short or with a type
//   above 2, a /Prev or /XRefStm pointing at no section, a startxref that names none), when /Root
//   is not a dictionary with /Pages, and when its first or last page does not resolve exactly (an
//   offset not at "N G obj" of that number and generation, a wrong generation). poppler rebuilds
//   when a section fails, when /Root is no reference, and, in a file whose newest section is a
//   classic table, when any object it fetches does not resolve exactly (a free entry included).
// - The rebuilt table. PDF.js: every "N G obj" of the bytes, stream data included; the first
//   header of a number fixes its generation and a later header of that generation replaces it; a
//   number without a header takes its entry from the first cross-reference stream in file order
//   that lists it; the trailer is the first "trailer" dictionary in file order whose /Root is a
//   dictionary with /Pages (an integer /Count) and that has /ID, else the last such. poppler: the
//   header with the highest generation, the last among equals; when the catalog fails, the first
//   trailer whose /Root names another number than the failing one (else it keeps the root it
//   had). MuPDF: the last header of a number, whatever its generation; the last /Root found.
//   (pdftotext, pdfinfo and mutool draw beside PDF.js in one_reading_test show each of these.)
// Which viewer gives up on a given file, and so which of these tables it then reads, is not told
// apart here: once any of them would, every rebuilt reading is compared with the chain's. A
// difference some viewer could be made to show is a problem even where the update at hand moves
// another viewer only (PDF.js reads the document information lazily and does not rebuild for it,
// poppler does and keeps its root).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/revisions.h"

namespace pdf {

// ---- Values as viewers read them ----

// Where a comparison resolves references: one reading of a file.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The value the reference names in this reading; null when it names nothing.
  virtual Object resolve(const Ref& ref) = 0;
  // Whether the reference names an object at all (without reading it where that can be told).
  virtual bool names(const Ref& ref) { return !resolve(ref).IsNull(); }
};

// A reader's table read as PDF.js and poppler resolve references: an object at an offset only
// under its entry's generation, one in an object stream under any, a free or unknown number not.
bool NamesObject(const Reader& r, const Ref& ref);
// shareWith: another reading of the same file whose parsed objects this one may take where both
// name the same copy (the newest reader keeps what it parsed).
class StrictResolver : public Resolver {
 public:
  explicit StrictResolver(Reader& r, Reader* shareWith = nullptr) : r_(r), shared_(shareWith) {}
  Object resolve(const Ref& ref) override;
  bool names(const Ref& ref) override;

 private:
  Reader& r_;
  Reader* shared_;
};

// Two values that every viewer reads alike: the same kind and exactly the same value (strings by
// their bytes, names, booleans; numbers with no tolerance, an integer and a real of the same value
// alike only under a key whose value viewers take as any number); dictionaries key by key (a
// missing key reads as null); streams by their dictionaries without /Length and their raw bytes.
// A reference is the same reference when its number and generation are; otherwise, with the
// readings given (a's and b's), each side that is a reference stands for the value it resolves
// to there, so a direct value equals the same value made an indirect object, and a reference
// that names nothing equals null. Without readings, a reference equals only the same reference.
// References are followed to a limited depth, and a pair met again while it is being compared
// counts as equal (a cycle adds nothing), so the comparison always ends.
// key: the dictionary key both values stand under, if any (it tells which numbers are any number).
bool equalObj(const Object& a, const Object& b, Resolver* ra = nullptr, Resolver* rb = nullptr,
              std::string_view key = {});
// The same, a read in ra and b in rb as PDF.js and poppler resolve references.
bool equalObj(const Object& a, const Object& b, Reader& ra, Reader& rb, std::string_view key = {});

// ---- Readings of a file ----

// The readings of one file, for the checks of its signatures (and for the refusal to sign a file
// that viewers read differently): the object headers and trailer keywords of the whole file are
// found once, and so is what each revision asked about reads as. The data must outlive it; one
// task at a time.
class FileReadings {
 public:
  FileReadings(const base::Context& ctx, std::string_view data);
  // Over the data of a reader of the whole file, whose keyword index it takes (the reader must
  // outlive it).
  FileReadings(const base::Context& ctx, Reader& whole);
  ~FileReadings();
  FileReadings(FileReadings&&) noexcept;
  FileReadings& operator=(FileReadings&&) noexcept;

  // The object headers of the data from cut on (at least), in file order, as scanObjectHeaders
  // finds them: kept for the smallest cut asked for so far.
  const std::vector<ObjectHeader>& HeadersFrom(std::size_t cut);
  // Where the first object header after offset starts; the data's end when none does.
  std::size_t NextHeaderAfter(std::int64_t offset);
  // The lexical scan of the object num written at offset (see scanValue), bounded by the next
  // header, done once.
  const std::optional<ValueScan>& ScanAt(std::int64_t offset, std::int64_t num);

  // What viewers read differently in the revision that `revision` holds (opened over the first
  // bytes of the data): the objects its root and its document information reach, its catalog, and
  // the references among them, read by the rebuilt tables of its own bytes and by strict readers
  // against its chain. One text per difference (at most a few), empty when every reading agrees.
  std::vector<std::string> Ambiguities(Reader& revision);

  // The problems of a file whose later bytes make viewers give up on its chain (the newest's, over
  // the whole data) and read, through the table they rebuild, something other than the chain
  // does: what the signed revision (signed, a prefix of the data) already read differently the
  // same way is left to its Ambiguities.
  std::vector<std::string> Problems(Reader& signedRevision, Reader& newest);

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
};

// The texts of a difference, for a signature's row (the signed document reads differently in
// different viewers), for the refusal to sign, and for a change after the signature.
std::string AmbiguityWarning(const std::string& difference);
std::string AmbiguityRefusal(const std::string& difference);

}  // namespace pdf
