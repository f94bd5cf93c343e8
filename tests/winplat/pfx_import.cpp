#include "tests/winplat/pfx_import.h"

#include <cstdint>
#include <stdexcept>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/sys/owned_windows.h"
#include "internal/sys/random.h"

namespace wintest {

namespace {

std::runtime_error failed(const char* what) {
  return std::runtime_error(base::Sprintf("%s failed: %s", what, winplat::SystemText(GetLastError())));
}

// A key context released when it goes.
struct Prov {
  HCRYPTPROV h = 0;
  ~Prov() {
    if (h) CryptReleaseContext(h, 0);
  }
};
struct Key {
  HCRYPTKEY h = 0;
  ~Key() {
    if (h) CryptDestroyKey(h);
  }
};

void deleteContainer(const std::wstring& name, const wchar_t* provider, DWORD type) {
  HCRYPTPROV gone = 0;
  (void)CryptAcquireContextW(&gone, name.c_str(), provider, type, CRYPT_DELETEKEYSET);
}

// The key the certificate's key information names, moved out of its (shared) container into a
// new one of the same provider; the information then names the new one, whose name is returned.
std::wstring moveKey(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return L"";
  std::vector<std::uint64_t> raw((size + 7) / 8);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, raw.data(), &size)) return L"";
  CRYPT_KEY_PROV_INFO info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(raw.data());
  std::string keyBlob;
  {
    // The key as the import left it, out of its container.
    Prov from;
    Key key;
    if (!CryptAcquireContextW(&from.h, info.pwszContainerName, info.pwszProvName, info.dwProvType, 0)) {
      throw failed("CryptAcquireContext of the imported key");
    }
    // (wine gives the imported key the type 3 in dwKeySpec, which its provider does not take: the key is
    // one of the two.)
    if (!CryptGetUserKey(from.h, info.dwKeySpec, &key.h) && !CryptGetUserKey(from.h, AT_KEYEXCHANGE, &key.h) &&
        !CryptGetUserKey(from.h, AT_SIGNATURE, &key.h)) {
      throw failed("CryptGetUserKey");
    }
    DWORD len = 0;
    if (!CryptExportKey(key.h, 0, PRIVATEKEYBLOB, 0, nullptr, &len)) throw failed("CryptExportKey");
    keyBlob.resize(len);
    if (!CryptExportKey(key.h, 0, PRIVATEKEYBLOB, 0, reinterpret_cast<BYTE*>(keyBlob.data()), &len)) {
      throw failed("CryptExportKey");
    }
    keyBlob.resize(len);
  }
  const std::wstring name = winplat::W("KxKey-" + base::HexEncode(sys::RandomBytes(8)));
  {
    Prov to;
    Key moved;
    if (!CryptAcquireContextW(&to.h, name.c_str(), info.pwszProvName, info.dwProvType, CRYPT_NEWKEYSET)) {
      throw failed("making a key container of its own");
    }
    if (!CryptImportKey(to.h, reinterpret_cast<const BYTE*>(keyBlob.data()), static_cast<DWORD>(keyBlob.size()), 0, 0,
                        &moved.h)) {
      const auto err = failed("putting the key in a container of its own");
      deleteContainer(name, info.pwszProvName, info.dwProvType);
      throw err;
    }
  }
  // The shared container goes, so that nothing names it any more.
  deleteContainer(info.pwszContainerName, info.pwszProvName, info.dwProvType);
  info.pwszContainerName = const_cast<LPWSTR>(name.c_str());
  if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    const auto err = failed("CertSetCertificateContextProperty");
    deleteContainer(name, info.pwszProvName, info.dwProvType);
    throw err;
  }
  return name;
}

std::string thumbprintOf(PCCERT_CONTEXT c) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash) return "";
  return base::ToUpperASCII(base::HexEncode(std::string_view(reinterpret_cast<const char*>(hash), size)));
}

std::string subjectOf(PCCERT_CONTEXT c) {
  wchar_t name[512] = {};
  const DWORD n = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  return n > 1 ? winplat::U(name) : "";
}

}  // namespace

HCERTSTORE ImportPFX(std::string pfx, const wchar_t* password, std::vector<std::wstring>* containers) {
  // One import at a time, across programs: a key passes through the provider's shared container.
  sys::OwnedHandle turn(CreateMutexW(nullptr, FALSE, L"Local\\kestrova-test-pfx-import"));
  if (!turn) throw failed("CreateMutex");
  WaitForSingleObject(turn.get(), INFINITE);
  struct Release {
    HANDLE h;
    ~Release() { ReleaseMutex(h); }
  } release{turn.get()};
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  sys::CertStore imported(PFXImportCertStore(&blob, password, CRYPT_USER_KEYSET | CRYPT_EXPORTABLE));
  if (!imported) return nullptr;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(imported.get(), c));) {
    std::wstring name;
    try {
      name = moveKey(c);
    } catch (...) {
      CertFreeCertificateContext(c);  // the enumeration's own reference
      throw;
    }
    if (!name.empty() && containers) containers->push_back(name);
  }
  return imported.release();
}

base::Error ImportPFXToStore(const std::string& pfx, const std::wstring& password, const std::wstring& store,
                             std::vector<ImportedCert>* imported) {
  std::vector<std::wstring> containers;
  sys::CertStore from;
  try {
    from.reset(ImportPFX(pfx, password.c_str(), &containers));
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  if (!from) {
    // wine gives no code, for a wrong password as for a key it cannot import.
    const DWORD code = GetLastError();
    const std::string why =
        "the system refuses the PFX: a wrong password, or a key it cannot import (wine imports RSA "
        "keys only)";
    return code == 0 ? base::New(why) : base::Errorf("%s: %s", why, winplat::SystemText(code));
  }
  // The keys go again on a failure: the import puts every key in the old RSA provider.
  const auto undo = [&] {
    for (const auto& c : containers) deleteContainer(c, nullptr, PROV_RSA_FULL);
  };
  sys::CertStore to(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store.c_str()));
  if (!to) {
    undo();
    return base::Errorf("cannot open the store %s: %s", winplat::U(store), winplat::SystemText(GetLastError()));
  }
  std::vector<ImportedCert> added;
  std::vector<sys::CertContext> inStore;  // to take out again on a failure
  const auto takeOut = [&] {
    for (auto& c : inStore) CertDeleteCertificateFromStore(c.release());  // frees the context
    undo();
  };
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(from.get(), c));) {
    PCCERT_CONTEXT put = nullptr;
    if (!CertAddCertificateContextToStore(to.get(), c, CERT_STORE_ADD_REPLACE_EXISTING, &put)) {
      const std::string why = winplat::SystemText(GetLastError());
      CertFreeCertificateContext(c);
      takeOut();
      return base::Errorf("cannot add a certificate to the store: %s", why);
    }
    inStore.emplace_back(put);
    ImportedCert cert{thumbprintOf(c), subjectOf(c), L""};
    DWORD size = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<std::uint64_t> raw((size + 7) / 8);
      if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, raw.data(), &size)) {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(raw.data());
        if (info->pwszContainerName) cert.container = info->pwszContainerName;
      }
    }
    added.push_back(std::move(cert));
  }
  // The store is written when it is closed.
  inStore.clear();
  if (!CertCloseStore(to.release(), 0)) {
    undo();
    return base::Errorf("cannot write the store %s: %s", winplat::U(store), winplat::SystemText(GetLastError()));
  }
  if (imported) *imported = std::move(added);
  return base::Error();
}

}  // namespace wintest
