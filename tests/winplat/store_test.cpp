// The Windows platform over the certificate stores of a wine prefix: an openssl-made PKI with
// its root trusted and its CRLs on loopback, an RSA key in a CryptoAPI container, chain verdicts, listing,
// and the Platform contract suite (which also runs a real file dialog, so under an X server).
#include <gtest/gtest.h>

#include "internal/winplat/platform_windows.h"

#include "internal/apperr/apperr.h"
#include "internal/certinfo/certinfo.h"
#include "tests/support/platform_contract.h"
#include "tests/winplat/win_fixture.h"

namespace wintest {
namespace {

using testsupport::ChainCase;
using testsupport::ContractSubject;
using testsupport::DialogAnswer;

// The prefix's stores, set up once per program: the root trusted, the intermediates (and the
// issuers of the untrusted and forged chains) where the chain engine looks for them, and a
// personal store of this program with the RSA leaf and its key.
struct Stores {
  std::wstring personal, empty;
  std::string provider;  // the key provider the imported key is given

  static Stores& Get() {
    static Stores* s = new Stores();
    return *s;
  }

 private:
  Stores() {
    TestPKI& pki = TestPKI::Get();
    ImportCert(L"Root", pki.der("root"));
    for (const char* ca : {"inter", "other", "rsa"}) ImportCert(L"CA", pki.der(ca));
    personal = UniqueStoreName("my");
    empty = UniqueStoreName("empty");
    ImportCert(empty, pki.der("ec"));  // a certificate without a key: nothing to list
    ImportCert(personal, pki.der("ec"));

    // The RSA leaf with its key, attached as a token driver attaches its keys.
    AddRSALeafWithKey(personal, UniqueStoreName("key"));
    provider = winplat::U(MS_ENH_RSA_AES_PROV_W);
  }
};

winplat::Options options() {
  winplat::Options o;
  o.store = Stores::Get().personal;
  o.autostartValue = UniqueStoreName("autostart");
  return o;
}

std::vector<ChainCase> chainTable() {
  TestPKI& pki = TestPKI::Get();
  return {
      {"RSA leaf, online", pki.cert("rsa"), true, true, false, true, 2},
      {"EC leaf, offline", pki.cert("ec"), false, true, false, true, 2},
      {"revoked", pki.cert("revoked"), true, true, true, true, 2},
      {"expired: still trusted", pki.cert("expired"), true, true, false, true, 2},
      {"CRL unreachable", pki.cert("unreachable"), true, true, false, false, 2},
      {"untrusted root", pki.cert("untrusted"), true, false, false, true, 1},
      {"forged: issuer is not a CA", pki.cert("forged"), true, false, false, false, 3},
  };
}

std::unique_ptr<ContractSubject> windowsSubject(const std::string& testName) {
  auto s = std::make_unique<ContractSubject>();
  s->scratch = testsupport::ScratchDir(testName);
  s->platform = std::make_shared<winplat::Platform>(options());
  s->keys = {{TestPKI::Get().cert("rsa"), ""}};
  s->emptyStore = [] {
    winplat::Options o = options();
    o.store = Stores::Get().empty;
    return std::make_shared<winplat::Platform>(o);
  };
  s->chains = chainTable();
  // Only a cancel can be given to a real dialog here.
  s->dialog = [](const DialogAnswer& a) {
    if (a.kind != DialogAnswer::Cancel) return false;
    CancelNextDialog().detach();
    return true;
  };
  return s;
}

TEST(Store, ListsKeyedCertificatesWithTheirProvider) {
  winplat::Platform plat(options());
  auto list = plat.ListCerts();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u) << "only the certificate with a key";
  EXPECT_EQ((*list)[0].Info.Thumbprint, certinfo::Thumbprint(*TestPKI::Get().cert("rsa")));
  EXPECT_EQ((*list)[0].Provider, Stores::Get().provider);
  EXPECT_TRUE((*list)[0].HasKey);

  for (const std::wstring& store : {Stores::Get().empty, UniqueStoreName("absent")}) {
    winplat::Options o = options();
    o.store = store;
    auto none = winplat::Platform(o).ListCerts();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(CodeOf(none.error()), "KX-101");
  }
}

// The chain engine answers a second check of a revoked certificate in one process from a cache
// that forgets the revocation: the verdict table is the contract suite's, run once. Here: what
// cannot be checked at all.
TEST(Store, ChainOfSomethingThatIsNoCertificate) {
  winplat::Platform plat(options());
  // A certificate that is not one: no chain, all flags false, the reason given.
  cms::Certificate junk;
  junk.raw = "không phải DER";
  const desktop::ChainResult bad = plat.CheckChain(base::Context(), junk, false);
  EXPECT_FALSE(bad.Trusted || bad.Revoked || bad.RevocationChecked);
  EXPECT_EQ(bad.Detail, "không tạo được ngữ cảnh chứng thư");
}

}  // namespace
}  // namespace wintest

namespace testsupport {
INSTANTIATE_TEST_SUITE_P(Windows, PlatformContract,
                         testing::Values(PlatformHarness{"windows", wintest::windowsSubject}), HarnessName);
}
