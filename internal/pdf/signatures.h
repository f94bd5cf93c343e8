// The signatures a PDF already carries: the ranges each covers, its CMS, its texts, whether it
// covers the whole file, and the digest of what it signed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/sys/hash.h"

namespace pdf {

struct SignatureInfo {
  std::string FieldName;
  std::string SubFilter;
  std::array<std::int64_t, 4> ByteRange{};  // as read (zeros when it is not four numbers)
  std::string Contents;                     // the CMS without the placeholder's zero padding
  std::string M;                            // /M as the file holds it
  std::string Name;
  std::string Reason;
  // The ByteRange is four numbers whose ranges lie in order within the file, end no later than
  // the revision that holds the signature, and leave out exactly this dictionary's /Contents. A
  // signature that does not cover its ranges is still listed (viewers show its field as signed,
  // and a longer file must not make it appear later), with CoversWholeFile false, no Digest, and
  // in Unsound why not.
  bool CoversRanges = false;
  std::string Unsound;
  bool CoversWholeFile = false;
  std::string Digest;  // SHA-256 of the two ranges (32 bytes); empty when not computed
};

// Every signature in field-tree order: each signature field whose value is a signature
// dictionary with a /ByteRange key (whatever it and its /Contents hold) or a /Contents other than
// a placeholder's zeros; a value with neither is an unsigned field. After the form's fields come
// the signature widgets of the pages (in page order) that the form's list does not reach, each a
// field of its own as viewers list it. A signature that an earlier
// revision holds and the newest no longer does (its value removed or replaced, its field taken
// out of the form) is listed too, as the newest revision that still holds it, before the first
// signature whose ranges end after its own. Only opening the file or its catalog can fail, and
// the context's end (its error is returned). The time is about linear in the file, however many
// revisions and signatures it has.
// withDigests false skips the hashing (callers that only count signatures or find where their
// revisions end); every other field is the same.
base::Result<std::vector<SignatureInfo>> Signatures(const base::Context& ctx, std::string_view data,
                                                    bool withDigests = true);
base::Result<std::vector<SignatureInfo>> Signatures(std::string_view data, bool withDigests = true);
class Reader;
// The same over the whole file opened already (its Data), which keeps what the listing read.
base::Result<std::vector<SignatureInfo>> Signatures(const base::Context& ctx, Reader& opened, bool withDigests = true);
base::Result<std::vector<SignatureInfo>> Signatures(Reader& opened, bool withDigests = true);

// Where a signature's signed bytes end: the end of its second range (ByteRange[2] + [3]); a sum
// beyond 64 bits counts as the largest offset.
std::int64_t signedEndOf(const SignatureInfo& s);

class Object;

// R of reader r, except that an object both readers' tables place alike (the same copy of it) is
// taken from `other`, which keeps what it parsed: two revisions of one file share their unchanged
// objects this way.
Object ResolveShared(Reader& r, Reader& other, const Object& v);

// The hash with alg of a ByteRange's two ranges, [b0, b0 + b1) then [b2, b2 + b3), read in chunks;
// progress, when set, is given (bytes hashed, bytes to hash) after each chunk. Ranges that do not
// lie within data (a negative number, or past the end) are ErrRangesOutsideFile(): a hash of the
// part inside would pass for a hash of the whole.
base::Result<std::string> HashByteRanges(std::string_view data, const std::array<std::int64_t, 4>& br, sys::HashAlg alg,
                                         const std::function<void(std::int64_t, std::int64_t)>& progress = nullptr);
const base::Error& ErrRangesOutsideFile();

// A CMS without the zero padding of the Contents placeholder.
std::string trimDER(std::string_view b);

// The bytes [b1, b2) of data are exactly one hexadecimal string (the gap between a signature's
// two ranges); false when the bounds do not lie within data.
bool gapIsOneHexString(std::string_view data, std::int64_t b1, std::int64_t b2);

}  // namespace pdf
