// Office conversion: against a fake automation object (the calls, their order and arguments,
// busy answers, the export fallback, the deadline) and a fake soffice.exe built by the tests
// (success, failure, a sleeper killed at the deadline, the throw-away profile).
#include <gtest/gtest.h>

#include "internal/winplat/platform_windows.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "internal/winplat/rules.h"
#include "tests/support/late_clock.h"
#include "tests/support/tool.h"

namespace winplat {
namespace {

using testsupport::ScratchDir;

// Whole files by UTF-8 names (the names here are Vietnamese).
void WriteFile(const std::string& path, std::string_view data) {
  ASSERT_FALSE(sys::WriteFileAtomic(path, data)) << path;
}
std::string ReadFile(const std::string& path) { return sys::ReadFileToString(path).value_or(""); }

apperr::Ptr coded(const base::Error& err) {
  apperr::Ptr e = apperr::As(err);
  EXPECT_TRUE(e) << err.Message();
  return e ? e : apperr::New("KX-999");
}

std::string show(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return "\"" + U(v.bstrVal ? v.bstrVal : L"") + "\"";
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_I4: return std::to_string(v.lVal);
    case VT_EMPTY: return "empty";
    default: return "vt" + std::to_string(v.vt);
  }
}

// What the fake office application is to do.
struct Scenario {
  int openDocuments = 0;       // documents the user already has open
  int security = 2;            // the application's own macro setting
  int busyOpens = 0;           // busy answers before Open works
  std::string openFailure;     // Open fails with this text
  bool exportFails = false;    // ExportAsFixedFormat fails
  bool exportPdfWorks = true;  // the WPS form
  bool blockExport = false;    // the export writes part of the file and waits for release()
  std::set<std::wstring> installed = {L"Word.Application", L"Excel.Application"};

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> log;  // puts and method calls, in order
  std::vector<std::wstring> created;
  std::string openedPath;
  bool openedExisted = false;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(line));
    cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(testsupport::kReadySeconds),
                       [&] { return std::find(log.begin(), log.end(), line) != log.end(); });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
};

