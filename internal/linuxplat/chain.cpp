/*
 * Judges a certificate's chain in two OpenSSL passes. check() verifies first without CRLs to learn
 * which certificates form the chain, then asks crlFor() for a CRL of each certificate below the
 * root, and verifies again with what it got. The verify callback lets OpenSSL go on past every
 * error and only notes it, so the verdict is drawn from the noted errors and not from OpenSSL's
 * own pass or fail. The trust store and the set of failed addresses live on between calls under
 * mu_, which is not held while a CRL is read or fetched.
 */
#include "internal/linuxplat/chain.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/owned.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"

namespace linuxplat {
namespace {

// The CRL fetches of one check wait this long together while the workflow server answers, and the
// short time when it does not; one fetch waits only the short time when the last fetch from the
// same address failed (the Windows chain engine's limits).
constexpr auto kFetchLimitOnline = std::chrono::seconds(10);
constexpr auto kFetchLimitShort = std::chrono::seconds(4);
// 32 << 20 is 33,554,432 bytes, the most that crlFor() lets one response body hold.
constexpr std::int64_t kMaxCRL = 32 << 20;

// OpenSSL objects owned by unique_ptr, freed by their own functions on every path.
void freeBytes(unsigned char* p) { OPENSSL_free(p); }
// pop_free frees the elements along with the stack, so what is pushed must belong to the stack
// alone: a pointer still held by its own unique_ptr would be freed twice.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void freeCRLStack(STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }
void freeDistPoints(STACK_OF(DIST_POINT) * s) { sk_DIST_POINT_pop_free(s, DIST_POINT_free); }
using X509Ptr = base::Owned<X509, X509_free>;
using CRLPtr = base::Owned<X509_CRL, X509_CRL_free>;
using BIOPtr = base::Owned<BIO, BIO_free>;
using StoreCtxPtr = base::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using BytesPtr = base::Owned<unsigned char, freeBytes>;
using X509Stack = base::Owned<STACK_OF(X509), freeX509Stack>;
using CRLStack = base::Owned<STACK_OF(X509_CRL), freeCRLStack>;
using DistPoints = base::Owned<STACK_OF(DIST_POINT), freeDistPoints>;

// Filled by recordError() during one verification. Depth 0 is the checked certificate, and it
// grows towards the root.
struct Errors {
  std::vector<std::pair<int, int>> list;  // error, depth
};

// OpenSSL also calls this with ok = 1 for certificates that pass, so only failures are noted. The
// app data must point to a living Errors, which verify() sees to before it starts.
int recordError(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* e = static_cast<Errors*>(X509_STORE_CTX_get_app_data(ctx));
    e->list.emplace_back(X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx));
  }
  return 1;  // go on: every problem is judged afterwards
}

// check() clears Trusted when one of these turns up at any depth. Expiry and revocation codes fall
// to the default, since they are reported apart from trust.
bool isTrustError(int e) {
  switch (e) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_STORE_LOOKUP: return true;
    default: return false;
  }
}

// These say that no usable CRL was found, not that the certificate is bad: check() then withholds
// RevocationChecked. An outdated CRL is among them, yet a revocation listed in it still arrives as
// X509_V_ERR_CERT_REVOKED.
bool isCRLUnavailable(int e) {
  switch (e) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return true;
    default: return false;
  }
}

// d2i_X509 moves the pointer it is given, hence the local p. The result is null when the bytes do
// not parse.
X509Ptr parseX509(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// With raw null, i2d_X509 allocates the buffer itself, and buf takes it over to free it. A failed
// encoding gives an empty string.
std::string derOf(X509* x) {
  unsigned char* raw = nullptr;
  int n = i2d_X509(x, &raw);
  BytesPtr buf(raw);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf.get()), static_cast<std::size_t>(n)) : std::string();
}

