/*
 * Checks one-shot and streaming digests against answers from outside the library: fixed hex
 * strings for the input "abc", and the openssl command line for an input of 3 MiB plus 17 bytes.
 * Each table row goes through both routes, so a failing line shows which route is wrong. The large
 * input is also written to a scratch file, because the tool reads the file while the library
 * hashes the same bytes from memory.
 */
#include "internal/sys/hash.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "tests/support/tool.h"

namespace {

TEST(Hash, KnownDigestsOneShotAndStreamingAgree) {
  struct Case {
    sys::HashAlg alg;
    const char* abc;
  } cases[] = {
      {sys::HashAlg::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {sys::HashAlg::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sys::HashAlg::SHA384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {sys::HashAlg::SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {sys::HashAlg::MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {sys::HashAlg::SHAKE256,
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e1faa9f8726e462a1"
       "2a4feb06bd8801e751e4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HexEncode(sys::Hash(c.alg, "abc")), c.abc);
    sys::Hasher h(c.alg);
    h.Update("a");
    // An empty piece must leave the state as it was, so the result is still the digest of "abc".
    h.Update("");
    h.Update("bc");
    EXPECT_EQ(base::HexEncode(h.Final()), c.abc);
    EXPECT_EQ(sys::DigestSize(c.alg) * 2, std::string(c.abc).size());
  }
  // A clone goes on from the bytes taken so far; the original is not disturbed by it.
  sys::Hasher h(sys::HashAlg::SHA256);
  h.Update("ab");
  sys::Hasher fork = h.Clone();
  fork.Update("c");
  h.Update("x");
  // cases[1] has to stay the SHA256 row, the algorithm of h and its clone.
  EXPECT_EQ(base::HexEncode(fork.Final()), cases[1].abc);
  EXPECT_EQ(h.Final(), sys::SHA256("abx"));
}

}  // namespace

namespace {

// Inputs long enough for the piecewise path (and the one-shot's streaming route), against the
// openssl command line on the same bytes.
TEST(Hash, LargeInputsMatchOpenSSL) {
  std::string data;
  data.reserve((3 << 20) + 17);
  std::uint32_t x = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run.
  while (data.size() < (3u << 20) + 17) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  std::string dir = testsupport::ScratchDir("hash-large");
  testsupport::WriteFile(dir + "/data.bin", data);
  struct Case {
    sys::HashAlg alg;
    const char* name;
  } cases[] = {{sys::HashAlg::SHA256, "sha256"},
               {sys::HashAlg::SHA1, "sha1"},
               {sys::HashAlg::SHA512, "sha512"},
               {sys::HashAlg::MD5, "md5"},
               {sys::HashAlg::SHAKE256, "shake256 -xoflen 64"}};
  for (const auto& c : cases) {
    // The name goes in unquoted, so that "shake256 -xoflen 64" reaches the tool as separate
    // arguments.
    auto r = testsupport::RunTool(std::string("openssl dgst -") + c.name + " -r " +
                                  testsupport::ShellQuote(dir + "/data.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string want = r.output.substr(0, r.output.find(' '));
    EXPECT_EQ(base::HexEncode(sys::Hash(c.alg, data)), want) << c.name;
    sys::Hasher h(c.alg);
    // 100000 is not a multiple of 64, so the second piece begins in the middle of a SHA-256 block.
    h.Update(std::string_view(data).substr(0, 100000));
    h.Update(std::string_view(data).substr(100000));
    EXPECT_EQ(base::HexEncode(h.Final()), want) << c.name;
  }
}

}  // namespace
