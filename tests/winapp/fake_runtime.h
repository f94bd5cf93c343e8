// A fake browser-control runtime behind the loader's two functions, for the window's tests: fake
// COM objects implementing our declarations, which post their completions through the thread's
// message queue (a hidden window of their own), as the real runtime does, and record every call.
#pragma once

#include "internal/webview2/w32/webview2_com.h"

#include <string>
#include <vector>

namespace faketest {

struct Script {
  bool noRuntime = false;              // the version call fails
  HRESULT envImmediate = S_OK;         // the loader's immediate answer
  bool envNeverCompletes = false;      // no environment completion ever comes
  HRESULT envResult = S_OK;            // what the environment completion carries
  HRESULT controllerImmediate = S_OK;  // CreateCoreWebView2Controller's immediate answer
  HRESULT controllerResult = S_OK;     // what the controller completion carries
};

// Installs the fake as the process's loader with a fresh script and an empty call record.
void Install(const Script& script);
// A fresh script and call record without installing (the fake loader library's start); with a
// log path, every call is also appended to that file as a line.
void Reset(const Script& script, const std::string& logPath = "");
// The fake's two loader functions.
HRESULT STDMETHODCALLTYPE GetVersion(PCWSTR browserFolder, LPWSTR* version);
HRESULT STDMETHODCALLTYPE CreateEnvironment(PCWSTR browserFolder, PCWSTR dataFolder,
                                            w32::ICoreWebView2EnvironmentOptions* options,
                                            w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h);
// The calls made on the fake objects, in order ("put_IsVisible(1)", "Navigate(http://...)").
const std::vector<std::string>& Calls();
// An address as the call record keeps it: a token fragment "#t=..." becomes "#t=fnv:" and the
// FNV-1a hash of the token in hex, so that no token lands in a record or a test's output.
std::string MaskToken(const std::string& url);
// The index of the first call starting with prefix, or -1.
int CallIndex(const std::string& prefix);

// Events raised as the runtime would, through the registered handlers; they answer what the
// handler put into the arguments.
int RequestPermission(int kind, const std::wstring& uri);  // the state put, or -1 when none was
void PostWebMessage(const std::wstring& text);
void CompleteNavigation(bool success, int status);
bool PressKey(int kind, UINT key, bool repeat);  // whether put_Handled was called with TRUE

}  // namespace faketest
