// Fixtures of the Windows platform's tests: an openssl-made PKI whose CRLs a loopback server
// publishes, stores of the current user to put its certificates in, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include "internal/winplat/win_windows.h"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/cms/der.h"
#include "internal/cms/x509.h"
#include "internal/sys/random.h"
#include "tests/support/coded.h"
#include "tests/support/tool.h"
#include "tests/winplat/pfx_import.h"

namespace wintest {

using testsupport::CodeOf;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;

// The code of a coded error, "" for any other.

inline std::string must(const testsupport::ToolResult& r, const char* what) {
  if (r.exitCode != 0) throw std::runtime_error(std::string(what) + " failed: " + r.output);
  return r.output;
}

// A store name of the current user that no other test program uses.
inline std::wstring UniqueStoreName(const std::string& what) {
  return winplat::W("KxTest-" + what + "-" + base::HexEncode(sys::RandomBytes(6)));
}

inline HCERTSTORE OpenUserStore(const std::wstring& name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
}

// Adds a certificate (DER) to a store of the current user, creating the store.
inline void ImportCert(const std::wstring& store, const std::string& der) {
  const sys::CertStore s(OpenUserStore(store));
  if (!s) throw std::runtime_error("CertOpenStore failed");
  const BOOL ok = CertAddEncodedCertificateToStore(
      s.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (!ok) throw std::runtime_error("CertAddEncodedCertificateToStore failed");
}

class TestPKI {
 public:
  // Made once per test program, with its CRL server started.
  static TestPKI& Get() {
    static TestPKI* pki = new TestPKI();
    return *pki;
  }
  std::string dir;
  std::string crlBase;  // "http://127.0.0.1:<port>"

  std::string der(const std::string& name) const { return ReadFile(dir + "/" + name + ".der"); }
  cms::CertPtr cert(const std::string& name) const {
    auto c = cms::ParseCertificate(der(name));
    if (!c.ok()) throw std::runtime_error("fixture certificate " + name + ": " + c.error().Message());
    return *c;
  }
  // An ECDSA signature over a digest by openssl with the named key, as r followed by s.
  std::string rawECDSA(const std::string& name, const std::string& digest) const {
    const std::string d = dir + "/digest-" + base::HexEncode(sys::RandomBytes(4));
    testsupport::WriteFile(d, digest);
    must(RunTool("openssl pkeyutl -sign -inkey " + ShellQuote(dir + "/" + name + ".key") + " -in " + ShellQuote(d) +
                 " -out " + ShellQuote(d + ".sig")),
         "openssl pkeyutl -sign");
    const std::string sig = ReadFile(d + ".sig");
    auto outer = cms::der::ReadElement(sig);
    if (!outer.ok()) throw std::runtime_error("ECDSA signature");
    cms::der::Reader ints(outer->content);
    std::string raw;
    for (int i = 0; i < 2; ++i) {
      auto e = ints.Next();
      if (!e.ok()) throw std::runtime_error("ECDSA signature");
      const std::string v = cms::der::IntegerMagnitude(e->content);
      raw += std::string(32 - std::min<std::size_t>(32, v.size()), '\0') + v;
    }
    return raw;
  }

 private:
  TestPKI() {
    const std::string root = testsupport::ScratchDir("winplat-pki");
    dir = root + "/pki";
    const std::string crl = root + "/crl";
    must(
        RunTool("mkdir -p " + ShellQuote(crl) + " && cd " + ShellQuote(crl) +
                " && nohup python3 -u -m http.server 0 --bind 127.0.0.1 > ../server.log 2>&1 < /dev/null & echo $! > " +
                ShellQuote(root + "/server.pid")),
        "start the CRL server");
    const std::string log = testsupport::WaitForFile(root + "/server.log", [](const std::string& s) {
      return s.find(" port ") != std::string::npos && s.find('\n', s.find(" port ")) != std::string::npos;
    });
    const std::size_t at = log.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("the CRL server did not start");
    std::string port;
    for (std::size_t i = at + 6; i < log.size() && log[i] >= '0' && log[i] <= '9'; ++i) port += log[i];
    crlBase = "http://127.0.0.1:" + port;
    must(RunTool("sh " + ShellQuote(testsupport::SourceDir() + "/tests/winplat/make_pki.sh") + " " + ShellQuote(dir) +
                 " " + ShellQuote(crlBase) + " && cp " + ShellQuote(dir) + "/crl/*.crl " + ShellQuote(crl)),
         "make_pki.sh");
    testing::AddGlobalTestEnvironment(new Stopper(root + "/server.pid"));
  }
  struct Stopper : testing::Environment {
    explicit Stopper(std::string f) : pidFile(std::move(f)) {}
    void TearDown() override { RunTool("kill $(cat " + ShellQuote(pidFile) + ") 2>/dev/null"); }
    std::string pidFile;
  };
};

// Puts the test PKI's RSA leaf into a store of the current user with its key in a new container
// of the AES provider (the one that signs SHA-256 digests), attached as a token driver attaches
// its keys.
inline void AddRSALeafWithKey(const std::wstring& store, const std::wstring& container) {
  TestPKI& pki = TestPKI::Get();
  const std::string blob = ReadFile(pki.dir + "/rsa.blob");
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextW(&prov, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET) ||
      !CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0, 0, &key)) {
    throw std::runtime_error("the key blob cannot be imported");
  }
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  HCERTSTORE my = OpenUserStore(store);
  const std::string der = pki.der("rsa");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()));
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
  info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = AT_KEYEXCHANGE;
  const bool added = c && my && CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
                     CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (c) CertFreeCertificateContext(c);
  if (my) CertCloseStore(my, 0);  // the store is written when closed
  if (!added) throw std::runtime_error("the key cannot be attached");
}

}  // namespace wintest

namespace wintest {

// Cancels the next dialog box this process shows (any window of the dialog class), from a
// thread of its own, as a user pressing Cancel would. The thread gives up after `seconds`.
inline std::thread CancelNextDialog(int seconds = testsupport::kReadySeconds) {
  return std::thread([seconds] {
    for (int i = 0; i < seconds * 20; ++i) {
      HWND found = nullptr;
      EnumWindows(
          [](HWND w, LPARAM out) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w) && std::wstring(cls) == L"#32770") {
              *reinterpret_cast<HWND*>(out) = w;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&found));
      if (found) {
        PostMessageW(found, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
      }
      Sleep(50);
    }
  });
}

}  // namespace wintest
