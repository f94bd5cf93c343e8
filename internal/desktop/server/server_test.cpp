// The local server as a browser or a stranger meets it: every case is a real request by curl
// (or a raw socket) to the running server.
#include "internal/desktop/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <boost/asio.hpp>

#include "internal/apperr/apperr.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/server/rpc.h"
#include "internal/sys/file.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/local_clients.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/server_fixture.h"

namespace {

using testsupport::Reply;
using testsupport::RunTool;
using testsupport::ServerFixture;
using testsupport::ShellQuote;

constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "worker-src 'self' blob:; connect-src 'self'; font-src 'self' data:; object-src 'none'; frame-ancestors 'none'";

std::string port(const ServerFixture& f) { return f.srv->Addr().substr(f.srv->Addr().rfind(':') + 1); }
std::string otherPort(const ServerFixture& f) { return port(f) == "1" ? "2" : "1"; }

TEST(Server, HostAndOriginGuardEveryRoute) {
  KX_REQUIRE_TOOLS("curl");
  ServerFixture f("server-guard");
  const std::string p = port(f), other = otherPort(f);
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, "", 200},
      {"localhost:" + p, "", 200},
      {"127.0.0.1", "", 403},
      {"127.0.0.1:" + other, "", 403},
      {"[::1]:" + p, "", 403},
      {"evil.example", "", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"127.0.0.1:" + p, "http://localhost:" + p, 200},
      {"127.0.0.1:" + p, "chrome-extension://localhost:" + p, 200},  // the scheme is not looked at
      {"127.0.0.1:" + p, "null", 403},
      {"127.0.0.1:" + p, "http://evil.example", 403},
      {"127.0.0.1:" + p, "http://localhost:" + other, 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p + "@evil.example", 403},
  };
  for (const std::string path : {"/", "/pdfjs/build/pdf.min.js", "/api/app.state"}) {
    for (const auto& c : cases) {
      std::string args = "-H " + ShellQuote("Host: " + c.host);
      if (!c.origin.empty()) args += " -H " + ShellQuote("Origin: " + c.origin);
      if (path == "/api/app.state") args += " -X POST" + f.tokenHeader();
      const Reply r = f.curl(args + " " + ShellQuote(f.url(path)));
      EXPECT_EQ(r.status, c.status) << path << " Host " << c.host << " Origin " << c.origin << " " << r.out;
      if (c.status == 403) {
        EXPECT_EQ(r.body, "forbidden\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST(Server, TokenAndMethodOfCallsUploadsAndPreviews) {
  KX_REQUIRE_TOOLS("curl");
  ServerFixture f("server-token");
  const std::string tok = f.srv->Token();
  std::string oneOff = tok, lastOff = tok;
  oneOff[5] = oneOff[5] == 'A' ? 'B' : 'A';
  lastOff.back() = lastOff.back() == 'A' ? 'B' : 'A';
  auto withToken = [&](const std::string& t) {
    return "-X POST -H " + ShellQuote("X-KX-Token: " + t) + " " + f.url("/api/app.state");
  };
  struct Case {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {"-X POST" + f.tokenHeader() + " " + f.url("/api/app.state"), 200, ""},
      {"-X GET" + f.tokenHeader() + " " + f.url("/api/app.state"), 403, "forbidden\n"},
      {"-X POST " + f.url("/api/app.state"), 403, "forbidden\n"},
      {"-X POST -H " + ShellQuote("X-KX-Token: " + tok.substr(1)) + " " + f.url("/api/app.state"), 403, "forbidden\n"},
      {"-X POST -H " + ShellQuote("X-KX-Token: " + oneOff) + " " + f.url("/api/app.state"), 403, "forbidden\n"},
      {withToken(tok.substr(0, tok.size() - 1)), 403, "forbidden\n"},  // a proper prefix
      {withToken(tok + "A"), 403, "forbidden\n"},                      // one character more
      {withToken(lastOff), 403, "forbidden\n"},                        // the last character changed
      {"-X POST -H 'X-KX-Token: ' " + f.url("/api/app.state"), 403, "forbidden\n"},
      {"-X POST" + f.tokenHeader() + " " + f.url("/api/app.nothing"), 404, "not found\n"},
      {"-X POST " + f.url("/api/app.nothing"), 403, "forbidden\n"},
      {"-X POST --data-binary x " + f.url("/upload?purpose=verify"), 403, "forbidden\n"},
      {"-X GET" + f.tokenHeader() + " " + f.url("/upload?purpose=verify"), 403, "forbidden\n"},
      {f.url("/pdf/0123456789abcdef0123456789abcdef"), 403, "forbidden\n"},
      {f.tokenHeader() + " " + f.url("/pdf/0123456789abcdef0123456789abcdef"), 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const Reply r = f.curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.args;
    }
  }
  // An empty body is taken as "{}".
  const Reply empty = f.call("app.state");
  EXPECT_EQ(f.jq(empty.body, ".ok"), "true");
  EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.header("Cache-Control"), "no-store");
}

TEST(Server, HeadersOfThePagesAndThePDFViewer) {
  KX_REQUIRE_TOOLS("curl");
  ServerFixture f("server-headers");
  for (const std::string path : {"/", "/index.html"}) {
    const Reply r = f.curl(ShellQuote(f.url(path)));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Security-Policy"), kCSP) << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(r.body.find("core.js"), std::string::npos);
  }
  struct Case {
    std::string path, type, cache;
  } cases[] = {
      {"/core.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/app.css", "text/css; charset=utf-8", "no-cache"},
      {"/logo.png", "image/png", "no-cache"},
      {"/pdfjs/build/pdf.min.js", "text/javascript; charset=utf-8", "max-age=86400"},
      {"/pdfjs/build/pdf.worker.min.js", "text/javascript; charset=utf-8", "max-age=86400"},
      {"/pdfjs/pdf.min.js", "text/javascript; charset=utf-8", "max-age=86400"},
      {"/pdfjs/pdf.worker.min.js", "text/javascript; charset=utf-8", "max-age=86400"},
      {"/pdfjs/cmaps/78-H.bcmap", "application/octet-stream", "max-age=86400"},
      {"/pdfjs/standard_fonts/FoxitSans.pfb", "application/x-font-type1", "max-age=86400"},
  };
  for (const auto& c : cases) {
    // No token is needed for the static trees.
    const Reply r = f.curl(ShellQuote(f.url(c.path)));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r.header("Content-Security-Policy"), "") << c.path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_GT(r.body.size(), 0u) << c.path;
  }
  // PDF.js arrives whole and as npm ships it.
  const Reply lib = f.curl(ShellQuote(f.url("/pdfjs/build/pdf.min.js")));
  EXPECT_NE(lib.body.find("3.2.146"), std::string::npos);
  // The library and its worker also at the top of the tree.
  EXPECT_TRUE(f.curl(ShellQuote(f.url("/pdfjs/pdf.min.js"))).body == lib.body);
  EXPECT_TRUE(f.curl(ShellQuote(f.url("/pdfjs/pdf.worker.min.js"))).body ==
              f.curl(ShellQuote(f.url("/pdfjs/build/pdf.worker.min.js"))).body);
  EXPECT_EQ(f.curl(ShellQuote(f.url("/missing.js"))).status, 404);
  EXPECT_EQ(f.curl(ShellQuote(f.url("/pdfjs/build/missing.js"))).status, 404);
}

// Calls of the tests only: an echo of a text parameter, a call that throws, one that waits.
struct TestCalls {
  std::atomic<bool> slowEntered{false};
  std::atomic<int> waiting{0};
  desktop::ServerOptions options() {
    desktop::ServerOptions o;
    o.extraMethods = [this](desktop::LocalServer& srv) {
      srv.add("test.echo", desktop::method<desktop::IdParams>(
                               [](const base::Context&, desktop::IdParams& p) -> base::Result<desktop::Json> {
                                 return desktop::Json(p.ID);
                               }));
      srv.add("test.fault", desktop::method<desktop::Empty>([](const base::Context&, desktop::Empty&) -> base::Error {
                throw std::runtime_error("hỏng");
              }));
      srv.add("test.slow", desktop::method<desktop::Empty>([this](const base::Context& ctx, desktop::Empty&) {
                slowEntered = true;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
              }));
      // Waits for its context to end, then fails as "id" says: "cancelled" with the context's
      // error, "plain" with an uncoded error, anything else with that catalogue code.
      srv.add("test.wait", desktop::method<desktop::IdParams>([this](const base::Context& ctx, desktop::IdParams& p) {
                ++waiting;
                ctx.WaitFor(60 * base::kSecond);
                if (p.ID == "cancelled") return ctx.Err();
                if (p.ID == "plain") return base::New("đứt kết nối");
                return apperr::Err(apperr::New(p.ID, "a.pdf"));
              }));
    };
    return o;
  }
};

TEST(Server, ParametersAndTheEnvelope) {
  KX_REQUIRE_TOOLS("curl", "jq");
  TestCalls calls;
  ServerFixture f("server-params", calls.options());
  struct Case {
    std::string body, want;  // want: jq -c of the envelope
  } cases[] = {
      {R"({"id":"a"})", R"({"ok":true,"data":"a"})"},          {R"({"ID":"b"})", R"({"ok":true,"data":"b"})"},
      {R"({"Id":"c","id":"d"})", R"({"ok":true,"data":"d"})"},  // the exact key wins
      {R"({"other":1})", R"({"ok":true,"data":""})"},          {"null", R"({"ok":true,"data":""})"},
      {R"({"id":"<a&b>"})", R"({"ok":true,"data":"<a&b>"})"},
  };
  for (const auto& c : cases) {
    const Reply r = f.call("test.echo", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.jq(r.body, "."), c.want) << c.body;
  }
  // "<", ">" and "&" travel as escapes.
  const Reply escaped = f.call("test.echo", R"({"id":"<a&b>"})");
  EXPECT_EQ(escaped.body, "{\"ok\":true,\"data\":\"\\u003ca\\u0026b\\u003e\"}\n");

  for (const std::string bad : {"[1]", R"({"id":5})", "{\"id\":", "\"text\"", R"({"id":"PIN-1234)"}) {
    const Reply r = f.call("test.echo", bad);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        f.jq(r.body, "[.ok, .error.code, (.error.detail | startswith(\"tham số không hợp lệ: \")), has(\"data\")]"),
        "[false,\"KX-999\",true,false]")
        << bad;
    // The input is never quoted back, nor logged.
    EXPECT_EQ(r.body.find("PIN-1234"), std::string::npos);
  }
  EXPECT_NE(f.log().find("LỖI test.echo"), std::string::npos);
  EXPECT_EQ(f.log().find("PIN-1234"), std::string::npos);
}

