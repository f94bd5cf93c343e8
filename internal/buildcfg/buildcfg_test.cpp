/*
 * Confirms that the embedded root PEM holds both expected certificates, by writing it to a scratch
 * file and letting openssl print the subjects it finds there.
 */
#include "internal/buildcfg/buildcfg.h"

#include <gtest/gtest.h>

#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

TEST(Buildcfg, ServerRootsAreTheTwoPublicRoots) {
  KX_REQUIRE_TOOLS("openssl");
  const std::string_view pem = buildcfg::ServerRootsPEM();
  // The exact size catches a cut-off block or a stray byte at the end, which the search for the
  // subjects could miss.
  EXPECT_EQ(pem.size(), 2729u);
  const std::string dir = testsupport::ScratchDir("buildcfg");
  testsupport::WriteFile(dir + "/roots.pem", pem);
  // openssl's crl2pkcs7 reads every certificate of the file; print their subjects.
  auto r = testsupport::RunTool("openssl crl2pkcs7 -nocrl -certfile " + testsupport::ShellQuote(dir + "/roots.pem") +
                                " | openssl pkcs7 -print_certs -noout");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("CN = ISRG Root X1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CN = ISRG Root X2"), std::string::npos) << r.output;
}

}  // namespace