// An automation object answering by name: "App", "Documents"/"Workbooks" and "Doc".
class FakeObject : public IDispatch {
 public:
  FakeObject(std::shared_ptr<Scenario> s, std::string role) : s_(std::move(s)), role_(std::move(role)) {}
  virtual ~FakeObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      s_->add(role_ + ".released");
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    const std::wstring n = names[0];
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == n) {
        ids[0] = static_cast<DISPID>(i + 1);
        return S_OK;
      }
    }
    names_.push_back(n);
    ids[0] = static_cast<DISPID>(names_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* ex,
                                   UINT*) override {
    const std::string name = U(names_.at(static_cast<std::size_t>(id - 1)));
    std::vector<VARIANT> args(p->rgvarg, p->rgvarg + p->cArgs);
    std::reverse(args.begin(), args.end());
    if (flags == DISPATCH_PROPERTYPUT) {
      s_->add(role_ + ".put " + name + "=" + show(args.at(0)));
      if (name == "AutomationSecurity") s_->security = args.at(0).lVal;
      return S_OK;
    }
    if (flags == DISPATCH_PROPERTYGET) return get(name, result);
    std::string line = role_ + "." + name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + show(args[i]);
    s_->add(line + ")");
    return call(name, args, result, ex);
  }

 protected:
  HRESULT fail(EXCEPINFO* ex, const std::string& text, HRESULT code = 0x800A1066) {
    ex->scode = code;
    ex->bstrDescription = SysAllocString(W(text).c_str());
    return DISP_E_EXCEPTION;
  }
  HRESULT object(VARIANT* result, FakeObject* o) {
    VariantInit(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = o;
    return S_OK;
  }
  HRESULT get(const std::string& name, VARIANT* result) {
    VariantInit(result);
    if (role_ == "App" && (name == "Documents" || name == "Workbooks")) return object(result, new FakeObject(s_, name));
    if (name == "Count") {
      result->vt = VT_I4;
      result->lVal = s_->openDocuments;
      return S_OK;
    }
    if (name == "AutomationSecurity") {
      result->vt = VT_I4;
      result->lVal = s_->security;
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT call(const std::string& name, const std::vector<VARIANT>& args, VARIANT* result, EXCEPINFO* ex) {
    if (name == "Open") {
      if (s_->busyOpens > 0) {
        --s_->busyOpens;
        return RPC_E_SERVERCALL_RETRYLATER;
      }
      if (!s_->openFailure.empty()) return fail(ex, s_->openFailure);
      s_->openedPath = U(args.at(0).bstrVal);
      s_->openedExisted = sys::Stat(s_->openedPath).ok();
      return object(result, new FakeObject(s_, "Doc"));
    }
    if (name == "ExportAsFixedFormat") {
      if (s_->exportFails) return fail(ex, "Export failed");
      const std::string out = U(args.at(role_ == "Doc" && args.at(0).vt == VT_BSTR ? 0 : 1).bstrVal);
      if (s_->blockExport) {
        WriteFile(out, "%PDF-1.7 một phần");
        std::unique_lock<std::mutex> lock(s_->mu);
        s_->cv.wait(lock, [&] { return s_->released; });
      }
      WriteFile(out, "%PDF-1.7\n% giả\n%%EOF\n");
      return S_OK;
    }
    if (name == "ExportPdf") {
      if (!s_->exportPdfWorks) return fail(ex, "no");
      WriteFile(U(args.at(0).bstrVal), "%PDF-1.7 WPS\n");
      return S_OK;
    }
    return S_OK;  // Close, Quit
  }

  std::shared_ptr<Scenario> s_;
  std::string role_;
  std::atomic<ULONG> refs_{1};
  std::vector<std::wstring> names_;
};

class FakeAutomation : public Automation {
 public:
  explicit FakeAutomation(std::shared_ptr<Scenario> s) : s_(std::move(s)) {}
  HRESULT Create(const std::wstring& progID, IDispatch** out) override {
    s_->created.push_back(progID);
    if (!s_->installed.count(progID)) return REGDB_E_CLASSNOTREG;
    *out = new FakeObject(s_, "App");
    return S_OK;
  }
  bool Installed(const std::wstring& progID) override { return s_->installed.count(progID) > 0; }

 private:
  std::shared_ptr<Scenario> s_;
};

// A DOS form of a host path, as a Windows program gets it from the system.
std::string dosPath(const std::string& path) {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetFullPathNameW(W(path).c_str(), MAX_PATH * 2, buf, nullptr);
  return U(std::wstring_view(buf, n));
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(dir), ec)) {
    out.push_back(sys::PathUTF8(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class OfficeTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir = ScratchDir(std::string("office-") + info->name());
    // A temporary folder of this test alone, with a blank and Vietnamese letters in its name.
    temp = dosPath(dir + "/tạm thời");
    std::filesystem::create_directories(sys::FsPath(temp));
    SetEnvironmentVariableW(L"TMP", W(temp).c_str());
    SetEnvironmentVariableW(L"TEMP", W(temp).c_str());
    // No LibreOffice unless a test installs one.
    programFiles = dosPath(dir + "/Program Files");
    SetEnvironmentVariableW(L"ProgramFiles", W(programFiles).c_str());
    SetEnvironmentVariableW(L"ProgramFiles(x86)", W(programFiles).c_str());
    SetEnvironmentVariableW(L"ProgramW6432", W(programFiles).c_str());
    out = dosPath(dir + "/ra");
    std::filesystem::create_directories(sys::FsPath(out));
    src = dosPath(dir + "/hợp đồng.docx");
    WriteFile(src, "PK\x03\x04 tài liệu");
    scenario = std::make_shared<Scenario>();
    Options o;
    o.automation = std::make_shared<FakeAutomation>(scenario);
    o.libreOfficeLimit = 180 * base::kSecond;
    opts = o;
  }
  base::Error convert(const std::string& from, bool compress = false, std::int64_t limit = 600 * base::kSecond) {
    Platform plat(opts);
    auto [ctx, cancel] = base::Context().WithTimeout(limit);
    base::Error err = plat.ConvertOffice(ctx, from, sys::JoinPath(out, "kết quả.pdf"), compress);
    cancel();
    return err;
  }
  std::vector<std::string> actions() {
    // Puts and method calls; the releases only where a test looks at them.
    std::vector<std::string> out;
    for (const auto& l : scenario->calls()) {
      if (l.find(".released") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  void installSoffice(const std::string& mode) {
    const std::string bin = programFiles + "\\LibreOffice\\program";
    std::filesystem::create_directories(sys::FsPath(bin));
    ASSERT_TRUE(CopyFileW(W(KX_FAKE_SOFFICE).c_str(), W(bin + "\\soffice.exe").c_str(), FALSE));
    SetEnvironmentVariableW(L"KX_FAKE_SOFFICE_MODE", W(mode).c_str());
    SetEnvironmentVariableW(L"KX_FAKE_SOFFICE_LOG", W(dir + "/soffice-args.txt").c_str());
    scenario->installed.clear();
  }

  std::string dir, temp, programFiles, out, src;
  std::shared_ptr<Scenario> scenario;
  Options opts;
};

TEST_F(OfficeTest, WordStartedForTheConversion) {
  ASSERT_FALSE(convert(src)) << "conversion";
  const std::string pdfOut = sys::JoinPath(out, "kết quả.pdf");
  EXPECT_EQ(ReadFile(pdfOut), "%PDF-1.7\n% giả\n%%EOF\n");
  // The document opened is a copy in a folder of its own, never the user's file.
  EXPECT_NE(scenario->openedPath, src);
  EXPECT_TRUE(scenario->openedExisted);
  EXPECT_EQ(sys::PathUTF8(sys::FsPath(scenario->openedPath).filename()), "hợp đồng.docx");
  const std::string q = "\"" + scenario->openedPath + "\"";
  const auto calls = actions();
  ASSERT_GE(calls.size(), 8u);
  const std::size_t q1 = calls[5].find('"'), q2 = calls[5].find('"', q1 + 1);
  const std::string exported = calls[5].substr(q1, q2 - q1 + 1);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "App.put Visible=false",
                       "App.put DisplayAlerts=0",
                       "App.put AutomationSecurity=3",
                       "Documents.Open(" + q + ", false, true, false, \"Kestrova#NoPasswordSet1\")",
                       "App.put AutomationSecurity=2",
                       "Doc.ExportAsFixedFormat(" + exported + ", 17, false, 0)",
                       "Doc.Close(0)",
                       "App.Quit(0)",
                   }));
  // The export went to a temporary name beside the destination, now moved onto it.
  EXPECT_NE(exported.find(".kestrova-conv-"), std::string::npos) << exported;
  EXPECT_EQ(listDir(out), std::vector<std::string>{"kết quả.pdf"});
  EXPECT_TRUE(listDir(temp).empty()) << "the copy's folder is removed";
  EXPECT_EQ(ReadFile(src), "PK\x03\x04 tài liệu");
  // Every object was released, the application last.
  const auto all = scenario->calls();
  EXPECT_EQ(all.back(), "App.released");
}

TEST_F(OfficeTest, WordTheUserHasOpenStaysAsItWas) {
  scenario->openDocuments = 2;
  ASSERT_FALSE(convert(src, true));
  const auto calls = actions();
  ASSERT_EQ(calls.size(), 5u) << testing::PrintToString(calls);
  // Macros are off for this open too, and the user's setting comes back right after.
  EXPECT_EQ(calls[0], "App.put AutomationSecurity=3");
  EXPECT_EQ(calls[1].rfind("Documents.Open(", 0), 0u);
  EXPECT_EQ(calls[2], "App.put AutomationSecurity=2");
  EXPECT_NE(calls[3].find(", 17, false, 1)"), std::string::npos) << "compressed: for the screen";
  EXPECT_EQ(calls[4], "Doc.Close(0)");
  EXPECT_EQ(scenario->security, 2);
}

TEST_F(OfficeTest, SpreadsheetsTakeTheirOwnCalls) {
  const std::string book = dosPath(dir + "/Bảng.XLSX");
  WriteFile(book, "PK");
  ASSERT_FALSE(convert(book));
  const auto calls = actions();
  ASSERT_EQ(calls.size(), 9u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "App.put Visible=false");
  EXPECT_EQ(calls[1], "App.put DisplayAlerts=false");
  EXPECT_EQ(calls[2], "App.put ScreenUpdating=false");
  EXPECT_EQ(calls[3], "App.put AutomationSecurity=3");
  EXPECT_EQ(calls[4], "Workbooks.Open(\"" + scenario->openedPath + "\", 0, true, 1, \"Kestrova#NoPasswordSet1\")");
  EXPECT_EQ(calls[6].rfind("Doc.ExportAsFixedFormat(0, \"", 0), 0u) << calls[6];
  EXPECT_EQ(calls[7], "Doc.Close(false)");
  EXPECT_EQ(calls[8], "App.Quit()");

  scenario->log.clear();
  const std::string csv = dosPath(dir + "/số liệu.csv");
  WriteFile(csv, "a,b\n");
  ASSERT_FALSE(convert(csv));
  EXPECT_NE(actions().at(4).find(", 0, true, 2, "), std::string::npos) << "comma-separated text";
}

TEST_F(OfficeTest, BusyAnswersAreRetried) {
  scenario->busyOpens = 2;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(convert(src));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  int opens = 0;
  for (const auto& c : actions()) opens += c.rfind("Documents.Open(", 0) == 0;
  EXPECT_EQ(opens, 3);
}

TEST_F(OfficeTest, ExportFallsBackToTheWPSForm) {
  scenario->exportFails = true;
  ASSERT_FALSE(convert(src));
  EXPECT_EQ(ReadFile(sys::JoinPath(out, "kết quả.pdf")), "%PDF-1.7 WPS\n");

  scenario->exportPdfWorks = false;
  apperr::Ptr e = coded(convert(src));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail.rfind("xuất PDF không thành công: ExportAsFixedFormat: Export failed", 0), 0u) << e->detail;
  EXPECT_TRUE(listDir(out).empty()) << "nothing left under any name";
  EXPECT_EQ(actions().back(), "App.Quit(0)");
}

TEST_F(OfficeTest, PasswordProtectedFails) {
  scenario->openFailure = "The password is incorrect. Word cannot open the document.";
  apperr::Ptr e = coded(convert(src));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_NE(e->message.find("hợp đồng.docx"), std::string::npos);
  EXPECT_EQ(e->detail.rfind("không mở được file (có thể file có mật khẩu hoặc bị hỏng): Open: The password", 0), 0u)
      << e->detail;
  ASSERT_FALSE(e->fix.empty());
  EXPECT_EQ(e->fix[0], "File đang có mật khẩu mở: hãy mở file, bỏ mật khẩu, lưu lại rồi thêm vào Kestrova.");
  EXPECT_EQ(scenario->security, 2) << "restored after a failed open too";
  EXPECT_TRUE(listDir(out).empty());
}

TEST_F(OfficeTest, DeadlineWithoutCompletionFailsWhateverWasWritten) {
  scenario->blockExport = true;
  WriteFile(sys::JoinPath(out, "kết quả.pdf"), "%PDF cũ");
  apperr::Ptr e = coded(convert(src, false, 2 * base::kSecond));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail, "quá thời gian chuyển đổi (Office không phản hồi)");
  // The part written so far sits under a temporary name only.
  for (const auto& name : listDir(out)) EXPECT_EQ(name.rfind(".kestrova-conv-", 0), 0u) << name;
  // The conversion finishes on its own thread: it still closes and quits, and its file goes.
  scenario->release();
  ASSERT_TRUE(scenario->waitFor("App.released"));
  for (int i = 0; i < 100 && !listDir(out).empty(); ++i) Sleep(50);
  EXPECT_TRUE(listDir(out).empty()) << testing::PrintToString(listDir(out));
  EXPECT_EQ(actions().back(), "App.Quit(0)");
}

