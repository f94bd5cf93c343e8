// The structure after a signed revision, over the cross-reference sections and the raw bytes: an
// object of the signed revision must read alike whichever rule a reader follows (the newest table
// only, a hybrid table's free entry over its stream's, a table rebuilt by scanning the bytes for
// object headers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/reader.h"

namespace pdf {

class FileReadings;

// What the checks of one file's signatures find alike in the bytes after their signed ends (the
// same bytes of the same file give the same answers), kept by the file's checks: each earlier
// signature's check meets every later update's headers again.
struct LaterBytes {
  std::map<std::int64_t, std::int64_t> bodyEnds;  // header offset -> the end of that object's body
  // object number -> where its last header in the data starts
  std::unordered_map<std::int64_t, std::size_t> lastHeader;
  std::size_t lastHeaderFrom = std::string_view::npos;  // the headers lastHeader was found over start here
  // The newest chain's sections, ascending, once.
  std::vector<std::int64_t> sections;
  bool sectionsSorted = false;
  // What the newest table makes of each header after a signed end, whichever signature's check
  // asks: by its distance from the data's last header (the headers after a cut only grow at the
  // front as smaller cuts are asked). section and entry: where the chain's section or the entry of
  // its number starts when only white space lies between that and the header (-1 otherwise); a
  // check takes them where they lie after its cut. replaced: a later header of its number, a free
  // entry or an object stream written after it accounts for it whatever the cut.
  struct HeaderFacts {
    bool known = false;
    std::int64_t section = -1;
    std::int64_t entry = -1;
    bool replaced = false;
  };
  std::vector<HeaderFacts> headerFacts;
};

// The problems for objects in use in the signed revision oldR (the first cut bytes of newR's data;
// chain: newR.ReadChain()):
// removed ("đối tượng %d bị xóa": the newest table no longer lists it, or a later section marks it
// free), listed under another generation ("đối tượng %d bị sửa (%s)", describe giving %s), or
// with a later "N G obj" header, or a value of an object stream written after cut, that a rebuilt
// table would take and the newest table does not name;
// and for any number, listed twice with different entries in one section after cut ("đối tượng %d
// được liệt kê hai lần trong một bảng tham chiếu chéo ghi sau khi ký") or labelling two values of
// an object stream written after cut ("đối tượng %d có hai bản trong object stream %d ghi sau khi ký").
// headers: the object headers of the data from cut on, in file order, offsets into the data;
// newestStreams: the object streams newR's table places objects in;
// revisionEnds: where the revisions after cut end, ascending (the headers of an update that no
// section reads are left to the check of such updates). First the chain's own problems: a section
// after cut found only near the offset pointing at it ("bảng tham chiếu chéo ghi sau khi ký không
// nằm đúng vị trí được trỏ tới (byte %d)"), or reaching the signed revision elsewhere than at its
// startxref ("bảng tham chiếu chéo ghi sau khi ký trỏ /Prev tới byte %d, không phải bảng của phiên
// bản đã ký (byte %d)"); then one problem at most per object, in number order. The scan of the
// headers is one pass.
std::vector<std::string> SectionProblems(Reader& oldR, Reader& newR, const std::vector<Reader::ChainSection>& chain,
                                         std::span<const std::int64_t> newestStreams, std::int64_t cut,
                                         std::span<const ObjectHeader> headers,
                                         std::span<const std::int64_t> revisionEnds,
                                         const std::function<std::string(const Object&)>& describe);

// Every byte after the signed end (cut) must belong to a revision that the newest chain (newR's)
// reads: an update without a section of its own ("phần cập nhật sau khi ký (từ byte %d) không có
// bảng tham chiếu chéo riêng"), an object header written after cut that the newest table does not
// account for ("đối tượng %d được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới"), a
// header with a comment inside it. restOfSigned: the signed end lies inside a revision, whose
// unsigned rest comes first (reported by itself); revisionEnds: where the revisions after cut end;
// seen: what the file's checks found of these bytes already (where the body of an object read at
// an offset ends, the last header of each number), added to.
void BytesAfterProblems(const base::Context& ctx, std::int64_t cut, bool restOfSigned, Reader& newR,
                        std::span<const std::int64_t> revisionEnds, FileReadings& readings, LaterBytes& seen,
                        const std::function<void(std::string)>& problem);

// The file's first object is a linearization dictionary whose /L is the length of the whole data,
// appended bytes included: a viewer then trusts its /O and /N (the first page and the page count)
// whatever the page tree holds.
bool LinearizedAsUpdated(std::string_view data);

}  // namespace pdf
