// The server client against the workflow server's double over real HTTPS: headers, bodies and
// multipart parts as the double logged them, the error mapping, every fault mode, downloads that
// never leave a partial file, and a real proxy.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/serverconn/conn.h"
#include "tests/support/coded.h"
#include "tests/support/witness.h"

namespace {

using conntest::Conn;
using conntest::Json;
using conntest::Server;
using testsupport::CodeOf;
using testsupport::RunTool;
using testsupport::ShellQuote;
namespace fs = std::filesystem;

// Whole files by UTF-8 path (the names here are Vietnamese).
std::string ReadFile(const std::string& path) {
  // A file that cannot be read gives an empty string, so a missing file shows up in the caller's
  // comparison of contents and not as an error here.
  auto r = sys::ReadFileToString(path);
  return r.ok() ? *r : "";
}
void WriteFile(const std::string& path, std::string_view data) {
  base::Error err = sys::WriteFileAtomic(path, data);
  // ASSERT in a void helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on with its next line.
  ASSERT_FALSE(err) << err.Message();
}

std::string hexSha256(const std::string& data) { return base::HexEncode(sys::SHA256(data)); }

// One call is made per row of the want table below, and the double's log is then compared with the
// table by index. The calls and the rows must stay in the same order, and a call added above needs
// its row.
TEST(ServerClient, EveryCallCarriesTheDeviceHeaderAndTheTokenOnlyWhereItIsNeeded) {
  Conn c("client-calls");
  c.LogIn(Server().Login());
  (void)Server().Log(true);
  const base::Context ctx;
  api::LoginRequest login;
  login.Phone = "0912345678";
  login.Password = "mat-khau";
  login.DeviceID = c.DeviceID();
  const Json loginJSON = api::ToJSON(login);
  api::ChangePasswordRequest pw{"mat-khau", "mat-khau"};
  const Json pwJSON = api::ToJSON(pw);
  api::HelloRequest hello;
  hello.DeviceID = c.DeviceID();
  const Json helloJSON = api::ToJSON(hello);

  // The last argument of call says whether the session token goes along: false for login, hello
  // and time, true for the rest. A base::Error tests true when it holds a failure, so ASSERT_FALSE
  // means success.
  api::LoginResponse lr;
  ASSERT_FALSE(c.srv().call(ctx, "POST", "/api/v1/login", &loginJSON, &lr, false));
  EXPECT_EQ(lr.U.Name, "Nguyễn Văn An");
  EXPECT_FALSE(lr.Token.empty());
  api::User me;
  ASSERT_FALSE(c.srv().call(ctx, "GET", "/api/v1/me", nullptr, &me, true));
  EXPECT_EQ(me.ID, "u1");
  api::HelloResponse hr;
  ASSERT_FALSE(c.srv().call(ctx, "POST", "/api/v1/hello", &helloJSON, &hr, false));
  EXPECT_FALSE(hr.ServerTime.IsZero());
  // No policy was set on the double in this test, so the hello brings none.
  EXPECT_TRUE(hr.Policy.is_null());
  api::TimeResponse tr;
  ASSERT_FALSE(c.srv().call(ctx, "GET", "/api/v1/time", nullptr, &tr, false));
  std::vector<api::Colleague> colleagues;
  ASSERT_FALSE(c.srv().call(ctx, "GET", "/api/v1/colleagues", nullptr, &colleagues, true));
  ASSERT_EQ(colleagues.size(), 1u);
  EXPECT_TRUE(colleagues[0].Self);
  api::RequestList list;
  ASSERT_FALSE(c.srv().call(ctx, "GET", "/api/v1/requests?box=todo", nullptr, &list, true));
  api::CountResponse count;
  ASSERT_FALSE(c.srv().call(ctx, "GET", "/api/v1/requests/count", nullptr, &count, true));
  // An empty Decoder stands for an answer whose body is not wanted; password and logout are judged
  // by success alone.
  ASSERT_FALSE(c.srv().call(ctx, "POST", "/api/v1/password", &pwJSON, desktop::ServerClient::Decoder(), true));
  ASSERT_FALSE(c.srv().call(ctx, "POST", "/api/v1/logout", nullptr, desktop::ServerClient::Decoder(), true));
  EXPECT_TRUE(c.app->online());

  // An empty body means a request sent without one, and the loop below then also expects no
  // Content-Type.
  struct Want {
    const char* method;
    const char* target;
    bool auth;
    std::string body;
  } want[] = {
      {"POST", "/api/v1/login", false, api::DumpJSON(loginJSON)},
      {"GET", "/api/v1/me", true, ""},
      {"POST", "/api/v1/hello", false, api::DumpJSON(helloJSON)},
      {"GET", "/api/v1/time", false, ""},
      {"GET", "/api/v1/colleagues", true, ""},
      {"GET", "/api/v1/requests?box=todo", true, ""},
      {"GET", "/api/v1/requests/count", true, ""},
      {"POST", "/api/v1/password", true, api::DumpJSON(pwJSON)},
      {"POST", "/api/v1/logout", true, ""},
  };
  const Json log = Server().Log();
  // The sizes must agree before the loop indexes the log by the table's positions, so this stops
  // the test and prints the whole log on a mismatch.
  ASSERT_EQ(log.size(), std::size(want)) << log.dump(1);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Json& e = log[i];
    const std::string label = std::string(want[i].method) + " " + want[i].target;
    EXPECT_EQ(e["method"], want[i].method) << label;
    EXPECT_EQ(e["target"], want[i].target) << label;
    EXPECT_EQ(wftest::LoggedHeader(e, "X-Kestrova-Device"), c.DeviceID()) << label;
    EXPECT_EQ(wftest::LoggedHeader(e, "User-Agent"), "Kestrova/1.1.0") << label;
    bool hasAuth = false;
    // LoggedHeader reports presence through its third argument, which keeps an absent header apart
    // from an empty one.
    const std::string auth = wftest::LoggedHeader(e, "Authorization", &hasAuth);
    EXPECT_EQ(hasAuth, want[i].auth) << label << ": " << auth;
    if (want[i].auth) {
      // rfind with position 0 can match at the very start only, so this is a prefix check; the
      // rest of the token is the double's to choose.
      EXPECT_EQ(auth.rfind("Bearer tok-", 0), 0u) << label;
    }
    // The body is compared as text and not as parsed JSON, so key order and spacing must match
    // what DumpJSON gives.
    EXPECT_EQ(e["body"], want[i].body) << label;
    bool hasType = false;
    const std::string type = wftest::LoggedHeader(e, "Content-Type", &hasType);
    EXPECT_EQ(hasType, !want[i].body.empty()) << label;
    if (hasType) {
      EXPECT_EQ(type, "application/json") << label;
    }
  }
}

