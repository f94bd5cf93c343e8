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
// here leaves a certificate whose signature is short; a small DER reader of its own judges the
// files.
TEST(MakeP256Certificates, SignsAgainWhileASignatureIsShort) {
  KX_REQUIRE_TOOLS("openssl", "python3");
  using testsupport::RunTool;
  const std::string dir = testsupport::ScratchDir("p256");
  const std::string cd = "cd " + testsupport::ShellQuote(dir) + " && ";
  const std::string sign = "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -out ";
  // short.py FILE: "short" or "full"; short.py FILE --make: signs FILE again with the nonce 379,
  // whose point's x has a zero first byte, so r is short whatever the key and the message (a
  // random nonce gives that about once in 256 signatures).
  testsupport::WriteFile(
      dir + "/short.py",
      "import base64, hashlib, subprocess, sys\n"
      "def tlv(b, i):\n"
      "    n = b[i + 1]; i += 2\n"
      "    if n & 0x80: k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k\n"
      "    return i, n\n"
      "def der(path):\n"
      "    return subprocess.run(['openssl', 'x509', '-in', path, '-outform', 'DER'],\n"
      "                          capture_output=True, check=True).stdout\n"
      "def short(path):\n"
      "    d = der(path)\n"
      "    i, _ = tlv(d, 0)\n"
      "    for _ in range(2): j, n = tlv(d, i); i = j + n\n"
      "    j, n = tlv(d, i); sig = d[j + 1:j + n]\n"
      "    k, _ = tlv(sig, 0); found = False\n"
      "    for _ in range(2):\n"
      "        v, n = tlv(sig, k); found |= len(sig[v:v + n].lstrip(b'\\0')) < 32; k = v + n\n"
      "    return found\n"
      "P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff\n"
      "N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551\n"
      "G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,\n"
      "     0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)\n"
      "def add(a, b):\n"
      "    if a is None: return b\n"
      "    if a == b: l = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, P)\n"
      "    else: l = (b[1] - a[1]) * pow(b[0] - a[0], -1, P)\n"
      "    x = (l * l - a[0] - b[0]) % P\n"
      "    return (x, (l * (a[0] - x) - a[1]) % P)\n"
      "def mul(k, pt):\n"
      "    out = None\n"
      "    for bit in bin(k)[2:]:\n"
      "        out = add(out, out) if out else None\n"
      "        if bit == '1': out = add(out, pt)\n"
      "    return out\n"
      "def enc(tag, body):\n"
      "    n = len(body)\n"
      "    head = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, 'big')\n"
      "    return bytes([tag]) + head + body\n"
      "def integer(v):\n"
      "    b = v.to_bytes((v.bit_length() + 8) // 8, 'big')\n"
      "    return enc(2, b)\n"
      "def make(path):\n"
      "    subprocess.run('" +
          sign +
          "' + path, shell=True, capture_output=True, check=True)\n"
          "    d = der(path)\n"
          "    i, _ = tlv(d, 0); j, n = tlv(d, i); tbs = d[i:j + n]; a, m = tlv(d, j + n); alg = d[j + n:a + m]\n"
          "    key = subprocess.run(['openssl', 'ec', '-in', 'ca.key', '-outform', 'DER'],\n"
          "                         capture_output=True, check=True).stdout\n"
          "    i, _ = tlv(key, 0); j, n = tlv(key, i); j, n = tlv(key, j + n); priv = int.from_bytes(key[j:j + n], 'big')\n"
          "    k = 379; r = mul(k, G)[0] % N\n"
          "    h = int.from_bytes(hashlib.sha256(tbs).digest(), 'big')\n"
          "    s = pow(k, -1, N) * (h + r * priv) % N\n"
          "    cert = enc(0x30, tbs + alg + enc(3, b'\\0' + enc(0x30, integer(r) + integer(s))))\n"
          "    pem = base64.encodebytes(cert).decode().replace('\\n', '')\n"
          "    lines = [pem[i:i + 64] for i in range(0, len(pem), 64)]\n"
          "    open(path, 'w').write('-----BEGIN CERTIFICATE-----\\n' + '\\n'.join(lines) + '\\n-----END CERTIFICATE-----\\n')\n"
          "if sys.argv[2:] == ['--make']: make(sys.argv[1])\n"
          "print('short' if short(sys.argv[1]) else 'full')\n");
  auto r = RunTool(cd +
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=CA"
                   " -keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey ec -pkeyopt"
                   " ec_paramgen_curve:P-256 -nodes -subj /CN=s -keyout s.key -out s.csr 2>/dev/null"
                   " && python3 short.py short.pem --make");
  ASSERT_EQ(r.output, "short\n");
  // A genuine signature of the CA, only shorter.
  EXPECT_EQ(RunTool(cd + "openssl verify -CAfile ca.pem short.pem 2>&1").output, "short.pem: OK\n");

  // Only server.pem is made again here; ca.pem, made once above, has a short signature of its own
  // about once in 128 runs, which no try would mend.
  r = testsupport::MakeP256Certificates(
      dir, "echo run >> runs && if [ -f server.pem ]; then " + sign + "server.pem; else cp short.pem server.pem; fi",
      {"server.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(RunTool(cd + "wc -l < runs").output, "2");
  EXPECT_EQ(RunTool(cd + "python3 short.py server.pem").output, "full\n");
  EXPECT_NE(testsupport::ReadFile(dir + "/server.pem"), testsupport::ReadFile(dir + "/short.pem"));
}

#ifndef _WIN32
// A test program that passed leaves the scratch folder as it found it; one that failed keeps its
// folders and names them in its output.
TEST(ScratchDir, RemovedWhenThePassingProgramEnds) {
  using testsupport::RunTool;
  using testsupport::ShellQuote;
  const std::string scratch = testsupport::BuildDir() + "/scratch";
  auto run = [&](const std::string& test) {
    return RunTool(ShellQuote(KX_SCRATCH_CHILD) + " --gtest_filter=ScratchChild." + test);
  };
  auto left = [&](const std::string& name) {
    return RunTool("ls " + ShellQuote(scratch) + " | grep -c -- " + ShellQuote(name)).output;
  };
  testsupport::ToolResult passed = run("Passes");
  EXPECT_EQ(passed.exitCode, 0) << passed.output;
  EXPECT_EQ(left("scratch-child-passes"), "0\n");

  testsupport::ToolResult failed = run("Fails");
  EXPECT_NE(failed.exitCode, 0) << failed.output;
  EXPECT_EQ(left("scratch-child-fails"), "1\n");
  EXPECT_NE(failed.output.find("scratch folders kept:\n  " + scratch + "/scratch-child-fails-"), std::string::npos)
      << failed.output;
  RunTool("rm -rf " + ShellQuote(scratch) + "/scratch-child-fails-*");
}
#endif
