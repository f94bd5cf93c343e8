// kx_import_pfx: puts the certificates and keys of a PFX file into a personal store of the current
// user, each key in a key container of its own, as the Windows tests do. A developer tool for
// wine, whose certutil.exe does nothing: the program then lists the certificates and signs with
// them. The password is given on the command line: for test keys only.
//
//   wine kx_import_pfx.exe FILE.pfx PASSWORD [STORE]
//
// STORE is the store's name, "MY" (the personal store the program reads) when not given. Prints
// one line per certificate: its thumbprint, its subject and its key's container. Exit code 0 when
// all is in the store, 1 when something failed (nothing of the PFX stays then), 2 for a wrong
// command line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "tests/winplat/pfx_import.h"

namespace {

void say(FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || argc > 4) {
    say(stderr, "usage: kx_import_pfx FILE.pfx PASSWORD [STORE]");
    return 2;
  }
  const std::string path = winplat::U(argv[1]);
  const std::wstring store = argc == 4 ? argv[3] : L"MY";
  auto pfx = sys::ReadFileToString(path);
  if (!pfx.ok()) {
    say(stderr, "kx_import_pfx: " + pfx.error().Message());
    return 1;
  }
  std::vector<wintest::ImportedCert> certs;
  if (base::Error err = wintest::ImportPFXToStore(*pfx, argv[2], store, &certs)) {
    say(stderr, "kx_import_pfx: " + path + ": " + err.Message());
    return 1;
  }
  for (const auto& c : certs) {
    say(stdout, c.thumbprint + "  " + c.subject + "  " +
                    (c.container.empty() ? std::string("(no key)") : "key " + winplat::U(c.container)));
  }
  say(stdout, base::Sprintf("kx_import_pfx: %d certificate(s) in the store %s", static_cast<std::int64_t>(certs.size()),
                            winplat::U(store)));
  return 0;
}
