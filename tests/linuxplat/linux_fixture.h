// The Linux platform's test fixture: the test PKI (make_pki.sh, once per run), the CRL server
// (one per test program, asked as the HTTP proxy), SoftHSM2 tokens made at test time with
// softhsm2-util and pkcs11-tool, and stand-ins for xdg-open, zenity and dbus-send that record
// their arguments.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/linuxplat/platform.h"
#include "internal/sys/hash.h"
#include "tests/support/tool.h"

namespace linuxtest {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";

inline std::string must(const testsupport::ToolResult& r, const std::string& what) {
  if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.output);
  return r.output;
}

// The PKI folder, made on first use (per script version, shared by all test programs).
inline const std::string& PKIDir() {
  static const std::string dir = [] {
    const std::string script = testsupport::SourceDir() + "/tests/linuxplat/make_pki.sh";
    const std::string tag = base::HexEncode(sys::SHA1(ReadFile(script) +
                                                      ReadFile(testsupport::SourceDir() + "/tests/support/pki.sh")))
                                .substr(0, 12);
    const std::string d = testsupport::BuildDir() + "/linuxplat-pki-" + tag;
    must(RunTool("sh " + ShellQuote(script) + " " + ShellQuote(d)), "make_pki.sh");
    return d;
  }();
  return dir;
}
inline std::string PKI(const std::string& file) { return PKIDir() + "/" + file; }
inline cms::CertPtr Cert(const std::string& name) {
  auto c = cms::ParseCertificate(ReadFile(PKI(name + ".der")));
  if (!c.ok()) throw std::runtime_error("cannot parse " + name);
  return *c;
}

// The CRL server of this test program, set as the HTTP proxy of the process.
struct CRLServer {
  std::string dir, log;
  std::string pid;

  static CRLServer& Get() {
    static CRLServer* s = [] {
      auto* srv = new CRLServer();
      const std::string root = testsupport::ScratchDir("crl-server");
      srv->dir = root + "/crl";
      srv->log = root + "/requests.log";
      must(RunTool("cp -r " + ShellQuote(PKI("crl")) + " " + ShellQuote(srv->dir) + " && : > " + ShellQuote(srv->log)),
           "copy CRLs");
      const std::string script = testsupport::SourceDir() + "/tests/linuxplat/crl_server.py";
      srv->pid = base::TrimSpace(
          must(RunTool("nohup python3 " + ShellQuote(script) + " --dir " + ShellQuote(srv->dir) + " --port-file " +
                       ShellQuote(root + "/port") + " --log " + ShellQuote(srv->log) + " </dev/null >" +
                       ShellQuote(root + "/out") + " 2>&1 & echo $!"),
               "start the CRL server"));
      const std::string port = base::TrimSpace(testsupport::WaitForFile(root + "/port"));
      if (port.empty()) throw std::runtime_error("the CRL server did not start: " + ReadFile(root + "/out"));
      ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + port).c_str(), 1);
      ::unsetenv("NO_PROXY");
      ::unsetenv("no_proxy");
      ::testing::AddGlobalTestEnvironment(new Stopper(srv->pid));
      return srv;
    }();
    return *s;
  }
  // The URLs asked so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::string all = ReadFile(log);
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(all.substr(pos, nl - pos));
    }
    return out;
  }

 private:
  struct Stopper : ::testing::Environment {
    explicit Stopper(std::string p) : pid(std::move(p)) {}
    void TearDown() override { RunTool("kill " + pid + " 2>/dev/null"); }
    std::string pid;
  };
};

// The SoftHSM2 tokens of make_tokens.sh (made once per run), copied for this test program, with
// SOFTHSM2_CONF set for the process before any module is loaded.
class SoftTokens {
 public:
  static SoftTokens& Get() {
    static SoftTokens* t = new SoftTokens();
    return *t;
  }
  // pkcs11-tool over one of these tokens.
  std::string Tool(const std::string& label) const {
    return "SOFTHSM2_CONF=" + ShellQuote(dir_ + "/softhsm2.conf") + " pkcs11-tool --module " + kSoftHSM +
           " --token-label " + ShellQuote(label);
  }

