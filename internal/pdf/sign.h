// The signature update: whether a PDF can take one more signature, and the signature itself as an
// incremental update whose ByteRange is fixed before the CMS exists, streamed to the caller's sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/pdf/lexer.h"  // ErrEndOfData
#include "internal/pdf/placement.h"
#include "internal/pdf/reader.h"  // ErrEncrypted
#include "internal/pdf/writer.h"

namespace pdf {

struct SignOptions {
  std::string_view Data;              // the whole file; not copied, not modified
  std::vector<Placement> Placements;  // empty: one invisible signature
  AppearanceFunc DefaultAppearance;   // for placements without their own
  std::string FieldName;              // prefix of the field name; empty = "Kestrova"
  std::string Name;
  std::string Reason;
  std::string Location;
  std::string ContactInfo;
  base::Time Time;                // zero = now
  std::string SubFilter;          // empty = "ETSI.CAdES.detached"
  std::int64_t ContentsSize = 0;  // bytes reserved for the CMS; < 1 = 16384
  std::string AppName;            // /Prop_Build; empty = none
  int Certify = 0;                // 1 to 3: a certifying signature allowing that DocMDP level
                                  // of later changes; 0: an approval signature
  base::Context Ctx;              // once it ends, the signing stops between two pieces of the
                                  // file (hashed or written) with its error
};

// The CMS did not fit into the reserved space; Needed is its length.
class ContentsTooSmall : public base::ErrorBase {
 public:
  explicit ContentsTooSmall(std::int64_t needed) : Needed(needed) {}
  std::string Message() const override;
  std::int64_t Needed;
};
// A new ErrContentsTooSmall error; recognise it with err.As<ContentsTooSmall>().
base::Error ErrContentsTooSmall(std::int64_t needed);

// Sentinels of the signing side (compare with Is); ErrEndOfData and ErrEncrypted of the reading
// side come with this header too.
const base::Error& ErrCertified();
const base::Error& ErrSingleAppearance();
// A certifying signature asked for on a file that is already signed.
const base::Error& ErrCertifyFirst();

// The output sink: takes a run of bytes, gives how many it took or an error.
using ByteWriter = std::function<base::Result<std::int64_t>(std::string_view bytes)>;
// A ByteWriter that appends everything to *out.
inline ByteWriter StringWriter(std::string* out) {
  return [out](std::string_view b) -> base::Result<std::int64_t> {
    out->append(b);
    return static_cast<std::int64_t>(b.size());
  };
}
// The 32-byte SHA-256 digest of the signed ranges to the DER of a CMS SignedData.
using SignFunc = std::function<base::Result<std::string>(std::string_view digest)>;
// (bytes done, bytes total); hashing is the first half of the total, writing the second.
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// The page count of a file that can take one more signature.
base::Result<int> CheckSignable(std::string_view data);

// What SignTo did: the bytes the writer took, and the error that ended it (none on success).
// After a writer failure Written counts the bytes that reached the writer before it failed.
struct SignResult {
  std::int64_t Written = 0;
  base::Error Err;
};

// One signature: hashes and writes the file in chunks straight from opts.Data; only the update
// is built in memory. Every failure but the writer's and the end of opts.Ctx comes before the
// first byte is written.
SignResult SignTo(const ByteWriter& w, const SignOptions& opts, const SignFunc& sign, const ProgressFunc& progress);

// Bytes to reserve for a CMS embedding these DER certificates (and a timestamp token).
std::int64_t EstimateContentsSize(const std::vector<std::string>& certificates, bool timestamp);

// "D:YYYYMMDDHHmmSS+HH'mm'" in the time's own offset.
std::string PDFDate(const base::Time& t);

// Internal steps, exposed for tests.
base::Result<WriteResult> prepareSign(const SignOptions& opts);
int docMDP(Reader& r, const Dict& catalog);

}  // namespace pdf
