// The loopback timestamp server of the tests (tsa_server.py: `openssl ts -reply` behind a small
// HTTP server) and a transport that reaches it through the curl command line.
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>

#include "internal/sys/http.h"
#include "tests/cms/pki.h"
#include "tests/support/tool.h"

namespace cmstest {

class TSAServer {
 public:
  TSAServer() {
    using testsupport::ShellQuote;
    dir_ = testsupport::ScratchDir("tsa");
    std::string script = testsupport::SourceDir() + "/tests/cms/tsa_server.py";
    auto r = testsupport::RunTool("nohup python3 " + ShellQuote(script) + " " + ShellQuote(PKIDir()) + " " +
                                  ShellQuote(dir_ + "/port") + " > " + ShellQuote(dir_ + "/log") +
                                  " 2>&1 < /dev/null & echo $! > " + ShellQuote(dir_ + "/pid"));
    if (r.exitCode != 0) throw std::runtime_error("cannot start tsa_server.py: " + r.output);
    std::string p = testsupport::WaitForFile(dir_ + "/port", [](const std::string& s) { return !s.empty(); });
    std::from_chars(p.data(), p.data() + p.size(), port_);
    if (port_ == 0) throw std::runtime_error("tsa_server.py did not start: " + testsupport::ReadFile(dir_ + "/log"));
  }
  ~TSAServer() {
    std::string pid = testsupport::ReadFile(dir_ + "/pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    if (!pid.empty()) testsupport::RunTool("kill " + testsupport::ShellQuote(pid));
  }
  TSAServer(const TSAServer&) = delete;
  TSAServer& operator=(const TSAServer&) = delete;

  std::string URL(const std::string& mode) const {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, port_);
    return "http://127.0.0.1:" + std::string(buf, r.ptr) + "/" + mode;
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
};

// A transport over the curl command line (both builds reach the host's curl through RunTool). It
// honours the body cap with truncation, headers and Basic authentication, which is what the
// timestamp client uses.
class CurlToolTransport : public sys::HttpTransport {
 public:
  base::Result<sys::HttpResponse> Do(const base::Context&, const sys::HttpRequest& req) override {
    using testsupport::ShellQuote;
    ++calls;
    std::string dir = testsupport::ScratchDir("curl");
    testsupport::WriteFile(dir + "/req", req.body);
    std::string cmd = "curl -s -o " + ShellQuote(dir + "/resp") + " -w '%{http_code}' -X " + req.method +
                      " --data-binary @" + ShellQuote(dir + "/req");
    for (const auto& h : req.headers) cmd += " -H " + ShellQuote(h.name + ": " + h.value);
    if (!req.username.empty()) cmd += " -u " + ShellQuote(req.username + ":" + req.password);
    cmd += " " + ShellQuote(req.url);
    auto r = testsupport::RunTool(cmd);
    if (r.exitCode != 0) return base::Wrap(sys::ErrHttpConnect(), req.method + " " + req.url + ": cannot connect");
    sys::HttpResponse resp;
    std::from_chars(r.output.data(), r.output.data() + r.output.size(), resp.status);
    resp.body = testsupport::ReadFile(dir + "/resp");
    if (req.maxBodyBytes >= 0 && static_cast<std::int64_t>(resp.body.size()) > req.maxBodyBytes) {
      resp.body.resize(static_cast<std::size_t>(req.maxBodyBytes));
      resp.truncated = true;
    }
    return resp;
  }
  int calls = 0;
};

}  // namespace cmstest
