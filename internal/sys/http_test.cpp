// The transport against real peers on 127.0.0.1: python3's http.server over plain HTTP and over
// TLS with a CA made here by the openssl command line, and a small forward proxy. The same tests
// run on both builds (libcurl on Linux, WinHTTP under wine).
#include "internal/sys/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/sys/hash.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Starts a command in the background; returns its pid.
std::string startBackground(const std::string& cmd, const std::string& log) {
  auto r = RunTool("nohup " + cmd + " </dev/null >" + ShellQuote(log) + " 2>&1 & echo $!");
  return trim(r.output);
}

struct Peers {
  std::string dir;
  std::string caPEM;     // the test CA, trusted only as an extra root
  std::string otherPEM;  // a CA that signed nothing
  int httpPort = 0;
  int httpsPort = 0;
  std::vector<std::string> pids;

  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
  std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(httpsPort) + path; }
};

Peers* peers = nullptr;

class PeersEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!peers) return;
    for (const auto& pid : peers->pids) RunTool("kill " + pid + " 2>/dev/null");
    delete peers;
    peers = nullptr;
  }
};
[[maybe_unused]] auto* const peersEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

std::string script(const char* name) { return testsupport::SourceDir() + "/tests/http/" + name; }

// The CA, the server certificate and both listeners, made once per test program.
const Peers& Servers() {
  if (peers) return *peers;
  peers = new Peers;
  Peers& p = *peers;
  p.dir = testsupport::ScratchDir("http");
  auto r = testsupport::MakeP256Certificates(
      p.dir,
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=Kestrova Test CA' -keyout ca.key -out ca.pem"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=Other CA' -keyout other.key -out other.pem"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'"
      " -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem",
      {"ca.pem", "other.pem", "server.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  p.caPEM = testsupport::ReadFile(p.dir + "/ca.pem");
  p.otherPEM = testsupport::ReadFile(p.dir + "/other.pem");
  p.pids.push_back(startBackground("python3 " + ShellQuote(script("server.py")) + " --port-file " +
                                       ShellQuote(p.dir + "/ports") + " --cert " + ShellQuote(p.dir + "/server.pem") +
                                       " --key " + ShellQuote(p.dir + "/server.key"),
                                   p.dir + "/server.log"));
  std::string ports = testsupport::WaitForFile(p.dir + "/ports");
  EXPECT_FALSE(ports.empty()) << testsupport::ReadFile(p.dir + "/server.log");
  p.httpPort = std::atoi(ports.c_str());
  p.httpsPort = std::atoi(ports.substr(ports.find(' ') + 1).c_str());
  return p;
}

base::Result<sys::HttpResponse> Do(const sys::HttpRequest& req, const base::Context& ctx = base::Context()) {
  static auto transport = sys::NewHttpTransport();
  return transport->Do(ctx, req);
}

// A body generated piece by piece: never held whole in memory.
struct PatternReader {
  std::int64_t left;
  std::uint32_t seed = 1;
  sys::Hasher hasher{sys::HashAlg::SHA256};
  base::Result<std::size_t> operator()(char* buf, std::size_t len) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(len)));
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      buf[i] = static_cast<char>(seed >> 24);
    }
    hasher.Update(buf, n);
    left -= static_cast<std::int64_t>(n);
    return n;
  }
};

// ---- Proxy selection ----