// Follows one request through its life: created with two files, signed, downloaded, approved, then
// refused a cancel. Ids and hashes for a later step come from the answer decoded before it, so the
// order of the steps matters.
TEST(ServerClient, UploadsStreamTheMetaFirstThenTheFilesInOrder) {
  Conn c("client-upload");
  c.LogIn(Server().Login());
  (void)Server().Log(true);
  const std::string a(300000, 'a');
  std::string b;
  // Multiplying by 7, which shares no factor with 256, runs through all 256 byte values before
  // repeating (i = 37 gives 259, stored as 3). The file so holds zeros and line ends, which a
  // text-minded copy would damage, and differs from the first in both size and content, so swapped
  // parts would be noticed.
  for (int i = 0; i < 70000; ++i) b += static_cast<char>(i * 7);
  WriteFile(c.root + "/hợp đồng.pdf", a);
  WriteFile(c.root + "/b.pdf", b);
  api::CreateRequest meta;
  meta.Title = "Hợp đồng thuê nhà";
  api::StepInput step;
  step.Kind = "sign";
  step.UserID = "u1";
  // Both steps belong to u1, the user logged in here, so one session can sign and later approve.
  meta.Steps = {step, api::StepInput{"approve", "u1", {}}};
  const Json metaJSON = api::ToJSON(meta);
  api::Request created;
  // The name sent is separate from the path read: the second file comes from b.pdf but is
  // announced as b "2".pdf. Its quotes have to survive the multipart header, and the Vietnamese
  // name has to arrive as UTF-8; both are checked in the parts below.
  base::Error err = c.srv().upload(
      base::Context(), "/api/v1/requests", metaJSON,
      {{"file", "hợp đồng.pdf", c.root + "/hợp đồng.pdf"}, {"file", "b \"2\".pdf", c.root + "/b.pdf"}},
      desktop::ServerClient::decoderOf(&created));
  ASSERT_FALSE(err) << err.Message();
  // Stops the test before Files[0] and Files[1] are touched if the double kept fewer files.
  ASSERT_EQ(created.Files.size(), 2u);
  EXPECT_EQ(created.Files[0].Name, "hợp đồng.pdf");
  EXPECT_EQ(created.Files[1].Current, hexSha256(b));

  const Json log = Server().Log();
  ASSERT_EQ(log.size(), 1u);
  const Json& e = log[0];
  EXPECT_TRUE(wftest::LoggedHeader(e, "Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(wftest::LoggedHeader(e, "Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(wftest::LoggedHeader(e, "X-Kestrova-Device"), c.DeviceID());
  EXPECT_NE(wftest::LoggedHeader(e, "Content-Length"), "") << "a body of known length, never chunked";
  EXPECT_TRUE(e["multipartComplete"].get<bool>());
  const Json& parts = e["parts"];
  // Three parts: the meta and the two files.
  ASSERT_EQ(parts.size(), 3u) << parts.dump(1);
  EXPECT_EQ(parts[0]["name"], "meta");
  // The meta part carries no filename, which makes it a plain form field and not a file.
  EXPECT_EQ(parts[0]["filename"], "");
  EXPECT_EQ(parts[0]["text"], api::DumpJSON(metaJSON));
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "hợp đồng.pdf");
  EXPECT_EQ(parts[1]["contentType"], "application/octet-stream");
  EXPECT_EQ(parts[1]["sha256"], hexSha256(a));
  EXPECT_EQ(parts[2]["filename"], "b \"2\".pdf");
  EXPECT_EQ(parts[2]["size"], b.size());
  EXPECT_EQ(parts[2]["sha256"], hexSha256(b));

  // The signed files go back under their file ids, each beginning with the version before it.
  WriteFile(c.root + "/a2.pdf", a + "%signed");
  WriteFile(c.root + "/b2.pdf", b + "%signed");
  api::SignedMeta sm;
  sm.StepID = created.Steps.at(0).ID;
  sm.CertSerial = "0A1B";
  sm.SignerCN = "Nguyễn Văn An";
  // The part names are now the file ids instead of "file", which ties each signed copy to the file
  // it replaces. The answer is decoded into created again, so the later steps see the new hashes.
  err = c.srv().upload(base::Context(), "/api/v1/requests/" + created.ID + "/signed", api::ToJSON(sm),
                       {{created.Files[0].ID, created.Files[0].Name, c.root + "/a2.pdf"},
                        {created.Files[1].ID, created.Files[1].Name, c.root + "/b2.pdf"}},
                       desktop::ServerClient::decoderOf(&created));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(created.Files[1].Current, hexSha256(b + "%signed"));
  // The one signed upload takes the file from its first version to the second.
  EXPECT_EQ(created.Files[1].Version, 2);

  // The request, its file by download (with the token), and the actions on it.
  api::Request got;
  ASSERT_FALSE(c.srv().call(base::Context(), "GET", "/api/v1/requests/" + created.ID, nullptr, &got, true));
  EXPECT_EQ(got.Title, "Hợp đồng thuê nhà");
  (void)Server().Log(true);
  const std::string fetched = c.root + "/fetched.pdf";
  ASSERT_FALSE(c.srv().download(base::Context(), "/api/v1/requests/" + created.ID + "/files/" + created.Files[0].ID,
                                fetched, true));
  // The hash of the downloaded bytes must equal Current from the signed upload's answer, which
  // shows that the signed version is served and not the one first sent.
  EXPECT_EQ(hexSha256(ReadFile(fetched)), created.Files[0].Current);
  EXPECT_EQ(wftest::LoggedHeader(Server().Log().back(), "Authorization").rfind("Bearer ", 0), 0u);
  api::ActionInput approve;
  approve.Comment = "Đồng ý";
  // The approval names the content it approves, by file id and the hash last reported for it.
  approve.Hashes[created.Files[0].ID] = created.Files[0].Current;
  const Json approveJSON = api::ToJSON(approve);
  ASSERT_FALSE(
      c.srv().call(base::Context(), "POST", "/api/v1/requests/" + created.ID + "/approve", &approveJSON, &got, true));
  // With the sign step done by the upload and the approve step done here, no step is left and the
  // request is complete.
  EXPECT_EQ(got.Status, "completed");
  EXPECT_EQ(Server().Log().back()["body"], api::DumpJSON(approveJSON));
  const Json cancelJSON = api::ToJSON(api::ActionInput{});
  // A completed request can no longer be cancelled: the refusal arrives as KX-312, the code that a
  // "conflict" answer gets in the error table further down. The empty input still travels as the
  // JSON object {}, not as a missing body.
  EXPECT_EQ(CodeOf(c.srv().call(base::Context(), "POST", "/api/v1/requests/" + created.ID + "/cancel", &cancelJSON,
                                &got, true)),
            "KX-312");
  EXPECT_EQ(Server().Log().back()["body"], "{}");

  // A file that cannot be read fails as a transport failure, before anything is sent; no session
  // fails before any network use.
  (void)Server().Log(true);
  // The session is still good here, so the missing file is what fails. The next upload has a
  // readable file and no session, so there the session is what fails. The empty log at the end
  // covers both.
  err = c.srv().upload(base::Context(), "/api/v1/requests", metaJSON, {{"file", "x.pdf", c.root + "/missing.pdf"}},
                       nullptr);
  EXPECT_EQ(CodeOf(err), "KX-301");
  EXPECT_NE(apperr::As(err)->detail.find("missing.pdf"), std::string::npos) << apperr::As(err)->detail;
  (void)saveConfig(c.app->cfg(), c.app->log(), [](desktop::Config& cfg) { cfg.Session.clear(); });
  err = c.srv().upload(base::Context(), "/api/v1/requests", metaJSON, {{"file", "a.pdf", c.root + "/b.pdf"}}, nullptr);
  EXPECT_EQ(CodeOf(err), "KX-304");
  EXPECT_TRUE(Server().Log().empty());
}

// The three sessions fail at different points of recovering the token: nothing stored, text that
// is not base64, and base64 whose content the platform never sealed. The caller sees the same
// KX-304 for them.
TEST(ServerClient, WithoutAUsableSessionNothingIsSent) {
  Conn c("client-session");
  (void)Server().Log(true);
  api::User me;
  for (const std::string& session :
       {std::string(), std::string("không phải base64"), base::Base64Encode("not sealed")}) {
    (void)saveConfig(c.app->cfg(), c.app->log(), [&](desktop::Config& cfg) { cfg.Session = session; });
    EXPECT_EQ(CodeOf(c.srv().call(base::Context(), "GET", "/api/v1/me", nullptr, &me, true)), "KX-304") << session;
  }
  // Checked before the unknown token below, because that one is properly sealed and does go out;
  // its KX-304 comes from the server's answer.
  EXPECT_TRUE(Server().Log().empty());
  // A token the server does not know: its "unauthorized".
  c.LogIn("tok-unknown");
  EXPECT_EQ(CodeOf(c.srv().call(base::Context(), "GET", "/api/v1/me", nullptr, &me, true)), "KX-304");
}

TEST(ServerClient, ErrorAnswersBecomeTheirCodedErrors) {
  Conn c("client-errors");
  // The error word in the body decides first: a 401 with login_failed is KX-303, while a 401 with
  // an unknown word falls back to its status and gives KX-304. Other unknown words give KX-302
  // quoting the server's message, and a body that is not the expected JSON gives KX-302 with the
  // status number, as in "mã 502". A 302 is reported like any other error and not followed.
  struct Case {
    int status;
    std::string body;
    const char* code;
    std::string message;  // "" when not checked
    std::string detail;
  } cases[] = {
      {409, R"({"error":{"code":"conflict","message":"đã có người ký"}})", "KX-312",
       "Yêu cầu này không còn ở trạng thái chờ ký (đã có người ký).", ""},
      {403, R"({"error":{"code":"forbidden","message":"Bạn không được gửi cho người này"}})", "KX-313",
       "Bạn không được gửi cho người này", ""},
      {409, R"({"error":{"code":"doc_changed","message":"tệp đã đổi"}})", "KX-311", "", "tệp đã đổi"},
      {401, R"({"error":{"code":"login_failed","message":"x"}})", "KX-303", "", ""},
      {401, R"({"error":{"code":"unauthorized","message":"x"}})", "KX-304", "", ""},
      {400, R"({"error":{"code":"cert_not_allowed","message":"chứng thư chưa đăng ký"}})", "KX-302",
       "Máy chủ Kestrova báo lỗi: chứng thư chưa đăng ký", ""},
      {401, R"({"error":{"code":"whatever","message":"x"}})", "KX-304", "", ""},
      {500, "", "KX-302", "Máy chủ Kestrova báo lỗi: mã 500", ""},
      {502, "<html>Bad gateway</html>", "KX-302", "Máy chủ Kestrova báo lỗi: mã 502", ""},
      {422, R"({"error":{"code":"other","message":"thiếu tiêu đề"}})", "KX-302",
       "Máy chủ Kestrova báo lỗi: thiếu tiêu đề", ""},
      {302, "moved", "KX-302", "Máy chủ Kestrova báo lỗi: mã 302", ""},
  };
  for (const auto& k : cases) {
    // The fault holds for one answer, so it is used up by the call below and cannot reach the next
    // case.
    Server().AddFault({{"path", "/api/v1/requests/count"}, {"status", k.status}, {"body", k.body}, {"times", 1}});
    // Put to false first, so that the check at the end of the round shows this very exchange set
    // it back to true.
    c.app->online() = false;
    // The session is stored anew each round, so a case does not depend on what the one before did
    // to it.
    c.LogIn("tok-any");
    api::CountResponse out;
    base::Error err = c.srv().call(base::Context(), "GET", "/api/v1/requests/count", nullptr, &out, true);
    const std::string label = std::to_string(k.status) + " " + k.body;
    ASSERT_EQ(CodeOf(err), k.code) << label;
    if (!k.message.empty()) {
      EXPECT_EQ(apperr::As(err)->message, k.message) << label;
    }
    // Unlike the message, the detail is compared in each case, so "" here means that it must be
    // empty. In this table doc_changed alone puts the server's text there.
    EXPECT_EQ(apperr::As(err)->detail, k.detail) << label;
    EXPECT_TRUE(c.app->online()) << "any answer means the server is there: " << label;
  }
}

TEST(ServerClient, FaultModesGiveTheirCodedErrors) {
  Conn c("client-faults");
  api::CountResponse out;
  auto count = [&](const base::Context& ctx = base::Context()) {
    c.LogIn("tok-any");
    return c.srv().call(ctx, "GET", "/api/v1/time", nullptr, &out, false);
  };

  Server().AddFault({{"path", "/api/v1/time"}, {"mode", "nonjson"}, {"times", 1}});
  c.app->online() = false;
  base::Error err = count();
  ASSERT_EQ(CodeOf(err), "KX-302");
  EXPECT_EQ(apperr::As(err)->message, "Máy chủ Kestrova báo lỗi: phản hồi không đọc được");
  // The server did answer, so this is a KX-302 and the application counts as online, unlike the
  // broken connections below.
  EXPECT_NE(apperr::As(err)->detail, "");
  EXPECT_TRUE(c.app->online());

  // A valid JSON answer just under the cap decodes; one just over it is refused.
  Server().AddFault({{"path", "/api/v1/time"}, {"mode", "oversized"}, {"size", (32 << 20) - 1000}, {"times", 1}});
  // The cap is 32 << 20, or 33554432 bytes. The double is asked for 33553432 here and for 33555432
  // in the next exchange, 1000 to either side. The refused one gets the same message as an answer
  // that is not JSON.
  err = count();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Todo, 1);
  Server().AddFault({{"path", "/api/v1/time"}, {"mode", "oversized"}, {"size", (32 << 20) + 1000}, {"times", 1}});
  err = count();
  ASSERT_EQ(CodeOf(err), "KX-302");
  EXPECT_EQ(apperr::As(err)->message, "Máy chủ Kestrova báo lỗi: phản hồi không đọc được");

  Server().AddFault({{"path", "/api/v1/time"}, {"mode", "close"}, {"times", 1}});
  err = count();
  EXPECT_EQ(CodeOf(err), "KX-301");
  EXPECT_FALSE(c.app->online());

  Server().AddFault({{"path", "/api/v1/time"}, {"mode", "cut"}, {"times", 1}});
  // An answer broken off part way is a failure of the connection, KX-301, and not an unreadable
  // answer, KX-302.
  EXPECT_EQ(CodeOf(count()), "KX-301");

  // wine's WinHTTP does not end a blocked call when its handle is closed.
  if (!testsupport::RunningUnderWine()) {
    for (const char* mode : {"stall-head", "stall-body"}) {
      Server().AddFault({{"path", "/api/v1/time"}, {"mode", mode}, {"ms", 20000}, {"times", 1}});
      // The limit of 500 ms runs out long before the double's stall of 20000 ms, so the limit is
      // what ends the call.
      auto [limited, cancel] = base::Context().WithTimeout(500 * base::kMillisecond);
      err = count(limited);
      cancel();
      EXPECT_EQ(CodeOf(err), "KX-301") << mode << ": a time limit that runs out cannot reach the server";
    }
    Server().AddFault({{"path", "/api/v1/time"}, {"mode", "stall-head"}, {"ms", 20000}, {"times", 1}});
    auto [cancelled, cancel] = base::Context().WithCancel();
    // Cancels from a second thread after 300 ms, while the call is still held by the 20 second
    // stall. The thread is joined before any check, because destroying a std::thread that is still
    // joinable ends the program.
    std::thread stop([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    // The time limits above were counted as an unreachable server, so the flag is set to true here
    // to show that a cancelled call leaves it alone.
    c.app->online() = true;
    err = count(cancelled);
    stop.join();
    EXPECT_TRUE(err.Is(base::Canceled())) << err.Message();
    // A cancellation comes back as the plain Canceled error without a KX code, so callers can tell
    // it from a server that cannot be reached.
    EXPECT_EQ(apperr::As(err), nullptr);
    EXPECT_TRUE(c.app->online()) << "a cancelled exchange tells nothing of the server";
  }
}

TEST(ServerClient, UnreachableAndUntrustedServers) {
  Conn c("client-unreachable");
  api::TimeResponse tr;
  // A port that was listening a moment ago.
  const std::string port = base::TrimSpace(
      RunTool("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'")
          .output);
  (void)saveConfig(c.app->cfg(), c.app->log(),
                   [&](desktop::Config& cfg) { cfg.ServerURL = "https://127.0.0.1:" + port; });
  // Set by hand so that the failed call is seen to turn it off.
  c.app->online() = true;
  base::Error err = c.srv().call(base::Context(), "GET", "/api/v1/time", nullptr, &tr, false);
  EXPECT_EQ(CodeOf(err), "KX-301");
  EXPECT_FALSE(c.app->online());

  // Without the test CA the double's certificate is not trusted.
  desktop::AppSeams noTestCA;
  // Conn fills in the double's CA when this field is empty, so a lone line end is used: not empty,
  // yet holding no certificate.
  noTestCA.serverRootsPEM = "\n";
  conntest::Conn untrusted("client-untrusted", nullptr, noTestCA);
  err = untrusted.srv().call(base::Context(), "GET", "/api/v1/time", nullptr, &tr, false);
  EXPECT_EQ(CodeOf(err), "KX-301");
  ASSERT_TRUE(apperr::As(err));
  // An untrusted certificate shares KX-301 with a refused connection; the detail is what tells
  // them apart.
  EXPECT_NE(apperr::As(err)->detail.find("TLS"), std::string::npos) << err.Message();
}

// The address is looked for in the environment first, then in the configuration, then in the
// built-in default. Slashes at the end are dropped, two as well as one, so that a path beginning
// with a slash can be appended.
TEST(ServerClient, BaseAddress) {
  Conn c("client-base");
  (void)saveConfig(c.app->cfg(), c.app->log(),
                   [](desktop::Config& cfg) { cfg.ServerURL = "https://cau-hinh.example/"; });
  testsupport::SetEnv("KESTROVA_SERVER", "https://moi-truong.example//");
  EXPECT_EQ(c.srv().base(), "https://moi-truong.example");
  // An empty variable counts as not set. The environment belongs to the whole process, so this
  // also keeps the address away from the tests that run later.
  testsupport::SetEnv("KESTROVA_SERVER", "");
  EXPECT_EQ(c.srv().base(), "https://cau-hinh.example");
  (void)saveConfig(c.app->cfg(), c.app->log(), [](desktop::Config& cfg) { cfg.ServerURL.clear(); });
  EXPECT_EQ(c.srv().base(), "https://may-chu.kestrova.vn");
}

// A first download gives the reference content; then the file is replaced by a known text and each
// kind of failure must leave that text in place.
TEST(ServerClient, DownloadsNeverLeaveAPartialFile) {
  Conn c("client-download");
  const std::string dst = c.root + "/tệp.pdf";
  const std::int64_t size = 5 << 20;
  Server().ServeDownload({{"path", "/dl/tep.pdf"}, {"size", size}});
  base::Error err = c.srv().download(base::Context(), "/dl/tep.pdf", dst, false);
  ASSERT_FALSE(err) << err.Message();
  const std::string got = ReadFile(dst);
  EXPECT_EQ(static_cast<std::int64_t>(got.size()), size);
  const Json log = Server().Log();
  ASSERT_FALSE(log.empty());
  // Starts as true, so the check below holds only if LoggedHeader really reported the header as
  // absent.
  bool hasAuth = true;
  (void)wftest::LoggedHeader(log.back(), "Authorization", &hasAuth);
  EXPECT_FALSE(hasAuth);

  WriteFile(dst, "the previous version");
  // Checks both halves of the promise after a failure: the destination keeps its old content, and
  // the temporary beside it, the same path with ".tai-ve" added, is gone.
  auto untouched = [&](const std::string& label) {
    EXPECT_EQ(ReadFile(dst), "the previous version") << label;
    EXPECT_FALSE(fs::exists(sys::FsPath(dst + ".tai-ve"))) << label;
  };
  // The server answered that there is no such file, so this is KX-302; the broken connections in
  // the loop are KX-301.
  EXPECT_EQ(CodeOf(c.srv().download(base::Context(), "/dl/none.pdf", dst, false)), "KX-302");
  untouched("404");
  for (const char* mode : {"cut", "close"}) {
    Server().AddFault({{"path", "/dl/tep.pdf"}, {"mode", mode}, {"times", 1}});
    EXPECT_EQ(CodeOf(c.srv().download(base::Context(), "/dl/tep.pdf", dst, false)), "KX-301") << mode;
    untouched(mode);
  }
  // A temporary that cannot be made (a folder stands in its place) fails as it is.
  fs::create_directories(sys::FsPath(dst + ".tai-ve"));
  err = c.srv().download(base::Context(), "/dl/tep.pdf", dst, false);
  EXPECT_TRUE(err);
  // A failure of the local disk while downloading carries no KX code, unlike an upload, where an
  // unreadable local file becomes KX-301.
  EXPECT_EQ(apperr::As(err), nullptr) << err.Message();
  EXPECT_EQ(ReadFile(dst), "the previous version");
  // The folder has to go, or the last download could not make its temporary either.
  fs::remove(sys::FsPath(dst + ".tai-ve"));

  // Only a complete copy replaces the existing file.
  ASSERT_FALSE(c.srv().download(base::Context(), "/dl/tep.pdf", dst, false));
  EXPECT_EQ(ReadFile(dst), got);
}

TEST(ServerClient, GoesThroughThePlatformsProxy) {
  KX_REQUIRE_TOOLS("tinyproxy");
  Conn c("client-proxy");
  const std::string dir = c.root;
  // Binding to port 0 lets the system pick a free port, which is printed and then given to the
  // proxy.
  const std::string port = base::TrimSpace(
      RunTool("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'")
          .output);
  // ConnectPort lets the proxy open tunnels to the double's port, and LogLevel Connect makes it
  // record them, which the last check of this test relies on.
  WriteFile(dir + "/tinyproxy.conf", "Port " + port + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + dir +
                                         "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n"
                                         "ConnectPort " +
                                         std::to_string(Server().port()) + "\n");
  // The option -d keeps tinyproxy in the foreground, so the id printed by echo $! is that of the
  // proxy itself and can be used to end it. Its input and output are redirected so that it does
  // not hold on to the pipe RunTool reads.
  const std::string pid = base::TrimSpace(RunTool("nohup tinyproxy -d -c " + ShellQuote(dir + "/tinyproxy.conf") +
                                                  " </dev/null >" + ShellQuote(dir + "/tinyproxy.out") +
                                                  " 2>&1 & echo $!")
                                              .output);
  // Ready when it accepts a connection.
  const bool ready = testsupport::WaitUntil([&] {
    return RunTool("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\"," + port + "), 1)'").exitCode ==
           0;
  });
  ASSERT_TRUE(ready) << ReadFile(dir + "/tinyproxy.out");
  c.plat->proxy = "http://127.0.0.1:" + port;
  api::TimeResponse tr;
  base::Error err = c.srv().call(base::Context(), "GET", "/api/v1/time", nullptr, &tr, false);
  // Ended before the result is checked, since a failed ASSERT leaves the test at once and the
  // proxy would go on running.
  RunTool("kill " + ShellQuote(pid));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(tr.Now.IsZero());
  const std::string log = ReadFile(dir + "/tinyproxy.log");
  // The call would succeed without the proxy too, so the proxy's own log has to show the tunnel to
  // the double.
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(Server().port())), std::string::npos) << log;
}

}  // namespace
