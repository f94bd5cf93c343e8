// The calls of the pages through HTTP: each posted by curl to the running server, its answer
// read with jq.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/api/api.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/gallery.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/image/image.h"
#include "internal/sigappear/template.h"
#include "internal/sys/file.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/server_fixture.h"

namespace {

using testsupport::eventually;
using testsupport::RunTool;
using testsupport::ServerFixture;
using testsupport::ShellQuote;

// Seconds in a day, the unit AddSeconds takes.
constexpr std::int64_t kDay = 86400;

desktop::CertEntry entry(const std::string& name, base::Time notAfter) {
  return testsupport::MadeUpCert(name, notAfter);
}

// [ok, error code] of an envelope, and the data alone.
std::string okCode(ServerFixture& f, const testsupport::Reply& r) { return f.jq(r.body, "[.ok, .error.code]"); }

TEST(Calls, ApplicationState) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-state");
  const auto r = f.call("app.state");
  // keys_unsorted keeps the order in which the keys were sent, so this fails on a reordered key as
  // well as on a missing or added one.
  EXPECT_EQ(f.jq(r.body, ".data | keys_unsorted"),
            R"(["version","buildDate","product","hotline","website","notice","tenantName","online","user","todo",)"
            R"("update","welcomed","platform","background","deviceId"])");
  // The answer carries the first 8 characters of the device id, upper-cased, and not the whole id.
  const std::string device = f.app->cfg().Get().DeviceID;
  EXPECT_EQ(
      f.jq(r.body,
           "[.data.version, .data.buildDate, .data.product, .data.user, .data.update, .data.platform, .data.deviceId]"),
      R"(["1.1.0","30/09/2026","Kestrova",null,null,"fake",")" + base::ToUpperASCII(device.substr(0, 8)) + "\"]");
  // The values may change freely; the test just wants them not to be empty.
  EXPECT_EQ(f.jq(r.body, "(.data.hotline | length > 0) and (.data.website | length > 0)"), "true");
  // A user without a session token is nobody.
  ASSERT_FALSE(f.app->cfg().Update([](desktop::Config& c) { c.SessionUser = desktop::Json{{"name", "An"}}; }));
  // The stored user has a name and the session has no token, so the state must answer null instead
  // of the name.
  EXPECT_EQ(f.jq(f.call("app.state").body, ".data.user"), "null");
}

TEST(Calls, PollShowAndScreens) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-poll");
  f.app->notices().notify("info", "Một", "thứ nhất", false);
  f.app->notices().notify("warn", "Hai", "thứ hai", false);
  // Asking from 0 returns both notices, oldest first, together with the empty job, the count, the
  // connection flag and the screen.
  const auto first = f.call("app.poll", R"({"since":0})");
  EXPECT_EQ(f.jq(first.body, "[.data.job, [.data.notices[].title], .data.todo, .data.online, .data.goto]"),
            R"([null,["Một","Hai"],0,false,""])");
  // The id comes out as number text and is spliced unquoted into the next body as since.
  const std::string newest = f.jq(first.body, ".data.notices[-1].id");
  // Nothing is newer than the newest notice, and the list is then null, not [].
  EXPECT_EQ(f.jq(f.call("app.poll", "{\"since\":" + newest + "}").body, ".data.notices"), "null");

  // Two screen requests before a poll: the second wins, once.
  EXPECT_EQ(f.call("app.show", R"({"screen":"settings"})").body, "{\"ok\":true}\n");
  f.app->OpenScreen("verify");
  // Of "settings" and "verify" the later one is kept, and this poll takes it; the next finds
  // nothing left.
  EXPECT_EQ(f.jq(f.call("app.poll").body, ".data.goto"), "\"verify\"");
  EXPECT_EQ(f.jq(f.call("app.poll").body, ".data.goto"), "\"\"");

  // Paths win over a screen; the answer comes before the file is analysed.
  const std::string pdf = f.dir + "/a.pdf";
  // Nine bytes with a PDF header and no pages: enough to get into the list.
  testsupport::WriteFile(pdf, "%PDF-1.4\n");
  EXPECT_EQ(f.call("app.show", "{\"paths\":[\"" + pdf + "\"],\"screen\":\"settings\"}").body, "{\"ok\":true}\n");
  // app.show answers before the file is opened on another task, so the row has to be waited for.
  EXPECT_TRUE(eventually([&] { return f.app->files().list().snapshot().size() == 1; }));
  // Opening files asks for the signing screen itself. Had the screen in the body been used as
  // well, "settings" could appear here.
  EXPECT_EQ(f.jq(f.call("app.poll").body, ".data.goto"), "\"sign\"");
  EXPECT_EQ(f.call("app.show", "{}").body, "{\"ok\":true}\n");
  // Three app.show calls, three raises: with a screen, with paths and with an empty body. The
  // direct OpenScreen call adds none.
  EXPECT_EQ(f.plat->CallsOf("ShowWindow").size(), 3u);
}

TEST(Calls, ABodyWithManyKeys) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-many-keys");
  // 200,000 unknown keys (4 MB, under the body limit) before the call's own: an ordered parse that
  // looks up every key among the ones before it needs minutes of processor time for this, a linear
  // one well under a second. The budget is the program's processor time, which a loaded machine
  // does not stretch as it stretches the time on the clock; curl waits longer than that.
  std::string body = "{";
  // The numbers are padded to 7 digits so the keys have equal length and differ only near the end:
  // 42 gives "parameter-0000042":42.
  for (int i = 0; i < 200000; ++i) {
    std::string digits = std::to_string(i);
    body += "\"parameter-" + std::string(7 - digits.size(), '0') + digits + "\":" + digits + ",";
  }
  // Two spellings of the same key, the wrong case first. Keys match in any case when there is no
  // exact one, so a reader that took the first match would open "verify".
  body += "\"SCREEN\":\"verify\",\"screen\":\"settings\"}";
  const std::string file = f.dir + "/many-keys.json";
  // The body goes through a file, because an argument of this size would not fit on a command
  // line.
  testsupport::WriteFile(file, body);
  // The server runs inside this process, so its work is counted here; curl is a separate process
  // and is not.
  const std::clock_t cpu = std::clock();
  // Built by hand rather than with f.call in order to raise curl's time limit far above the
  // budget. A slow parse then fails the comparison below instead of ending in a timeout.
  const auto r = f.curl("--max-time 600 -X POST" + f.tokenHeader() + " --data-binary @" + ShellQuote(file) +
                        " -H 'Content-Type: application/json' " + ShellQuote(f.url("/api/app.show")));
  const double seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  EXPECT_LT(seconds, 60.0) << "processor seconds of the call";
  ASSERT_EQ(r.status, 200) << r.out;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(f.jq(f.call("app.poll").body, ".data.goto"), "\"settings\"");  // the exact key wins
}