TEST(HttpProxy, EnvironmentRules) {
  struct Case {
    const char* http;
    const char* https;
    const char* noProxy;
    const char* url;
    const char* want;  // "" direct, "!" error
  } cases[] = {
      {"", "", "", "https://tsa.example.vn/", ""},
      {"proxy:3128", "", "", "http://tsa.example.vn/x", "http://proxy:3128"},
      {"proxy:3128", "", "", "https://tsa.example.vn/x", ""},  // https uses HTTPS_PROXY only
      {"", "https://secure.proxy:443", "", "https://a.example/", "https://secure.proxy:443"},
      {"http://u:p@proxy:8080/", "", "", "http://a.example/", "http://u:p@proxy:8080"},
      {"p:1", "p:2", "", "http://localhost:8080/", ""},
      {"p:1", "p:2", "", "https://127.0.0.1/", ""},
      {"p:1", "p:2", "", "https://127.8.9.10:99/", ""},
      {"p:1", "p:2", "", "http://[::1]:8080/", ""},
      {"p:1", "", "*", "http://a.example/", ""},
      {"p:1", "", "example.com", "http://example.com/", ""},
      {"p:1", "", "example.com", "http://www.example.com/", ""},
      {"p:1", "", "example.com", "http://notexample.com/", "http://p:1"},
      {"p:1", "", ".example.com", "http://example.com/", "http://p:1"},
      {"p:1", "", ".example.com", "http://a.example.com/", ""},
      {"p:1", "", "*.example.com", "http://a.b.example.com/", ""},
      {"p:1", "", " other.org , EXAMPLE.com ", "http://Www.Example.Com/", ""},
      {"p:1", "", "example.com:8080", "http://example.com:8080/", ""},
      {"p:1", "", "example.com:8080", "http://example.com/", "http://p:1"},
      {"p:1", "", "10.0.0.0/8", "http://10.20.30.40/", ""},
      {"p:1", "", "10.0.0.0/8", "http://11.0.0.1/", "http://p:1"},
      {"p:1", "", "192.168.1.5", "http://192.168.1.5:81/", ""},
      {"p:1", "", "192.168.1.5:80", "http://192.168.1.5:81/", "http://p:1"},
      {"p:1", "", "2001:db8::/32", "http://[2001:db8::7]/", ""},
      {"p:1", "", "[2001:db8::7]:80", "http://[2001:db8::7]/", ""},
      {"socks5://s:1080", "", "", "http://a.example/", "socks5://s:1080"},
      {"ftp://p:21", "", "", "http://a.example/", "!"},
      {"http://p:notaport", "", "", "http://a.example/", "!"},
      {"ftp://p:21", "", "a.example", "http://a.example/", ""},  // not used, so not an error
  };
  for (const auto& c : cases) {
    sys::ProxyEnvironment env{c.http, c.https, c.noProxy};
    auto got = sys::ProxyForURL(env, c.url);
    std::string label = std::string(c.http) + " | " + c.https + " | " + c.noProxy + " | " + c.url;
    if (std::string(c.want) == "!") {
      ASSERT_FALSE(got.ok()) << label << " gave " << *got;
      EXPECT_TRUE(got.error().Is(sys::ErrHttpBadProxy())) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << label;
    }
  }
  EXPECT_TRUE(sys::ProxyForURL({}, "ftp://x/").error().Is(sys::ErrHttpBadURL()));
}

TEST(HttpProxy, ReadsUpperCaseFirstThenLowerCase) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  for (const char* n : names) testsupport::SetEnv(n, "");
  testsupport::SetEnv("http_proxy", "lower:1");
  testsupport::SetEnv("https_proxy", "lower:2");
  testsupport::SetEnv("no_proxy", "lower.example");
  auto env = sys::ProxyEnvironmentFromProcess();
  EXPECT_EQ(env.httpProxy, "lower:1");
  EXPECT_EQ(env.httpsProxy, "lower:2");
  EXPECT_EQ(env.noProxy, "lower.example");
