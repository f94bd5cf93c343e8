// The Platform contract suite: what every operation of a Platform promises the application,
// checked against any implementation. A platform's test program describes its fixture in a
// ContractSubject and instantiates the suite:
//
//   using testsupport::PlatformContract;
//   INSTANTIATE_TEST_SUITE_P(Linux, PlatformContract,
//                            testing::Values(testsupport::PlatformHarness{"linux", makeSubject}),
//                            testsupport::HarnessName);
//
// The harness isolates what the suite changes (autostart, the lockable token, the shell's
// targets): several test programs run at once on one machine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/cms/x509.h"
#include "internal/desktop/core/platform.h"

namespace testsupport {

// A certificate whose private key the platform holds, and the key's PIN ("" when it needs none).
struct ContractKey {
  cms::CertPtr cert;
  std::string pin;
};

// One chain check with the verdict the platform must give.
struct ChainCase {
  std::string name;
  cms::CertPtr cert;
  bool online = false;
  bool trusted = false, revoked = false, revocationChecked = false;
  std::size_t issuers = 0;  // length of Chain
};

// The answer a dialog is to give next.
struct DialogAnswer {
  enum Kind { Unavailable, Cancel, Choose } kind = Cancel;
  std::vector<std::string> paths;
};

// A platform made for one test, with the facts of its fixture. Optional parts left empty skip
// the checks that need them.
struct ContractSubject {
  std::shared_ptr<desktop::Platform> platform;
  std::string scratch;  // a fresh folder for the test's files (a path the platform understands)

  // Listed by ListCerts with their keys; at least one.
  std::vector<ContractKey> keys;
  // A key on a token of its own that the test may lock by wrong PINs.
  std::optional<ContractKey> lockable;
  // Makes a platform of the same kind whose store holds no certificate.
  std::function<std::shared_ptr<desktop::Platform>()> emptyStore;
  // The token's PIN prompt: arranges the next answer (the PIN typed, or nullopt for cancel) and
  // counts the prompts shown. Without promptAnswer, opening without a PIN is only checked silently.
  std::function<void(std::optional<std::string>)> promptAnswer;
  std::function<int()> promptsShown;

  std::vector<ChainCase> chains;

  // An office document (a path) that ConvertOffice turns into a PDF; "" when the machine has no
  // office software, and conversions must then fail with "KX-221".
  std::string officeDocument;

  // The targets that OpenURL, OpenPath and RevealPath handed to the system since the last call;
  // when set, shell actions are harmless here and the suite calls them.
  std::function<std::vector<std::string>()> opened;
  // Arranges the next dialog's answer; false when this answer cannot be arranged.
  std::function<bool(const DialogAnswer&)> dialog;
};

struct PlatformHarness {
  std::string name;
  // Called once per test with a name for its scratch folder.
  std::function<std::unique_ptr<ContractSubject>(const std::string& testName)> make;
};

inline std::string HarnessName(const testing::TestParamInfo<PlatformHarness>& info) { return info.param.name; }
inline void PrintTo(const PlatformHarness& h, std::ostream* os) { *os << h.name; }

class PlatformContract : public testing::TestWithParam<PlatformHarness> {
 protected:
  void SetUp() override;
  void TearDown() override;
  desktop::Platform& plat() { return *subject->platform; }

  std::unique_ptr<ContractSubject> subject;
};

}  // namespace testsupport
