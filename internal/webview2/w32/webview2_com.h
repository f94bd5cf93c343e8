// Our own declarations of the few browser-control COM interfaces the window uses, in the C
// layout: an object is a pointer to its table of entry points, slot 0 to 2 being IUnknown's.
// Slots the program never calls are placeholders, so that the count stays right; every slot it
// calls is checked against the published slot number below, so an ordering slip fails the build.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <string>

namespace w32 {

// An add_ method writes this receipt through its last parameter, and the matching remove_ method
// takes it back to unhook the handler. The remove_ entries below are placeholders, so unhooking
// one means first giving its slot a real signature.
struct EventRegistrationToken {
  __int64 value;
};

using Slot = void*;  // a method the program never calls

// The IUnknown part every table starts with.
#define KX_W32_IUNKNOWN(Self)                                        \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                           \
  ULONG(STDMETHODCALLTYPE* Release)(Self*)

// The table type is only declared here and the object is one pointer to it, so the signatures
// below can name interfaces whose tables come later; the environment's table, for example, names
// the controller's completed handler. The table is const through this pointer, so one constant
// table can serve many objects.
#define KX_W32_INTERFACE(Name) \
  struct Name##Vtbl;           \
  struct Name {                \
    const Name##Vtbl* lpVtbl;  \
  }

// With no implicit this in the C layout, a call names the object twice:
// args->lpVtbl->get_IsSuccess(args, &ok).
KX_W32_INTERFACE(ICoreWebView2Environment);
KX_W32_INTERFACE(ICoreWebView2Controller);
KX_W32_INTERFACE(ICoreWebView2);
KX_W32_INTERFACE(ICoreWebView2Settings);
KX_W32_INTERFACE(ICoreWebView2NavigationCompletedEventArgs);
KX_W32_INTERFACE(ICoreWebView2PermissionRequestedEventArgs);
KX_W32_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs);
KX_W32_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs);
KX_W32_INTERFACE(ICoreWebView2AcceleratorKeyPressedEventArgs);
// From here down the direction is reversed: the control calls the program. The program supplies
// the object, which has to begin with lpVtbl, because the control reads the table pointer from the
// object's first bytes.
KX_W32_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
KX_W32_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
KX_W32_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler);
KX_W32_INTERFACE(ICoreWebView2PermissionRequestedEventHandler);
KX_W32_INTERFACE(ICoreWebView2WebResourceRequestedEventHandler);
KX_W32_INTERFACE(ICoreWebView2NavigationCompletedEventHandler);
KX_W32_INTERFACE(ICoreWebView2AcceleratorKeyPressedEventHandler);
KX_W32_INTERFACE(ICoreWebView2ExecuteScriptCompletedHandler);
KX_W32_INTERFACE(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
struct ICoreWebView2EnvironmentOptions;  // never given: the installed runtime's defaults
struct ICoreWebView2WebResourceRequest;  // only handed on

// The values the program reads or writes.
enum : int {
  // The enumerators convert to the plain int that put_State and MoveFocus take. They belong to
  // separate sets, so values repeat: 0 is the default state, the programmatic focus reason or a
  // key-down, depending on the method that gets or gives it.
  kPermissionClipboardRead = 6,
  kPermissionStateDefault = 0,
  kPermissionStateAllow = 1,
  kPermissionStateDeny = 2,
  kMoveFocusProgrammatic = 0,
  // A press arrives as one of these two kinds, the system one when Alt is held. Code that looks
  // for shortcuts has to accept both 0 and 2; the value between them is a key release.
  kKeyEventKeyDown = 0,
  kKeyEventSystemKeyDown = 2,
};

// The control fills this in the caller's memory, so the size has to match: six fields of 4 bytes,
// 24 in all. With one-byte C++ bools in place of BOOL it would shrink to 12, and the control would
// write past its end.
struct PhysicalKeyStatus {
  UINT32 RepeatCount;
  UINT32 ScanCode;
  BOOL IsExtendedKey;
  BOOL IsMenuKeyDown;
  // Nonzero when the key was down already, which tells auto-repeat from a first press.
  BOOL WasKeyDown;
  BOOL IsKeyReleased;
};

struct ICoreWebView2EnvironmentVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2Environment);
  // Asynchronous: the HRESULT tells whether the request was taken, and the controller itself
  // arrives later through the handler's Invoke, on a thread that has to be pumping messages.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
  (ICoreWebView2Environment*, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
  Slot CreateWebResourceResponse, get_BrowserVersionString, add_NewBrowserVersionAvailable,
      remove_NewBrowserVersionAvailable;
};

