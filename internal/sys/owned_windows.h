// Owners of the system's handles, one alias per kind of handle, each given back through its own
// call on every path (base::Owned). The empty owner is null for every kind: a call that answers
// INVALID_HANDLE_VALUE for a failure (CreateFileW and its kin) is taken through AdoptHandle.
// Windows code only.
#pragma once

// As internal/winplat/win_windows.h has it: whichever header brings in wincrypt.h first decides
// the layout of the chain parameters, whose URL time-out is one of the extra fields.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
#include <windows.h>
#include <wincrypt.h>

#include "internal/base/owned.h"

namespace sys {

namespace ownedimpl {
// CertCloseStore's flags: none, so that contexts still held keep the store alive.
inline void closeStore(HCERTSTORE s) { CertCloseStore(s, 0); }
}  // namespace ownedimpl

// A kernel object: a file, a mapping, a process or a thread, a job, a mutex, an end of a pipe.
using OwnedHandle = base::Owned<void, CloseHandle>;
// h as an owner; empty for null and for INVALID_HANDLE_VALUE.
inline OwnedHandle AdoptHandle(HANDLE h) { return OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// A certificate store.
using CertStore = base::Owned<void, ownedimpl::closeStore>;
// A certificate context; declared after the store it came from where both are held, so that it
// goes first.
using CertContext = base::Owned<const CERT_CONTEXT, CertFreeCertificateContext>;
using CertChain = base::Owned<const CERT_CHAIN_CONTEXT, CertFreeCertificateChain>;
// An open registry key.
using RegKey = base::Owned<HKEY__, RegCloseKey>;

}  // namespace sys
