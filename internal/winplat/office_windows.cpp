// Office documents to PDF: the office suite through automation on a COM thread of its own, else
// LibreOffice's converter; both within the caller's deadline.
#include "internal/winplat/office_windows.h"

#include <exception>
#include <filesystem>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"
#include "internal/winplat/platform_windows.h"
#include "internal/winplat/rules.h"

namespace winplat {

namespace {

const base::Error& errNoOffice() {
  static const base::Error e = base::NewSentinel("không có phần mềm văn phòng");
  return e;
}

class ComAutomation final : public Automation {
 public:
  HRESULT Create(const std::wstring& progID, IDispatch** out) override {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progID.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    IUnknown* unk = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&unk));
    if (FAILED(hr)) return hr;
    hr = unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
    unk->Release();
    return hr;
  }
  bool Installed(const std::wstring& progID) override {
    CLSID clsid;
    return SUCCEEDED(CLSIDFromProgID(progID.c_str(), &clsid));
  }
};

std::string randomPart() { return base::HexEncode(sys::RandomBytes(6)); }

bool nonEmptyFile(const std::string& path) {
  auto info = sys::Stat(path);
  return info.ok() && info->size > 0;
}

// A variant that owns its value.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  IDispatch* dispatch() const { return v.vt == VT_DISPATCH ? v.pdispVal : nullptr; }
};

VARIANT vStr(const std::wstring& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return v;
}
VARIANT vBool(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT vInt(int i) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = i;
  return v;
}

std::string dispText(const DispError& e) { return e.text; }

// Fails the conversion step with a text; carries on otherwise.
struct Failure {
  std::string text;
};

// Calls a method, again after the application's busy answers (10 times at most, 500 ms apart).
DispError callRetry(IDispatch* obj, const wchar_t* name, const std::vector<VARIANT>& args, VARIANT* result = nullptr) {
  DispError e;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    std::vector<VARIANT> copy(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      VariantInit(&copy[i]);
      VariantCopy(&copy[i], const_cast<VARIANT*>(&args[i]));
    }
    e = DispCall(obj, name, std::move(copy), result);
    if (!e || !IsOfficeBusy(static_cast<std::uint32_t>(e.hr), e.text) || attempt == 10) return e;
    Sleep(500);
  }
  return e;
}

void clearAll(std::vector<VARIANT>& args) {
  for (auto& a : args) VariantClear(&a);
}

// The number of documents the application has open: 0 on any failure.
int countOpen(IDispatch* app, const wchar_t* collection) {
  Var coll, count;
  if (DispGet(app, collection, &coll.v) || !coll.dispatch()) return 0;
  if (DispGet(coll.dispatch(), L"Count", &count.v)) return 0;
  if (FAILED(VariantChangeType(&count.v, &count.v, 0, VT_I4))) return 0;
  return count.v.lVal;
}

struct Kind {
  const std::vector<std::wstring>* progIDs;
  const wchar_t* collection;
  bool spreadsheet;
};

