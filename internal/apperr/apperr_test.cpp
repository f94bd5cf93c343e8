/*
 * Checks how catalogue codes become error records, how those records read as text and JSON, and
 * what survives when they are wrapped in other errors. The fixture sets known support settings,
 * and the tests compare finished records with literal Vietnamese texts, so an edit to a quoted
 * catalogue row has to be made here as well. Later tests change the settings themselves, look at
 * every catalogue row for its general shape, and finally make records while another thread
 * rewrites the hotline.
 */
#include "internal/apperr/apperr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/format.h"

namespace apperr {
namespace {

// Restores the support settings each test may change.
class ApperrTest : public ::testing::Test {
 protected:
  // The settings outlive a test because they are process-wide. Setting them before each one lets a
  // test leave other values behind, as CatalogueShape does with its placeholders.
  void SetUp() override {
    SetHotline("1900 1111");
    SetWebsite("kestrova.example");
  }
};

TEST_F(ApperrTest, FormattingRules) {
  struct Case {
    const char* name;
    Ptr err;
    std::string code, message, firstFix;
    // The exact number of fix steps, counting added ones: KX-222 has 2 from its row and 3 after
    // WithFix.
    std::size_t steps;
    std::string text;  // Message()
  };
  const base::Error plain = base::New("open: no such file");
  // The records are made while this table is built, after SetUp, so their steps already hold the
  // fixture's hotline.
  const std::vector<Case> cases = {
      {"unknown code", New("KX-777", "x"), "KX-999", "Có lỗi không xác định.", "Thử lại thao tác vừa làm.", 2,
       "[KX-999] Có lỗi không xác định."},
      {"verb filled", New("KX-211", "a.pdf"), "KX-211", "Không tìm thấy tệp “a.pdf”.",
       "Tệp có thể đã bị đổi tên, xóa hoặc chuyển sang thư mục khác.", 2, "[KX-211] Không tìm thấy tệp “a.pdf”."},
      {"verb kept without values", New("KX-211"), "KX-211", "Không tìm thấy tệp “%s”.",
       "Tệp có thể đã bị đổi tên, xóa hoặc chuyển sang thư mục khác.", 2, "[KX-211] Không tìm thấy tệp “%s”."},
      {"no verb, surplus values ignored", New("KX-101", "x", 3), "KX-101",
       "Không tìm thấy chữ ký số nào trên máy tính.", "Cắm USB Token vào máy tính.", 3,
       "[KX-101] Không tìm thấy chữ ký số nào trên máy tính."},
      {"three verbs in order", New("KX-204", 5, "b.pdf", 3), "KX-204",
       "Tọa độ ký nằm ở trang 5 nhưng tệp “b.pdf” chỉ có 3 trang.", "Bấm Tọa độ ký và chọn lại vị trí ký cho tệp này.",
       1, "[KX-204] Tọa độ ký nằm ở trang 5 nhưng tệp “b.pdf” chỉ có 3 trang."},
      {"server text is the message", New("KX-313", "Chưa phân luồng"), "KX-313", "Chưa phân luồng",
       "Liên hệ quản trị đơn vị để được phân luồng gửi nhờ ký.", 1, "[KX-313] Chưa phân luồng"},
      {"server text missing", New("KX-313"), "KX-313", "%s", "Liên hệ quản trị đơn vị để được phân luồng gửi nhờ ký.",
       1, "[KX-313] %s"},
      {"hotline filled", New("KX-999"), "KX-999", "Có lỗi không xác định.", "Thử lại thao tác vừa làm.", 2,
       "[KX-999] Có lỗi không xác định."},
      {"wrap keeps the text as detail", Wrap("KX-222", plain, "c.docx"), "KX-222",
       "Không chuyển được “c.docx” sang PDF.",
       "Mở tệp để kiểm tra tệp có bị hỏng hoặc đang có hộp thoại chờ xác nhận không.", 2,
       "[KX-222] Không chuyển được “c.docx” sang PDF. (open: no such file)"},
      {"wrap of no error", Wrap("KX-214", base::Error()), "KX-214", "Ổ đĩa lưu tệp đã đầy.",
       "Xóa bớt tệp không cần thiết hoặc chọn thư mục lưu ở ổ đĩa khác.", 1, "[KX-214] Ổ đĩa lưu tệp đã đầy."},
      {"fix step first", New("KX-222", "d.doc")->WithFix("Gỡ mật khẩu của tệp."), "KX-222",
       "Không chuyển được “d.doc” sang PDF.", "Gỡ mật khẩu của tệp.", 3,
       "[KX-222] Không chuyển được “d.doc” sang PDF."},
      {"detail set", New("KX-120")->WithDetail("token: CKR_DEVICE_ERROR"), "KX-120", "Ký số không thành công.",
       "Rút USB Token ra, cắm lại rồi thử lại.", 3, "[KX-120] Ký số không thành công. (token: CKR_DEVICE_ERROR)"},
      {"hex verb as text", New("KX-403", base::Sprintf("0x%08X", 0x80070002u)), "KX-403",
       "Không khởi tạo được giao diện Kestrova (WebView2, mã 0x80070002).",
       "Khởi động lại máy tính rồi mở lại Kestrova.", 3,
       "[KX-403] Không khởi tạo được giao diện Kestrova (WebView2, mã 0x80070002)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->code, c.code);
    EXPECT_EQ(c.err->message, c.message);
    // An ASSERT because the next line indexes the list. It ends the whole test, so the cases after
    // a wrong count are not run.
    ASSERT_EQ(c.err->fix.size(), c.steps);
    EXPECT_EQ(c.err->fix[0], c.firstFix);
    EXPECT_EQ(c.err->Message(), c.text);
    EXPECT_EQ(c.err->Err().Message(), c.text);
  }
  // The table compares only the first step, so the filled-in hotline, which sits in the second
  // step of KX-999, is checked here.
  EXPECT_EQ(New("KX-999")->fix[1], "Nếu vẫn lỗi, bấm Sao chép lỗi và gửi cho 1900 1111.");
}

TEST_F(ApperrTest, TextLayout) {
  // WithFix puts its step in front, so the row's own two steps move to numbers 2 and 3. The detail
  // is printed last, whatever the order of the calls.
  Ptr e = New("KX-211", "a.pdf")->WithFix("Chọn lại tệp.")->WithDetail("stat a.pdf: ENOENT");
  EXPECT_EQ(e->Text(),
            "Lỗi: Không tìm thấy tệp “a.pdf”.\n"
            "Mã lỗi: KX-211\n"
            "Cách xử lý:\n"
            "  1. Chọn lại tệp.\n"
            "  2. Tệp có thể đã bị đổi tên, xóa hoặc chuyển sang thư mục khác.\n"
            "  3. Xóa dòng này khỏi danh sách rồi Thêm file lại.\n"
            "Chi tiết kỹ thuật: stat a.pdf: ENOENT\n");
  // With neither steps nor detail, their headings disappear as well and only two lines remain.
  Ptr bare = New("KX-304");
  bare->fix.clear();
  EXPECT_EQ(bare->Text(), "Lỗi: Phiên đăng nhập đã hết hạn.\nMã lỗi: KX-304\n");
}

TEST_F(ApperrTest, JSONForm) {
  EXPECT_EQ(New("KX-304")->JSON(),
            R"({"code":"KX-304","message":"Phiên đăng nhập đã hết hạn.","fix":["Đăng nhập lại để tiếp tục."]})");
  // An emptied list is still written as "fix":[], unlike an empty detail, whose key is left out.
  Ptr none = New("KX-304");
  none->fix.clear();
  EXPECT_EQ(none->JSON(), R"({"code":"KX-304","message":"Phiên đăng nhập đã hết hạn.","fix":[]})");
  // A detail quoting a system text with bytes that are not UTF-8: replaced, never thrown.
  Ptr bad = New("KX-212", "e.pdf")->WithDetail(std::string("sharing violation \xff\xfe end"));
  // Declared outside the macro because the assignment runs in a block of its own and the text is
  // needed below.
  std::string json;
  ASSERT_NO_THROW(json = bad->JSON());
  EXPECT_NE(json.find(R"("detail":"sharing violation )"), std::string::npos) << json;
  // These three bytes are U+FFFD in UTF-8, the replacement character: the bad bytes were replaced,
  // not silently dropped.
  EXPECT_NE(json.find("\xEF\xBF\xBD"), std::string::npos) << json;
  // A plain dump() throws on invalid UTF-8, so this passes only if ToJSON has already repaired the
  // strings; the replacing handler in JSON() plays no part here.
  EXPECT_NO_THROW((void)bad->ToJSON().dump());
  // Parsed as ordered_json because the default nlohmann::json sorts its keys and would hide the
  // order being tested.
  auto j = nlohmann::ordered_json::parse(New("KX-212", "f.pdf")->WithDetail("x")->JSON());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "fix", "detail"}));
}

TEST_F(ApperrTest, EnsureAndAsFindTheSameRecord) {
  EXPECT_EQ(Ensure(base::Error()), nullptr);
  Ptr inner = New("KX-112")->WithDetail("CKR_PIN_INCORRECT");
  base::Error chain = base::Wrap(base::Wrap(inner->Err(), "mở khóa"), "ký tệp");
  // Compares pointers, not contents: a copy with equal fields would fail. The record has to be
  // found through two layers of wrapping.
  EXPECT_EQ(As(chain), inner);
  EXPECT_EQ(Ensure(chain), inner);
  EXPECT_EQ(Ensure(chain)->detail, "CKR_PIN_INCORRECT");
  // A text-only wrapper drops the cause, and with it the code.
  EXPECT_EQ(As(base::WrapText(inner->Err(), "ký tệp")), nullptr);
  // With no coded error in the chain, Ensure makes a new KX-999 record and keeps the original text
  // as its detail.
  Ptr plain = Ensure(base::New("boom"));
  EXPECT_EQ(plain->code, "KX-999");
  EXPECT_EQ(plain->detail, "boom");
  // A step added through the found record changes the record that travels on.
  As(chain)->WithFix("Nhập lại mã PIN.");
  EXPECT_EQ(inner->fix.front(), "Nhập lại mã PIN.");
}

// What a system or library says behind an error (often English, with its codes) travels with
// the error through every kind of wrapping, for the log, and is never part of what a user reads.
TEST_F(ApperrTest, TheSystemsWordsTravelForTheLogOnly) {
  const base::Error sysErr = base::NewWithSystemText("mở a.pdf: không có quyền truy cập (mã 13)",
                                                     "open a.pdf: Permission denied (13)");
  // The wrappers build their messages differently, but the system text must come through each of
  // them unchanged. WrapText replaces the message, so its expected detail is just the text given.
  struct Case {
    const char* name;
    base::Error err;
    std::string detail;
  } cases[] = {
      {"plain", sysErr, "mở a.pdf: không có quyền truy cập (mã 13)"},
      {"%w", base::Errorf("ký %s: %w", "a.pdf", sysErr), "ký a.pdf: mở a.pdf: không có quyền truy cập (mã 13)"},
      {"%v", base::Errorf("ký %s: %v", "a.pdf", sysErr), "ký a.pdf: mở a.pdf: không có quyền truy cập (mã 13)"},
      {"Wrap", base::Wrap(sysErr, "ký a.pdf: " + sysErr.Message()),
       "ký a.pdf: mở a.pdf: không có quyền truy cập (mã 13)"},
      {"WrapText", base::WrapText(sysErr, "ký a.pdf"), "ký a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.SystemText(), "open a.pdf: Permission denied (13)");
    Ptr e = Wrap("KX-213", c.err, "/tmp/ra");
    EXPECT_EQ(e->detail, c.detail);
    EXPECT_EQ(e->system, "open a.pdf: Permission denied (13)");
    EXPECT_EQ(e->Err().SystemText(), e->system);
    EXPECT_EQ(Ensure(c.err)->system, e->system) << "a plain error made coded keeps them too";
    // "Permission" occurs in the system text but in none of the program's messages, so a hit in
    // any of the three forms means the system's words have reached the user.
    for (const std::string& shown : {e->JSON(), e->Text(), e->Message()}) {
      EXPECT_EQ(shown.find("Permission"), std::string::npos) << shown;
    }
  }
  // Two errors quoted in one text: both their words, in order.
  const base::Error two = base::Errorf("%v; %w", base::NewWithSystemText("a", "first"),
                                       base::NewWithSystemText("b", "second"));
  EXPECT_EQ(two.SystemText(), "first; second");
  // An error without system words gives an empty text and does not fall back to its message.
  EXPECT_EQ(base::New("x").SystemText(), "");
  EXPECT_EQ(New("KX-120")->WithSystemText("driver: fault")->Err().SystemText(), "driver: fault");
}

TEST_F(ApperrTest, SupportSettings) {
  SetWebsite("https://http://ho-tro.example/kx");
  EXPECT_EQ(Website(), "ho-tro.example/kx");
  SetWebsite("http://a.example");
  EXPECT_EQ(Website(), "a.example");
  // Empty texts must leave the settings standing: the website from the call just above, the
  // hotline from SetUp.
  SetWebsite("");
  SetHotline("");
  EXPECT_EQ(Website(), "a.example");
  EXPECT_EQ(Hotline(), "1900 1111");
  EXPECT_EQ(New("KX-306")->fix[1], "Hoặc tải bộ cài mới tại a.example.");
  // Steps are filled at New: a later change leaves made errors alone.
  Ptr before = New("KX-301");
  SetHotline("028 9999");
  EXPECT_EQ(before->fix[1], "Thử lại sau ít phút; nếu vẫn lỗi gọi 1900 1111.");
  EXPECT_EQ(New("KX-301")->fix[1], "Thử lại sau ít phút; nếu vẫn lỗi gọi 028 9999.");
}

TEST_F(ApperrTest, FixStepsNameTheSystemsOwnFacilities) {
  // The printer to PDF and the clock settings are the system's own: the Windows program keeps
  // Windows' names, the Linux program names no facility that Linux does not have.
#ifdef _WIN32
  const char* print = "Microsoft Print to PDF";
  const char* clock = "Mở Cài đặt Windows → Thời gian và ngôn ngữ → Ngày và giờ, bật Đặt giờ tự động.";
#else
  const char* print = "In ra tệp (PDF)";
  const char* clock = "Mở phần cài đặt Ngày và giờ của máy tính, bật Đặt giờ tự động.";
#endif
  // The expected step is put together around the platform's own name, so one expectation serves
  // both builds.
  EXPECT_EQ(New("KX-201", "a.pdf")->fix[1], std::string("Chọn In → ") + print + " để lưu thành bản không có mật khẩu.");
  EXPECT_EQ(New("KX-202", "a.pdf")->fix[0],
            std::string("Mở tệp bằng trình đọc PDF, chọn In → ") + print + " để tạo bản PDF mới.");
  // KX-131 and KX-132 share this step word for word, so an edit to one row has to be repeated in
  // the other.
  EXPECT_EQ(New("KX-131", "2 phút", "1 phút")->fix[0], clock);
  EXPECT_EQ(New("KX-132", "x")->fix[0], clock);
}

TEST_F(ApperrTest, CatalogueShape) {
  const auto codes = Codes();
  // Adding or removing a catalogue row changes this count; a new row whose steps quote the hotline
  // also belongs in the list below.
  EXPECT_EQ(codes.size(), 46u);
  const std::vector<std::string> withHotline = {"KX-103", "KX-105", "KX-107", "KX-112", "KX-113", "KX-120",
                                                "KX-142", "KX-301", "KX-302", "KX-303", "KX-403", "KX-999"};
  // With each setting equal to its own placeholder, substitution leaves the steps as the catalogue
  // has them, and the loop can see which rows quote which setting.
  SetHotline("{hotline}");
  SetWebsite("{website}");
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    // Made without values, so verbs stay in the message and the check of its last character sees
    // the row's raw text.
    Ptr e = New(code);
    EXPECT_EQ(e->code, code);
    ASSERT_FALSE(e->fix.empty());
    // Gathered over all steps of the row, so it does not matter which step quotes the setting.
    bool hotline = false, website = false;
    for (const auto& s : e->fix) {
      hotline |= s.find("{hotline}") != std::string::npos;
      website |= s.find("{website}") != std::string::npos;
      EXPECT_TRUE(s.back() == '.' || s.back() == ')') << s;
    }
    // Works in both directions: a listed code must quote the hotline and an unlisted one must not.
    EXPECT_EQ(hotline, std::find(withHotline.begin(), withHotline.end(), code) != withHotline.end());
    EXPECT_EQ(website, code == "KX-306");
    const bool stop = e->message.back() == '.';
    // The codes named here are the ones whose raw message does not end in a full stop; KX-313, for
    // example, is a bare "%s".
    EXPECT_EQ(stop, code != "KX-302" && code != "KX-313" && code != "KX-402") << e->message;
  }
  EXPECT_EQ(New("KX-401")->fix[1], std::string("Hoặc tải WebView2 tại ") + kWebViewDownloadURL + " và cài đặt.");
}

TEST_F(ApperrTest, SettingsRaceWithNew) {
  // Even rounds write 1900 2222 and odd ones 1900 1111, so the last round, i = 1999, leaves the
  // fixture's own number.
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) SetHotline(i % 2 ? "1900 1111" : "1900 2222");
  });
  for (int i = 0; i < 2000; ++i) {
    // Each record reads the hotline while it may be changing, and must hold one number or the
    // other in full.
    const std::string s = New("KX-999")->fix[1];
    // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable,
    // which ends the whole process.
    EXPECT_TRUE(s.find("1900 1111") != std::string::npos || s.find("1900 2222") != std::string::npos);
  }
  // Joined before the test ends, so no late write can disturb the settings of a test that follows.
  writer.join();
}

}  // namespace
}  // namespace apperr