TEST(Calls, WindowLinksQuitAndLog) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-window");
  // Sizes at and just beyond the limits. The last row sends upper-case keys, which are accepted
  // when no exact key is present.
  struct Resize {
    std::string body;
    bool resized;
  } sizes[] = {
      {R"({"w":399,"h":300})", false},  {R"({"w":400,"h":300})", true}, {R"({"w":4000,"h":3000})", true},
      {R"({"w":400,"h":3001})", false}, {R"({"W":800,"H":600})", true},
  };
  for (const auto& c : sizes) {
    // The fake platform records its calls, so the record is emptied to count those of this case
    // alone.
    f.plat->ClearCalls();
    // A refused size answers ok as well; what tells the cases apart is whether the window was
    // resized.
    EXPECT_EQ(f.call("app.resize", c.body).body, "{\"ok\":true}\n") << c.body;
    EXPECT_EQ(f.plat->CallsOf("ResizeWindow").size(), c.resized ? 1u : 0u) << c.body;
  }
  // A fraction does not fit an int parameter and is an error, not a size rounded to 400.
  EXPECT_EQ(okCode(f, f.call("app.resize", R"({"w":400.5,"h":300})")), R"([false,"KX-999"])");

  // Covers the accepted prefixes, blanks around a link, an upper-case scheme and schemes that must
  // never reach the platform.
  struct Link {
    std::string url, opened;  // opened: "" when refused
  } links[] = {
      {"tel:0901234567", "tel:0901234567"},
      {"https://kestrova.vn/a", "https://kestrova.vn/a"},
      {"  http://a.vn  ", "http://a.vn"},
      {"mailto:a@b.vn", ""},
      {"ftp://a.vn", ""},
      {"HTTPS://a.vn", ""},
      {"javascript:alert(1)", ""},
  };
  for (const auto& c : links) {
    f.plat->ClearCalls();
    const auto r = f.call("app.openUrl", desktop::Json{{"url", c.url}}.dump());
    const auto calls = f.plat->CallsOf("OpenURL");
    if (c.opened.empty()) {
      // The refusal carries no detail, so the page gets the code and not the rejected link.
      EXPECT_EQ(f.jq(r.body, "[.ok, .error.code, .error.detail]"), R"([false,"KX-999",null])") << c.url;
      EXPECT_TRUE(calls.empty()) << c.url;
    } else {
      EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.url;
      ASSERT_EQ(calls.size(), 1u);
      // What was opened is the trimmed link, which the row with blanks on both sides shows.
      EXPECT_EQ(calls[0].args.at(0), c.opened);
    }
  }

  EXPECT_EQ(f.call("app.logError", R"({"where":"js","message":"x is undefined"})").body, "{\"ok\":true}\n");
  // Logf's two arguments must both arrive, in the order where, then message.
  EXPECT_NE(f.log().find("GIAO DIỆN js: x is undefined"), std::string::npos);
  EXPECT_EQ(f.call("app.openLogs").body, "{\"ok\":true}\n");
  ASSERT_EQ(f.plat->CallsOf("OpenPath").size(), 1u);
  EXPECT_EQ(f.plat->CallsOf("OpenPath")[0].args.at(0), sys::JoinPath(f.app->dataDir(), "logs"));
  EXPECT_EQ(f.call("app.hide").body, "{\"ok\":true}\n");  // no hiding capability: nothing

  // The answer comes first; the quit follows.
  EXPECT_EQ(f.call("app.quit").body, "{\"ok\":true}\n");
  // Quit follows on another task after 150 ms, so it cannot be expected as soon as the answer is
  // in.
  EXPECT_TRUE(eventually([&] { return !f.plat->CallsOf("Quit").empty(); }));
}