TEST(Server, AFaultingCallAndAnOversizedBodyKeepTheConnection) {
  KX_REQUIRE_TOOLS("curl", "jq");
  TestCalls calls;
  ServerFixture f("server-fault", calls.options());
  // 9 MiB of valid JSON: cut at 8 MiB, it no longer decodes.
  const std::string big = f.dir + "/big.json";
  testsupport::WriteFile(big, "{\"id\":\"" + std::string(9 << 20, 'x') + "\"}");
  const std::string post = "-X POST" + f.tokenHeader() + " -H 'Content-Type: application/json' -o /dev/null ";
  const std::string each = " -w '%{http_code} %{num_connects}\\n'";
  const Reply r = f.curl(post + "--data-binary @" + ShellQuote(big) + " " + ShellQuote(f.url("/api/test.echo")) + each +
                         " --next " + post + "--data-binary '{\"id\":\"after\"}' " +
                         ShellQuote(f.url("/api/test.echo")) + each + " --next " + post +
                         ShellQuote(f.url("/api/test.fault")) + each + " --next " + post +
                         "--data-binary '{\"id\":\"last\"}' " + ShellQuote(f.url("/api/test.echo")) + each);
  // One connection for all four: each line is a status and the connections its transfer made.
  EXPECT_EQ(r.out, "200 1\n200 0\n200 0\n200 0\n");

  const Reply fault = f.call("test.fault");
  EXPECT_EQ(fault.status, 200);
  EXPECT_EQ(f.jq(fault.body, "[.ok, .error.code, .error.detail]"),
            R"([false,"KX-999","lỗi nội bộ ở test.fault: hỏng"])");
  EXPECT_NE(f.log().find("LỖI test.fault"), std::string::npos);

  const Reply over = f.curl(post + "--data-binary @" + ShellQuote(big) + " " + ShellQuote(f.url("/api/test.echo")));
  EXPECT_EQ(f.jq(over.body, "[.ok, (.error.detail | startswith(\"tham số không hợp lệ: \"))]"), "[false,true]");
}

