/*
 * Runs the workflow test server as a background process and lets tests call it over HTTPS. Double
 * makes its keys with openssl, starts the server and waits for the port file, since the port is
 * not known before. FaultProxy starts the same program in front of a running Double and shows the
 * same certificate, so one CA serves both. Errors become gtest failures with an empty result, not
 * exceptions, and the destructors kill the processes by pid.
 */
#include "tests/wfserver/double.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "internal/base/text.h"
#include "tests/support/tool.h"

namespace wftest {

using testsupport::RunTool;
using testsupport::ShellQuote;

Double::Double() : transport_(sys::NewHttpTransport()) {
  dir_ = testsupport::ScratchDir("wfserver");
  // The commands are joined with &&, so the first failure stops the chain and shows in exitCode.
  // The server certificate names localhost, which URL() uses; another host name there would fail
  // the TLS check. records.key signs the records, and records.pub lets a test verify them.
  auto r = testsupport::MakeP256Certificates(
      dir_,
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3"
      " -subj '/CN=Kestrova Test Server CA' -keyout ca.key -out ca.pem"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'"
      " -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n"
      "keyUsage=critical,digitalSignature\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
      " -extfile ext.cnf -out server.pem"
      " && openssl ecparam -name prime256v1 -genkey -noout -out records.ec"
      " && openssl pkcs8 -topk8 -nocrypt -in records.ec -out records.key"
      " && openssl pkey -in records.key -pubout -out records.pub"
      " && mkdir -p store",
      {"ca.pem", "server.pem"});
  if (r.exitCode != 0) {
    ADD_FAILURE() << "cannot make the double's keys: " << r.output;
    // pid_ is still empty here, so the destructor has nothing to kill.
    return;
  }
  caPEM_ = testsupport::ReadFile(dir_ + "/ca.pem");
  recordPubPEM_ = testsupport::ReadFile(dir_ + "/records.pub");
  // nohup and & let the server outlive the shell, and echo $! prints its pid. The server's own
  // output goes to a file, so r.output holds just the pid.
  r = RunTool("nohup " + ShellQuote(KX_WFSERVER_PATH) + " --cert " + ShellQuote(dir_ + "/server.pem") + " --key " +
              ShellQuote(dir_ + "/server.key") + " --sign-key " + ShellQuote(dir_ + "/records.key") + " --port-file " +
              ShellQuote(dir_ + "/port") + " --store " + ShellQuote(dir_ + "/store") + " --log " +
              ShellQuote(dir_ + "/requests.log") + " </dev/null >" + ShellQuote(dir_ + "/server.out") +
              " 2>&1 & echo $!");
  pid_ = base::TrimSpace(r.output);
  // A busy machine may take a while to start it: wait for the port file, not for a fixed time.
  const std::string p = testsupport::WaitForFile(dir_ + "/port");
  // from_chars leaves port_ as it was when the text has no number, so 0 means that the port never
  // came.
  std::from_chars(p.data(), p.data() + p.size(), port_);
  if (port_ == 0) ADD_FAILURE() << "the double did not start: " << testsupport::ReadFile(dir_ + "/server.out");
}

Double::~Double() {
  // The process may have ended by itself, so the complaint of kill is dropped.
  if (!pid_.empty()) RunTool("kill " + ShellQuote(pid_) + " 2>/dev/null");
}

std::string Double::URL() const { return "https://localhost:" + std::to_string(port_); }

// A null body sends no body at all. Any status but 200 fails the test and gives null, so this does
// not suit calls that are meant to be refused.
Json Double::Control(const std::string& method, const std::string& path, const Json& body) {
  sys::HttpRequest req;
  req.method = method;
  req.url = URL() + path;
  // The CA was made for this run and no system store knows it, so each request has to bring it
  // along.
  req.extraRootsPEM = caPEM_;
  req.timeout = std::chrono::seconds(60);
  if (!body.is_null()) {
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto resp = transport_->Do(base::Context(), req);
  if (!resp.ok() || resp->status != 200) {
    ADD_FAILURE() << "control call " << method << " " << path << " failed: "
                  << (resp.ok() ? std::to_string(resp->status) + " " + resp->body : resp.error().Message());
    return Json();
  }
  return Json::parse(resp->body, nullptr, false);
}

Json Double::Log(bool clear) {
  Json j = Control("GET", clear ? "/_test/log?clear=1" : "/_test/log");
  // An array even after a failed call, so callers can loop over it without a test.
  return j.is_array() ? j : Json::array();
}

// Uses the built-in user of the server, so it fails once a test has replaced the users. Each call
// gets a new token, and earlier ones stay valid.
std::string Double::Login() {
  sys::HttpRequest req;
  req.method = "POST";
  req.url = URL() + "/api/v1/login";
  req.extraRootsPEM = caPEM_;
  req.body = R"({"phone":"0912345678","password":"mat-khau","client":"desktop"})";
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = transport_->Do(base::Context(), req);
  if (!resp.ok() || resp->status != 200) {
    ADD_FAILURE() << "login at the double failed";
    return "";
  }
  return Json::parse(resp->body, nullptr, false).value("token", "");
}

// The upstream must have started before: its port and certificate files are used here.
FaultProxy::FaultProxy(const Double& upstream) : transport_(sys::NewHttpTransport()) {
  dir_ = testsupport::ScratchDir("wfproxy");
  caPEM_ = upstream.CAPEM();
  auto r = RunTool("nohup " + ShellQuote(KX_WFSERVER_PATH) + " --cert " + ShellQuote(upstream.dir() + "/server.pem") +
                   " --key " + ShellQuote(upstream.dir() + "/server.key") + " --upstream " +
                   std::to_string(upstream.port()) + " --port-file " + ShellQuote(dir_ + "/port") + " </dev/null >" +
                   ShellQuote(dir_ + "/proxy.out") + " 2>&1 & echo $!");
  pid_ = base::TrimSpace(r.output);
  const std::string p = testsupport::WaitForFile(dir_ + "/port");
  std::from_chars(p.data(), p.data() + p.size(), port_);
  if (port_ == 0) ADD_FAILURE() << "the proxy did not start: " << testsupport::ReadFile(dir_ + "/proxy.out");
}

FaultProxy::~FaultProxy() {
  if (!pid_.empty()) RunTool("kill " + ShellQuote(pid_) + " 2>/dev/null");
}

std::string FaultProxy::URL() const { return "https://localhost:" + std::to_string(port_); }

// Same rules as Double::Control, but sent to the proxy's own port.
Json FaultProxy::Control(const std::string& method, const std::string& path, const Json& body) {
  sys::HttpRequest req;
  req.method = method;
  req.url = URL() + path;
  req.extraRootsPEM = caPEM_;
  req.timeout = std::chrono::seconds(60);
  if (!body.is_null()) {
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto resp = transport_->Do(base::Context(), req);
  if (!resp.ok() || resp->status != 200) {
    ADD_FAILURE() << "proxy control call " << method << " " << path << " failed: "
                  << (resp.ok() ? std::to_string(resp->status) + " " + resp->body : resp.error().Message());
    return Json();
  }
  return Json::parse(resp->body, nullptr, false);
}

// Reads an entry of Double::Log, where each header is a [name, value] pair. Case does not matter
// and the first match wins; `found` tells a missing header from an empty one.
std::string LoggedHeader(const Json& entry, const std::string& name, bool* found) {
  if (found) *found = false;
  for (const auto& h : entry.value("headers", Json::array())) {
    if (h.size() == 2 && base::ToLowerASCII(h[0].get<std::string>()) == base::ToLowerASCII(name)) {
      if (found) *found = true;
      return h[1].get<std::string>();
    }
  }
  return "";
}

}  // namespace wftest