// A CRL in DER or PEM; nullptr when it is neither.
CRLPtr parseCRL(const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (CRLPtr c{d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()))}) return c;
  // The PEM attempt starts again from data, because the DER attempt may have moved p.
  BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  return CRLPtr(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Not past its next update.
bool fresh(const X509_CRL* crl) {
  // The next update is optional in a CRL. Without one, or with one that cannot be read (the
  // comparison gives 0), the CRL counts as not fresh, so crlFor() tries to fetch it again.
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next && X509_cmp_current_time(next) > 0;
}

// The HTTP addresses of the certificate's CRL distribution points.
std::vector<std::string> crlURLs(X509* x) {
  std::vector<std::string> out;
  DistPoints points(
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // The point's name is optional, and only type 0 holds full names; the other form is relative
    // to the issuer and gives no address.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
      if (n->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = n->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
      const std::string lower = base::ToLowerASCII(url);
      if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) out.push_back(url);
    }
  }
  return out;
}

struct Verified {
  Errors errors;
  std::vector<std::string> chain;  // DER, the certificate first
  // False when the verification could not be carried out at all; a chain with faults still leaves
  // it true.
  bool ran = false;
};

// Runs one verification and returns its errors and the chain as built. crls may be null, which
// leaves revocation unchecked. v is declared before ctx, so the errors that ctx points to outlive
// it.
Verified verify(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted, STACK_OF(X509_CRL) * crls) {
  Verified v;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) return v;
  X509_STORE_CTX_set_app_data(ctx.get(), &v.errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), recordError);
  if (crls) {
    X509_STORE_CTX_set0_crls(ctx.get(), crls);  // borrowed: the caller keeps them
    // CRL_CHECK alone covers just the leaf; CRL_CHECK_ALL extends it to the whole chain, root
    // included, which is why check() passes over a missing CRL at the root.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()),
                                X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  v.ran = X509_verify_cert(ctx.get()) >= 0;
  // get1 hands out references of our own, so the chain stack is freed here independently of ctx.
  if (X509Stack chain{X509_STORE_CTX_get1_chain(ctx.get())}) {
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) v.chain.push_back(derOf(sk_X509_value(chain.get(), i)));
  }
  return v;
}

}  // namespace

ChainChecker::ChainChecker(ChainOptions opts) : opts_(std::move(opts)) {}

ChainChecker::~ChainChecker() = default;

void ChainChecker::freeStore(x509_store_st* s) { X509_STORE_free(s); }

// Loaded at the first call and then shared. store_ is never replaced once set, so the returned
// pointer stays good after the lock is gone, as long as the checker lives. A failed load is not
// remembered: the next call tries again.
X509_STORE* ChainChecker::store() {
  base::MutexLock lock(mu_);
  if (store_) return store_.get();
  Store s(X509_STORE_new());
  if (!s) return nullptr;
  bool ok = true;
  if (opts_.trustFile.empty() && opts_.trustDir.empty()) {
    ok = X509_STORE_set_default_paths(s.get()) == 1;
  } else {
    if (!opts_.trustFile.empty()) ok = X509_STORE_load_file(s.get(), opts_.trustFile.c_str()) == 1;
    if (ok && !opts_.trustDir.empty()) ok = X509_STORE_load_path(s.get(), opts_.trustDir.c_str()) == 1;
  }
  if (!ok) return nullptr;
  store_ = std::move(s);
  return store_.get();
}

// Returns the CRL's bytes, trying a fresh cached copy, then a fetch, then the outdated cached
// copy; empty when none of them gives anything.
std::string ChainChecker::crlFor(const base::Context& ctx, const std::string& url, bool online) {
  // The name is the first 32 hex digits (16 bytes) of the address's hash, so no character of the
  // address reaches the file system.
  const std::string path = opts_.cacheDir + "/" + base::HexEncode(sys::SHA256(url)).substr(0, 32) + ".crl";
  auto cached = sys::ReadFileToString(path);
  if (cached.ok()) {
    if (CRLPtr c = parseCRL(*cached); c && fresh(c.get())) return *cached;
  }
  // The CRL's own address may answer when the workflow server does not: asked either way.
  if (opts_.http) {
    bool failedLast = false;
    {
      base::MutexLock lock(mu_);
      failedLast = failed_.count(url) > 0;
    }
    const auto limit = online && !failedLast ? kFetchLimitOnline : kFetchLimitShort;
    sys::HttpRequest req;
    req.url = url;
    req.timeout = limit;
    req.connectTimeout = limit;
    req.maxBodyBytes = kMaxCRL;
    auto proxy = sys::ProxyFromEnvironment(url);
    if (proxy.ok()) req.proxy = *proxy;
    auto r = opts_.http->Do(ctx, req);
    // A 200 answer that is not a CRL, such as an error page, counts as a failure and never
    // replaces the cached copy. Freshness is not asked here; the second verification judges it.
    const bool got = r.ok() && r->status == 200 && parseCRL(r->body);
    {
      base::MutexLock lock(mu_);
      if (got) failed_.erase(url);
      else failed_.insert(url);
    }
    if (got) {
      sys::MakeDirs(opts_.cacheDir);
      (void)sys::WriteFileAtomic(path, r->body, 0600);
      return r->body;
    }
  }
  // An older copy is still worth reading: a revocation in it counts.
  return cached.ok() ? *cached : std::string();
}

