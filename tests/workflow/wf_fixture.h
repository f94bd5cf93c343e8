// The workflow against the server's double over HTTPS: an application over the fake platform with
// two certificates of the test PKI and their keys, its local server reached with curl, and the
// double as the organisation's server with two users.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/kestrova/program.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/workflow/workflow.h"
#include "internal/sys/file.h"
#include "tests/cms/pki.h"
#include "tests/support/app_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"
#include "tests/wfserver/double.h"

namespace wftest {

inline const char* kPhone1 = "0912345678";  // u1, Nguyễn Văn An
inline const char* kPhone2 = "0987654321";  // u2, Trần Thị Bình

struct Reply {
  bool ok = false;
  Json data, error;
  std::string code() const { return error.is_object() ? error.value("code", "") : ""; }
};

struct WF {
  std::shared_ptr<testsupport::FakePlatformFull> plat = std::make_shared<testsupport::FakePlatformFull>();
  std::unique_ptr<shell::Program> program;
  // The program's parts; program.reset() ends them.
  desktop::App* app = nullptr;
  desktop::Workflow* workflow = nullptr;
  desktop::LocalServer* srv = nullptr;
  std::string root, out;
  std::string a, b;  // thumbprints of "signer" and "person"
  std::string serialA, serialB;
  std::atomic<int> n{0};  // numbers the calls' files; calls may overlap

  // clock: the system's when null; transport: the platform's when null.
  explicit WF(const std::string& name, Json users = Json(), std::shared_ptr<base::Clock> clock = nullptr,
              std::shared_ptr<sys::HttpTransport> transport = nullptr) {
    Server().Reset();
    root = testsupport::InScratch(*plat, name);
    const auto signer = desktoptest::AddTestCert(*plat, "signer"), person = desktoptest::AddTestCert(*plat, "person");
    a = signer.Thumbprint, serialA = signer.Serial;
    b = person.Thumbprint, serialB = person.Serial;
    if (users.is_null()) {
      users = Json::array({
          {{"password", "mat-khau"},
           {"user",
            {{"id", "u1"},
             {"name", "Nguyễn Văn An"},
             {"phone", kPhone1},
             {"role", "member"},
             {"tenantId", "t1"},
             {"tenantName", "Công ty Thử nghiệm"}}}},
          {{"password", "mat-khau-2"},
           {"user",
            {{"id", "u2"},
             {"name", "Trần Thị Bình"},
             {"phone", kPhone2},
             {"role", "member"},
             {"tenantId", "t1"},
             {"tenantName", "Công ty Thử nghiệm"},
             {"certSerials", {serialB}}}}},
      });
    }
    Json colleagues = Json::array();
    for (const auto& u : users) colleagues.push_back({{"id", u["user"]["id"]}, {"name", u["user"]["name"]}});
    Server().SetState({{"users", users}, {"colleagues", colleagues}});
    shell::ProgramOptions po;
    po.clock = clock;
    po.seams.serverRootsPEM = Server().CAPEM();
    po.seams.timeServers = std::vector<std::string>{};
    po.seams.transport = std::move(transport);
    auto made = shell::Program::New(plat, std::move(po));
    EXPECT_TRUE(made.ok()) << made.error().Message();
    program = std::move(*made);
    app = &program->app();
    workflow = &program->workflow();
    srv = &program->server();
    out = root + "/out";
    EXPECT_FALSE(saveConfig(app->cfg(), app->log(), [&](desktop::Config& c) {
      c.ServerURL = Server().URL();
      c.OutputDir = out;
      c.Clock.Offset = 0;
      c.Clock.MeasuredAt = clock ? clock->Now() : base::Time::FromUnix(std::time(nullptr));
      c.Clock.Source = "test";
    }));
    std::filesystem::create_directories(root + "/in");
    std::filesystem::create_directories(root + "/curl");
  }
  desktop::Workflow& wf() { return *workflow; }
  // From now on the program reaches the double through the fault proxy (without faults yet).
  void viaProxy() {
    Proxy().Reset();
    EXPECT_FALSE(saveConfig(app->cfg(), app->log(), [&](desktop::Config& c) { c.ServerURL = Proxy().URL(); }));
  }
  // Waits for the login's own inbox pass (it receives last): what a test does next is its own.
  void loginPassDone() {
    EXPECT_TRUE(testsupport::eventually([&] { return !app->cfg().Get().ReceiveSince.IsZero(); }));
    EXPECT_TRUE(workflow->waitReceiving(std::chrono::seconds(60)));
  }

