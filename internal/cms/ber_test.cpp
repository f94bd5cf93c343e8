#include "internal/cms/ber.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/cms/verify.h"
#include "tests/cms/pki.h"
#include "tests/support/tool.h"

namespace cms::der {
namespace {

std::string hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  return *base::HexDecode(clean);
}

TEST(DefiniteLengths, Table) {
  struct Case {
    const char* in;
    const char* want;  // hexadecimal, or the start of the error
  } cases[] = {
      {"3003 020105", "3003020105"},       // DER stays as it is
      {"3003 020105 ffff", "3003020105"},  // bytes after the element are ignored
      {"3080 020105 0000", "3003020105"},  // indefinite
      {"3080 a080 0400 0000 020101 0000",
       "3007a00204000201"
       "01"},                                   // nested, and after a nested end
      {"3081 03 020105", "3003020105"},         // a longer length form than needed
      {"3006 3080 0000 0500", "300430000500"},  // inside a definite element
      {"bf1f 80 0000", "bf1f00"},               // a high tag number is kept
      {"0280 0000", "ber: indefinite length of a primitive element"},
      {"3080 020105", "ber: missing end-of-contents"},
      {"3005 0201", "ber: data truncated"},
      {"30", "ber: data truncated"},
      {"3089 010000000000000000", "ber: bad length"},
  };
  for (const auto& c : cases) {
    auto r = DefiniteLengths(hex(c.in));
    if (r) {
      EXPECT_EQ(base::HexEncode(*r), c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "\x30\x80";
  EXPECT_EQ(DefiniteLengths(deep).error().Message(), "ber: nested too deep");
}

// openssl's streamed CMS (indefinite lengths throughout) verifies once its lengths are definite.
TEST(DefiniteLengths, StreamedCMSVerifies) {
  const std::string dir = testsupport::ScratchDir("ber-stream");
  auto r = testsupport::RunTool("cd " + testsupport::ShellQuote(cmstest::PKIDir()) +
                                " && openssl cms -sign -binary -stream -in content.bin -outform DER -signer signer.pem"
                                " -inkey signer.key -out " +
                                testsupport::ShellQuote(dir + "/ber.der"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string ber = testsupport::ReadFile(dir + "/ber.der");
  ASSERT_EQ(static_cast<unsigned char>(ber[1]), 0x80);
  auto der = DefiniteLengths(ber);
  ASSERT_TRUE(der) << der.error().Message();
  const std::string content = testsupport::ReadFile(cmstest::PKIPath("content.bin"));
  auto [res, err] = Verify(*der, [&](sys::HashAlg h) { return sys::Hash(h, content); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res->DigestMatches);
  EXPECT_TRUE(res->SignatureOK);
}

}  // namespace
}  // namespace cms::der