struct ICoreWebView2ControllerVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2Controller);
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller*, BOOL);
  Slot get_Bounds;
  // The RECT travels by value and is measured in the parent's client area. Changing it to a
  // pointer would still build here, since the slot checks compare positions and not signatures.
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller*, RECT);
  // Five names fill slots 7 to 11, which puts MoveFocus at 12. Losing one would shift every later
  // entry, and a call would land in a neighbouring method with the wrong arguments.
  Slot get_ZoomFactor, put_ZoomFactor, add_ZoomFactorChanged, remove_ZoomFactorChanged, SetBoundsAndZoomFactor;
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller*, int reason);
  Slot add_MoveFocusRequested, remove_MoveFocusRequested, add_GotFocus, remove_GotFocus, add_LostFocus,
      remove_LostFocus;
  HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)
  (ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*);
  Slot remove_AcceleratorKeyPressed, get_ParentWindow, put_ParentWindow;
  // The control can't see its parent move, so the window has to report it; otherwise popups placed
  // by screen position appear at the old place.
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller*);
  Slot Close;
  // By COM's rule for out-parameters the returned pointer carries its own reference, which the
  // caller owes a Release. The same holds for get_Settings and get_Request below.
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller*, ICoreWebView2**);
};

struct ICoreWebView2Vtbl {
  KX_W32_IUNKNOWN(ICoreWebView2);
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings**);
  Slot get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR);
  Slot NavigateToString;
  // Eight names, four add_ and remove_ pairs, cover slots 7 to 14, so add_NavigationCompleted
  // lands on 15.
  Slot add_NavigationStarting, remove_NavigationStarting, add_ContentLoading, remove_ContentLoading, add_SourceChanged,
      remove_SourceChanged, add_HistoryChanged, remove_HistoryChanged;
  HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)
  (ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*);
  Slot remove_NavigationCompleted;
  Slot add_FrameNavigationStarting, remove_FrameNavigationStarting, add_FrameNavigationCompleted,
      remove_FrameNavigationCompleted, add_ScriptDialogOpening, remove_ScriptDialogOpening;
  HRESULT(STDMETHODCALLTYPE* add_PermissionRequested)
  (ICoreWebView2*, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*);
  Slot remove_PermissionRequested, add_ProcessFailed, remove_ProcessFailed;
  // The script runs in documents created after the registration, not in the one already loaded, so
  // it has to be registered before the Navigate whose page needs it.
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
  (ICoreWebView2*, LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*);
  Slot RemoveScriptToExecuteOnDocumentCreated;
  // Returns before the script has run; its result, as JSON text, comes through the handler.
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2*, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*);
  Slot CapturePreview, Reload, PostWebMessageAsJson;
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsString)(ICoreWebView2*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)
  (ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*);
  // Twenty names fill slots 35 to 54. To start calling one of them, split the list at that name
  // and put the real signature in its place, keeping the order, then add a slot check for it
  // below.
  Slot remove_WebMessageReceived, CallDevToolsProtocolMethod, get_BrowserProcessId, get_CanGoBack, get_CanGoForward,
      GoBack, GoForward, GetDevToolsProtocolEventReceiver, Stop, add_NewWindowRequested, remove_NewWindowRequested,
      add_DocumentTitleChanged, remove_DocumentTitleChanged, get_DocumentTitle, AddHostObjectToScript,
      RemoveHostObjectFromScript, OpenDevToolsWindow, add_ContainsFullScreenElementChanged,
      remove_ContainsFullScreenElementChanged, get_ContainsFullScreenElement;
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)
  (ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler*, EventRegistrationToken*);
  Slot remove_WebResourceRequested, AddWebResourceRequestedFilter, RemoveWebResourceRequestedFilter,
      add_WindowCloseRequested, remove_WindowCloseRequested;
};

