// Program updates against the double: the signed offer of the hello, the check, and the install
// with its checks. Under wine the installer is a real program (a mingw-built stand-in that writes
// its command line), started as the Windows platform starts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/policy.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/serverconn/conn.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using conntest::Conn;
using conntest::Json;
using conntest::Server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// The application verifies offers with the double's own public key, so what the double signs is
// accepted. The time server list is set to an empty one, which leaves no SNTP server to ask.
desktop::AppSeams seams() {
  desktop::AppSeams s;
  s.policyKeyPEM = Server().RecordPublicKeyPEM();
  s.timeServers = std::vector<std::string>{};
  return s;
}

#ifdef _WIN32
// Starts the installer as the Windows platform does: detached, in a group of its own, with the
// update arguments.
class StartingPlatform : public testsupport::FakePlatformFull {
 public:
  // The base class call comes first and records the path, so CallsOf("RunInstaller") works here as
  // on other platforms; only then is the program really started. Null means it was started, not
  // that it has finished.
  base::Error RunInstaller(const std::string& path) override {
    (void)testsupport::FakePlatformFull::RunInstaller(path);
    // The path is quoted because it may hold spaces, and with no application name given Windows
    // takes the program from this first token. The string is not const: CreateProcessW may write
    // to its command line buffer.
    std::wstring cmd = L"\"" + base::UTF8ToWide(path) + L"\" /S /update /pid=" + std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                        nullptr, nullptr, &si, &pi)) {
      return base::Errorf("CreateProcess: error %d", static_cast<std::int64_t>(GetLastError()));
    }
    // Closing the handles does not end the installer; left open, they would leak in this process.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return nullptr;
  }
};
std::shared_ptr<testsupport::FakePlatformFull> platform() { return std::make_shared<StartingPlatform>(); }
// The installer the double serves: the stand-in program.
std::string installerBytes() { return ReadFile(KX_INSTALLER_STANDIN); }
#else
std::shared_ptr<testsupport::FakePlatformFull> platform() { return std::make_shared<testsupport::FakePlatformFull>(); }
// Since 31 is odd, every 256 bytes in a row hold each byte value once (7, 38, 69, ...), zero and
// line ends included, so a download that treats the body as text changes the hash. The content is
// the same on each run.
std::string installerBytes() {
  std::string b;
  for (int i = 0; i < 300000; ++i) b.push_back(static_cast<char>(i * 31 + 7));
  return b;
}
#endif

struct Offer {
  std::string version = "1.2.0";
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// An application with a stored offer for the stand-in installer served under /dl/.
struct Fixture {
  Conn c;
  std::string bytes = installerBytes();
  std::string installer;  // where the download goes