#ifndef _WIN32  // Windows' environment ignores letter case: one variable under both names
  testsupport::SetEnv("HTTP_PROXY", "upper:1");
  testsupport::SetEnv("HTTPS_PROXY", "upper:2");
  testsupport::SetEnv("NO_PROXY", "upper.example");
  env = sys::ProxyEnvironmentFromProcess();
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "upper:2");
  EXPECT_EQ(env.noProxy, "upper.example");
  auto p = sys::ProxyFromEnvironment("https://www.upper.example/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "");
  p = sys::ProxyFromEnvironment("https://tsa.example/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "http://upper:2");
#endif
  for (const char* n : names) testsupport::SetEnv(n, "");
}

// ---- Exchanges ----

TEST(HttpTransport, PlainGetSendsHeadersAndReturnsTheAnswer) {
  const auto& s = Servers();
  sys::HttpRequest req;
  req.url = s.http("/echo?q=1");
  req.headers = {{"X-Kestrova-Device", "abc123"}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(10);
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_NE(r->body.find("\"method\": \"GET\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"path\": \"/echo?q=1\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("[\"X-Kestrova-Device\", \"abc123\"]"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Authorization"), std::string::npos);

  // An error status is an answer, not a failure.
  req.url = s.http("/status?code=500");
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "status body");

  req.method = "HEAD";
  req.url = s.http("/bytes?n=10");
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "10");
  EXPECT_EQ(r->body, "");
}

TEST(HttpTransport, PostBodyBasicAuthAndNoRedirect) {
  const auto& s = Servers();
  for (const std::string& url : {s.http("/echo"), s.https("/echo")}) {
    sys::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.extraRootsPEM = s.caPEM;
    req.body = std::string("timestamp query \0\x01\xff", 19);
    req.headers = {{"Content-Type", "application/timestamp-query"}};
    req.username = "người dùng";
    req.password = "p:w";
    auto r = Do(req);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"length\": 19"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(base::HexEncode(sys::SHA256(req.body))), std::string::npos) << r->body;
    std::string auth = "Basic " + base::Base64Encode("người dùng:p:w");
    EXPECT_NE(r->body.find("[\"Authorization\", \"" + auth + "\"]"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("application/timestamp-query"), std::string::npos);
  }
  sys::HttpRequest req;
  req.url = s.https("/redirect");
  req.extraRootsPEM = s.caPEM;
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/echo");
  EXPECT_EQ(r->body, "moved");
}

TEST(HttpTransport, TrustsTheExtraRootsAndNothingElse) {
  const auto& s = Servers();
  sys::HttpRequest req;
  req.url = s.https("/echo");
  req.timeout = std::chrono::seconds(10);
  auto r = Do(req);  // the test CA is not among the system's roots
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpTLS())) << r.error().Message();

  req.extraRootsPEM = s.otherPEM;
  r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpTLS())) << r.error().Message();

  req.extraRootsPEM = s.otherPEM + s.caPEM;
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  // The certificate names localhost and 127.0.0.1, not other names of this machine.
  req.url = "https://127.0.0.2:" + std::to_string(s.httpsPort) + "/echo";
  r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpTLS()) || r.error().Is(sys::ErrHttpConnect()) ||
              r.error().Is(sys::ErrHttpConnectionRefused()))
      << r.error().Message();

  req.extraRootsPEM = "not a certificate";
  req.url = s.https("/echo");
  r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpTLS())) << r.error().Message();
}

