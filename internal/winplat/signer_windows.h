// The key signer's road into crypt32, ncrypt and advapi32: one table of procedures, filled by name
// from the system libraries in the product and scripted in tests.
#pragma once

#include "internal/winplat/win_windows.h"
#include <ncrypt.h>

#include <functional>
#include <memory>

namespace winplat {

struct CryptoProcs {
  // crypt32
  BOOL(WINAPI* AcquireCertificatePrivateKey)
  (PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*, DWORD*, BOOL*) = nullptr;
  // ncrypt
  SECURITY_STATUS(WINAPI* NCryptSetProperty)(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) = nullptr;
  SECURITY_STATUS(WINAPI* NCryptSignHash)
  (NCRYPT_KEY_HANDLE, VOID*, PBYTE, DWORD, PBYTE, DWORD, DWORD*, DWORD) = nullptr;
  SECURITY_STATUS(WINAPI* NCryptFreeObject)(NCRYPT_HANDLE) = nullptr;
  // advapi32
  BOOL(WINAPI* CryptSetProvParam)(HCRYPTPROV, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL(WINAPI* CryptCreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) = nullptr;
  BOOL(WINAPI* CryptSetHashParam)(HCRYPTHASH, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL(WINAPI* CryptSignHashW)(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) = nullptr;
  BOOL(WINAPI* CryptDestroyHash)(HCRYPTHASH) = nullptr;
  BOOL(WINAPI* CryptReleaseContext)(HCRYPTPROV, DWORD) = nullptr;
  BOOL(WINAPI* CryptAcquireContextW)(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD) = nullptr;
  BOOL(WINAPI* CryptGetUserKey)(HCRYPTPROV, DWORD, HCRYPTKEY*) = nullptr;
  BOOL(WINAPI* CryptDestroyKey)(HCRYPTKEY) = nullptr;
};

// The system's procedures, looked up by name once; a procedure that cannot be found stays null
// and its call becomes "KX-120".
std::shared_ptr<const CryptoProcs> SystemCryptoProcs();

// One system thread that runs the calls of one opened key, in order, one at a time.
class KeyWorker {
 public:
  KeyWorker();
  ~KeyWorker();  // ends the thread
  KeyWorker(const KeyWorker&) = delete;
  KeyWorker& operator=(const KeyWorker&) = delete;
  // Runs f on the worker and waits for it; waits first while another call runs. A C++ exception
  // out of f becomes "KX-120" with "lỗi trong driver token: …" (the exception's own text in the error's
  // SystemText, for the log); the worker goes on.
  base::Error Do(const std::function<base::Error()>& f);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace winplat