  // A call of the pages: POST /api/<name> with the token, through curl.
  Reply call(const std::string& name, const Json& body = Json::object()) {
    const std::string base = root + "/curl/" + std::to_string(++n);
    testsupport::WriteFile(base + ".in", body.dump());
    testsupport::RunTool("curl -sS --max-time 170 -o " + testsupport::ShellQuote(base + ".out") + " -X POST -H " +
                         testsupport::ShellQuote("X-KX-Token: " + srv->Token()) +
                         " -H 'Content-Type: application/json' --data-binary @" +
                         testsupport::ShellQuote(base + ".in") + " " +
                         testsupport::ShellQuote("http://" + srv->Addr() + "/api/" + name));
    Json env = Json::parse(testsupport::ReadFile(base + ".out"), nullptr, false);
    Reply r;
    if (!env.is_object()) return r;
    r.ok = env.value("ok", false);
    r.data = env.value("data", Json());
    r.error = env.value("error", Json());
    return r;
  }
  Reply login(const std::string& phone, const std::string& pw) {
    return call("wf.login", {{"phone", phone}, {"password", pw}});
  }
  // A one-page PDF added to the file list; its row id.
  std::string row(const std::string& name) {
    const std::string p = root + "/in/" + name;
    // Written through the program's own file layer: the name may be Vietnamese.
    EXPECT_FALSE(sys::WriteFileAtomic(p, pdftest::ClassicPDF(pdftest::PagesObjects(1)), 0644));
    const desktop::AddResult added = app->files().add({p}, false);
    EXPECT_EQ(added.added, 1) << (added.errors.empty() ? "" : added.errors[0]->Message());
    for (const auto& r : app->files().list().snapshot()) {
      if (r.Path == p) return r.ID;
    }
    return "";
  }
  // Waits for the current job to end and returns it.
  desktop::Job finished() {
    EXPECT_TRUE(testsupport::eventually([&] {
      auto s = app->runner().jobs().snapshot();
      return s && !s->Running;
    }));
    return *app->runner().jobs().snapshot();
  }
  void savePIN(const std::string& thumb, bool autoSign) {
    auto sealed = plat->Protect("123456");
    ASSERT_TRUE(sealed.ok());
    (void)saveConfig(app->cfg(), app->log(), [&](desktop::Config& c) {
      c.SavedPins[thumb] = base::Base64Encode(*sealed);
      c.AutoSign[thumb] = autoSign;
    });
  }
  Json request(const std::string& id) { return Server().Control("GET", "/_test/requests")[id]; }
  // The double's log entries that only a session may send: all but the calls that need none (the
  // hello and the server's clock of a background pass), sent without a token.
  static std::vector<Json> sessionCalls(const Json& log) {
    std::vector<Json> out;
    for (const auto& e : log) {
      bool token = false;
      for (const auto& h : e.value("headers", Json::array())) {
        token = token || base::EqualFoldASCII(h[0].get<std::string>(), "Authorization");
      }
      const std::string target = e.value("target", "");
      const bool free = target.rfind("/api/v1/hello", 0) == 0 || target.rfind("/api/v1/time", 0) == 0;
      if (token || !free) out.push_back(e);
    }
    return out;
  }
  // The regular files under a folder of the program's data folder, as paths relative to it.
  std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    const std::filesystem::path root = sys::FsPath(dir);
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(sys::PathUTF8(it->path().lexically_relative(root)));
    }
    return out;
  }
  std::vector<std::string> notices(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& n : app->notices().since(0)) {
      if (n.Kind == kind) out.push_back(n.Title + " | " + n.Text);
    }
    return out;
  }
  // The log lines of the double whose target begins with prefix.
  int logged(const std::string& method, const std::string& prefix) {
    int k = 0;
    for (const auto& e : Server().Log()) {
      if (e.value("method", "") == method && e.value("target", "").rfind(prefix, 0) == 0) ++k;
    }
    return k;
  }
};

}  // namespace wftest