TEST(Server, UploadNamesAndLimits) {
  KX_REQUIRE_TOOLS("curl", "jq", "convert", "truncate");
  ServerFixture f("server-upload");
  const std::string file = f.dir + "/body.pdf";
  testsupport::WriteFile(file, "%PDF-1.4\n");
  auto upload = [&](const std::string& purpose, const std::string& name, const std::string& path) {
    return f.curl("-X POST" + f.tokenHeader() + " -H " + ShellQuote("X-File-Name: " + name) + " --data-binary @" +
                  ShellQuote(path) + " " + ShellQuote(f.url("/upload?purpose=" + purpose)));
  };
  struct Case {
    std::string header, stored;  // stored: "" when refused with KX-213
  } cases[] = {
      {"hop-dong.pdf", "hop-dong.pdf"},
      {"a%5Cb%5Cc.pdf", "c.pdf"},
      {"a%2Fb%2Fd.pdf", "d.pdf"},
      {"C%3A%5CUsers%5Cx%5Ce.pdf", "e.pdf"},
      {"h%E1%BB%A3p+%C4%91%E1%BB%93ng.pdf", "hợp đồng.pdf"},
      {"", "tai-lieu.pdf"},
      {".", "tai-lieu.pdf"},
      {"%5C%5C", "tai-lieu.pdf"},
      {"C%3A%5C", "tai-lieu.pdf"},
      {"%ZZ.pdf", "tai-lieu.pdf"},
      {"..", ""},
      {"a%5C..", ""},
      {"CON.pdf", ""},
      {"lpt1", ""},
      {"a%3Ab.pdf", "b.pdf"},  // "a:" is a drive prefix
      {"ab%3Ac.pdf", ""},
  };
  const std::regex upDir(".*/tmp/up-[0-9a-f]{12}/(.*)");
  for (const auto& c : cases) {
    const Reply r = upload("verify", c.header, file);
    EXPECT_EQ(r.status, 200) << c.header;
    if (c.stored.empty()) {
      EXPECT_EQ(f.jq(r.body, "[.ok, .error.code]"), R"([false,"KX-213"])") << c.header;
      continue;
    }
    const std::string path = f.jq(r.body, ".data.path | gsub(\"\\\\\\\\\"; \"/\")");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, upDir)) << c.header << " " << r.body;
    EXPECT_EQ(m[1].str(), c.stored + "\"") << c.header;
  }

  // A template: kept under 12 hexadecimal digits and its extension in lower case, up to exactly
  // 10 MiB; one byte more is refused and leaves no file.
  const std::string png = f.dir + "/sig.png";
  RunTool("convert -size 40x20 xc:red " + ShellQuote(png) + " && truncate -s 10485760 " + ShellQuote(png));
  const Reply kept = upload("template", "Chu-Ky.PNG", png);
  const std::string stored = f.jq(kept.body, ".data.file");
  EXPECT_TRUE(std::regex_match(stored, std::regex("\"[0-9a-f]{12}\\.png\""))) << kept.body;
  RunTool("truncate -s 10485761 " + ShellQuote(png));
  const Reply over = upload("template", "b.png", png);
  EXPECT_EQ(f.jq(over.body, "[.ok, .error.code, .error.detail]"), R"([false,"KX-999","tải tệp không thành công"])");
  const Reply text = upload("template", "ghi-chu.txt", file);
  EXPECT_EQ(f.jq(text.body, "[.ok, .error.code]"), R"([false,"KX-223"])");
  const std::string listing = RunTool("ls " + ShellQuote(f.plat->dataDir + "/templates")).output;
  EXPECT_EQ(listing, stored.substr(1, stored.size() - 2) + "\n");

  // A file to sign becomes an uploaded row.
  const Reply row = upload("file", "ky.pdf", file);
  EXPECT_EQ(f.jq(row.body, "[.ok, .data.added, .data.errors, .data.view.rows[0].name, .data.view.rows[0].uploaded]"),
            R"([true,1,null,"ky.pdf",true])");
}

