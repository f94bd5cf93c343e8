// Chain checks with OpenSSL against the system's trust store (or a given one), with revocation
// from the CRLs that the certificates name: kept in a cache folder and fetched through the HTTP
// transport when the cached one is missing or out of date, online or not (the CRL's address may
// answer when the workflow server does not); a CRL that cannot be fetched is read from the cache
// as it is.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/owned.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/platform.h"
#include "internal/sys/http.h"

struct x509_store_st;

namespace linuxplat {

struct ChainOptions {
  std::string trustFile;  // PEM roots; with trustDir empty too: the system's trust store
  std::string trustDir;   // a hashed folder of roots
  std::string cacheDir;   // where fetched CRLs are kept
  std::shared_ptr<sys::HttpTransport> http;
};

class ChainChecker {
 public:
  explicit ChainChecker(ChainOptions opts);
  ~ChainChecker();

  // The verdict now. Trusted: complete to a trusted root with valid signatures (expiry and
  // revocation do not clear it). `pool`: certificates that may be issuers (the tokens' own).
  // ctx ends the CRL fetches early.
  desktop::ChainResult check(const base::Context& ctx, const cms::Certificate& cert, bool online,
                             const std::vector<cms::CertPtr>& pool);

 private:
  static void freeStore(x509_store_st* s);
  using Store = base::Owned<x509_store_st, freeStore>;

  x509_store_st* store() EXCLUDES(mu_);
  std::string crlFor(const base::Context& ctx, const std::string& url, bool online) EXCLUDES(mu_);

  ChainOptions opts_;
  base::Mutex mu_;
  Store store_ GUARDED_BY(mu_);
  std::set<std::string> failed_ GUARDED_BY(mu_);  // addresses whose last fetch failed
};

}  // namespace linuxplat