struct ICoreWebView2SettingsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2Settings);
  // Nine names fill slots 3 to 11. In this table getter and setter alternate, so a setter has an
  // even slot number: 12 for the developer tools, 14 for the context menus.
  Slot get_IsScriptEnabled, put_IsScriptEnabled, get_IsWebMessageEnabled, put_IsWebMessageEnabled,
      get_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled, get_IsStatusBarEnabled,
      put_IsStatusBarEnabled, get_AreDevToolsEnabled;
  // A changed setting takes effect with the next navigation, so it has to be put before the page
  // it is meant for is loaded.
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
  Slot get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL);
  Slot get_AreHostObjectsAllowed, put_AreHostObjectsAllowed, get_IsZoomControlEnabled, put_IsZoomControlEnabled,
      get_IsBuiltInErrorPageEnabled, put_IsBuiltInErrorPageEnabled;
};

struct ICoreWebView2NavigationCompletedEventArgsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2NavigationCompletedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_IsSuccess)(ICoreWebView2NavigationCompletedEventArgs*, BOOL*);
  HRESULT(STDMETHODCALLTYPE* get_WebErrorStatus)(ICoreWebView2NavigationCompletedEventArgs*, int*);
  Slot get_NavigationId;
};

struct ICoreWebView2PermissionRequestedEventArgsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2PermissionRequestedEventArgs);
  // The control allocates the string and the caller frees it with CoTaskMemFree, after copying
  // what it needs, for instance with Utf16PtrToString.
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2PermissionRequestedEventArgs*, LPWSTR*);
  // Enum results are declared as int, which has the size of the C enum, so the kPermission values
  // compare directly.
  HRESULT(STDMETHODCALLTYPE* get_PermissionKind)(ICoreWebView2PermissionRequestedEventArgs*, int*);
  Slot get_IsUserInitiated, get_State;
  HRESULT(STDMETHODCALLTYPE* put_State)(ICoreWebView2PermissionRequestedEventArgs*, int);
  Slot GetDeferral;
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs);
  Slot get_Source, get_WebMessageAsJson;
  // Fails when the page posted something other than a string, so the HRESULT has to be checked
  // before the text is used. The text is freed as for get_Uri.
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR*);
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2WebResourceRequestedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Request)
  (ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceRequest**);
  Slot get_Response, put_Response, GetDeferral, get_ResourceContext;
};

struct ICoreWebView2AcceleratorKeyPressedEventArgsVtbl {
  KX_W32_IUNKNOWN(ICoreWebView2AcceleratorKeyPressedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_KeyEventKind)(ICoreWebView2AcceleratorKeyPressedEventArgs*, int*);
  HRESULT(STDMETHODCALLTYPE* get_VirtualKey)(ICoreWebView2AcceleratorKeyPressedEventArgs*, UINT*);
  Slot get_KeyEventLParam;
  HRESULT(STDMETHODCALLTYPE* get_PhysicalKeyStatus)(ICoreWebView2AcceleratorKeyPressedEventArgs*, PhysicalKeyStatus*);
  Slot get_Handled;
  // TRUE keeps the control from acting on the key itself; it has to be put before the handler's
  // Invoke returns.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2AcceleratorKeyPressedEventArgs*, BOOL);
};

// The handlers: IUnknown and one Invoke.
#define KX_W32_HANDLER(Name, ...)                           \
  struct Name##Vtbl {                                       \
    KX_W32_IUNKNOWN(Name);                                  \
    HRESULT(STDMETHODCALLTYPE* Invoke)(Name*, __VA_ARGS__); \
  };                                                        \
  static_assert(offsetof(Name##Vtbl, Invoke) == 3 * sizeof(void*))

// Completion handlers get an HRESULT first, and the pointer after it is meaningful only on
// success. Both pointers passed to Invoke are borrowed: a handler that keeps one past the call has
// to AddRef it.
KX_W32_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*);
KX_W32_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*);
// Event handlers get the sender and an argument object instead of an HRESULT; the outcome, if
// there is one, is read from the arguments.
KX_W32_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*);
KX_W32_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
               ICoreWebView2PermissionRequestedEventArgs*);
KX_W32_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
               ICoreWebView2WebResourceRequestedEventArgs*);
