// A stand-in of the browser control's loader library (WebView2Loader.dll) for the real
// kestrova.exe under wine, which has no runtime: the fake runtime behind the library's two
// exports. KX_FAKE_WEBVIEW2 picks the script ("" success, "controller-now": the controller's
// creation refused at once with E_OUTOFMEMORY); KX_FAKE_WEBVIEW2_LOG names a file that gets
// every call made on the fake objects.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "tests/winapp/fake_runtime.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void start() {
  static bool done = false;
  if (done) return;
  done = true;
  faketest::Script s;
  if (env("KX_FAKE_WEBVIEW2") == "controller-now") s.controllerImmediate = E_OUTOFMEMORY;
  faketest::Reset(s, env("KX_FAKE_WEBVIEW2_LOG"));
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder, LPWSTR* version) {
  start();
  return faketest::GetVersion(browserFolder, version);
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR dataFolder,
                                             w32::ICoreWebView2EnvironmentOptions* options,
                                             w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  start();
  return faketest::CreateEnvironment(browserFolder, dataFolder, options, handler);
}
