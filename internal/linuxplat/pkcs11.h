// Certificates and keys on PKCS#11 tokens, through p11-kit: the modules p11-kit is configured
// with, or modules named by path (for development). Keys sign on the token; the token's return
// codes become the coded errors of the application.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include "internal/base/result.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/platform.h"

namespace linuxplat {

// One certificate object of a token.
struct TokenCert {
  cms::CertPtr cert;
  std::string thumbprint;
  std::string id;        // CKA_ID
  std::string provider;  // the token's label
  // A key with the certificate's id is visible, or the token hides its private objects until
  // login and the certificate is not a CA's.
  bool hasKey = false;
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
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

  // Every certificate object of every token present, in module, slot and object order. Modules
  // that cannot be loaded: a coded "KX-101" with the reason.
  base::Result<std::vector<TokenCert>> certificates();

  // The certificate's key, logged in with the PIN (asked through prompt when none is given, the
  // token has no PIN pad of its own and the options allow a prompt).
  base::Result<std::shared_ptr<desktop::KeySigner>> open(const std::string& thumbprint,
                                                         const desktop::SignerOptions& opts, const PINPrompt& prompt);

  struct SlotState;

 private:
  base::Error load();
  std::shared_ptr<SlotState> slotState(CK_FUNCTION_LIST* module, CK_SLOT_ID slot);

  std::vector<std::string> paths_;
  std::mutex mu_;
  bool loaded_ = false;
  base::Error loadErr_;
  CK_FUNCTION_LIST** configured_ = nullptr;  // p11-kit's list
  std::vector<CK_FUNCTION_LIST*> byPath_;
  std::vector<CK_FUNCTION_LIST*> modules_;
  std::map<std::pair<CK_FUNCTION_LIST*, CK_SLOT_ID>, std::shared_ptr<SlotState>> slots_;
};

// A PKCS#11 return code as a coded error: wrong PIN "KX-112", locked "KX-113", cancelled
// "KX-111", token or key gone "KX-102" (with the certificate's name), everything else "KX-120";
// the detail names the step and the code.
base::Error mapCKR(CK_RV rv, const std::string& certName, const std::string& step);

}  // namespace linuxplat
