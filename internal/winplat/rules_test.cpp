// The Windows platform's pure rules, as tables; the same program runs in both builds.
#include "internal/winplat/rules.h"

#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"

namespace winplat {
namespace {

// Checks the platform-independent decisions of the Windows layer by running tables of inputs
// through them and comparing the resulting text, codes and flags exactly. Tests of coded errors go
// through one helper that unwraps a base::Error to its apperr form. When there is none, the helper
// records a failure and hands back a KX-999 error, so the caller can still dereference the pointer
// and the remaining rows still run. No test leaves state behind for another, so they can run in
// any order.
apperr::Ptr coded(const base::Error& err) {
  apperr::Ptr e = apperr::As(err);
  EXPECT_TRUE(e) << err.Message();
  return e ? e : apperr::New("KX-999");
}

// The name turns on the build number only under version 10.0: build 21999 is still "Windows 10"
// and 22000 is the first "Windows 11". Major 11 gets no number in the name, just as 6.1 does not.
TEST(Rules, OSVersionNames) {
  struct {
    std::uint32_t major, minor, build;
    const char* want;
  } cases[] = {
      {10, 0, 19045, "Windows 10 (10.0.19045)"}, {10, 0, 21999, "Windows 10 (10.0.21999)"},
      {10, 0, 22000, "Windows 11 (10.0.22000)"}, {10, 0, 26100, "Windows 11 (10.0.26100)"},
      {6, 1, 7601, "Windows (6.1.7601)"},        {11, 0, 30000, "Windows (11.0.30000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OSVersionText(c.major, c.minor, c.build), c.want);
}

// Patterns are anchored to the whole host, so "*.corp.vn" rejects both "corp.vn", which lacks the
// leading dot, and a host that merely contains the suffix. "<local>" stands for a host without a
// dot, "?" takes exactly one character, and a bracket that is never closed is matched literally.
TEST(Rules, BypassPatterns) {
  struct {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"*.corp.vn", "a.corp.vn", true},
      {"*.corp.vn", "corp.vn", false},
      {"*.corp.vn", "a.corp.vn.evil", false},
      {"10.0.0.?", "10.0.0.7", true},
      {"10.0.0.?", "10.0.0.17", false},
      {"192.168.[0-1].*", "192.168.1.20", true},
      {"192.168.[0-1].*", "192.168.2.20", false},
      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},
      {"*", "anything.example", true},
      {"exact.example", "exact.example", true},
      {"exact.example", "xexact.example", false},
      {"a[b", "a[b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BypassMatches(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

TEST(Rules, SystemProxy) {
  // Builds settings that are switched on, so a row states only its server and bypass list.
  auto on = [](std::string server, std::string override_ = "") {
    ProxySettings s;
    s.opened = true;
    s.enable = 1;
    s.server = std::move(server);
    s.override_ = std::move(override_);
    return s;
  };
  ProxySettings closed;
  ProxySettings disabled = on("proxy:8080");
  disabled.enable = 0;
  // The server stays set here, so an empty answer can come only from the absent enable value,
  // which must count as off just like 0.
  ProxySettings noEnable = on("proxy:8080");
  noEnable.enable.reset();
  const std::string list = "http=web:3128;https=secure:3129;ftp=f:21";
  struct {
    const char* name;
    ProxySettings s;
    const char* url;
    const char* want;
  } cases[] = {
      {"key missing", closed, "https://srv.example/", ""},
      {"disabled", disabled, "https://srv.example/", ""},
      {"no ProxyEnable", noEnable, "https://srv.example/", ""},
      {"no server", on(""), "https://srv.example/", ""},
      {"one for all", on("proxy.corp:8080"), "https://srv.example/a", "http://proxy.corp:8080"},
      {"scheme kept", on("http://proxy.corp:8080"), "http://srv.example/", "http://proxy.corp:8080"},
      {"https entry", on(list), "https://srv.example/", "http://secure:3129"},
      {"http entry", on(list), "http://srv.example/", "http://web:3128"},
      {"last entry wins", on("HTTPS=a:1;https=b:2"), "https://srv.example/", "http://b:2"},
      {"falls back to http", on("http=web:3128"), "https://srv.example/", "http://web:3128"},
      {"only another scheme", on("ftp=f:21;socks=s:1080"), "https://srv.example/", ""},
      {"localhost", on("proxy:1"), "http://localhost:8080/x", ""},
      {"loopback", on("proxy:1"), "http://127.0.0.1:8080/x", ""},
      {"<local>", on("proxy:1", "<local>; *.corp.vn"), "https://intranet/", ""},
      {"domain", on("proxy:1", "<local>; *.CORP.vn"), "https://a.b.corp.vn/", ""},
      {"not bypassed", on("proxy:1", "<local>;;*.corp.vn"), "https://srv.example/", "http://proxy:1"},
      {"host with port and user", on("proxy:1", "srv.example"), "https://u:p@SRV.example:8443/", ""},
  };
  for (const auto& c : cases) {
    auto got = SystemProxy(c.s, c.url);
    // Asserted rather than expected, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A malformed proxy or request URL must surface as an error, not as the empty string that means
  // no proxy.
  EXPECT_FALSE(SystemProxy(on("http://[bad"), "https://srv.example/").ok());
  EXPECT_FALSE(SystemProxy(on("proxy:1"), "không phải địa chỉ").ok());
}

// The first DPI wins when it is not zero. Otherwise the second is taken if it lies within 72 to
// 960, both ends included, and 96 is used outside that range. Scaling is value * dpi / 96, for
// example 680 * 144 / 96 = 1020.
TEST(Rules, DPIAndSizes) {
  EXPECT_EQ(ChooseDPI(144, 96), 144);
  EXPECT_EQ(ChooseDPI(0, 120), 120);
  EXPECT_EQ(ChooseDPI(0, 72), 72);
  EXPECT_EQ(ChooseDPI(0, 960), 960);
  EXPECT_EQ(ChooseDPI(0, 1000), 96);  // a screen reporting nonsense
  EXPECT_EQ(ChooseDPI(0, 0), 96);
  EXPECT_EQ(ChooseDPI(0, 71), 96);
  EXPECT_EQ(ScaleToDPI(680, 144), 1020);
  EXPECT_EQ(ScaleToDPI(500, 144), 750);
  EXPECT_EQ(ScaleToDPI(101, 120), 126);  // 126.25 truncated
  EXPECT_EQ(ScaleToDPI(680, 96), 680);

  // Centring halves the spare room and truncates: (1920 - 1036) / 2 = 442 and (1040 - 789) / 2 =
  // 125. A window larger than the area is cut down to it, while a missing or empty area leaves the
  // size alone and places it at 0,0.
  const Rect wa{0, 0, 1920, 1040};
  struct {
    const char* name;
    std::optional<Rect> wa;
    int w, h;
    Rect want;
  } cases[] = {
      {"centred", wa, 1036, 789, {442, 125, 1478, 914}},
      {"odd halves truncated", Rect{0, 0, 101, 101}, 50, 50, {25, 25, 75, 75}},
      {"larger than the work area", Rect{0, 40, 800, 600}, 1036, 789, {0, 40, 800, 600}},
      {"work area off the origin", Rect{1920, 0, 3840, 1080}, 1000, 600, {2380, 240, 3380, 840}},
      {"no monitor", std::nullopt, 1036, 789, {0, 0, 1036, 789}},
      {"empty work area", Rect{0, 0, 0, 0}, 1036, 789, {0, 0, 1036, 789}},
  };
  for (const auto& c : cases) {
    const Rect r = CenterIn(c.wa, c.w, c.h);
    EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
              std::tie(c.want.left, c.want.top, c.want.right, c.want.bottom))
        << c.name;
  }
}

// A count of zero or less gives the idle text, so a negative count never reaches the user.
TEST(Rules, TrayTexts) {
  EXPECT_EQ(TrayTip(0), "Kestrova - Ký số văn bản");
  EXPECT_EQ(TrayTip(-1), "Kestrova - Ký số văn bản");
  EXPECT_EQ(TrayTip(3), "Kestrova - 3 tài liệu chờ xử lý");
  EXPECT_EQ(TrayInboxEntry(0), "Hộp thư ký");
  EXPECT_EQ(TrayInboxEntry(3), "Hộp thư ký (3)");

  // The limit counts UTF-16 units and includes the terminating zero, so a field of 64 holds at
  // most 63 units of text.
  EXPECT_EQ(FitField("Kestrova", 64), u"Kestrova");
  const std::string longTitle(100, 'a');
  EXPECT_EQ(FitField(longTitle, 64).size(), 63u);  // the 64th unit is the zero
  // The accented letter is several bytes in UTF-8 but one UTF-16 unit, so 62 + 1 just fits.
  EXPECT_EQ(FitField(std::string(62, 'a') + "ệ", 64).size(), 63u);
  // A letter outside the basic plane is never cut in half.
  const std::u16string cut = FitField(std::string(62, 'a') + "\xF0\x9F\x98\x80", 64);
  // The emoji needs two units, and 62 + 2 exceeds 63, so the whole pair is dropped and the text
  // ends at 62.
  EXPECT_EQ(cut.size(), 62u);
}

// The three answers are independent: a revoked or expired chain still counts as trusted, so a
// caller has to ask about revocation separately. Either 0x40 or 0x1000000 is enough to make
// revocation unchecked, which is why the partial chain row fails on two counts.
TEST(Rules, ChainVerdictBits) {
  struct {
    const char* name;
    std::uint32_t status;
    bool trusted, revoked, checked;
  } cases[] = {
      {"clean", 0, true, false, true},
      {"expired", 0x1, true, false, true},
      {"revoked", 0x4, true, true, true},
      {"revocation unknown, offline", 0x1000040, true, false, false},
      {"untrusted root", 0x20, false, false, true},
      {"partial chain", 0x10000 | 0x40, false, false, false},
      {"bad signature", 0x8, false, false, true},
      {"issuer not a CA", 0x400, false, false, true},  // the forged chain
      {"explicitly distrusted", 0x4000000, false, false, true},
      {"cyclic", 0x80, false, false, true},
      {"invalid extension", 0x100, false, false, true},
      {"policy", 0x200, false, false, true},
      {"name constraints", 0x800, false, false, true},
      {"unsupported critical extension", 0x2000, false, false, true},
      {"not valid for usage", 0x10, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChainTrusted(c.status), c.trusted) << c.name;
    EXPECT_EQ(ChainRevoked(c.status), c.revoked) << c.name;
    EXPECT_EQ(ChainRevocationChecked(c.status), c.checked) << c.name;
  }
}

// Win32 codes appear twice, bare and in HRESULT form: 0x56 and 0x80070056 must map alike. The
// match is on the full 32 bits, so 0x00090022 does not pass for 0x80090022.
TEST(Rules, CryptErrorTable) {
  struct {
    std::uint32_t code;
    const char* coded;
    const char* hint;  // "" none, "sha" the SHA-256 hint, "access" the access hint
  } rows[] = {
      {0x56, "KX-112", ""},
      {0x4C7, "KX-111", ""},
      {0x52B, "KX-112", ""},
      {0x80070056, "KX-112", ""},
      {0x800704C7, "KX-111", ""},
      {0x8007052B, "KX-112", ""},
      {0x80090008, "KX-120", "sha"},
      {0x8009000B, "KX-120", "access"},
      {0x8009000D, "KX-102", ""},
      {0x80090010, "KX-120", "access"},
      {0x80090015, "KX-102", ""},
      {0x80090016, "KX-102", ""},
      {0x80090017, "KX-102", ""},
      {0x80090019, "KX-102", ""},
      {0x8009001D, "KX-102", ""},
      {0x80090022, "KX-114", ""},
      {0x80090029, "KX-120", "sha"},
      {0x80090030, "KX-102", ""},
      {0x80090033, "KX-112", ""},
      {0x80090035, "KX-102", ""},
      {0x8009200B, "KX-102", ""},
      {0x80100002, "KX-111", ""},
      {0x8010000B, "KX-102", ""},
      {0x8010000C, "KX-102", ""},
      {0x80100017, "KX-102", ""},
      {0x8010001D, "KX-102", ""},
      {0x8010001E, "KX-102", ""},
      {0x8010002A, "KX-112", ""},
      {0x8010002E, "KX-102", ""},
      {0x80100030, "KX-102", ""},
      {0x80100067, "KX-102", ""},
      {0x80100068, "KX-102", ""},
      {0x80100069, "KX-102", ""},
      {0x8010006B, "KX-112", ""},
      {0x8010006C, "KX-113", ""},
      {0x8010006E, "KX-111", ""},
      {0x8010006F, "KX-114", ""},
      // Outside the table, 0 included, and near neighbours of its rows.
      {0, "KX-120", ""},
      {0x57, "KX-120", ""},
      {0x80090009, "KX-120", ""},
      {0x8010006D, "KX-120", ""},
      {0xFFFFFFFF, "KX-120", ""},
      {0x00090022, "KX-120", ""},
  };
  const std::string sha = " (driver của token không hỗ trợ SHA-256; hãy cài phiên bản driver mới của nhà cung cấp)";
  const std::string access = " (token từ chối truy cập khóa; thử rút ra cắm lại và nhập đúng mã PIN)";
  for (const auto& r : rows) {
    SCOPED_TRACE(base::Sprintf("0x%08X", r.code));
    apperr::Ptr e = coded(MapCryptErr(r.code, "Nguyễn Văn A", "ký (CNG)"));
    EXPECT_EQ(e->code, r.coded);
    // The code is padded to eight digits, so 0x56 is expected as "ký (CNG): mã 0x00000056", with
    // the hint, if there is one, appended directly.
    std::string detail = base::Sprintf("ký (CNG): mã 0x%08X", r.code);
    if (std::string(r.hint) == "sha") detail += sha;
    if (std::string(r.hint) == "access") detail += access;
    EXPECT_EQ(e->detail, detail);
    // Only this code is required to name the certificate holder in its message.
    if (e->code == "KX-102") {
      EXPECT_NE(e->message.find("Nguyễn Văn A"), std::string::npos) << e->message;
    }
  }
}

// Setting a PIN reuses the key error table but turns its catch-all KX-120 into KX-114. WinSigner's
// opening logic depends on that: KX-114 is what makes it try again with the driver's window. The
// exact detail also shows that the SHA-256 and access hints are left out here.
TEST(Rules, PINSetErrors) {
  struct {
    std::uint32_t code;
    const char* coded;
  } rows[] = {
      {0x80090008, "KX-114"}, {0x80090010, "KX-114"}, {0x80090029, "KX-114"},  // driver refuses PINs
      {0x8010006B, "KX-112"}, {0x8010006C, "KX-113"}, {0x80100069, "KX-102"},  // table rows stay
      {0x12345678, "KX-114"}, {0, "KX-114"},                                   // KX-120 becomes KX-114
  };
  for (const auto& r : rows) {
    apperr::Ptr e = coded(PINSetErr(r.code, "Token"));
    EXPECT_EQ(e->code, r.coded) << std::hex << r.code;
    EXPECT_EQ(e->detail, base::Sprintf("nạp mã PIN: mã 0x%08X", r.code));
  }
  // 234 is 0xEA, so the first two lines are the same Win32 error, bare and as an HRESULT.
  EXPECT_TRUE(IsBufferTooSmall(234));
  EXPECT_TRUE(IsBufferTooSmall(0x800700EA));
  EXPECT_TRUE(IsBufferTooSmall(0x80090028));
  EXPECT_FALSE(IsBufferTooSmall(0x80090029));
}

// Extensions are compared without regard to case against a fixed set; a mere ".xls" prefix is not
// enough, as ".xlsb" shows.
TEST(Rules, OfficeRules) {
  for (const char* ext : {".xls", ".XLSX", ".xlsm", ".csv", ".Ods"}) EXPECT_TRUE(IsSpreadsheet(ext)) << ext;
  for (const char* ext : {".doc", ".docx", ".rtf", ".odt", "", ".pdf", ".xlsb"})
    EXPECT_FALSE(IsSpreadsheet(ext)) << ext;

  // The busy code may be the error itself or be quoted in the text of a more general one such as
  // 0x80020009, so both places are searched.
  EXPECT_TRUE(IsOfficeBusy(0x80010001, ""));
  EXPECT_TRUE(IsOfficeBusy(0x8001010A, ""));
  EXPECT_TRUE(IsOfficeBusy(0x80020009, "Exception 0x8001010A from server"));
  EXPECT_TRUE(IsOfficeBusy(0, "call rejected (0x80010001)"));
  EXPECT_FALSE(IsOfficeBusy(0x80020009, "The password is incorrect"));

  apperr::Ptr pw = coded(ConversionFailed("hợp đồng.docx", "không mở được file: The PASSWORD is incorrect"));
  EXPECT_EQ(pw->code, "KX-222");
  EXPECT_NE(pw->message.find("hợp đồng.docx"), std::string::npos);
  ASSERT_FALSE(pw->fix.empty());
  EXPECT_EQ(pw->fix[0], "File đang có mật khẩu mở: hãy mở file, bỏ mật khẩu, lưu lại rồi thêm vào Kestrova.");
  // Case folding has to cover accented Vietnamese letters too, or this upper-case text would miss
  // the password advice.
  apperr::Ptr vn = coded(ConversionFailed("a.docx", "Tệp có MẬT KHẨU"));
  EXPECT_EQ(vn->fix.at(0), pw->fix[0]);
  apperr::Ptr plain = coded(ConversionFailed("a.docx", "không tạo được file PDF"));
  EXPECT_NE(plain->fix.at(0), pw->fix[0]);
  EXPECT_EQ(plain->detail, "không tạo được file PDF");

  // Backslashes become slashes and each UTF-8 byte outside the plain set is percent-encoded, so
  // "ê" turns into %C3%AA, while the drive colon stays.
  EXPECT_EQ(LibreOfficeProfileArg("C:\\Users\\Lê Văn\\AppData\\Local\\Temp\\kestrova-lo-1\\profile"),
            "-env:UserInstallation=file:///C:/Users/L%C3%AA%20V%C4%83n/AppData/Local/Temp/kestrova-lo-1/profile");
  // A raw "#" would start a URL fragment and a raw "%" an escape, either of which would change the
  // path.
  EXPECT_EQ(LibreOfficeProfileArg("C:\\a#b%c&d"), "-env:UserInstallation=file:///C:/a%23b%25c%26d");
}

}  // namespace
}  // namespace winplat