// One conversion on the COM thread: the source is copied into a folder of its own, so that a
// document the user has open is never the one opened and closed here; the PDF goes to `out`.
base::Error convertWith(Automation& automation, const Kind& kind, const std::string& src, const std::string& out,
                        bool compress, bool csv) {
  IDispatch* app = nullptr;
  for (const auto& id : *kind.progIDs) {
    if (SUCCEEDED(automation.Create(id, &app)) && app) break;
    app = nullptr;
  }
  if (!app) return errNoOffice();

  const std::string copyDir = sys::JoinPath(TempDir(), "kestrova-office-" + randomPart());
  std::string failure;
  IDispatch* docs = nullptr;
  IDispatch* doc = nullptr;
  const int open = countOpen(app, kind.collection);
  const bool ours = open < 1;
  try {
    if (ours) {
      (void)DispPut(app, L"Visible", vBool(false));
      (void)DispPut(app, L"DisplayAlerts", kind.spreadsheet ? vBool(false) : vInt(0));
      if (kind.spreadsheet) (void)DispPut(app, L"ScreenUpdating", vBool(false));
    }
    const std::string copy = sys::JoinPath(copyDir, sys::PathUTF8(sys::FsPath(src).filename()));
    std::error_code ec;
    std::filesystem::create_directories(sys::FsPath(copyDir), ec);
    if (ec || !CopyFileW(W(src).c_str(), W(copy).c_str(), FALSE)) {
      throw Failure{base::Sprintf("không mở được file (có thể file có mật khẩu hoặc bị hỏng): %v",
                                  ec ? base::New(ec.message()) : LastError())};
    }
    Var collection;
    if (DispError e = DispGet(app, kind.collection, &collection.v); e || !collection.dispatch()) {
      throw Failure{base::Sprintf("không mở được file (có thể file có mật khẩu hoặc bị hỏng): %s", e.text)};
    }
    docs = collection.dispatch();
    docs->AddRef();

    // Macros stay off for this open whoever started the application; its own setting comes back
    // right after.
    Var security;
    const bool haveSecurity = !DispGet(app, L"AutomationSecurity", &security.v);
    (void)DispPut(app, L"AutomationSecurity", vInt(3));
    std::vector<VARIANT> args;
    if (kind.spreadsheet) {
      args = {vStr(W(copy)), vInt(0), vBool(true), vInt(csv ? 2 : 1), vStr(kOpenPassword)};
    } else {
      args = {vStr(W(copy)), vBool(false), vBool(true), vBool(false), vStr(kOpenPassword)};
    }
    Var opened;
    DispError openErr = callRetry(docs, L"Open", args, &opened.v);
    clearAll(args);
    if (haveSecurity) (void)DispPut(app, L"AutomationSecurity", security.v);
    if (openErr || !opened.dispatch()) {
      throw Failure{base::Sprintf("không mở được file (có thể file có mật khẩu hoặc bị hỏng): %s",
                                  openErr ? dispText(openErr) : std::string("không có tài liệu"))};
    }
    doc = opened.dispatch();
    doc->AddRef();

    std::vector<VARIANT> exportArgs;
    if (kind.spreadsheet) {
      exportArgs = {vInt(0), vStr(W(out)), vInt(compress ? 1 : 0)};
    } else {
      exportArgs = {vStr(W(out)), vInt(17), vBool(false), vInt(compress ? 1 : 0)};
    }
    DispError exportErr = callRetry(doc, L"ExportAsFixedFormat", exportArgs);
    clearAll(exportArgs);
    if (exportErr && !kind.spreadsheet) {
      std::vector<VARIANT> wps = {vStr(W(out))};
      DispError wpsErr = DispCall(doc, L"ExportPdf", wps);  // the WPS form
      if (!wpsErr) exportErr = DispError{};
    }
    if (exportErr) throw Failure{base::Sprintf("xuất PDF không thành công: %s", dispText(exportErr))};
  } catch (const Failure& f) {
    failure = f.text;
  } catch (const std::exception& e) {
    failure = base::Sprintf("Office báo lỗi: %s", std::string(e.what()));
  } catch (...) {
    failure = "Office báo lỗi: ngoại lệ không rõ";
  }
  // Always, in this order: the document closed unsaved, the collection, the application.
  try {
    if (doc) {
      std::vector<VARIANT> noSave = {kind.spreadsheet ? vBool(false) : vInt(0)};
      (void)DispCall(doc, L"Close", noSave);
      doc->Release();
    }
    if (docs) docs->Release();
    if (ours) {
      std::vector<VARIANT> quitArgs;
      if (!kind.spreadsheet) quitArgs.push_back(vInt(0));
      (void)DispCall(app, L"Quit", quitArgs);
    }
    app->Release();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = base::Sprintf("Office báo lỗi: %s", std::string(e.what()));
  } catch (...) {
    if (failure.empty()) failure = "Office báo lỗi: ngoại lệ không rõ";
  }
  sys::RemoveTreeQuietly(copyDir);
  return failure.empty() ? base::Error() : base::New(failure);
}

// Quotes one argument for a Windows command line (the rules the C runtime parses by).
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// Runs a program without a window, its output and errors collected together; killed with every
// process it started when ctx ends. The exit code, or the context's error; *crashed tells an end
// by an unhandled fault or an abort (an exit code that is an NTSTATUS error, 0xC0000000 and up),
// which is Windows' death by a signal, from the program's own failure.
base::Error runHidden(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      std::string& output, bool* crashed) {
  *crashed = false;
  std::wstring cmd = quoteArg(W(program));
  for (const auto& a : args) cmd += L" " + quoteArg(W(a));
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return LastError();
  sys::OwnedHandle reader(readEnd), writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  sys::OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  const std::wstring app = W(program);
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    return LastError();
  }
  sys::OwnedHandle process(pi.hProcess), thread(pi.hThread);
  if (job.get()) AssignProcessToJobObject(job.get(), pi.hProcess);
  ResumeThread(pi.hThread);
  writer.reset();  // the child holds the only write end now
  std::thread collect([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof(buf), &got, nullptr) && got > 0) output.append(buf, got);
  });
  bool killed = false;
  while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    if (ctx.Done()) {
      killed = true;
      if (job.get()) TerminateJobObject(job.get(), 1);
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 10000);
      break;
    }
  }
  // A grandchild holding the pipe open must not keep the reader waiting: the job ends them all.
  if (job.get()) TerminateJobObject(job.get(), 1);
  collect.join();
  if (killed) return ctx.Err();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (code != 0) {
    *crashed = (code & 0xC0000000u) == 0xC0000000u;
    if (*crashed) return base::Errorf("exit status 0x%08X", static_cast<std::uint32_t>(code));
    return base::Errorf("exit status %d", code);
  }
  return base::Error();
}

}  // namespace