TEST(Server, ARefusedUploadCostsNothing) {
  KX_REQUIRE_TOOLS("curl", "truncate");
  ServerFixture f("server-refused");
  const std::string big = f.dir + "/big.bin";
  RunTool("truncate -s 64M " + ShellQuote(big));
  const std::string tmp = f.app->tmpDir();
  const std::string before = RunTool("ls -A " + ShellQuote(tmp)).output;
  const Reply r = f.curl("-X POST -H 'X-File-Name: a.pdf' --data-binary @" + ShellQuote(big) + " " +
                         ShellQuote(f.url("/upload?purpose=file")));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_EQ(RunTool("ls -A " + ShellQuote(tmp)).output, before);
  // An announced body over the limit is refused before anything is made.
  const Reply over = f.curl("-X POST" + f.tokenHeader() + " -H 'X-File-Name: a.png' -H 'Content-Length: 10485761' " +
                            "--data-binary @" + ShellQuote(big) + " " + ShellQuote(f.url("/upload?purpose=template")));
  EXPECT_EQ(over.status, 200);
  EXPECT_NE(over.body.find("tải tệp không thành công"), std::string::npos);
}

TEST(Server, PreviewsByByteRanges) {
  KX_REQUIRE_TOOLS("curl", "head", "cmp");
  ServerFixture f("server-ranges");
  // The bytes are read back through an ASCII name (the test's own reads are narrow on Windows).
  const std::string file = f.dir + "/hợp đồng số 1.pdf", plain = f.dir + "/bytes.bin";
  RunTool("head -c 102400 /dev/urandom > " + ShellQuote(plain) + " && cp " + ShellQuote(plain) + " " +
          ShellQuote(file));
  const std::string id = f.srv->registerPreview(file);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(f.srv->registerPreview(file), id);
  EXPECT_NE(f.srv->registerPreview(file + ".khac"), id);
  const std::string url = ShellQuote(f.url("/pdf/" + id));
  const std::string tok = f.tokenHeader() + " ";

  const Reply whole = f.curl(tok + "--compressed " + url);
  EXPECT_EQ(whole.status, 200);
  const std::string bytes = testsupport::ReadFile(plain);
  ASSERT_EQ(bytes.size(), 102400u);
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.header("Content-Type"), "application/pdf");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Length"), "102400");
  EXPECT_EQ(whole.header("Content-Encoding"), "");
  EXPECT_EQ(whole.header("Content-Disposition"),
            "inline; filename*=UTF-8''h%E1%BB%A3p%20%C4%91%E1%BB%93ng%20s%E1%BB%91%201.pdf");
  const std::string modified = whole.header("Last-Modified");

  struct Case {
    std::string args;
    int status;
    std::int64_t start, length;  // of the file, for 206
    std::string range;
  } cases[] = {
      {"-r 0-1023", 206, 0, 1024, "bytes 0-1023/102400"},
      {"-r 50000-50999", 206, 50000, 1000, "bytes 50000-50999/102400"},
      {"-r -500", 206, 101900, 500, "bytes 101900-102399/102400"},
      {"-r 102000-", 206, 102000, 400, "bytes 102000-102399/102400"},
      {"-r 102300-200000", 206, 102300, 100, "bytes 102300-102399/102400"},
      {"-r 102400-", 416, 0, 0, "bytes */102400"},
      {"-r 200000-300000", 416, 0, 0, "bytes */102400"},
      {"-r 0-9 -H " + ShellQuote("If-Range: " + modified), 206, 0, 10, "bytes 0-9/102400"},
      {"-r 0-9 -H 'If-Range: Mon, 02 Jan 2006 15:04:05 GMT'", 200, 0, 102400, ""},
      {"-r 0-9 -H 'If-Range: \"etag\"'", 200, 0, 102400, ""},
  };
  for (const auto& c : cases) {
    const Reply r = f.curl(tok + c.args + " " + url);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status == 416) {
      EXPECT_EQ(r.header("Content-Range"), c.range) << c.args;
      continue;
    }
    EXPECT_TRUE(r.body == bytes.substr(c.start, c.length)) << c.args << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.args;
    EXPECT_EQ(r.header("Content-Range"), c.range) << c.args;
  }
  // The id followed by a name serves the same file; HEAD gives the headers only.
  EXPECT_TRUE(f.curl(tok + ShellQuote(f.url("/pdf/" + id + "/hop-dong.pdf"))).body == bytes);
  const Reply head = f.curl(tok + "-I " + url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "102400");
  EXPECT_EQ(f.curl(tok + "-H " + ShellQuote("If-Modified-Since: " + modified) + " " + url).status, 304);

  // 12 hours after the last registration the entry is dead, though still stored.
  f.clock->Advance(12 * base::kHour + base::kSecond);
  const Reply dead = f.curl(tok + url);
  EXPECT_EQ(dead.status, 404);
  EXPECT_EQ(dead.body, "404 page not found\n");
}