  // The members are initialised in the order declared, so the application and the bytes exist
  // before the body uses them. The served file lies in the connection's own root, and the expected
  // download path needs the application's temporary folder.
  explicit Fixture(const std::string& name) : c(name, nullptr, seams(), platform()) {
    WriteFile(c.root + "/setup.exe", bytes);
    Server().ServeDownload({{"path", "/dl/Kestrova-Setup-1.2.0.exe"}, {"file", c.root + "/setup.exe"}});
    installer = c.app->tmpDir() + "/Kestrova-Setup-1.2.0.exe";
  }
  std::string sha() const { return base::HexEncode(sys::SHA256(bytes)); }
  // The double only holds the payload; the hello brings it to the application, which keeps it for
  // check and apply. A failing ASSERT here returns from this helper alone, and the calling test
  // goes on.
  void offer(const Json& payload) {
    Server().SetState({{"update", payload}});
    ASSERT_FALSE(c.app->policy().hello(base::Context()));
  }
  Json goodOffer() const {
    // The host is not the double's, yet the download reaches the double: only the /dl/ path of the
    // address counts. The hash is in capitals, so the comparison must ignore case.
    return {{"version", "1.2.0"},
            {"url", "https://cdn.other.example/dl/Kestrova-Setup-1.2.0.exe"},
            {"sha256", base::ToUpperASCII(sha())},
            {"size", static_cast<std::int64_t>(bytes.size())},
            {"notes", "Sửa lỗi ký tệp lớn"},
            {"required", true}};
  }
  // Both the final name and the one with the download's suffix must be gone, so a half-written
  // file counts as a leftover too.
  bool nothingLeft() const {
    return !fs::exists(sys::FsPath(installer)) && !fs::exists(sys::FsPath(installer + ".tai-ve"));
  }
  // Any code other than KX-306 comes back in round brackets, so it cannot pass for an expected
  // detail.
  std::string detailOf(const base::Error& err) const {
    auto e = apperr::As(err);
    return e && e->code == "KX-306" ? e->detail : "(" + err.Message() + ")";
  }
};

// Parts compare as numbers (10 is above 9), missing parts and an empty version count as 0, and a
// leading "v" and a "-beta" ending are ignored. A capital "V" is not stripped, so "V2.0" ranks
// below "1.1.0".
TEST(Update, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.1", "1.1.0", 0},   {"1.10.0", "1.9.9", 1}, {"v1.2", "1.1.0", 1},   {"1.2.0-beta", "1.2", 0},
      {"V2.0", "1.1.0", -1}, {"1.1.0", "1.1.0", 0},  {"1.0.9", "1.1.0", -1}, {"", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Update, ACorrectOfferIsDownloadedCheckedAndStarted) {
  Fixture fx("update-good");
  fx.offer(fx.goodOffer());
  Json check = fx.c.app->updates().check(base::Context());
  EXPECT_EQ(check["current"], "1.1.0");
  EXPECT_EQ(check["buildDate"], "30/09/2026");
  EXPECT_EQ(check["online"], true);
  EXPECT_EQ(check["available"], true);
  EXPECT_EQ(check["latest"], "1.2.0");
  EXPECT_EQ(check["notes"], "Sửa lỗi ký tệp lớn");
  EXPECT_EQ(check["required"], true);
  const std::string size = check.value("size", "");
  EXPECT_TRUE(size.ends_with(" KB") || size.ends_with(" MB")) << size;
  EXPECT_FALSE(check.contains("error"));

  (void)Server().Log(true);
  base::Error err = fx.c.app->updates().apply(base::Context());
  ASSERT_FALSE(err) << err.Message();
  // From the configured server's /dl/ path, without a token.
  const Json log = Server().Log();
  // The log was emptied just before apply, so one entry means that the install made a single
  // request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/dl/Kestrova-Setup-1.2.0.exe");
  // Starts as true so that the check below fails unless LoggedHeader really reports the header as
  // absent.
  bool hasAuth = true;
  (void)wftest::LoggedHeader(log[0], "Authorization", &hasAuth);
  EXPECT_FALSE(hasAuth);
  const auto runs = fx.c.plat->CallsOf("RunInstaller");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args.at(0), sys::JoinPath(fx.c.app->tmpDir(), "Kestrova-Setup-1.2.0.exe"));
  EXPECT_EQ(ReadFile(fx.installer), fx.bytes);
  // The program quits half a second later.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fx.c.plat->CallsOf("Quit").empty(); }));
#ifdef _WIN32
  // The installer runs on its own, so its file may appear late, or exist before it has content;
  // hence the wait for a non-empty one.
  const std::string args = testsupport::WaitForFile(fx.installer + ".args",
                                                    [](const std::string& s) { return !s.empty(); });
  EXPECT_NE(args.find("Kestrova-Setup-1.2.0.exe\" /S /update /pid="), std::string::npos) << args;
#endif
}

TEST(Update, AnInstallerThatDoesNotMatchLeavesNothingAndStartsNothing) {
  Fixture fx("update-bad");
  Json wrongHash = fx.goodOffer();
  wrongHash["sha256"] = std::string(64, 'a');
  Json longer = fx.goodOffer();
  // The hash still matches here, so only the size check can refuse it: with 300000 bytes served,
  // the offer says 300001.
  longer["size"] = static_cast<std::int64_t>(fx.bytes.size()) + 1;
  Json noHash = fx.goodOffer();
  noHash.erase("sha256");
  Json missing = fx.goodOffer();
  missing["url"] = "/dl/khong-co.exe";
  const std::string mismatch = "bộ cài tải về không khớp mã kiểm tra, đã hủy để bảo đảm an toàn";
  struct Case {
    const char* label;
    Json offer;
    Json fault;        // for the download, or null
    std::string want;  // the detail, or its start
  } cases[] = {
      {"wrong hash", wrongHash, Json(), mismatch},
      {"short body", longer, Json(), mismatch},
      {"no hash", noHash, Json(), mismatch},
      {"cut connection", fx.goodOffer(), Json{{"path", "/dl/*"}, {"mode", "cut"}, {"times", 1}}, "[KX-301]"},
      {"404", missing, Json(), "[KX-302]"},
  };
  // All cases share one application, and its recorded calls add up, so the first installer started
  // would fail every later case too. The accepted offer therefore has to come after the loop.
  for (const auto& k : cases) {
    fx.offer(k.offer);
    if (!k.fault.is_null()) Server().AddFault(k.fault);
    base::Error err = fx.c.app->updates().apply(base::Context());
    // Compares only the start of the detail, as network failures put their own code first and more
    // text may follow.
    EXPECT_EQ(fx.detailOf(err).substr(0, k.want.size()), k.want) << k.label;
    EXPECT_TRUE(fx.nothingLeft()) << k.label;
    EXPECT_TRUE(fx.c.plat->CallsOf("RunInstaller").empty()) << k.label;
  }
  // An installer with size 0 (unknown) and a matching hash is taken.
  Json unknownSize = fx.goodOffer();
  unknownSize["size"] = 0;
  fx.offer(unknownSize);
  EXPECT_FALSE(fx.c.app->updates().apply(base::Context()));
}

TEST(Update, OffersThatCannotBeInstalled) {
  Fixture fx("update-refused");
  Json same = fx.goodOffer();
  same["version"] = "1.1.0";
  fx.offer(same);
  EXPECT_EQ(fx.c.app->updates().check(base::Context())["available"], false);
  EXPECT_EQ(fx.detailOf(fx.c.app->updates().apply(base::Context())), "chưa có phiên bản mới hơn");

  Json noDL = fx.goodOffer();
  noDL["url"] = "https://cdn.other.example/files/setup.exe";
  fx.offer(noDL);
  (void)Server().Log(true);
  EXPECT_EQ(fx.detailOf(fx.c.app->updates().apply(base::Context())), "địa chỉ tải không hợp lệ");
  // The address is refused before any request goes out.
  EXPECT_TRUE(Server().Log().empty());

  // A platform that cannot start an installer.
  Conn bare("update-bare", Conn::Bare{}, seams());
  // Set by hand, because fx.offer would say hello from the other application and leave this one
  // without an offer.
  Server().SetState({{"update", fx.goodOffer()}});
  ASSERT_FALSE(bare.app->policy().hello(base::Context()));
  EXPECT_EQ(fx.detailOf(bare.app->updates().apply(base::Context())), "nền tảng này không hỗ trợ tự cập nhật");

  // Without network the stored offer is still reported.
  fx.offer(fx.goodOffer());
  (void)saveConfig(fx.c.app->cfg(), fx.c.app->log(),
                   [](desktop::Config& cfg) { cfg.ServerURL = "https://127.0.0.1:1"; });
  // The hello ran before the address was changed to a dead port, so the offer comes from the
  // stored copy while the failed connection is reported beside it.
  Json check = fx.c.app->updates().check(base::Context());
  EXPECT_EQ(check["online"], false);
  EXPECT_EQ(check["available"], true);
  EXPECT_EQ(check["error"]["code"], "KX-301");
}

}  // namespace