// Older servers still sign their TLS 1.2 key exchange with SHA-1, which OpenSSL 3 refuses by
// default (the curl command line is the witness that the server offers nothing else).
TEST(HttpTransport, AcceptsSHA1SignaturesInTLS12Handshakes) {
  // wine's TLS (over GnuTLS) offers no SHA-1 signature algorithm; Windows' own offers them in TLS 1.2.
  if (testsupport::RunningUnderWine()) GTEST_SKIP() << "wine's TLS offers no SHA-1 signatures";
  KX_REQUIRE_TOOLS("python3", "openssl", "curl");
  const auto& s = Servers();
  std::string port = trim(RunTool("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                                  "print(s.getsockname()[1])'")
                              .output);
  std::string log = s.dir + "/sha1-" + port + ".log";
  std::string pid = startBackground(
      "openssl s_server -accept 127.0.0.1:" + port + " -cert " + ShellQuote(s.dir + "/server.pem") + " -key " +
          ShellQuote(s.dir + "/server.key") + " -tls1_2 -sigalgs ECDSA+SHA1 -cipher DEFAULT:@SECLEVEL=0 -www",
      log);
  testsupport::WaitForFile(log, [](const std::string& s) { return s.find("ACCEPT") != std::string::npos; });
  auto witness = RunTool("curl -sS --cacert " + ShellQuote(s.dir + "/ca.pem") + " https://localhost:" + port + "/");
  EXPECT_NE(witness.exitCode, 0) << witness.output;
  sys::HttpRequest req;
  req.url = "https://localhost:" + port + "/";
  req.extraRootsPEM = s.caPEM;
  req.timeout = std::chrono::seconds(10);
  auto r = Do(req);
  RunTool("kill " + pid);
  ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << testsupport::ReadFile(log);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Shared Signature Algorithms: ECDSA+SHA1"), std::string::npos) << r->body;
}

TEST(HttpTransport, StreamsALargeUploadFromACallback) {
  const auto& s = Servers();
  for (bool knownLength : {true, false}) {
    // wine 8's WinHTTP puts "Content-Length: 0" beside "Transfer-Encoding: chunked" and waits
    // for the answer before the body is written: a body of unknown length cannot be sent there.
    if (!knownLength && testsupport::RunningUnderWine()) continue;
    const std::int64_t kSize = std::getenv("KX_HTTP_UPLOAD") ? std::atoll(std::getenv("KX_HTTP_UPLOAD")) : 64ll << 20;
    auto reader = std::make_shared<PatternReader>(PatternReader{kSize});
    sys::HttpRequest req;
    req.method = "PUT";
    req.url = s.http("/echo");
    req.bodyReader = [reader](char* buf, std::size_t len) { return (*reader)(buf, len); };
    req.bodyLength = knownLength ? kSize : -1;
    req.timeout = std::chrono::seconds(60);
    auto r = Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(reader->left, 0);
    EXPECT_NE(r->body.find("\"method\": \"PUT\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"length\": " + std::to_string(kSize) + ","), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(base::HexEncode(reader->hasher.Final())), std::string::npos) << r->body;
  }
}

TEST(HttpTransport, AReaderErrorEndsTheRequestWithIt) {
  const auto& s = Servers();
  const base::Error mine = base::New("the file went away");
  int calls = 0;
  sys::HttpRequest req;
  req.method = "POST";
  req.url = s.http("/echo");
  req.bodyLength = 1 << 20;
  req.bodyReader = [&](char* buf, std::size_t len) -> base::Result<std::size_t> {
    if (++calls > 2) return mine;
    std::size_t n = std::min<std::size_t>(len, 1000);
    std::fill(buf, buf + n, 'a');
    return n;
  };
  auto r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mine) << r.error().Message();

  // A body other than announced is never sent as if it were complete.
  for (std::int64_t announced : {5000, 1500}) {
    auto left = std::make_shared<int>(3000);
    req.bodyLength = announced;
    req.bodyReader = [left](char* buf, std::size_t len) -> base::Result<std::size_t> {
      std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(*left));
      std::fill(buf, buf + n, 'b');
      *left -= static_cast<int>(n);
      return n;
    };
    r = Do(req);
    ASSERT_FALSE(r.ok()) << announced << ": " << r->body;
    EXPECT_TRUE(r.error().Is(sys::ErrHttpBadRequest())) << r.error().Message();
  }
}

TEST(HttpTransport, SizeLimit) {
  const auto& s = Servers();
  for (const char* chunked : {"", "&chunked=1"}) {
    sys::HttpRequest req;
    req.url = s.http(std::string("/bytes?n=300000") + chunked);
    req.maxBodyBytes = 300000;
    auto r = Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body.size(), 300000u);
    EXPECT_FALSE(r->truncated);

    req.maxBodyBytes = 299999;
    r = Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(sys::ErrHttpTooLarge())) << r.error().Message();

    req.truncateAtMax = true;
    req.maxBodyBytes = 1000;
    r = Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(1000, 'x'));
    EXPECT_TRUE(r->truncated);
  }
}

TEST(HttpTransport, AnAnswerCutShortIsAFailure) {
  const auto& s = Servers();
  for (const std::string& url : {s.http("/short"), s.https("/short")}) {
    std::string got;
    sys::HttpRequest req;
    req.url = url;
    req.extraRootsPEM = s.caPEM;
    req.timeout = std::chrono::seconds(20);
    req.sink = [&](std::string_view chunk) {
      got.append(chunk);
      return base::Error();
    };
    auto r = Do(req);
    EXPECT_FALSE(r.ok()) << url << " gave " << got.size() << " bytes as a complete answer";
  }
}