std::shared_ptr<Automation> SystemAutomation() { return std::make_shared<ComAutomation>(); }

const std::vector<std::wstring>& DocumentProgIDs() {
  static const std::vector<std::wstring> ids = {L"Word.Application", L"KWPS.Application", L"wps.Application"};
  return ids;
}

const std::vector<std::wstring>& SpreadsheetProgIDs() {
  static const std::vector<std::wstring> ids = {L"Excel.Application", L"KET.Application", L"et.Application"};
  return ids;
}

DispError DispCallFlags(IDispatch* obj, const wchar_t* name, WORD flags, std::vector<VARIANT>& args, VARIANT* result) {
  DispError e;
  if (!obj) return DispError{E_POINTER, "không có đối tượng"};
  DISPID id = 0;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  e.hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(e.hr)) {
    e.text = base::Sprintf("%s: %s", U(name), SystemText(static_cast<DWORD>(e.hr)));
    return e;
  }
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  DISPID put = DISPID_PROPERTYPUT;
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  EXCEPINFO ex{};
  UINT argErr = 0;
  e.hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &ex, &argErr);
  if (FAILED(e.hr)) {
    if (e.hr == DISP_E_EXCEPTION) {
      if (ex.pfnDeferredFillIn) ex.pfnDeferredFillIn(&ex);
      const HRESULT code = ex.scode ? ex.scode : static_cast<HRESULT>(ex.wCode);
      const std::string desc = ex.bstrDescription ? U(ex.bstrDescription) : std::string();
      if (code) e.hr = code;
      e.text = base::Sprintf("%s: %s (0x%08X)", U(name), desc.empty() ? std::string("lỗi") : desc,
                             static_cast<std::uint32_t>(e.hr));
    } else {
      e.text = base::Sprintf("%s: %s", U(name), SystemText(static_cast<DWORD>(e.hr)));
    }
  }
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  return e;
}

DispError DispGet(IDispatch* obj, const wchar_t* name, VARIANT* result) {
  std::vector<VARIANT> none;
  return DispCallFlags(obj, name, DISPATCH_PROPERTYGET, none, result);
}

DispError DispPut(IDispatch* obj, const wchar_t* name, VARIANT value) {
  std::vector<VARIANT> one = {value};
  return DispCallFlags(obj, name, DISPATCH_PROPERTYPUT, one, nullptr);
}

DispError DispCall(IDispatch* obj, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result) {
  Var ignored;
  DispError e = DispCallFlags(obj, name, DISPATCH_METHOD, args, result ? result : &ignored.v);
  clearAll(args);
  return e;
}

std::string FindSoffice() {
  for (const wchar_t* var : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
    const std::string base = EnvVar(var);
    if (base.empty()) continue;
    const std::string path = sys::JoinPath(sys::JoinPath(sys::JoinPath(base, "LibreOffice"), "program"), "soffice.exe");
    if (sys::Stat(path).ok()) return path;
  }
  sys::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LibreOffice\\UNO\\InstallPath", 0, KEY_READ, base::OutPtr(key)) ==
      ERROR_SUCCESS) {
    const std::string dir = RegText(key.get(), nullptr);
    if (!dir.empty()) {
      const std::string path = sys::JoinPath(dir, "soffice.exe");
      if (sys::Stat(path).ok()) return path;
    }
  }
  return "";
}

namespace {

base::Error convertLibreOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                               std::int64_t limit) {
  const std::string soffice = FindSoffice();
  if (soffice.empty()) return errNoOffice();
  // LibreOffice now and then aborts while it starts (another instance starting beside it), and a
  // second run converts the file: a run that crashed is tried once more, in a fresh profile; one
  // that ended with its own error, or that the deadline stopped, is final.
  for (int attempt = 1;; ++attempt) {
    const std::string dir = sys::JoinPath(TempDir(), "kestrova-lo-" + randomPart());
    if (!CreateDirectoryW(W(dir).c_str(), nullptr)) return LastError();
    struct Cleanup {
      std::string d;
      ~Cleanup() { sys::RemoveTreeQuietly(d); }
    } cleanup{dir};
    auto [child, cancel] = ctx.WithTimeout(limit, base::SystemClock());  // a real process's run time
    std::string output;
    bool crashed = false;
    base::Error err = runHidden(child, soffice,
                                {LibreOfficeProfileArg(sys::JoinPath(dir, "profile")), "--headless", "--norestore",
                                 "--convert-to", "pdf", "--outdir", dir, src},
                                output, &crashed);
    cancel();
    if (err && crashed && attempt == 1 && !ctx.Done()) continue;
    if (err) return base::New(base::TrimSpace(base::Sprintf("LibreOffice: %v %s", err, base::TrimSpace(output))));
    const std::string stem = sys::PathUTF8(sys::FsPath(src).stem());
    KX_TAKE(pdf, sys::ReadFileToString(sys::JoinPath(dir, stem + ".pdf")));
    return sys::WriteFileAtomic(dst, pdf, 0600);
  }
}

