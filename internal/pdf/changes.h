// What changed in a PDF after one of its signatures: the file cut at the end of the signed range
// compared object by object with the whole file, each difference judged as a problem, a harmless
// note, or an overlay drawn on top of a page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pdf/signatures.h"

namespace pdf {

class Reader;

struct ChangeReport {
  bool Allowed = true;                // no problems
  std::vector<std::string> Problems;  // changes the signer did not allow, in the order found
  std::vector<std::string> Notes;     // harmless housekeeping
  std::vector<std::string> Overlays;  // annotations added on top of pages without a signature
  bool FormFilled = false;            // form fields were filled in (where a certification allows it)
  // What else the allowed changes were, for an account of what the updates did:
  bool Signed = false;          // signatures or document timestamps added, or signed into fields
  bool ValidationData = false;  // validation data (the catalog's /DSS, what it holds) added or extended
  bool Information = false;     // the document information (/Info) or the XMP metadata updated
};

// Judges everything after signedEnd (for a signature: ByteRange[2] + ByteRange[3]). Fails when
// the signed revision or the whole file cannot be opened, or with the context's error when it ends
// first.
base::Result<ChangeReport> CheckChangesAfter(const base::Context& ctx, std::string_view data, std::int64_t signedEnd);
// The same under a context that never ends.
base::Result<ChangeReport> CheckChangesAfter(std::string_view data, std::int64_t signedEnd);

// The checks of all signatures of one file: what they share (the whole file opened and its
// signatures listed, its revision ends and object headers found, the references and bytes of each
// object copy scanned) is done once, on first need, so that each check costs what the changes
// after its signature cost. The data must outlive it; one task at a time. Its checks stop with the
// context's error once the context ends.
class FileChanges {
 public:
  FileChanges(const base::Context& ctx, std::string_view data);
  // newest: the whole file opened (its Data is the data); listed: its signatures as Signatures
  // gives them, with or without digests.
  FileChanges(const base::Context& ctx, std::unique_ptr<Reader> newest, std::vector<SignatureInfo> listed);
  ~FileChanges();
  FileChanges(FileChanges&&) noexcept;
  FileChanges& operator=(FileChanges&&) noexcept;

  // CheckChangesAfter(data, signedEnd).
  base::Result<ChangeReport> After(std::int64_t signedEnd);
  // What viewers read differently in the revision that ends at signedEnd (the whole file when it
  // reaches the end), one warning text each ("bản đã ký được các trình xem PDF đọc khác nhau: ..."):
  // the signed document itself is ambiguous, whatever came after. Empty when every reading agrees
  // or the revision does not open.
  std::vector<std::string> SignedReadings(std::int64_t signedEnd);

  struct Shared;

 private:
  std::unique_ptr<Shared> s_;
};

}  // namespace pdf