KX_W32_HANDLER(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
               ICoreWebView2NavigationCompletedEventArgs*);
// The sender is the controller here, not ICoreWebView2, because add_AcceleratorKeyPressed belongs
// to the controller's table.
KX_W32_HANDLER(ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
               ICoreWebView2AcceleratorKeyPressedEventArgs*);
KX_W32_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
// The text is the id of the registered script, not a script result as in the handler above.
KX_W32_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR);

#undef KX_W32_HANDLER
#undef KX_W32_INTERFACE
#undef KX_W32_IUNKNOWN

// The published slot of every method the program calls.
#define KX_W32_SLOT(Vtbl, Method, N) static_assert(offsetof(Vtbl, Method) == (N) * sizeof(void*), #Method)
// The offset is counted in pointers: slot 3 is byte 24 in a 64-bit build and byte 12 in a 32-bit
// one, so the same check serves both.
KX_W32_SLOT(ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, 3);
// A placeholder at the end of its table, checked so that a name lost or added after the last
// called method fails the build too. Slot 60 of ICoreWebView2 and slot 20 of the settings serve
// the same purpose.
KX_W32_SLOT(ICoreWebView2EnvironmentVtbl, remove_NewBrowserVersionAvailable, 7);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, put_IsVisible, 4);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, put_Bounds, 6);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, MoveFocus, 12);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, add_AcceleratorKeyPressed, 19);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, NotifyParentWindowPositionChanged, 23);
KX_W32_SLOT(ICoreWebView2ControllerVtbl, get_CoreWebView2, 25);
KX_W32_SLOT(ICoreWebView2Vtbl, get_Settings, 3);
KX_W32_SLOT(ICoreWebView2Vtbl, Navigate, 5);
KX_W32_SLOT(ICoreWebView2Vtbl, add_NavigationCompleted, 15);
KX_W32_SLOT(ICoreWebView2Vtbl, add_PermissionRequested, 23);
KX_W32_SLOT(ICoreWebView2Vtbl, AddScriptToExecuteOnDocumentCreated, 27);
KX_W32_SLOT(ICoreWebView2Vtbl, ExecuteScript, 29);
KX_W32_SLOT(ICoreWebView2Vtbl, PostWebMessageAsString, 33);
KX_W32_SLOT(ICoreWebView2Vtbl, add_WebMessageReceived, 34);
KX_W32_SLOT(ICoreWebView2Vtbl, add_WebResourceRequested, 55);
KX_W32_SLOT(ICoreWebView2Vtbl, remove_WindowCloseRequested, 60);
KX_W32_SLOT(ICoreWebView2SettingsVtbl, put_AreDevToolsEnabled, 12);
KX_W32_SLOT(ICoreWebView2SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
KX_W32_SLOT(ICoreWebView2SettingsVtbl, put_IsBuiltInErrorPageEnabled, 20);
KX_W32_SLOT(ICoreWebView2NavigationCompletedEventArgsVtbl, get_IsSuccess, 3);
KX_W32_SLOT(ICoreWebView2NavigationCompletedEventArgsVtbl, get_WebErrorStatus, 4);
KX_W32_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, get_Uri, 3);
KX_W32_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, get_PermissionKind, 4);
KX_W32_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, put_State, 7);
KX_W32_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, TryGetWebMessageAsString, 5);
KX_W32_SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request, 3);
KX_W32_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_KeyEventKind, 3);
KX_W32_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_VirtualKey, 4);
KX_W32_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_PhysicalKeyStatus, 6);
KX_W32_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, put_Handled, 8);
#undef KX_W32_SLOT

// Interface ids, for the handlers' QueryInterface.
inline constexpr GUID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// The slot checks say nothing about these ids: a mistyped digit builds and shows only at run time,
// when a requested id fails to match.
inline constexpr GUID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_WebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_PermissionRequestedHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
inline constexpr GUID IID_WebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID IID_NavigationCompletedHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID IID_AcceleratorKeyPressedHandler = {
    0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};

// The loader library's two exports.
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                        ICoreWebView2EnvironmentOptions* options,
                                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using GetVersionFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

// A zero-terminated UTF-16 text as UTF-8; "" for a null pointer.
std::string Utf16PtrToString(const wchar_t* p);

}  // namespace w32