// A deadline that has passed while its timer is late ends the wait too, when the timer fires.
TEST_F(OfficeTest, DeadlineWhoseTimerIsLateEndsTheWait) {
  scenario->blockExport = true;
  auto clock = std::make_shared<testsupport::LateTimerClock>(std::chrono::milliseconds(300));
  Platform plat(opts);
  auto [ctx, cancel] = base::Context().WithTimeout(600 * base::kSecond, clock);
  clock->Arm();
  apperr::Ptr e = coded(plat.ConvertOffice(ctx, src, sys::JoinPath(out, "kết quả.pdf"), false));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail, "quá thời gian chuyển đổi (Office không phản hồi)");
  scenario->release();
  ASSERT_TRUE(scenario->waitFor("App.released"));
  for (int i = 0; i < 100 && !listDir(out).empty(); ++i) Sleep(50);
  EXPECT_TRUE(listDir(out).empty()) << testing::PrintToString(listDir(out));
  cancel();
}

TEST_F(OfficeTest, ApplicationsAreTriedInOrder) {
  scenario->installed = {L"wps.Application"};
  ASSERT_FALSE(convert(src));
  EXPECT_EQ(scenario->created,
            (std::vector<std::wstring>{L"Word.Application", L"KWPS.Application", L"wps.Application"}));
}