// Waits for the server to close the connection (true), or for more than `limit` (false).
bool closedWithin(boost::asio::ip::tcp::socket& sock, std::chrono::milliseconds limit) {
  sock.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[256];
  for (;;) {
    boost::system::error_code ec;
    sock.read_some(boost::asio::buffer(buf), ec);
    if (ec && ec != boost::asio::error::would_block) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
bool closed(boost::asio::ip::tcp::socket& sock) {
  return closedWithin(sock, std::chrono::seconds(testsupport::kReadySeconds));
}

// A raw connection to the server, for what curl cannot show: idle connections and the cap.
struct RawConn {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  explicit RawConn(const std::string& addr) { sock.connect(testsupport::Endpoint(addr)); }
  // Sends text and reads the answer until the server closes the connection.
  std::string exchange(const std::string& text) {
    boost::asio::write(sock, boost::asio::buffer(text));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) out.append(buf, sock.read_some(boost::asio::buffer(buf), ec));
    return out;
  }
};

bool polls(testsupport::KeepAliveClient& c) {
  try {
    return c.send(boost::beast::http::verb::post, "/api/app.poll", "{}").result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// A page that polls every 20 ms while more(i) holds, on its keep-alive connection and on a new
// one every tenth time: how many polls were answered and how many failed.
template <class More>
std::pair<int, int> pollAsAPage(const std::string& addr, const std::string& token, More more) {
  std::unique_ptr<testsupport::KeepAliveClient> page;
  int answered = 0, failed = 0;
  for (int i = 0; more(i); ++i) {
    try {
      if (!page || i % 10 == 0) page = std::make_unique<testsupport::KeepAliveClient>(addr, token);
    } catch (const std::exception&) {
      page.reset();
    }
    if (page && polls(*page)) {
      ++answered;
    } else {
      ++failed;
      page.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {answered, failed};
}

// True when a request on the connection is answered.
bool served(RawConn& c, const std::string& addr) {
  boost::asio::write(c.sock, boost::asio::buffer("GET / HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n"));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) out.append(buf, c.sock.read_some(boost::asio::buffer(buf), ec));
  return out.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(Server, WhenEveryConnectionIsTakenTheUntrustedGiveWayFirst) {
  desktop::ServerOptions opts;
  opts.limits.maxConnections = 2;
  ServerFixture f("server-limits", opts);
  const std::string addr = f.srv->Addr(), tok = f.srv->Token();
  testsupport::KeepAliveClient page(addr, tok);
  ASSERT_TRUE(polls(page));
  // The page's connection served a call with the token; a silent one takes the other place and
  // gives it up to the next newcomer, which is served.
  RawConn a(addr);
  RawConn b(addr);
  EXPECT_TRUE(served(b, addr));
  RawConn c(addr);
  EXPECT_TRUE(polls(page));
  // With only trusted connections left, the one idle the longest gives way.
  testsupport::KeepAliveClient other(addr, tok);
  ASSERT_TRUE(polls(other));
  RawConn d(addr);
  EXPECT_TRUE(closed(page.sock));
  EXPECT_TRUE(polls(other));
  EXPECT_TRUE(served(d, addr));
}

TEST(Server, IdleAndUntrustedConnectionsClose) {
  desktop::ServerOptions opts;
  opts.limits.idle = opts.limits.header = std::chrono::minutes(10);
  opts.limits.untrusted = std::chrono::milliseconds(1500);
  ServerFixture f("server-idle", opts);
  // A connection that never sends its request, and one that sends its header a line at a time,
  // each get the short time only.
  RawConn silent(f.srv->Addr()), slow(f.srv->Addr());
  boost::asio::write(slow.sock, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  bool silentGone = false, slowGone = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::kReadySeconds);
  while (!(silentGone && slowGone) && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    if (!slowGone) boost::asio::write(slow.sock, boost::asio::buffer(std::string("X-A: 1\r\n")), ec);
    slowGone = slowGone || closedWithin(slow.sock, std::chrono::milliseconds(200));
    silentGone = silentGone || closedWithin(silent.sock, std::chrono::milliseconds(0));
  }
  EXPECT_TRUE(silentGone);
  EXPECT_TRUE(slowGone);
  // The page's connection, once trusted, waits for its next call for the idle time.
  testsupport::KeepAliveClient page(f.srv->Addr(), f.srv->Token());
  ASSERT_TRUE(polls(page));
  EXPECT_FALSE(closedWithin(page.sock, std::chrono::milliseconds(2500)));
  page.sock.non_blocking(false);
  EXPECT_TRUE(polls(page));

  desktop::ServerOptions quick;
  quick.limits.idle = std::chrono::milliseconds(1500);
  ServerFixture g("server-idle-trusted", quick);
  testsupport::KeepAliveClient idle(g.srv->Addr(), g.srv->Token());
  ASSERT_TRUE(polls(idle));
  EXPECT_TRUE(closed(idle.sock));
}

TEST(Server, TwoHostHeadersAreRefused) {
  ServerFixture f("server-two-hosts");
  const std::string host = "Host: " + f.srv->Addr() + "\r\n";
  for (const std::string& hosts : {host + host, host + "Host: evil.example\r\n", "Host: evil.example\r\n" + host}) {
    RawConn c(f.srv->Addr());
    const std::string answer = c.exchange("GET / HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << hosts << answer;
  }
  RawConn one(f.srv->Addr());
  EXPECT_EQ(one.exchange("GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
}

// Bodies of every shape arrive whole: right behind the header, after "100 Continue", in chunks,
// and followed on the same connection by the next request, which is served.
TEST(Server, LargeUploadsArriveWhole) {
  KX_REQUIRE_TOOLS("curl", "jq", "head", "cmp");
  ServerFixture f("server-large-upload");
  const std::string big = f.dir + "/big.bin";
  RunTool("head -c 41943047 /dev/urandom > " + ShellQuote(big));
  for (const std::string how : {"-H Expect:", "-H 'Expect: 100-continue'", "-H 'Transfer-Encoding: chunked'"}) {
    const Reply r = f.curl("-X POST" + f.tokenHeader() + " -H 'X-File-Name: lon.pdf' " + how + " --data-binary @" +
                           ShellQuote(big) + " " + ShellQuote(f.url("/upload?purpose=verify")));
    const std::string path = f.jq(r.body, ".data.path // empty | gsub(\"\\\\\\\\\"; \"/\")");
    ASSERT_FALSE(path.empty()) << how << ": " << r.body << r.out;
    const std::string stored = path.substr(1, path.size() - 2);
    EXPECT_EQ(RunTool("cmp " + ShellQuote(big) + " " + ShellQuote(stored) + " && echo same").output, "same\n") << how;
    // Only the file is left in its folder.
    EXPECT_EQ(RunTool("ls -A " + ShellQuote(stored.substr(0, stored.rfind('/')))).output, "lon.pdf\n") << how;
  }

  // An upload and a call sent at once on one connection: the call is read from where the body ends.
  const std::string body = testsupport::ReadFile(big).substr(0, 3 << 20);
  RawConn c(f.srv->Addr());
  const std::string head = "Host: " + f.srv->Addr() + "\r\nX-KX-Token: " + f.srv->Token() + "\r\n";
  const std::string answers = c.exchange("POST /upload?purpose=verify HTTP/1.1\r\n" + head +
                                         "X-File-Name: hai.pdf\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body + "POST /api/app.state HTTP/1.1\r\n" + head +
                                         "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::size_t second = answers.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(answers.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(answers.substr(second, 12), "HTTP/1.1 200");
  const std::size_t start = answers.find("\r\n\r\n") + 4;
  const std::string stored = f.jq(answers.substr(start, answers.find('\n', start) - start), ".data.path");
  ASSERT_GT(stored.size(), 2u) << answers;
  EXPECT_TRUE(testsupport::ReadFile(stored.substr(1, stored.size() - 2)) == body);
  EXPECT_NE(answers.find("\"ok\":true", second), std::string::npos) << answers.substr(second);
}

// An upload whose peer stops sending: while it waits, its bytes lie under a temporary name only;
// the time limit of a read ends it with the upload's error and leaves no file, and so does Close.
TEST(Server, AStalledUploadEnds) {
  auto stall = [](ServerFixture& f, bool closeServer) {
    const std::string tmp = f.app->tmpDir();
    RawConn c(f.srv->Addr());
    boost::asio::write(c.sock, boost::asio::buffer("POST /upload?purpose=verify HTTP/1.1\r\nHost: " + f.srv->Addr() +
                                                   "\r\nX-KX-Token: " + f.srv->Token() +
                                                   "\r\nX-File-Name: dung.pdf\r\nContent-Length: 10485760\r\n\r\n" +
                                                   std::string(1 << 20, 'x')));
    // The part of the body that came, under a temporary name named as the leftovers that the
    // next start removes (looked at while the server waits long, a busy machine's shell being
    // slower than the short limit).
    if (closeServer) {
      std::string listing;
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        listing = RunTool("cd " + ShellQuote(tmp) + " && ls -A up-*/ 2>/dev/null").output;
        return !listing.empty();
      })) << "no file for the upload";
      EXPECT_TRUE(sys::IsAtomicWriteTemp(base::TrimSpace(listing))) << listing;
    }
    std::string answer;
    if (closeServer) {
      (void)f.srv->Close();
    } else {
      char buf[4096];
      boost::system::error_code ec;
      while (!ec) answer.append(buf, c.sock.read_some(boost::asio::buffer(buf), ec));
      EXPECT_NE(answer.find("tải tệp không thành công"), std::string::npos) << answer;
    }
    EXPECT_EQ(RunTool("cd " + ShellQuote(tmp) + " && ls -A up-*/").output, "") << answer;
  };
  desktop::ServerOptions quick;
  quick.limits.io = std::chrono::milliseconds(1500);
  ServerFixture f("server-stalled", quick);
  stall(f, false);
  desktop::ServerOptions slow;
  slow.limits.io = std::chrono::minutes(10);
  ServerFixture g("server-stalled-close", slow);
  stall(g, true);
}

// 200 local connections that send a request without the token (an upload, and a call under a
// foreign Host) announcing a large body, then dribble it 10 bytes a second, each opened again
// when the server lets it go: they are answered from their headers and hold no place, so every
// poll of the page is answered.
TEST(Server, BodiesDribbledWithoutTheTokenDoNotCutThePagesPolls) {
  ServerFixture f("server-dribble");
  const std::string addr = f.srv->Addr();
  const std::string length = "Content-Length: 1000000000\r\n\r\n";
  testsupport::HostileClients hostile(
      addr, 0, 0, 200,
      {"POST /upload?purpose=file HTTP/1.1\r\nHost: " + addr + "\r\nX-File-Name: a.pdf\r\n" + length,
       "POST /api/app.poll HTTP/1.1\r\nHost: evil.example\r\n" + length});
  ASSERT_TRUE(testsupport::eventually([&] { return hostile.Opened() >= 200; }));
  // A peer of the same kind gets its answer, though its body is never read.
  RawConn one(addr);
  boost::asio::write(one.sock, boost::asio::buffer("POST /upload?purpose=file HTTP/1.1\r\nHost: " + addr + "\r\n" +
                                                   length + "0123456789"));
  std::string answer;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec && answer.find("forbidden\n") == std::string::npos)
    answer.append(buf, one.sock.read_some(boost::asio::buffer(buf), ec));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
  const auto [answered, failed] = pollAsAPage(addr, f.srv->Token(), [](int i) { return i < 400; });
  hostile.Stop();
  EXPECT_EQ(failed, 0) << answered << " answered";
}

#ifndef _WIN32
// The server in a process of its own whose soft open-file limit is 256, driven through its
// standard input and output: the test's own process (with descriptors to spare) is the stranger
// that holds connections open. The same test case, started again with KX_SERVER_FD_CHILD set, is
// that process.
class LowLimitServer {
 public:
  LowLimitServer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("KX_SERVER_FD_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LowLimitServer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command and waits for the line of the answer that begins with `want`: its rest, or
  // nothing when the process ends or says nothing of the kind in time.
  std::optional<std::string> ask(const std::string& command, const std::string& want) {
    if (!command.empty() && ::write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
      return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::kReadySeconds);
    for (;;) {
      for (std::size_t nl; (nl = got_.find('\n')) != std::string::npos;) {
        const std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        all_ += line + "\n";
        if (line.rfind(want, 0) == 0) return line.substr(want.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool alive() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Ends its standard input, which tells it to close the server and end: its exit code.
  int end() {
    ::close(to_);
    to_ = -1;
    (void)ask("", "\x01");  // everything it still says, until it ends
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  const std::string& said() const { return all_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string got_, all_;
};

// The child's half: the server under the low limit, and on request every descriptor left taken.
void serveUnderALowLimit() {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  std::atomic<int> failedAccepts{0};
  desktop::ServerOptions opts;
  opts.onAcceptFailure = [&] { ++failedAccepts; };
  ServerFixture f("server-fd-child", opts);
  ASSERT_TRUE(f.srv);
  std::printf("KX-SERVER %s %s\n", f.srv->Addr().c_str(), f.srv->Token().c_str());
  std::fflush(stdout);
  std::vector<int> hogs;
  std::string line;
  for (char c; ::read(0, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "hog") {
      for (int fd; (fd = ::dup(2)) >= 0;) hogs.push_back(fd);
      std::printf("KX-HOGGED %d\n", static_cast<int>(hogs.size()));
    } else if (line == "free") {
      // Not before the server has met the shortage.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return failedAccepts > 0; }));
      for (int fd : hogs) ::close(fd);
      hogs.clear();
      std::printf("KX-FREED %d\n", failedAccepts.load());
    }
    std::fflush(stdout);
    line.clear();
  }
  (void)f.srv->Close();
}

// Any local process can open connections until the program runs out of descriptors: 300 silent
// ones under a soft limit of 256, most of them while the process has not a single descriptor left,
// neither end it nor lock the page out; a call with the token is answered once descriptors are
// free again, and the process lives on.
TEST(Server, ThreeHundredSilentConnectionsUnderALowDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks an object's type the first time a virtual call meets it,
  // through a pipe it cannot open once every descriptor is taken, and then reports a false error.
  GTEST_SKIP() << "the sanitizers' type checks need descriptors this test takes away";
#endif
  if (std::getenv("KX_SERVER_FD_CHILD")) {
    serveUnderALowLimit();
    return;
  }
  KX_REQUIRE_TOOLS("curl");
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1024 && rl.rlim_max >= 1024) {
    rl.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  LowLimitServer child;
  const std::optional<std::string> started = child.ask("", "KX-SERVER ");
  ASSERT_TRUE(started) << child.said();
  const std::string addr = started->substr(0, started->find(' ')), token = started->substr(started->find(' ') + 1);
  auto call = [&] {
    return RunTool("curl -sS --max-time 120 -X POST -H " + ShellQuote("X-KX-Token: " + token) + " http://" + addr +
                   "/api/app.state")
        .output;
  };
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawConn>(addr));
  // Answered after them: the server has taken those 20, and holds far fewer sockets than it may.
  ASSERT_EQ(call().rfind("{\"ok\":true", 0), 0u) << child.said();
  ASSERT_TRUE(child.ask("hog\n", "KX-HOGGED ")) << child.said();
  for (int i = 0; i < 280; ++i) silent.push_back(std::make_unique<RawConn>(addr));
  ASSERT_TRUE(child.ask("free\n", "KX-FREED")) << child.said();
  const std::string answer = call();
  EXPECT_EQ(answer.rfind("{\"ok\":true", 0), 0u) << answer << child.said();
  EXPECT_TRUE(child.alive()) << child.said();
  silent.clear();
  EXPECT_EQ(child.end(), 0) << child.said();
}
#endif

// A local process that holds connections open (silent ones, and ones that send their header one
// line a second, each opened again as soon as the server drops it) beside a page that polls, on
// its keep-alive connection and now and then on a new one: every poll is answered.
TEST(Server, HostileConnectionsDoNotLockThePagesOut) {
  desktop::ServerOptions opts;
  opts.limits.untrusted = std::chrono::seconds(1);  // so the hostile ones come back several times
  ServerFixture f("server-hostile", opts);
  testsupport::HostileClients hostile(f.srv->Addr(), 100, 100);
  ASSERT_TRUE(testsupport::eventually([&] { return hostile.Opened() >= 200; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  const auto [answered, failed] = pollAsAPage(f.srv->Addr(), f.srv->Token(),
                                              [&](int) { return std::chrono::steady_clock::now() < until; });
  hostile.Stop();
  EXPECT_EQ(failed, 0) << answered << " answered";
  EXPECT_GT(answered, 0);
  EXPECT_GT(hostile.Opened(), 400) << "the hostile connections were not turned over";
}

// Calls cut short by the program's stop answer that it stopped, as their own coded error, and
// are not logged as faults; a call that came to an error of its own meanwhile keeps it.
TEST(Server, CallsEndedByTheStopSayTheProgramStopped) {
  KX_REQUIRE_TOOLS("curl", "jq");
  TestCalls calls;
  ServerFixture f("server-stopped", calls.options());
  const struct {
    std::string how, want;
  } cases[] = {
      {"cancelled", R"([false,"KX-404","Kestrova đã dừng."])"},
      {"plain", R"([false,"KX-404","Kestrova đã dừng."])"},
      {"KX-999", R"([false,"KX-404","Kestrova đã dừng."])"},
      {"KX-212", R"([false,"KX-212","Tệp “a.pdf” đang được mở bởi chương trình khác."])"},
  };
  for (const auto& c : cases) {
    RunTool("(curl -s -X POST" + f.tokenHeader() + " --data-binary " + ShellQuote(desktop::Json{{"id", c.how}}.dump()) +
            " " + ShellQuote(f.url("/api/test.wait")) + " > " + ShellQuote(f.dir + "/" + c.how + ".out") + " 2>&1 &)");
  }
  ASSERT_TRUE(testsupport::eventually([&] { return calls.waiting.load() == 4; }));
  f.app->Stop();
  for (const auto& c : cases) {
    const std::string answer = testsupport::WaitForFile(f.dir + "/" + c.how + ".out");
    EXPECT_EQ(f.jq(answer, "[.ok, .error.code, .error.message]"), c.want) << c.how;
  }
  (void)f.srv->Close();
  EXPECT_EQ(f.log().find("LỖI test.wait"), std::string::npos) << f.log();
}

// A verification whose chain check outlives Close's grace time, as a revocation fetch the
// platform cannot cut short does: the closing program cancels it and waits for it before the
// application goes (under AddressSanitizer a call left running meets a freed application).
TEST(Server, CloseWaitsForACallThatOutlivesItsGraceTime) {
  KX_REQUIRE_TOOLS("curl");
  ServerFixture f("server-outlive");
  pdf::SignOptions o;
  const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
  o.Data = plain;
  std::string signedPDF;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedPDF));
  const std::string file = f.dir + "/ky.pdf";
  testsupport::WriteFile(file, signedPDF);
  std::atomic<bool> entered{false}, ended{false};
  f.plat->onCheckChain = [&](const base::Context& ctx) {
    entered = true;
    ctx.WaitFor(120 * base::kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ended = true;
  };
  // The call arrives through a socket, which ThreadSanitizer does not see order anything: the
  // platform's lock, taken here and by the call before it reads the hook, publishes it.
  f.plat->ClearCalls();
  const std::string out = f.dir + "/verify.out";
  RunTool("(curl -s -o /dev/null -w '%{http_code}\\n' -X POST" + f.tokenHeader() + " --data-binary " +
          ShellQuote(desktop::Json{{"path", file}}.dump()) + " " + ShellQuote(f.url("/api/verify.file")) + " > " +
          ShellQuote(out) + " 2>&1 &)");
  ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
  EXPECT_FALSE(f.program->Shutdown());
  EXPECT_TRUE(ended) << "a call still runs after Close";
  EXPECT_NE(f.log().find("Đã đóng máy chủ nội bộ sau khi dừng các lệnh chạy quá 2 giây"), std::string::npos) << f.log();
  f.program.reset();
  // The call has answered (a call left running would answer only now, from a freed application).
  EXPECT_EQ(testsupport::WaitForFile(out), "200\n");
}

// A verification whose page goes away (closed, reloaded) while it runs: the connection's end ends
// the call's context, so the work stops instead of running to its end for nobody.
TEST(Server, AVerificationStopsWhenItsPageGoesAway) {
  ServerFixture f("server-page-gone");
  pdf::SignOptions o;
  const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
  o.Data = plain;
  std::string signedPDF;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedPDF));
  const std::string file = f.dir + "/ky.pdf";
  testsupport::WriteFile(file, signedPDF);
  std::atomic<bool> entered{false}, ended{false}, byItsContext{false};
  f.plat->onCheckChain = [&](const base::Context& ctx) {
    entered = true;
    byItsContext = ctx.WaitFor(120 * base::kSecond);
    ended = true;
  };
  f.plat->ClearCalls();  // publishes the hook (see CloseWaitsForACallThatOutlivesItsGraceTime)
  {
    RawConn page(f.srv->Addr());
    const std::string body = desktop::Json{{"path", file}}.dump();
    boost::asio::write(page.sock, boost::asio::buffer("POST /api/verify.file HTTP/1.1\r\nHost: " + f.srv->Addr() +
                                                      "\r\nX-KX-Token: " + f.srv->Token() + "\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
  }
  ASSERT_TRUE(testsupport::eventually([&] { return ended.load(); })) << "the verification ran on";
  EXPECT_TRUE(byItsContext);
  EXPECT_TRUE(testsupport::eventually([&] {
    return f.log().find("Dừng verify.file vì trang đã đóng") != std::string::npos;
  })) << f.log();
  EXPECT_EQ(f.log().find("LỖI verify.file"), std::string::npos) << f.log();
  // The next page is served as before.
  EXPECT_EQ(f.jq(f.call("app.state").body, ".ok"), "true");
}

TEST(Server, CloseReturnsWhileASlowCallRuns) {
  KX_REQUIRE_TOOLS("curl");
  TestCalls calls;
  ServerFixture f("server-close", calls.options());
  const std::string out = f.dir + "/slow.out";
  RunTool("(curl -s -X POST" + f.tokenHeader() + " " + ShellQuote(f.url("/api/test.slow")) + " > " + ShellQuote(out) +
          " 2>&1 &)");
  ASSERT_TRUE(testsupport::eventually([&] { return calls.slowEntered.load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.srv->Close());  // the slow call was still running after the grace time
  const auto took = std::chrono::steady_clock::now() - start;
  // Its grace time is 2 seconds; far less than the call would have taken, whatever the load.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));
  // No new connection is taken afterwards; the slow call, told to stop, still answers.
  EXPECT_NE(f.curl(ShellQuote(f.url("/"))).status, 200);
  EXPECT_NE(testsupport::WaitForFile(out).find("\"ok\":true"), std::string::npos);
}

}  // namespace