TEST(HttpTransport, StreamsTheAnswerToASink) {
  const auto& s = Servers();
  std::string got;
  int heads = 0;
  sys::HttpRequest req;
  req.url = s.https("/bytes?n=1000000&chunked=1");
  req.extraRootsPEM = s.caPEM;
  req.onHead = [&](const sys::HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(got.empty());
    return base::Error();
  };
  req.sink = [&](std::string_view chunk) {
    got.append(chunk);
    return base::Error();
  };
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got.size(), 1000000u);
  EXPECT_TRUE(r->body.empty());

  // A sink's error ends the request with it; ErrHttpStop ends it quietly.
  const base::Error full = base::New("disk full");
  got.clear();
  req.sink = [&](std::string_view) { return full; };
  r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), full);

  req.url = s.http("/status?code=404");
  req.onHead = [&](const sys::HttpResponse& head) { return head.status >= 300 ? sys::ErrHttpStop() : base::Error(); };
  req.sink = [&](std::string_view) -> base::Error {
    ADD_FAILURE() << "no body expected";
    return {};
  };
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 404);
}

TEST(HttpTransport, TimeoutsAndCancellation) {
  // wine's WinHTTP lets a blocked synchronous call run on when its handle is closed and ignores
  // the receive time-out; with other test programs running beside it, such a call now and then
  // never ends at all.
  if (testsupport::RunningUnderWine()) GTEST_SKIP() << "WinHTTP under wine does not end blocked calls";
  const auto& s = Servers();
  using Clock = std::chrono::steady_clock;
  // The server answers after a minute; each call must end long before that, however busy the
  // machine is.
  const std::string wait = "60000";
  sys::HttpRequest req;
  req.url = s.http("/slow?ms=" + wait);
  req.timeout = std::chrono::milliseconds(300);
  auto t0 = Clock::now();
  auto r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpTimeout())) << r.error().Message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

  // Cancelled while waiting for the answer, and while the body arrives.
  for (std::string path : {"/slow?ms=", "/drip?ms="}) {
    path += wait;
    auto [ctx, cancel] = base::Context().WithCancel();
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    req.url = s.http(path);
    req.timeout = std::chrono::seconds(20);
    t0 = Clock::now();
    r = Do(req, ctx);
    canceller.join();
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << path;
  }

  // A context's deadline, and a context that ended before the call.
  auto [ctx, cancel] = base::Context().WithTimeout(300'000'000);
  req.url = s.https("/slow?ms=" + wait);
  req.extraRootsPEM = s.caPEM;
  t0 = Clock::now();
  r = Do(req, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().Message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  cancel();

  auto [done, cancel2] = base::Context().WithCancel();
  cancel2();
  r = Do(req, done);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
}

std::string peerOf(const std::string& echo) {
  auto at = echo.find("\"peer\": ");
  return at == std::string::npos ? "" : echo.substr(at + 8, echo.find('}', at) - at - 8);
}

TEST(HttpTransport, ReusesConnections) {
  const auto& s = Servers();
  auto transport = sys::NewHttpTransport();
  for (const std::string& url : {s.http("/echo"), s.https("/echo")}) {
    sys::HttpRequest req;
    req.url = url;
    req.extraRootsPEM = s.caPEM;
    auto first = transport->Do(base::Context(), req);
    auto second = transport->Do(base::Context(), req);
    ASSERT_TRUE(first.ok() && second.ok()) << url;
    EXPECT_FALSE(peerOf(first->body).empty()) << first->body;
    EXPECT_EQ(peerOf(first->body), peerOf(second->body)) << url;
  }
}

