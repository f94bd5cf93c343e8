// PFX files imported as a user's own certificates are, for the Windows tests and for developers
// under wine (whose certutil.exe does nothing): each key in a key container of its own.
#pragma once

#include "internal/winplat/win_windows.h"

#include <string>
#include <vector>

namespace wintest {

// A PFX imported by the system (PFXImportCertStore, keys of the current user), each key then in a
// container of its own: wine puts every imported key in the provider's one default container, so
// a second import replaces the key that the first one's certificate names. Windows names a new
// container per key; there the move changes nothing. The certificates' key information names the
// new container, of the same provider; *containers gets their names (to delete them after).
// Imports wait for each other across programs while a key passes through the shared container.
// Null when the system refuses the PFX (a wrong password, say: GetLastError tells); a failure
// after the import throws std::runtime_error.
HCERTSTORE ImportPFX(std::string pfx, const wchar_t* password, std::vector<std::wstring>* containers);

// What ImportPFXToStore put in the store: one entry per certificate.
struct ImportedCert {
  std::string thumbprint;  // SHA-1, 40 upper-case hexadecimal digits, as the program shows it
  std::string subject;     // the subject's simple display name
  std::wstring container;  // its key's container; empty for a certificate without a key
};

// ImportPFX, then every certificate of the PFX added to the current user's system store `store`
// (made when missing, written when closed), replacing one already there. The error names what
// failed; on a failure the certificates added and the keys moved so far are taken out again.
base::Error ImportPFXToStore(const std::string& pfx, const std::wstring& password, const std::wstring& store,
                             std::vector<ImportedCert>* imported);

}  // namespace wintest
