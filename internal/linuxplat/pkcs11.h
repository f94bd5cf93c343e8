// Certificates and keys on PKCS#11 tokens, through p11-kit: the modules p11-kit is configured
// with, or modules named by path (for development). Keys sign on the token; the token's return
// codes become the coded errors of the application.
//
// Many modules see only the readers and tokens present when they were initialised, so a fresh
// listing initialises each module again, unless a key of it is open; a module that failed to
// load is tried again then, and never hides the tokens of the others.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/platform.h"

namespace linuxplat {

// The modules of one path, or p11-kit's configured modules (pkcs11.cpp).
struct ModuleUnit;

// One certificate object of a token.
struct TokenCert {
  cms::CertPtr cert;
  std::string thumbprint;
  std::string id;        // CKA_ID
  std::string provider;  // the token's label
  // A key with the certificate's id is visible, or the token hides its private objects until
  // login and the certificate is not a CA's.
  bool hasKey = false;
  // Valid only while the modules cannot be loaded again (inside Tokens).
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
  ModuleUnit* unit = nullptr;
};

// Asks the user for the PIN of the named certificate's token: the PIN, or a coded error
// ("KX-111" when cancelled or when no prompt can be shown).
using PINPrompt = std::function<base::Result<std::string>(const std::string& certName)>;

class Tokens {
 public:
  // modulePaths: modules to load by path; empty for p11-kit's configured modules.
  explicit Tokens(std::vector<std::string> modulePaths);
  ~Tokens();
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // Every certificate object of every token present, in module, slot and object order. fresh:
  // initialise the modules again first (those without an open key) and try the ones that failed
  // again. No module could be loaded at all: a coded "KX-101" with the reasons.
  base::Result<std::vector<TokenCert>> certificates(bool fresh = false);
  // Why modules failed to load at the last try, with p11-kit's words as its SystemText (no error
  // when all loaded).
  base::Error failures();

  // The certificate's key, logged in with the PIN (asked through prompt when none is given, the
  // token has no PIN pad of its own and the options allow a prompt).
  base::Result<std::shared_ptr<desktop::KeySigner>> open(const std::string& thumbprint,
                                                         const desktop::SignerOptions& opts, const PINPrompt& prompt);

  struct SlotState;

 private:
  void prepare(bool fresh) EXCLUDES(use_);
  base::Result<std::vector<TokenCert>> listLocked() REQUIRES_SHARED(use_);
  base::Error failuresLocked() const REQUIRES_SHARED(use_);
  std::shared_ptr<SlotState> slotState(ModuleUnit* unit, CK_FUNCTION_LIST* module, CK_SLOT_ID slot) EXCLUDES(slotsMu_);

  // Shared while modules are called, exclusive while they are loaded or unloaded (the units and
  // what each holds).
  base::SharedMutex use_;
  std::atomic<bool> prepared_{false};
  // One per path, or p11-kit's configured list.
  std::vector<std::unique_ptr<ModuleUnit>> units_ GUARDED_BY(use_);
  base::Mutex slotsMu_;  // every unit's slots
};

// A PKCS#11 return code as a coded error: wrong PIN "KX-112", locked "KX-113", cancelled
// "KX-111", token or key gone "KX-102" (with the certificate's name), everything else "KX-120";
// the detail names the step and the code.
base::Error mapCKR(CK_RV rv, const std::string& certName, const std::string& step);

}  // namespace linuxplat