// What the conversion's thread and its waiting caller share.
struct Conversion {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool ctxEnded GUARDED_BY(mu) = false;   // told by the context's callback
  bool abandoned GUARDED_BY(mu) = false;  // the caller has gone: the thread removes its output
  base::Error err GUARDED_BY(mu);
  std::string out;  // the temporary PDF in the destination's folder; set before the thread starts
};

}  // namespace

base::Error Platform::ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                                    bool compress) {
  const std::filesystem::path srcPath = sys::FsPath(src);
  const std::string name = sys::PathUTF8(srcPath.filename());
  const std::string ext = base::ToLowerASCII(sys::PathUTF8(srcPath.extension()));
  const bool spreadsheet = IsSpreadsheet(ext);
  const Kind kind{spreadsheet ? &SpreadsheetProgIDs() : &DocumentProgIDs(), spreadsheet ? L"Workbooks" : L"Documents",
                  spreadsheet};
  sys::RemoveQuietly(dst);

  // Nothing to convert with at all: say so, whatever the deadline.
  bool installed = false;
  OnComThread(COINIT_APARTMENTTHREADED, [&](HRESULT) {
    for (const auto& id : *kind.progIDs) installed = installed || opts_.automation->Installed(id);
  });
  if (!installed && FindSoffice().empty()) return apperr::Err(apperr::New("KX-221", name));

  auto conv = std::make_shared<Conversion>();
  // The export goes to a temporary name beside the destination, moved onto it only once the
  // export call has returned.
  conv->out = sys::JoinPath(sys::PathUTF8(sys::FsPath(dst).parent_path()), ".kestrova-conv-" + randomPart() + ".pdf");
  std::thread([conv, automation = opts_.automation, kind, src, compress, csv = ext == ".csv"] {
    base::Error err;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      err = base::Errorf("COM: %s", SystemText(static_cast<DWORD>(hr)));
    } else {
      err = convertWith(*automation, kind, src, conv->out, compress, csv);
      CoUninitialize();
    }
    base::MutexLock lock(conv->mu);
    conv->err = err;
    conv->done = true;
    if (conv->abandoned) sys::RemoveQuietly(conv->out);
    conv->cv.NotifyAll();
  }).detach();

  base::Error converted;
  {
    // The end of ctx is told by its callback, never asked under the lock: asking may end ctx
    // right there (a deadline whose timer is late), and its callbacks then run on this thread.
    auto wake = ctx.OnDone([conv] {
      base::MutexLock lock(conv->mu);
      conv->ctxEnded = true;
      conv->cv.NotifyAll();
    });
    base::MutexLock lock(conv->mu);
    while (!conv->done && !conv->ctxEnded) conv->cv.Wait(conv->mu);
    if (!conv->done) {
      conv->abandoned = true;
      return ConversionFailed(name, "quá thời gian chuyển đổi (Office không phản hồi)");
    }
    converted = conv->err;
  }
  if (base::Is(converted, errNoOffice())) {
    sys::RemoveQuietly(conv->out);
    base::Error lo = convertLibreOffice(ctx, src, dst, opts_.libreOfficeLimit);
    if (!lo) return lo;
    sys::RemoveQuietly(dst);
    if (base::Is(lo, errNoOffice())) return apperr::Err(apperr::New("KX-221", name));
    return ConversionFailed(name, lo.Message());
  }
  if (converted) {
    sys::RemoveQuietly(conv->out);
    return ConversionFailed(name, converted.Message());
  }
  if (!nonEmptyFile(conv->out)) {
    sys::RemoveQuietly(conv->out);
    return ConversionFailed(name, "không tạo được file PDF");
  }
  if (base::Error err = sys::RenameOver(conv->out, dst)) {
    sys::RemoveQuietly(conv->out);
    return ConversionFailed(name, err.Message());
  }
  return base::Error();
}

}  // namespace winplat