 private:
  SoftTokens() {
    const std::string script = testsupport::SourceDir() + "/tests/linuxplat/make_tokens.sh";
    const std::string tag = base::HexEncode(sys::SHA1(ReadFile(script) + PKIDir())).substr(0, 12);
    const std::string made = testsupport::BuildDir() + "/linuxplat-tokens-" + tag;
    must(RunTool("sh " + ShellQuote(script) + " " + ShellQuote(made) + " " + ShellQuote(PKIDir())), "make_tokens.sh");
    dir_ = testsupport::ScratchDir("softhsm");
    must(RunTool("cp -r " + ShellQuote(made + "/tokens") + " " + ShellQuote(dir_ + "/tokens")), "copy the tokens");
    WriteFile(dir_ + "/softhsm2.conf",
              "directories.tokendir = " + dir_ + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
  }
  std::string dir_;
};

// Stand-ins for the desktop's helpers: each records its arguments (NUL-separated, one call per
// record) and answers as arranged.
class Stubs {
 public:
  explicit Stubs(const std::string& root) : dir_(root + "/bin") {
    RunTool("mkdir -p " + ShellQuote(dir_));
    const std::string log = ShellQuote(dir_ + "/calls.log");
    auto stub = [&](const std::string& name, const std::string& body) {
      WriteFile(dir_ + "/" + name,
                "#!/bin/sh\nprintf '%s\\0' " + name + " \"$@\" >> " + log + "\nprintf '\\n' >> " + log + "\n" + body);
      RunTool("chmod +x " + ShellQuote(dir_ + "/" + name));
    };
    stub("xdg-open", "exit 0\n");
    stub("dbus-send", "exit 1\n");
    // zenity answers from the file "answer": its first line is the exit code, the rest the output.
    stub("zenity",
         "a=" + ShellQuote(dir_ + "/answer") +
             "\n[ -f \"$a\" ] || exit 1\ncode=$(head -n 1 \"$a\")\ntail -n +2 \"$a\"\nrm -f \"$a\"\nexit $code\n");
  }
  std::string path() const { return dir_ + ":/usr/bin:/bin"; }

  // The next zenity call exits with code and prints output.
  void Answer(int code, const std::string& output) {
    WriteFile(dir_ + "/answer", std::to_string(code) + "\n" + output);
  }

  // The calls since the last Take: program name and arguments.
  std::vector<std::vector<std::string>> Take() {
    const std::string all = ReadFile(dir_ + "/calls.log");
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> cur;
    std::size_t pos = seen_;
    while (pos < all.size()) {
      if (all[pos] == '\n') {
        out.push_back(cur);
        cur.clear();
        ++pos;
        continue;
      }
      std::size_t end = all.find('\0', pos);
      if (end == std::string::npos) break;
      cur.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    seen_ = pos;
    return out;
  }

 private:
  std::string dir_;
  std::size_t seen_ = 0;
};

// Options for a platform of one test: folders in its scratch folder, the test roots, the tokens
// through the given module.
inline linuxplat::Options TestOptions(const std::string& scratch, const Stubs& stubs,
                                      std::vector<std::string> modules) {
  linuxplat::Options o;
  o.dataDir = scratch + "/data";
  o.configHome = scratch + "/config";
  o.searchPath = stubs.path();
  o.pkcs11Modules = std::move(modules);
  o.trustFile = PKI("root.pem");
  o.machineIDFile = scratch + "/machine-id";
  o.program = "/opt/Kestrova Thử/kestrova";
  o.convertLimit = 600 * base::kSecond;  // LibreOffice on a busy test machine
  WriteFile(o.machineIDFile, "  0123456789abcdef0123456789ABCDEF\n");
  return o;
}

}  // namespace linuxtest
