// Reading the user's files and naming what went wrong with them: the one whole-file read of the
// application (mapped when large) and the one mapping of file-system and PDF-engine errors to
// coded errors.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"

namespace desktop {

using FileBytesPtr = std::shared_ptr<const sys::FileBytes>;

// The whole file: from 64 MiB up to 2 GiB less one byte on a fixed drive it is mapped read-only,
// anything smaller (or elsewhere) is read into memory; larger files are refused. Dropping the
// pointer releases the bytes; keep no view of them beyond it. A mapping can fault when another
// program cuts the file short: the bytes then read as zeros and Fault() says so, so callers check
// it after their work, before they trust what they computed.
base::Result<FileBytesPtr> readFileMapped(std::string_view path);

// The coded error of a failed file operation on the file shown as `name`: a coded error in the
// chain is kept; missing → "KX-211"; in use by another program, or changed under our read, or
// access denied → "KX-212"; disk full → "KX-214"; too large to hold → "KX-216"; no memory or
// mapping for it → "KX-217"; anything else → "KX-211". The cause becomes the detail.
base::Error mapFileErr(const base::Error& err, std::string_view name);

// The coded error of a PDF the engine refused: a coded error in the chain is kept; encrypted →
// "KX-201"; certified against changes → "KX-203"; anything else → "KX-202".
base::Error mapPDFErr(const base::Error& err, std::string_view name);

}  // namespace desktop