desktop::ChainResult ChainChecker::check(const base::Context& ctx, const cms::Certificate& cert, bool online,
                                         const std::vector<cms::CertPtr>& pool) {
  desktop::ChainResult result;
  if (cert.raw.empty()) return result;
  X509Ptr leaf = parseX509(cert.raw);
  if (!leaf) {
    result.Detail = "không tạo được ngữ cảnh chứng thư";
    return result;
  }
  X509Stack untrusted(sk_X509_new_null());
  for (const auto& p : pool) {
    // The pool may hold the checked certificate itself, which is no candidate for its own issuer.
    if (!p || p->raw == cert.raw) continue;
    X509Ptr x = parseX509(p->raw);
    if (x && sk_X509_push(untrusted.get(), x.get()) > 0) x.release();  // the stack owns it now
  }
  X509_STORE* s = store();
  Verified first = s ? verify(s, leaf.get(), untrusted.get(), nullptr) : Verified{};
  if (!first.ran) {
    result.Detail = "không dựng được chuỗi chứng thư";
  } else {
    // Revocation of every certificate below the root, from the CRLs they name; the time limit
    // bounds all their real fetches together, on the system clock.
    const auto limit = online ? kFetchLimitOnline : kFetchLimitShort;
    // Each request has its own limit inside this shared one: online, an address that failed last
    // time gets 4 s of the common 10 s.
    auto [fetchCtx, endFetches] = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(),
                                                  base::SystemClock());
    CRLStack crls(sk_X509_CRL_new_null());
    // The last element is left out: for leaf, issuer and root, i takes 0 and 1.
    for (std::size_t i = 0; i + 1 < first.chain.size(); ++i) {
      X509Ptr x = parseX509(first.chain[i]);
      if (!x) continue;
      for (const auto& url : crlURLs(x.get())) {
        const std::string data = crlFor(fetchCtx, url, online);
        if (CRLPtr c = data.empty() ? nullptr : parseCRL(data)) {
          if (sk_X509_CRL_push(crls.get(), c.get()) > 0) c.release();  // the stack owns it now
          // One readable CRL per certificate is enough; further addresses are tried only when the
          // earlier ones gave none.
          break;
        }
      }
    }
    endFetches();
    // A full verification again, so its errors replace those of the first pass. With a chain of
    // one there is nothing below the root to look up, and RevocationChecked stays false.
    Verified second = first.chain.size() > 1 ? verify(s, leaf.get(), untrusted.get(), crls.get()) : Verified{};
    const Verified& v = second.ran ? second : first;
    const int root = static_cast<int>(v.chain.size()) - 1;
    result.Trusted = true;
    result.RevocationChecked = second.ran;
    for (const auto& [err, depth] : v.errors.list) {
      if (isTrustError(err)) result.Trusted = false;
      if (err == X509_V_ERR_CERT_REVOKED) result.Revoked = true;
      // In a chain of three, root is 2: a missing CRL at depth 0 or 1 clears the flag, one at
      // depth 2 does not.
      if (isCRLUnavailable(err) && depth < root) result.RevocationChecked = false;
    }
    // Starts at 1 because the result's chain holds the issuers without the certificate itself.
    for (std::size_t i = 1; i < v.chain.size(); ++i) {
      auto c = cms::ParseCertificate(v.chain[i]);
      if (c.ok()) result.Chain.push_back(*c);
    }
    if (result.Revoked) result.Detail = "chứng thư có trong danh sách thu hồi";
  }
  return result;
}

}  // namespace linuxplat
