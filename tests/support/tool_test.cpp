#include "tests/support/tool.h"

#include <gtest/gtest.h>

#include "tests/support/witness.h"

TEST(RunTool, CapturesOutputAndExitCode) {
  auto r = testsupport::RunTool("echo 'a \"b\" $HOME' | tr a A; exit 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "A \"b\" $HOME\n");
  EXPECT_TRUE(testsupport::HaveTool("sh"));
  EXPECT_FALSE(testsupport::HaveTool("no-such-tool-kx"));
  std::string dir = testsupport::ScratchDir("tool");
  testsupport::WriteFile(dir + "/x.txt", "hello");
  EXPECT_EQ(testsupport::RunTool("cat " + testsupport::ShellQuote(dir + "/x.txt")).output, "hello");
}

TEST(RunTool, PassesBackslashesQuotesAndUTF8Unchanged) {
  auto r = testsupport::RunTool("printf '%s|' 'a\\b' \"c\\\\\\\"d\" 'chữ ký' 'e\\'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "a\\b|c\\\"d|chữ ký|e\\|");
  auto z = testsupport::RunTool("printf '\\000\\001' | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(z.output, "0001");
}

TEST(RunTool, WaitsForLongCommands) {
  auto r = testsupport::RunTool("sleep 6; echo done");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
}

// The helper makes the certificates again while a signature has a short r or s. The first run
// here leaves a certificate re-signed until its signature has one; a small DER reader of its own
// judges the files.
TEST(MakeP256Certificates, SignsAgainWhileASignatureIsShort) {
  KX_REQUIRE_TOOLS("openssl", "python3");
  using testsupport::RunTool;
  const std::string dir = testsupport::ScratchDir("p256");
  const std::string cd = "cd " + testsupport::ShellQuote(dir) + " && ";
  const std::string sign = "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -out ";
  // short.py FILE: "short" or "full"; short.py FILE --make: signs FILE again until it is short.
  testsupport::WriteFile(dir + "/short.py",
                         "import subprocess, sys\n"
                         "def tlv(b, i):\n"
                         "    n = b[i + 1]; i += 2\n"
                         "    if n & 0x80: k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k\n"
                         "    return i, n\n"
                         "def short(path):\n"
                         "    d = subprocess.run(['openssl', 'x509', '-in', path, '-outform', 'DER'],\n"
                         "                       capture_output=True, check=True).stdout\n"
                         "    i, _ = tlv(d, 0)\n"
                         "    for _ in range(2): j, n = tlv(d, i); i = j + n\n"
                         "    j, n = tlv(d, i); sig = d[j + 1:j + n]\n"
                         "    k, _ = tlv(sig, 0); found = False\n"
                         "    for _ in range(2):\n"
                         "        v, n = tlv(sig, k); found |= len(sig[v:v + n].lstrip(b'\\0')) < 32; k = v + n\n"
                         "    return found\n"
                         "if sys.argv[2:] == ['--make']:\n"
                         "    for _ in range(5000):\n"
                         "        subprocess.run('" + sign + "' + sys.argv[1], shell=True,\n"
                         "                       capture_output=True, check=True)\n"
                         "        if short(sys.argv[1]): break\n"
                         "print('short' if short(sys.argv[1]) else 'full')\n");
  auto r = RunTool(cd +
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=CA"
                   " -keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey ec -pkeyopt"
                   " ec_paramgen_curve:P-256 -nodes -subj /CN=s -keyout s.key -out s.csr 2>/dev/null"
                   " && python3 short.py short.pem --make");
  ASSERT_EQ(r.output, "short\n") << "no short signature in 5000 tries";

  r = testsupport::MakeP256Certificates(
      dir, "echo run >> runs && if [ -f server.pem ]; then " + sign + "server.pem; else cp short.pem server.pem; fi",
      {"ca.pem", "server.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(RunTool(cd + "wc -l < runs").output, "2");
  EXPECT_EQ(RunTool(cd + "python3 short.py server.pem").output, "full\n");
  EXPECT_NE(testsupport::ReadFile(dir + "/server.pem"), testsupport::ReadFile(dir + "/short.pem"));
}