TEST_F(OfficeTest, NoOfficeAtAll) {
  scenario->installed.clear();
  for (std::int64_t limit : {600 * base::kSecond, std::int64_t(0)}) {
    apperr::Ptr e = coded(convert(src, false, limit));
    EXPECT_EQ(e->code, "KX-221");
    // The catalogue's own words, which name the office suite of this platform.
    EXPECT_EQ(e->message, "Máy chưa cài Microsoft Office nên không chuyển được “hợp đồng.docx” sang PDF.");
    EXPECT_EQ(e->fix, (std::vector<std::string>{"Cài Microsoft Word/Excel rồi thử lại.",
                                                "Hoặc mở tệp, chọn Lưu thành PDF, rồi thêm tệp PDF vào Kestrova."}));
  }
}

TEST_F(OfficeTest, LibreOfficeConverts) {
  installSoffice("ok");
  ASSERT_FALSE(convert(src));
  EXPECT_EQ(ReadFile(sys::JoinPath(out, "kết quả.pdf")), "%PDF-1.4\n% fake\n%%EOF\n");
  const std::string args = ReadFile(dir + "/soffice-args.txt");
  // The profile is a percent-encoded URL in a fresh folder under the temporary folder.
  const std::string profile = args.substr(0, args.find('\n'));
  EXPECT_EQ(profile.rfind("-env:UserInstallation=file:///", 0), 0u) << profile;
  EXPECT_NE(profile.find("t%E1%BA%A1m%20th%E1%BB%9Di/kestrova-lo-"), std::string::npos) << profile;
  EXPECT_EQ(profile.find(' '), std::string::npos);
  EXPECT_EQ(profile.substr(profile.size() - 8), "/profile");
  EXPECT_NE(args.find("\n--headless\n--norestore\n--convert-to\npdf\n--outdir\n"), std::string::npos) << args;
  EXPECT_NE(args.find("\n" + src + "\n"), std::string::npos) << args;
  EXPECT_TRUE(listDir(temp).empty()) << "the converter's folder is removed";
}