TEST(Calls, WelcomeAndSettings) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-settings");
  const auto w = f.call("app.welcome", R"({"shareCerts":false,"phone":"0901 234 567"})");
  EXPECT_EQ(f.jq(w.body, "[.ok, .data.welcomed]"), "[true,true]");
  // ShareCerts is optional in the settings. A "no" given on the welcome page must be stored as
  // false, which differs from never having been asked.
  EXPECT_FALSE(*f.app->cfg().Get().ShareCerts);

  const auto get = f.call("settings.get");
  // The key order is part of the check here too.
  EXPECT_EQ(
      f.jq(get.body, ".data | keys_unsorted"),
      R"(["outputDir","autoConvert","compress","compressQuality","useTsa","tsaUrl","policyTsa","reason","location",)"
      R"("nameSuffix","background","autostart","expiryReminder","shareCerts","contactPhone","defaultTemplate",)"
      R"("defaultBoxes","autoSignPerDay"])");
  // The rows run in order on the same settings and later ones build on earlier ones:
  // {"reason":null} expects the "Duyệt" saved before it, and the time server of the last accepted
  // change.
  struct Case {
    std::string body, filter, want;
  } cases[] = {
      {R"({"compressQuality":5})", ".data.compressQuality", "80"},
      {R"({"compressQuality":10})", ".data.compressQuality", "10"},
      {R"({"autoSignPerDay":0})", ".data.autoSignPerDay", "50"},
      {R"({"autoSignPerDay":1001})", ".data.autoSignPerDay", "50"},
      {R"({"autoSignPerDay":1000})", ".data.autoSignPerDay", "1000"},
      {R"({"reason":"  Duyệt  ","location":" Hà Nội "})", "[.data.reason, .data.location]", R"(["Duyệt","Hà Nội"])"},
      {R"({"nameSuffix":" _đã:ký/ "})", ".data.nameSuffix", R"("_đãký")"},
      {R"({"tsaUrl":" http://tsa.vn ","useTsa":true})", "[.data.tsaUrl, .data.useTsa]", R"(["http://tsa.vn",true])"},
      {R"({"tsaUrl":"ftp://tsa.vn","reason":"khác"})", "[.ok, .error.code, .error.detail]",
       R"([false,"KX-305","địa chỉ máy chủ dấu thời gian phải bắt đầu bằng http:// hoặc https://"])"},
      {R"({"reason":null})", "[.data.reason, .data.tsaUrl]", R"(["Duyệt","http://tsa.vn"])"},
      {R"({"tsaUrl":"   "})", ".data.tsaUrl", R"("")"},
      {R"({"defaultTemplate":"invisible"})", ".data.defaultTemplate", R"("invisible")"},
      {R"({"defaultTemplate":"khong-co"})", ".data.defaultTemplate", R"("invisible")"},
      {R"({"autostart":true})", ".data.autostart", "true"},
      {R"({"compress":"yes"})", "[.ok, .error.code]", R"([false,"KX-999"])"},
  };
  for (const auto& c : cases) {
    // A value outside its range is replaced by the default and not by the nearest limit: quality 5
    // gives 80 while 10 is kept, and 1001 signatures a day give 50 while 1000 is kept. The row
    // with an ftp address also sends a new reason, and the later null row shows that neither was
    // saved.
    EXPECT_EQ(f.jq(f.call("settings.save", c.body).body, c.filter), c.want) << c.body;
  }
  // A changed consent sets "welcomed" again and starts a hello; the same answer does not.
  EXPECT_EQ(f.jq(f.call("settings.save", R"({"shareCerts":true})").body, ".data.shareCerts"), "true");
}

TEST(Calls, OutputFolder) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-folder");
  const std::string before = f.app->cfg().Get().OutputDir;
  // A plain file in the parent's place makes creating the folder fail whatever rights the test
  // runs with, where a read-only folder would not stop a superuser.
  const std::string blocker = f.dir + "/a-file";
  testsupport::WriteFile(blocker, "x");
  // Each refusal names the folder it could not use: a blank one as not chosen, a relative one
  // (it would follow the working folder), one under a file.
  struct Case {
    std::string path, named;
  } cases[] = {
      {"   ", "(chưa chọn)"},
      {"ra/noi-khac", "ra/noi-khac"},
      {blocker + "/con", blocker + "/con"},
  };
  for (const auto& c : cases) {
    const auto r = f.call("folder.setOutput", desktop::Json{{"path", c.path}}.dump());
    // The whole message is compared, so the folder must be named exactly as it was sent.
    EXPECT_EQ(f.jq(r.body, "[.ok, .error.code, .error.message]"),
              desktop::Json::array({false, "KX-213", "Không ghi được tệp vào thư mục “" + c.named + "”."}).dump())
        << c.path;
    // A refused folder must leave the old one in use, not an empty setting.
    EXPECT_EQ(f.app->cfg().Get().OutputDir, before) << c.path;
  }
  // The folder does not exist yet and its name has a space and accented letters, so creation and
  // encoding are tested together.
  const std::string out = f.dir + "/đã ký";
  EXPECT_EQ(f.jq(f.call("folder.setOutput", desktop::Json{{"path", out}}.dump()).body, ".data.outputDir"),
            desktop::Json(out).dump());

  // Until onPickFolder is set, the fake platform reports that it has no dialogs. An empty path
  // from it, set next, plays a cancelled dialog.
  EXPECT_EQ(f.call("folder.pick").body, "{\"ok\":true,\"data\":{\"needPrompt\":true}}\n");
  f.plat->onPickFolder = [] { return base::Result<std::string>(std::string()); };
  EXPECT_EQ(f.call("folder.pick").body, "{\"ok\":true,\"data\":{\"path\":\"\"}}\n");
  // Runs on the folder saved above.
  EXPECT_EQ(f.call("folder.openOutput").body, "{\"ok\":true}\n");
}

TEST(Calls, Certificates) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-certs");
  const base::Time now = f.clock->Now();
  // The expired certificate stands first on purpose: taking simply the first of the list would
  // give the wrong selection.
  f.plat->certs = {entry("Hết hạn", now.AddSeconds(-10 * kDay)), entry("Còn hạn", now.AddSeconds(300 * kDay))};
  const std::string expired = f.plat->certs[0].Info.Thumbprint, valid = f.plat->certs[1].Info.Thumbprint;
  // The fake token knows one key, that of the valid certificate, with this PIN.
  f.plat->AddKey(valid, {"246810", [](std::string_view) { return base::Result<std::string>(std::string("chữ ký")); }});

  // The remembered certificate is gone: the first that has not expired.
  ASSERT_FALSE(f.app->cfg().Update([](desktop::Config& c) { c.Cert = "ABSENT"; }));
  // The certificates were placed after the program started, so the list is asked to read them
  // afresh.
  const auto list = f.call("certs.list", R"({"refresh":true})");
  EXPECT_EQ(f.jq(list.body, "[(.data.certs | length), .data.selected]"), "[2,\"" + valid + "\"]");
  // Sent in lower case and expected in upper case in the settings.
  EXPECT_EQ(f.call("certs.select", "{\"thumb\":\"" + base::ToLowerASCII(expired) + "\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(f.app->cfg().Get().Cert, expired);
  // An explicit choice is respected although that certificate has expired; the fallback to a valid
  // one applies to a missing certificate.
  EXPECT_EQ(f.jq(f.call("certs.list").body, ".data.selected"), "\"" + expired + "\"");

  // Automatic signing needs a saved PIN first.
  const auto on = f.call("certs.autoSign", "{\"thumb\":\"" + valid + "\",\"on\":true}");
  // The refusal must tell the user what to do first, so the advice is checked along with the code.
  EXPECT_EQ(f.jq(on.body, "[.ok, .error.code, .error.fix[0]]"),
            R"([false,"KX-114","Tự động ký cần lưu mã PIN trước: tích Lưu mã PIN cho chữ ký này."])");
  // Switching off works without a PIN and although it was never on.
  EXPECT_EQ(f.call("certs.autoSign", "{\"thumb\":\"" + valid + "\",\"on\":false}").body, "{\"ok\":true}\n");

  // A PIN of blanks never reaches the token; a good one is sealed and kept.
  EXPECT_EQ(okCode(f, f.call("certs.savePin", "{\"thumb\":\"" + valid + "\",\"pin\":\"   \"}")), R"([false,"KX-112"])");
  // The blank PIN has to be stopped before the token is asked, since tokens commonly count wrong
  // attempts.
  EXPECT_TRUE(f.plat->CallsOf("TestPIN").empty());
  EXPECT_EQ(f.call("certs.savePin", "{\"thumb\":\"" + base::ToLowerASCII(valid) + "\",\"pin\":\"246810\"}").body,
            "{\"ok\":true}\n");
  // The call sent the thumbprint in lower case; the PIN must be found under the upper-case one, or
  // signing would not see it.
  EXPECT_EQ(f.app->cfg().Get().SavedPins.count(valid), 1u);
  // The same request that was refused above passes now that a PIN is saved.
  EXPECT_EQ(f.call("certs.autoSign", "{\"thumb\":\"" + valid + "\",\"on\":true}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(f.app->cfg().Get().AutoSign.at(valid));
  EXPECT_EQ(f.call("certs.forgetPin", "{\"thumb\":\"" + valid + "\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(f.app->cfg().Get().SavedPins.count(valid), 0u);
  // A thumbprint that matches no certificate gets a different code from a PIN that is unusable.
  EXPECT_EQ(okCode(f, f.call("certs.savePin", R"({"thumb":"ABCD","pin":"1357"})")), R"([false,"KX-101"])");

  // A malformed PIN body: refused, and no PIN character in the answer or the log.
  const auto bad = f.call("certs.savePin", "{\"thumb\":\"" + valid + "\",\"pin\":\"97531\"");
  EXPECT_EQ(okCode(f, bad), R"([false,"KX-999"])");
  const auto wrongType = f.call("certs.savePin", "{\"thumb\":\"" + valid + "\",\"pin\":97531}");
  EXPECT_EQ(okCode(f, wrongType), R"([false,"KX-999"])");
  // Looks for the PIN of the refused bodies and for the one saved earlier, in both answers and in
  // the whole log so far.
  for (const std::string& text : {bad.body, wrongType.body, f.log()}) {
    EXPECT_EQ(text.find("97531"), std::string::npos);
    EXPECT_EQ(text.find("246810"), std::string::npos);
  }
}

// With the data folder's disk full, every call that saves answers KX-214 and keeps nothing: the
// settings read back, and the next start, show what was there before.
TEST(Calls, AFullDiskKeepsNothingAndSaysSo) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-disk-full");
  const base::Time now = f.clock->Now();
  // Two certificates, so that selecting and saving a PIN for the second would visibly change the
  // settings.
  f.plat->certs = {entry("Một", now.AddSeconds(300 * kDay)), entry("Hai", now.AddSeconds(300 * kDay))};
  const std::string one = f.plat->certs[0].Info.Thumbprint, two = f.plat->certs[1].Info.Thumbprint;
  for (const std::string& t : {one, two}) {
    f.plat->AddKey(t, {"246810", [](std::string_view) { return base::Result<std::string>(std::string("chữ ký")); }});
  }
  ASSERT_EQ(f.jq(f.call("certs.list", R"({"refresh":true})").body, ".ok"), "true");
  // With a PIN saved for the first certificate, forgetPin has something to remove and autoSign
  // gets past its own check. Both then fail at the save, which is what is being tested.
  ASSERT_EQ(f.call("certs.savePin", "{\"thumb\":\"" + one + "\",\"pin\":\"246810\"}").body, "{\"ok\":true}\n");
  // A second template is needed because deleting the last one is refused with a different code.
  const auto saved = f.call("templates.save", R"({"template":{"name":"Thứ hai","width":190,"height":60}})");
  // jq's output keeps the quotes around the id, so it goes into the delete body as it is.
  const std::string second = f.jq(saved.body, ".data.saved");
  ASSERT_EQ(second.rfind("\"mau-", 0), 0u) << saved.body;

  // The settings are compared as text, so a change in any field shows. The answer of settings.get
  // is kept as well, to catch a view that differs from what is stored.
  const std::string before = desktop::ConfigText(f.app->cfg().Get());
  const std::string settingsBefore = f.call("settings.get").body;
  const bool autostartBefore = f.plat->Autostart();
  // Replaces the writing of the settings file with one that fails as a full disk does. It is
  // installed after the preparations, which have to be saved for real.
  f.app->cfg().SetWriter([](const std::string& path, const std::string&) {
    return base::Error(std::make_shared<sys::FileError>("write", path + ".tmp-0123456789abcdef", 28,
                                                        sys::FileErrorKind::DiskFull, "No space left on device"));
  });
  // Each body would change something if it were saved, so unchanged settings afterwards prove that
  // the failed save was undone in memory too.
  struct Case {
    std::string call, body;
  } cases[] = {
      {"certs.select", "{\"thumb\":\"" + two + "\"}"},
      {"certs.savePin", "{\"thumb\":\"" + two + "\",\"pin\":\"246810\"}"},
      {"certs.forgetPin", "{\"thumb\":\"" + one + "\"}"},
      {"certs.autoSign", "{\"thumb\":\"" + one + "\",\"on\":true}"},
      {"settings.save", R"({"reason":"Duyệt","autostart":true,"shareCerts":true})"},
      {"folder.setOutput", desktop::Json{{"path", f.dir + "/nơi khác"}}.dump()},
      {"app.welcome", R"({"shareCerts":true,"phone":"0901 234 567"})"},
      {"templates.save", R"({"template":{"name":"Thứ ba","width":190,"height":60},"setDefault":true})"},
      {"templates.delete", "{\"id\":" + second + "}"},
      {"files.setBoxes", R"({"ids":[],"boxes":[{"page":1,"x":0.1,"y":0.1,"w":190,"h":60}],"saveDefault":true})"},
  };
  for (const auto& c : cases) {
    // The same code is expected whichever call hit the full disk, so the page can explain it in
    // one way.
    EXPECT_EQ(okCode(f, f.call(c.call, c.body)), R"([false,"KX-214"])") << c.call;
    EXPECT_EQ(desktop::ConfigText(f.app->cfg().Get()), before) << c.call;
    EXPECT_EQ(f.call("settings.get").body, settingsBefore) << c.call;
  }
  // settings.save asked for autostart, which lives in the platform and not in the settings file.
  // It must not stay on after the save failed.
  EXPECT_EQ(f.plat->Autostart(), autostartBefore);
  EXPECT_NE(f.log().find("LỖI lưu cấu hình: [KX-214] Ổ đĩa lưu tệp đã đầy."), std::string::npos) << f.log();

  // The next start reads what the calls answered.
  f.app->cfg().SetWriter(nullptr);
  // The running program is destroyed before another is made on the same data folder, so the second
  // one reads the file and not what the first held in memory.
  f.program.reset();
  auto again = f.make();
  ASSERT_TRUE(again);
  // Equal text means the failed writes left the file on disk intact as well.
  EXPECT_EQ(desktop::ConfigText(again->cfg().Get()), before);
}

// The stamp that signing draws in a box without a size of its own on an A3 page (the template's
// box enlarged for the larger page) is the settings' preview enlarged: its text fills the box as
// the preview's fills the template's own; the positioning screen's preview of that box agrees.
TEST(Calls, StampOnAnA3PageIsThePreviewEnlarged) {
  KX_REQUIRE_TOOLS("curl", "jq", "base64", "identify");
  ServerFixture f("calls-a3-stamp");
  const sigappear::Template t = sigappear::Default();  // automatic text size
  // A fixed text size would not grow with the box and the comparison would mean nothing, so the
  // test insists on the automatic one.
  ASSERT_LE(t.FontSize, 0);
  // Numbers the previews so that a later one does not overwrite an earlier picture.
  int files = 0;
  // The height of what is drawn (ImageMagick's trim box) over the picture's height.
  auto share = [&](const std::string& png) {
    // The format prints the height and then the trim box, such as "240 700x180+30+28". The digits
    // between the x and the plus are the drawn height, here 180, and 180 / 240 gives a share of
    // 0.75.
    const std::string dims = RunTool("identify -format '%h %@' " + ShellQuote(png)).output;
    const std::size_t space = dims.find(' '), x = dims.find('x', space), plus = dims.find('+', x);
    EXPECT_TRUE(space != std::string::npos && x != std::string::npos && plus != std::string::npos) << dims;
    // Expectations do not stop a lambda, so it returns before substr could be given a missing
    // position.
    if (plus == std::string::npos) return 0.0;
    return std::stod(dims.substr(x + 1, plus - x - 1)) / std::stod(dims.substr(0, space));
  };
  // size is the tail of the JSON body: empty for the settings' preview, or ",\"w\":..,\"h\":.."
  // for the positioning screen's.
  auto previewOf = [&](const std::string& size) {
    const auto r = f.call("templates.preview", "{\"template\":" + api::ToJSON(t).dump() + size + "}");
    const std::string url = f.jq(r.body, ".data.image");
    EXPECT_EQ(url.rfind("\"data:image/png;base64,", 0), 0u) << r.body;
    const std::string png = f.dir + "/preview-" + std::to_string(++files) + ".png";
    // The first 23 characters are the opening quote and the 22 of "data:image/png;base64,". Taking
    // 24 less than the whole length also drops the closing quote.
    testsupport::WriteFile(png + ".b64", url.substr(23, url.size() - 24));
    RunTool("base64 -d " + ShellQuote(png + ".b64") + " > " + ShellQuote(png));
    return png;
  };

  pdf::Page a3;
  a3.MediaBox = a3.CropBox = {0, 0, 841.89, 1190.55};
  desktop::Box box;
  // Page and position alone are set. The box has no width or height, so the size has to come from
  // the template and the page.
  box.Page = 1;
  box.X = box.Y = 0.5;
  desktop::CertEntry cert;
  cert.Info.SubjectCN = "NGUYỄN VĂN A";
  desktop::Config cfg = f.app->cfg().Get();
  // Makes the template under test the only one in this copy of the settings; the program's own are
  // not touched.
  cfg.Templates = {t};
  desktop::AppearanceCache cache(f.app->gallery().dir());
  // Calls the code that signing uses directly, so no key and no real PDF are needed.
  auto placed = desktop::placements({a3}, desktop::SigGroup{"AB", {box}, false}, cert, f.clock->Now(), cfg, cache,
                                    "a3.pdf");
  ASSERT_TRUE(placed.ok() && placed->size() == 1u);
  const pdf::Placement& p = placed->front();
  // The template's 190 points grow with the page's width: 190 * 841.89 / 595.28 is about 268.71.
  EXPECT_NEAR(p.DispW, 190 * 841.89 / 595.28, 0.01);
  // Appearance draws when called, for the size it is given; here that is the size the placement
  // chose.
  auto drawn = p.Appearance(p.DispW, p.DispH);
  // The pointer is tested as well as the result, because it is dereferenced below.
  ASSERT_TRUE(drawn.ok() && *drawn) << drawn.error().Message();
  auto png = image::EncodePNG(**drawn);
  ASSERT_TRUE(png.ok());
  const std::string stamp = f.dir + "/stamp.png";
  testsupport::WriteFile(stamp, *png);

  // The three pictures differ in pixels, so their shares of the height are compared and not the
  // heights themselves.
  const double settings = share(previewOf("")),
               positioning = share(
                   previewOf(",\"w\":" + desktop::Json(p.DispW).dump() + ",\"h\":" + desktop::Json(p.DispH).dump()));
  const double signed_ = share(stamp);
  // Guards the comparisons below: three nearly blank pictures would agree with one another too.
  EXPECT_GT(settings, 0.3);
  EXPECT_NEAR(signed_, settings, 0.02);
  // Tighter than the line above, since both pictures are drawn for the same box.
  EXPECT_NEAR(positioning, signed_, 0.01);
}

TEST(Calls, Templates) {
  KX_REQUIRE_TOOLS("curl", "jq", "base64", "identify");
  ServerFixture f("calls-templates");
  const auto list = f.call("templates.list");
  EXPECT_EQ(f.jq(list.body, ".data | keys_unsorted"), R"(["templates","default"])");
  const std::string firstID = f.jq(list.body, ".data.templates[0].id");

  // "invisible" names a built-in choice and cannot be overwritten by a saved template, so the
  // record must get a new id of its own. The name is trimmed on the way.
  const auto saved = f.call(
      "templates.save",
      R"({"template":{"id":"invisible","name":"  Mẫu mới  ","width":190,"height":60},"setDefault":true})");
  const std::string id = f.jq(saved.body, ".data.saved");
  EXPECT_TRUE(std::regex_match(id, std::regex("\"mau-[0-9a-f]{8}\""))) << saved.body;
  // The colour was not sent, so the one shown is the default filled in while reading.
  EXPECT_EQ(f.jq(saved.body, "[.data.default, (.data.templates[-1] | .name, .color)]"),
            "[" + id + ",\"Mẫu mới\",\"#D0021B\"]");
  // An id that exists replaces that template in place: the list keeps its length of 2 and just the
  // name changes.
  const auto again = f.call("templates.save",
                            "{\"template\":{\"id\":" + id + ",\"name\":\"Đổi tên\",\"width\":190,\"height\":60}}");
  EXPECT_EQ(f.jq(again.body, "[(.data.templates | length), .data.templates[-1].name]"), R"([2,"Đổi tên"])");
  // An image name that climbs out of the gallery folder must be answered as an image that was not
  // found.
  const auto noImage = f.call("templates.save",
                              R"({"template":{"name":"Ảnh","imageFile":"../../etc/passwd","width":190,"height":60}})");
  EXPECT_EQ(f.jq(noImage.body, "[.ok, .error.code, (.error.message | contains(\"không tìm thấy ảnh đã chọn\"))]"),
            R"([false,"KX-402",true])");

  // Deleting the default moves it to the first remaining; the last one stays.
  EXPECT_EQ(f.jq(f.call("templates.delete", "{\"id\":" + id + "}").body, ".data.default"), firstID);
  EXPECT_EQ(f.jq(f.call("templates.delete", "{\"id\":" + firstID + "}").body, "[.ok, .error.code]"),
            R"([false,"KX-402"])");

  // The preview of a template without a size: 190 x 60 points at 4 pixels per point; sizes asked
  // are held to a box's bounds (a text is refused).
  struct Size {
    std::string wh, want;
  } sizes[] = {
      {R"("w":0,"h":0)", "760x240"},
      {R"("w":1e308,"h":1e-308)", "4000x26"},  // 1200 x 8 points, within the largest picture
      {R"("w":100,"h":50)", "400x200"},
      {R"("w":-5,"h":30)", "760x240"},
  };
  for (const auto& s : sizes) {
    // The template has a name and no size, so what comes out depends on the defaults and on w and
    // h alone.
    const auto r = f.call("templates.preview", "{\"template\":{\"name\":\"Thử\"}," + s.wh + "}");
    const std::string url = f.jq(r.body, ".data.image");
    ASSERT_EQ(url.rfind("\"data:image/png;base64,", 0), 0u) << r.body;
    const std::string png = f.dir + "/preview.png";
    testsupport::WriteFile(f.dir + "/preview.b64", url.substr(23, url.size() - 24));
    RunTool("base64 -d " + ShellQuote(f.dir + "/preview.b64") + " > " + ShellQuote(png));
    const std::string dims = RunTool("identify -format '%wx%h' " + ShellQuote(png)).output;
    EXPECT_EQ(dims, s.want) << s.wh;
  }
  EXPECT_EQ(okCode(f, f.call("templates.preview", R"({"template":{"name":"x"},"w":"wide"})")), R"([false,"KX-999"])");
  EXPECT_EQ(f.call("templates.pickImage").body, "{\"ok\":true,\"data\":{\"needPrompt\":true}}\n");
  f.plat->onPickImage = [] { return base::Result<std::string>(std::string()); };
  // Cancelled means no data key at all, unlike the answer above, which asks the page to prompt.
  EXPECT_EQ(f.call("templates.pickImage").body, "{\"ok\":true}\n");
  EXPECT_EQ(f.jq(f.call("templates.gallery").body, "[.ok, (.data | keys_unsorted)]"), R"([true,["builtin","mine"]])");
}

TEST(Calls, FileList) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-files");
  const std::string pdf = f.dir + "/a.pdf", doc = f.dir + "/b.docx";
  testsupport::WriteFile(pdf, "%PDF-1.4\n");
  testsupport::WriteFile(doc, "PK");
  // One path of the three does not exist. It must be listed as an error without stopping the other
  // two from being added.
  const auto added = f.call("files.add", desktop::Json{{"paths", {pdf, doc, f.dir + "/missing.pdf"}}}.dump());
  EXPECT_EQ(f.jq(added.body, "[.data.added, [.data.errors[].code], (.data.view | keys_unsorted), .data.view.checked]"),
            R"([2,["KX-211"],["rows","totalSize","checked"],2])");
  // The ids keep their JSON quotes, so they are spliced into later bodies without adding any.
  const std::string a = f.jq(added.body, ".data.view.rows[0].id"), b = f.jq(added.body, ".data.view.rows[1].id");
  // The raw string needs the delimiter j because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(f.jq(added.body, ".data.view.rows[0] | [.sizeText, .boxText, .templateName, .outputName]"),
            R"j(["9 byte","Trang cuối (mặc định)","Mẫu mặc định",""])j");

  // Only the given fields change; an unknown template id shows the template it falls back to.
  const auto upd = f.call("files.update",
                          "{\"ids\":[" + a + ",\"khong-co\"],\"checked\":false,\"template\":\"khong-co\"}");
  // The unknown id in the request is skipped. The count of ticked rows falls from 2 to 1, and the
  // second row keeps its tick.
  EXPECT_EQ(f.jq(upd.body,
                 ".data | [.checked, .rows[0].checked, .rows[0].template, .rows[0].templateName, .rows[1].checked]"),
            R"([1,false,"khong-co","Mẫu mặc định",true])");
  // With no fields given, the values set a moment ago must stay; a missing field read as false or
  // empty would lose the template.
  EXPECT_EQ(f.jq(f.call("files.update", "{\"ids\":[" + a + "]}").body, ".data.rows[0] | [.checked, .template]"),
            R"([false,"khong-co"])");

  // 60 boxes keep the first 50, cleaned; the defaults change only when asked.
  desktop::Json boxes = desktop::Json::array();
  // Each value is out of bounds in its own way, and the certificate is in lower case.
  for (int i = 0; i < 60; ++i)
    boxes.push_back({{"page", -3}, {"x", -0.2}, {"y", 1.5}, {"w", 5}, {"h", 2000}, {"cert", "ab"}});
  // Here dump() adds the quotes, so those around the id are cut off first.
  const auto set = f.call("files.setBoxes",
                          desktop::Json{{"ids", {a.substr(1, a.size() - 2)}}, {"boxes", boxes}}.dump());
  EXPECT_EQ(f.jq(set.body, ".data.rows[0].boxes | [length, .[0]]"),
            R"([50,{"page":0,"x":0,"y":1,"w":10,"h":1200,"cert":"AB"}])");
  // saveDefault was not sent, so fifty boxes on a row leave the defaults empty.
  EXPECT_EQ(f.app->cfg().Get().DefaultBoxes, desktop::Json::array());
  // No ids and saveDefault on: the defaults change while no row does.
  f.call("files.setBoxes",
         desktop::Json{{"ids", desktop::Json::array()}, {"boxes", {boxes[0]}}, {"saveDefault", true}}.dump());
  EXPECT_EQ(f.app->cfg().Get().DefaultBoxes.size(), 1u);
  // An empty list is a value like any other: it clears the row's boxes and, with saveDefault, the
  // defaults.
  const auto cleared = f.call("files.setBoxes", "{\"ids\":[" + a + "],\"boxes\":[],\"saveDefault\":true}");
  EXPECT_EQ(f.jq(cleared.body, ".data.rows[0].boxes"), "[]");
  EXPECT_EQ(f.app->cfg().Get().DefaultBoxes, desktop::Json::array());

  // The third item of want says whether the message names the missing signed file. files.reveal
  // does so even for an unknown row; the other calls do not.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"files.reveal", "{\"id\":" + a + "}", R"([false,"KX-211",true])"},
      {"files.reveal", R"({"id":"khong-co"})", R"([false,"KX-211",true])"},
      {"files.openExternal", R"({"id":"khong-co"})", R"([false,"KX-211",false])"},
      {"verify.row", R"({"id":"khong-co"})", R"([false,"KX-211",false])"},
      {"files.preview", R"({"id":"khong-co"})", R"([false,"KX-211",false])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        f.jq(f.call(c.name, c.body).body, "[.ok, .error.code, (.error.message | contains(\"(chưa có file đã ký)\"))]"),
        c.want)
        << c.name << " " << c.body;
  }
  const auto word = f.call("verify.row", "{\"id\":" + b + "}");
  EXPECT_EQ(f.jq(word.body, "[.error.code, .error.fix[0]]"),
            R"(["KX-215","File này chưa phải PDF nên chưa có chữ ký để kiểm tra."])");
  // This row has no signed output, so the source file is the one opened.
  EXPECT_EQ(f.call("files.openExternal", "{\"id\":" + a + "}").body, "{\"ok\":true}\n");
  EXPECT_EQ(f.plat->CallsOf("OpenPath").back().args.at(0), pdf);

  // A row whose PDF cannot be read still previews, with no pages; the same file keeps its url.
  const auto prev = f.call("files.preview", "{\"id\":" + a + ",\"which\":\"source\"}");
  EXPECT_EQ(f.jq(prev.body, "[.data.pages, .data.name, (.data.url | test(\"^/pdf/[0-9a-f]{32}$\"))]"),
            R"([0,"a.pdf",true])");
  // Leaving which out on an unsigned row shows the same source, and a file already registered
  // keeps its address instead of getting a new one.
  EXPECT_EQ(f.jq(f.call("files.preview", "{\"id\":" + a + "}").body, ".data.url"), f.jq(prev.body, ".data.url"));

  EXPECT_EQ(f.call("files.pick").body.find("{\"ok\":true,\"data\":{\"needPrompt\":true}}"), 0u);
  f.plat->onPickFiles = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>()); };
  // A cancelled pick still answers the full view, so the two rows remain on the page.
  EXPECT_EQ(f.jq(f.call("files.pick").body, "[.data.added, .data.errors, (.data.view.rows | length)]"), "[0,null,2]");
  EXPECT_EQ(f.call("verify.pick").body, "{\"ok\":true}\n");  // cancelled

  EXPECT_EQ(f.jq(f.call("files.remove", "{\"ids\":[" + a + "," + b + "]}").body, ".data.rows"), "[]");
  // No job has been started in this program, which gives "data":null; cancelling is accepted all
  // the same.
  EXPECT_EQ(f.call("sign.status").body, "{\"ok\":true,\"data\":null}\n");
  EXPECT_EQ(f.call("sign.cancel").body, "{\"ok\":true}\n");
  EXPECT_EQ(okCode(f, f.call("verify.file", desktop::Json{{"path", f.dir + "/missing.pdf"}}.dump())),
            R"([false,"KX-211"])");
}

#ifndef _WIN32
// Paths the pages give that name a named pipe (a drop, a typed path): each call that would open
// one answers at once with the coded refusal, instead of waiting for a writer for ever.
TEST(Calls, ANamedPipeIsRefusedAtOnce) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-fifo");
  const std::string pdf = f.dir + "/hợp đồng.pdf", png = f.dir + "/dấu.png";
  // Opening a pipe for reading blocks until someone writes to it. Nobody does here, so a call that
  // opened one would hang.
  ASSERT_EQ(::mkfifo(pdf.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(png.c_str(), 0600), 0);
  // Turns a hang into a failed expectation after a minute instead of a test run that never ends.
  const std::string quick = " --max-time 60";
  const std::string refused = R"([false,"KX-211",true])";
  const std::string isPipe = R"([.ok, .error.code, (.error.fix[0] | contains("ống dẫn"))])";
  struct Case {
    std::string call, body;
  } cases[] = {
      {"verify.file", desktop::Json{{"path", pdf}}.dump()},
      {"big.info", desktop::Json{{"path", pdf}}.dump()},
      {"templates.importImage", desktop::Json{{"path", png}}.dump()},
  };
  for (const auto& c : cases) {
    // Sent with curl directly, for the time limit.
    const auto r = f.curl("-X POST" + f.tokenHeader() + quick + " --data-binary " + ShellQuote(c.body) + " " +
                          ShellQuote(f.url("/api/" + c.call)));
    EXPECT_EQ(f.jq(r.body, isPipe), refused) << c.call << " " << r.out << r.body;
  }
  const auto added = f.curl("-X POST" + f.tokenHeader() + quick + " --data-binary " +
                            ShellQuote(desktop::Json{{"paths", {pdf}}}.dump()) + " " +
                            ShellQuote(f.url("/api/files.add")));
  // files.add itself succeeds; the refusal stands in its list of errors, as for a missing file.
  EXPECT_EQ(f.jq(added.body, R"([.data.added, [.data.errors[] | .code, (.fix[0] | contains("ống dẫn"))]])"),
            R"([0,["KX-211",true]])")
      << added.body;
  // A preview whose file became a named pipe is not found.
  const std::string id = f.srv->registerPreview(pdf);
  const auto preview = f.curl(f.tokenHeader() + quick + " " + ShellQuote(f.url("/pdf/" + id)));
  EXPECT_EQ(preview.status, 404) << preview.out;
}
#endif

TEST(Calls, RemovingFilesWaitsForTheJob) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-remove");
  const std::string pdf = f.dir + "/a.pdf";
  testsupport::WriteFile(pdf, "%PDF-1.4\n");
  f.app->files().add({pdf}, false);
  // Takes the job slot without signing anything, so the busy state lasts exactly until finish()
  // below.
  ASSERT_TRUE(f.app->runner().jobs().begin("batch", 1).ok());
  const std::string id = f.app->files().list().snapshot().at(0).ID;
  const auto busy = f.call("files.remove", "{\"ids\":[\"" + id + "\"]}");
  EXPECT_EQ(f.jq(busy.body, "[.ok, .error.code, .error.detail]"),
            R"([false,"KX-120","đang ký, hãy chờ xong rồi xóa file"])");
  // The refusal must come before the removal, so the row is still there.
  EXPECT_EQ(f.app->files().list().snapshot().size(), 1u);
  EXPECT_EQ(f.jq(f.call("sign.status").body, ".data.running"), "true");
  f.app->runner().jobs().finish();
  EXPECT_EQ(f.jq(f.call("files.remove", "{\"ids\":[\"" + id + "\"]}").body, ".data.rows"), "[]");
  // The record outlives the job: it is still answered, now with running false, where a program
  // that never had a job answers null.
  EXPECT_EQ(f.jq(f.call("sign.status").body, ".data.running"), "false");
}

// The job calls over the fake platform: what they refuse before a job begins, and the job
// record they answer once one has.
TEST(Calls, SigningJobs) {
  KX_REQUIRE_TOOLS("curl", "jq");
  ServerFixture f("calls-jobs");
  const std::string pdf = f.dir + "/hop-dong.pdf", doc = f.dir + "/b.docx";
  // A real three-page PDF this time, because big.info has to count its pages.
  testsupport::WriteFile(pdf, pdftest::ClassicPDF(pdftest::PagesObjects(3)));
  testsupport::WriteFile(doc, "PK");
  f.app->files().add({pdf}, false);
  const std::string id = f.app->files().list().snapshot().at(0).ID;
  // A clock measured just now: the jobs never ask a time server.
  ASSERT_FALSE(f.app->cfg().Update([&](desktop::Config& c) {
    c.Clock.MeasuredAt = f.clock->Now();
    c.Clock.Source = "test";
  }));
  // Waits for a record that exists and has stopped; a missing snapshot does not count as finished.
  auto finished = [&] {
    return eventually([&] {
      auto j = f.app->runner().jobs().snapshot();
      return j && !j->Running;
    });
  };

  // Blank thumbprints in cert and in certs count as none chosen. The big.sign rows show that a
  // missing certificate and a missing file are told apart by their codes.
  struct Case {
    std::string name, body, want;  // want: [ok, code] of the answer
  } refused[] = {
      {"sign.start", "{}", R"([false,"KX-211"])"},
      {"sign.start", "{\"rows\":[\"" + id + "\"],\"cert\":\"  \",\"certs\":[\" \"]}", R"([false,"KX-101"])"},
      {"sign.start", R"({"rows":"abc"})", R"([false,"KX-999"])"},
      {"big.info", desktop::Json{{"path", doc}}.dump(), R"([false,"KX-215"])"},
      {"big.info", desktop::Json{{"path", f.dir + "/none.pdf"}}.dump(), R"([false,"KX-211"])"},
      {"big.sign", desktop::Json{{"path", pdf}, {"cert", " "}}.dump(), R"([false,"KX-101"])"},
      {"big.sign", desktop::Json{{"path", f.dir + "/none.pdf"}, {"cert", "AB"}}.dump(), R"([false,"KX-211"])"},
      {"big.sign", R"({"allPages":"yes"})", R"([false,"KX-999"])"},
  };
  for (const auto& c : refused) EXPECT_EQ(okCode(f, f.call(c.name, c.body)), c.want) << c.name << " " << c.body;
  // Refusals must leave no trace: a record here would make the page show a job that never began.
  EXPECT_FALSE(f.app->runner().jobs().snapshot());

  // The facts of a large file, in the record's order, with a preview this server serves.
  const auto info = f.call("big.info", desktop::Json{{"path", pdf}}.dump());
  EXPECT_EQ(f.jq(info.body,
                 ".data | [keys_unsorted, .name, .size, .pages, .sigCount, (.url | test(\"^/pdf/[0-9a-f]{32}$\"))]"),
            R"([["path","name","size","sizeText","pages","sigCount","url"],"hop-dong.pdf",)" +
                std::to_string(testsupport::ReadFile(pdf).size()) + ",3,0,true]");
  const std::string url = f.jq(info.body, ".data.url");
  // Asks for bytes 0 to 4, which is five bytes. Status 206 shows that the server honours ranges,
  // so a viewer need not load a large file whole.
  const auto served = f.curl(f.tokenHeader() + " -r 0-4 " + ShellQuote(f.url(url.substr(1, url.size() - 2))));
  EXPECT_EQ(served.status, 206);
  EXPECT_EQ(served.body, "%PDF-");

  // The picker: none on this platform, then cancelled, then a chosen file.
  EXPECT_EQ(f.call("big.pick").body, "{\"ok\":true,\"data\":{\"needPrompt\":true}}\n");
  f.plat->onPickFiles = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>()); };
  EXPECT_EQ(f.call("big.pick").body, "{\"ok\":true}\n");
  f.plat->onPickFiles = [&] { return base::Result<std::vector<std::string>>(std::vector<std::string>{pdf}); };
  // The picked file gives the same url as big.info did, so both calls lead to one registration.
  EXPECT_EQ(f.jq(f.call("big.pick").body, "[.data.name, .data.url]"), "[\"hop-dong.pdf\"," + url + "]");
  EXPECT_EQ(f.plat->CallsOf("PickFiles").back().args.at(0), "Chọn file PDF dung lượng lớn");

  // A batch begins and answers its job; another cannot begin while it runs.
  const auto batch = f.call("sign.start", "{\"rows\":[\"" + id + "\"],\"cert\":\"ab\",\"certs\":[\"cd\",\"ab\"]}");
  EXPECT_EQ(f.jq(batch.body, ".data | [.kind, .total, (.id | test(\"^[0-9a-f]{12}$\"))]"), R"(["batch",1,true])");
  ASSERT_TRUE(finished());
  // Occupies the slot by hand once the batch has ended. The refusal then does not depend on how
  // long a real job takes.
  ASSERT_TRUE(f.app->runner().jobs().begin("batch", 1).ok());
  EXPECT_EQ(okCode(f, f.call("big.sign", desktop::Json{{"path", pdf}, {"cert", "AB"}}.dump())), R"([false,"KX-120"])");
  // Frees the slot again, or the large file's job below would be refused as well.
  f.app->runner().jobs().finish();

  // The large file's job keeps what the page chose: no key here, so it ends with the key's error.
  const auto big = f.call("big.sign", desktop::Json{{"path", pdf},
                                                    {"cert", "ab"},
                                                    {"template", "invisible"},
                                                    {"boxes", {{{"page", 2}, {"x", 0.1}, {"y", 0.2}}}},
                                                    {"allPages", false}}
                                          .dump());
  EXPECT_EQ(f.jq(big.body, ".data | [.kind, .total, .running]"), R"(["big",1,true])");
  ASSERT_TRUE(finished());
  // A job that fails still began properly, so the reason is in its record and not in the answer of
  // big.sign: no file signed, one failed, and an error code.
  EXPECT_EQ(f.jq(f.call("sign.status").body, ".data | [.kind, .ok, .failed, (.error.code != null)]"),
            R"(["big",0,1,true])");
}

}  // namespace
