// Signing one file: every signature of every group as its own incremental update, each pass
// written to a new temporary file beside the output, the newest signature verified again, and
// only then the last pass moved onto a free output name. The source is never written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cms/timestamp.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

// One opened key of a job, as signing uses it.
struct signingKey {
  CertEntry entry;
  std::shared_ptr<KeySigner> key;
  std::vector<cms::CertPtr> chain;  // the issuers embedded after the certificate
  std::optional<cms::TSAClient> tsa;
  bool usedSavedPIN = false;
};

// The job's keys: the opened key of a certificate, opened on first use (its errors are coded).
using signerSource =
    std::function<base::Result<std::shared_ptr<signingKey>>(const base::Context& ctx, const std::string& thumb)>;

// Progress of a signing: a fraction 0..1 and the step's text.
using signProgress = std::function<void(double fraction, const std::string& step)>;

// The output name in outDir for the row: its name with ".pdf", with the suffix when it is signed
// into its own folder, numbered " (2)", " (3)" ... past names that exist or are the source.
std::string outputPath(const std::string& outDir, const FileRow& row, const std::string& suffix);
// Whether two paths name the same place (made absolute, compared ignoring case).
bool samePath(const std::string& a, const std::string& b);
// The folder exists (made when missing) and takes a new file: "KX-213" or "KX-214".
base::Error ensureOutputDir(const std::string& dir);

// The file holds `expected` signatures and its newest one covers the whole file and verifies.
// progress receives the bytes hashed of the bytes to hash.
base::Error verifyNewSignatures(const std::string& path, int expected,
                                const std::function<void(std::int64_t, std::int64_t)>& progress = nullptr);

// Bytes each planned pass may add to a file: a source closer than this to the reading limit per
// pass is refused before any key is opened.
inline constexpr std::int64_t kPassRoom = 32LL << 20;

}  // namespace desktop