TEST(HttpTransport, ConnectionAndAddressErrors) {
  sys::HttpRequest req;
  // A port that was just listening and is closed again.
  std::string dir = testsupport::ScratchDir("http-closed");
  auto port = trim(RunTool("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                           "print(s.getsockname()[1])'")
                       .output);
  req.url = "http://127.0.0.1:" + port + "/";
  req.connectTimeout = std::chrono::seconds(5);
  auto r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrHttpConnectionRefused())) << r.error().Message();
  // The text is the program's own, as a user may read it in a detail; the library's words and
  // code stay behind it for the log.
  EXPECT_EQ(r.error().Message(), "GET http://127.0.0.1:" + port + "/: máy chủ từ chối kết nối");
  const std::string system = r.error().SystemText();
  EXPECT_TRUE(system.starts_with("GET http://127.0.0.1:" + port + "/: curl 7: ") ||
              system.starts_with("GET http://127.0.0.1:" + port + "/: WinHTTP error 12029"))
      << system;

  // Header injection and the like: refused before anything is sent.
  struct BadRequest {
    const char* method;
    sys::HttpHeader header;
  } badRequests[] = {
      {"GET", {"X-Note", "a\r\nX-Injected: 1"}},
      {"GET", {"X-Note", std::string("a\0b", 3)}},
      {"GET", {"Bad Name", "v"}},
      {"GET", {"", "v"}},
      {"GET /x HTTP/1.1\r\n", {"X", "v"}},
      {"", {"X", "v"}},
  };
  for (const auto& b : badRequests) {
    sys::HttpRequest bad;
    bad.method = b.method;
    bad.url = "http://127.0.0.1:1/";
    bad.headers = {b.header};
    r = Do(bad);
    ASSERT_FALSE(r.ok()) << b.header.name;
    EXPECT_TRUE(r.error().Is(sys::ErrHttpBadRequest())) << r.error().Message();
  }

  for (const char* bad : {"", "tsa.example.vn/", "ftp://tsa.example.vn/", "http://", "http://host:99999/",
                          "http://ho st/", "http://[::1/"}) {
    req.url = bad;
    r = Do(req);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(sys::ErrHttpBadURL())) << bad << ": " << r.error().Message();
  }
  sys::HttpRequest ftp;
  ftp.url = "ftp://tsa.example.vn/";
  EXPECT_EQ(Do(ftp).error().Message(),
            "địa chỉ không hợp lệ \"ftp://tsa.example.vn/\": kiểu địa chỉ không được hỗ trợ");
}

TEST(HttpTransport, GoesThroughTheGivenProxy) {
  const auto& s = Servers();
  std::string dir = testsupport::ScratchDir("http-proxy");
  std::string pid = startBackground("python3 " + ShellQuote(script("proxy.py")) + " --port-file " +
                                        ShellQuote(dir + "/port") + " --log " + ShellQuote(dir + "/requests.log"),
                                    dir + "/proxy.out");
  std::string port = trim(testsupport::WaitForFile(dir + "/port"));
  ASSERT_FALSE(port.empty()) << testsupport::ReadFile(dir + "/proxy.out");

  sys::HttpRequest req;
  req.proxy = "http://127.0.0.1:" + port;
  req.timeout = std::chrono::seconds(10);
  req.url = s.http("/echo");
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  req.url = s.https("/echo");
  req.extraRootsPEM = s.caPEM;
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  // Credentials in the proxy address go to the proxy (percent-decoded), never to the server.
  req.proxy = "http://k%40s:p%3Aw@127.0.0.1:" + port;
  req.url = s.http("/echo?with=credentials");
  r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body.find("Proxy-Authorization"), std::string::npos) << r->body;
  RunTool("kill " + pid);

  std::string log = testsupport::ReadFile(dir + "/requests.log");
  EXPECT_NE(log.find("/echo?with=credentials auth=Basic " + base::Base64Encode("k@s:p:w")), std::string::npos) << log;
  // wine's WinHTTP writes the request line to a proxy in origin form.
  EXPECT_NE(log.find("GET " + (testsupport::RunningUnderWine() ? std::string("/echo") : s.http("/echo")) + " auth="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(s.httpsPort) + " auth="), std::string::npos) << log;

  // Without a proxy nothing goes to it, whatever the environment says.
  testsupport::SetEnv("http_proxy", req.proxy.c_str());
  testsupport::SetEnv("HTTP_PROXY", req.proxy.c_str());
  req.proxy = "";
  req.url = s.http("/echo");
  r = Do(req);
  testsupport::SetEnv("http_proxy", "");
  testsupport::SetEnv("HTTP_PROXY", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(testsupport::ReadFile(dir + "/requests.log"), log);
}

}  // namespace
