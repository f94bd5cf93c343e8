// The current user's certificate store (always read-only), chain checks and the viewer.
#include "internal/winplat/platform_windows.h"

// cryptuiapi.h uses the property sheet types without including their header.
// clang-format off
#include <prsht.h>
#include <cryptuiapi.h>
// clang-format on

#include <cstdint>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/certinfo/certinfo.h"
#include "internal/winplat/platform_windows.h"
#include "internal/winplat/rules.h"

namespace winplat {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Copies the encoded bytes, so the string stays valid after the context is freed.
std::string der(PCCERT_CONTEXT c) {
  return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
}

// The key-provider property: whether it exists, and its provider's name.
bool keyProvider(PCCERT_CONTEXT c, std::string& provider) {
  // Asked twice: first with no buffer to learn the size, then for the data. A false return here
  // means the certificate has no such property; if only the second call fails, the answer is still
  // true and the provider's name stays empty.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) return false;
  // Whole 64-bit words keep the structure aligned for its pointers, which lead to strings stored
  // in the same buffer. A size of 20 rounds up to 3 words, 24 bytes.
  std::vector<std::uint64_t> buf((size + 7) / 8);
  if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszProvName) provider = U(info->pwszProvName);
  }
  return true;
}

}  // namespace

// A store that does not exist is not created: the handle comes back empty, and callers must test
// it and read LastError() before another call changes it.
sys::CertStore Platform::openStore() {
  return sys::CertStore(CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, opts_.store.c_str()));
}

// A successful list is never empty: finding no usable certificate gives the same code as a store
// that would not open.
base::Result<std::vector<desktop::CertEntry>> Platform::ListCerts() {
  sys::CertStore store = openStore();
  if (!store) return apperr::Err(apperr::Wrap("KX-101", LastError()));
  std::vector<desktop::CertEntry> out;
  // Each step of the enumeration frees the context before; it ends on null.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c;
       c = CertEnumCertificatesInStore(store.get(), c)) {
    std::string provider;
    // Skipping is enough to release this context, since the loop's next step frees it.
    if (!keyProvider(c, provider)) continue;
    auto cert = cms::ParseCertificate(der(c));
    if (!cert.ok()) continue;
    desktop::CertEntry e;
    e.Cert = *cert;
    e.Info = certinfo::Parse(**cert);
    e.Provider = provider;
    e.HasKey = true;
    out.push_back(std::move(e));
  }
  if (out.empty()) return apperr::Err(apperr::New("KX-101"));
  return out;
}

// The thumbprint is a SHA-1 hash in hex: 40 digits that decode to the 20 bytes the search needs.
// Malformed text and a hash with no match return the same code.
base::Result<Platform::Found> Platform::findCert(const std::string& thumbprint) {
  auto hash = base::HexDecode(base::TrimSpace(thumbprint));
  if (!hash.ok() || hash->size() != 20) return apperr::Err(apperr::New("KX-101"));
  Found found;
  found.store = openStore();
  if (!found.store) return apperr::Err(apperr::Wrap("KX-101", LastError()));
  CRYPT_HASH_BLOB blob{20, reinterpret_cast<BYTE*>(hash->data())};
  found.ctx.reset(CertFindCertificateInStore(found.store.get(), kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
  if (!found.ctx) return apperr::Err(apperr::New("KX-101"));
  return found;
}

// Failures are told through Detail, with the three flags left at their defaults; an empty
// certificate returns with no Detail at all.
desktop::ChainResult Platform::CheckChain(const base::Context& ctx, const cms::Certificate& cert, bool online) {
  desktop::ChainResult r;
  if (cert.raw.empty()) return r;
  // The chain engine's own fetches cannot be cut short: an ended context only keeps a check from
  // starting.
  if (ctx.Done()) {
    r.Detail = "không dựng được chuỗi chứng thư";
    return r;
  }
  const sys::CertContext certCtx(CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(cert.raw.data()),
                                                              static_cast<DWORD>(cert.raw.size())));
  if (!certCtx) {
    r.Detail = "không tạo được ngữ cảnh chứng thư";
    return r;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  // In milliseconds. The accumulative flag below makes this one budget for all the revocation
  // fetches together instead of a limit for each; online changes nothing else.
  para.dwUrlRetrievalTimeout = online ? 10000 : 4000;
  sys::CertChain chain;
  const BOOL ok = CertGetCertificateChain(
      nullptr, certCtx.get(), nullptr, nullptr, &para,
      CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT, nullptr,
      base::OutPtr(chain));
  if (!ok || !chain) {
    r.Detail = "không dựng được chuỗi chứng thư";
    return r;
  }
  // A successful call only means a chain was built; whether it can be trusted is in these status
  // bits.
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  r.Trusted = ChainTrusted(status);
  r.Revoked = ChainRevoked(status);
  r.RevocationChecked = ChainRevocationChecked(status);
  if (chain->cChain > 0 && chain->rgpChain[0]) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Element 0 is the certificate itself, so the issuers start at 1: a chain of three adds
    // elements 1 and 2. An issuer that cannot be parsed is left out.
    for (DWORD i = 1; i < simple->cElement; ++i) {
      auto issuer = cms::ParseCertificate(der(simple->rgpElement[i]->pCertContext));
      if (issuer.ok()) r.Chain.push_back(*issuer);
    }
  }
  if (r.Revoked) r.Detail = "chứng thư có trong danh sách thu hồi";
  return r;
}

base::Error Platform::ViewCert(const base::Context& ctx, const std::string& thumbprint) {
  KX_TAKE(found, findCert(thumbprint));
  const HWND owner = hwnd();
  // The viewer's thread may outlive this call (a quit while it is open): it owns the certificate.
  auto held = std::make_shared<Found>(std::move(found));
  // Captured by value, so the thread uses nothing from this call's stack.
  return OnDialogThread(ctx, [held, owner] {
    CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, held->ctx.get(), owner, L"Chứng thư số", 0, nullptr);
  });
}

}  // namespace winplat