TEST_F(OfficeTest, LibreOfficeFailureCarriesItsOutput) {
  installSoffice("fail");
  apperr::Ptr e = coded(convert(src));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail, "LibreOffice: exit status 3 Error: source file could not be loaded");
  EXPECT_TRUE(listDir(out).empty());
  EXPECT_TRUE(listDir(temp).empty());
}

// LibreOffice that crashes at start (it aborts now and then while another instance starts) is run
// once more; one that ends with its own error (above) is not.
TEST_F(OfficeTest, LibreOfficeThatCrashesAtStartRunsOnceMore) {
  const std::string runs = dir + "/soffice-runs.txt";
  SetEnvironmentVariableW(L"KX_FAKE_SOFFICE_RUNS", W(runs).c_str());
  installSoffice("crash-once");
  ASSERT_FALSE(convert(src));
  EXPECT_EQ(ReadFile(sys::JoinPath(out, "kết quả.pdf")), "%PDF-1.4\n% fake\n%%EOF\n");
  EXPECT_EQ(ReadFile(runs), "run\nrun\n");
  EXPECT_TRUE(listDir(temp).empty()) << "both converter folders are removed";

  std::filesystem::remove(sys::FsPath(sys::JoinPath(out, "kết quả.pdf")));
  std::filesystem::remove(sys::FsPath(runs));
  installSoffice("crash");
  apperr::Ptr e = coded(convert(src));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail.rfind("LibreOffice: exit status 0xC0000409 ", 0), 0u) << e->detail;
  EXPECT_NE(e->detail.find("WrappedTargetRuntimeException"), std::string::npos) << e->detail;
  EXPECT_EQ(ReadFile(runs), "run\nrun\n") << "one more run, not more";
  EXPECT_TRUE(listDir(out).empty());
  EXPECT_TRUE(listDir(temp).empty());

  std::filesystem::remove(sys::FsPath(runs));
  installSoffice("fail");
  EXPECT_EQ(coded(convert(src))->code, "KX-222");
  EXPECT_EQ(ReadFile(runs), "run\n") << "its own error is final";
  SetEnvironmentVariableW(L"KX_FAKE_SOFFICE_RUNS", nullptr);
}

TEST_F(OfficeTest, LibreOfficeSleeperIsKilledAtItsLimit) {
  installSoffice("sleep");
  opts.libreOfficeLimit = 3 * base::kSecond;
  const auto start = std::chrono::steady_clock::now();
  apperr::Ptr e = coded(convert(src));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->detail, "LibreOffice: quá thời gian chờ") << e->detail;
  EXPECT_TRUE(listDir(out).empty());
  EXPECT_TRUE(listDir(temp).empty());
}

}  // namespace
}  // namespace winplat
