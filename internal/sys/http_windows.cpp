// The HTTP transport over WinHTTP, in synchronous mode. A request handle is closed from another
// thread to stop it (context cancelled, or the total time limit passed): WinHTTP then fails the
// pending call with "operation cancelled".
//
// The proxy is the request's own (WINHTTP_ACCESS_TYPE_NAMED_PROXY or none), redirects and
// automatic authentication are off, so one Do is one exchange. Extra roots: WinHTTP is told to
// ignore an unknown CA only when the request carries extra roots, and the server's chain is then
// checked here, when the handshake is done and before a byte of the request is sent: a chain that
// the system trusts passes; one that ends in an unknown root passes only when that root is one of
// the extra roots and the chain is otherwise sound (signatures, validity, server name, usage).
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/sys/http.h"
#include "internal/sys/http_internal.h"
#include "internal/sys/owned_windows.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace sys {

namespace {

using httpimpl::URL;

// Header texts are bytes (ASCII in practice): widened and narrowed byte for byte.
std::wstring widenBytes(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

std::string narrowBytes(std::wstring_view w) {
  std::string s;
  s.reserve(w.size());
  for (wchar_t c : w) s.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return s;
}

// What a WinHTTP error means, in the program's words; "" for one without its own words.
std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "hết thời gian chờ";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "không kết nối được";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "không tìm thấy tên máy chủ";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "kết nối bị ngắt giữa chừng";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "máy chủ trả lời không đúng giao thức HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE: return "chứng thư của máy chủ hoặc bắt tay TLS không đạt";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "thao tác đã dừng";
    default: break;
  }
  return "";
}

// The detail a user may read: the program's words for the error and the certificate checks that
// failed; the code stays in systemDetail.
std::string errorDetail(DWORD code, DWORD secureFlags, bool hasKind) {
  std::string text = hasKind ? "" : winhttpText(code);
  if (!hasKind && text.empty()) text = "lỗi kết nối";
  if (secureFlags) {
    std::vector<std::string> why;
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) why.push_back("nhà cấp chứng thư không được tin cậy");
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) why.push_back("tên trên chứng thư không khớp");
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
      why.push_back("chứng thư hết hạn hoặc chưa có hiệu lực");
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) why.push_back("chứng thư đã bị thu hồi");
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) why.push_back("chứng thư không hợp lệ");
    if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) why.push_back("lỗi kênh bảo mật");
    for (size_t i = 0; i < why.size(); ++i) text += (i ? ", " : text.empty() ? "" : ": ") + why[i];
  }
  return text;
}

// WinHTTP's code and flags, for the log.
std::string systemDetail(DWORD code, DWORD secureFlags) {
  std::string text = "WinHTTP error " + std::to_string(code);
  if (secureFlags) text += base::Sprintf(" (secure flags 0x%X)", secureFlags);
  return text;
}

// ---- Checking the server's chain against the extra roots ----

struct Roots {
  std::vector<std::string> der;
};

// Whether the server's certificate (and the chain it sent) leads to a root the system trusts or
// to one of the extra roots, for the server name `host`.
// why: in the program's words; system: the chain engine's codes, for the log.
bool chainAccepted(PCCERT_CONTEXT server, const Roots& roots, const std::wstring& host, std::string& why,
                   std::string& system) {
  const CertStore mem(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  const CertStore all(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!mem || !all) {
    why = "không mở được kho chứng thư";
    return false;
  }
  for (const auto& d : roots.der) {
    CertAddEncodedCertificateToStore(mem.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.data()),
                                     static_cast<DWORD>(d.size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  CertAddStoreToCollection(all.get(), mem.get(), 0, 0);
  if (server->hCertStore) CertAddStoreToCollection(all.get(), server->hCertStore, 0, 0);

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  CertChain chain;
  bool ok = false;
  const BOOL built = CertGetCertificateChain(nullptr, server, nullptr, all.get(), &para, 0, nullptr,
                                             base::OutPtr(chain));
  if (!built || !chain || chain->cChain == 0) {
    why = "không dựng được chuỗi chứng thư của máy chủ";
    system = base::Sprintf("CertGetCertificateChain: error %d", static_cast<int>(GetLastError()));
  } else {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    bool unknownRoot = (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0;
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    // Revocation is not asked for; a chain engine may still say it could not tell.
    errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    bool rootIsExtra = false;
    if (simple->cElement > 0) {
      PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
      std::string_view topDER(reinterpret_cast<const char*>(top->pbCertEncoded), top->cbCertEncoded);
      rootIsExtra = std::any_of(roots.der.begin(), roots.der.end(), [&](const std::string& d) { return d == topDER; });
      if (rootIsExtra &&
          !(simple->rgpElement[simple->cElement - 1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
        rootIsExtra = false;  // an extra "root" that is not self-signed ends no chain
      }
    }
    if (errors) {
      // The chain engine's status bits say which check failed (time, signature, usage...).
      why = "chuỗi chứng thư của máy chủ không hợp lệ";
      system = base::Sprintf("trust status 0x%X", errors);
    } else if (unknownRoot && !rootIsExtra) {
      why = "chứng thư của máy chủ không do nhà cấp được tin cậy cấp";
    } else {
      HTTPSPolicyCallbackData https{};
      https.cbStruct = sizeof https;
      https.dwAuthType = AUTHTYPE_SERVER;
      https.fdwChecks = unknownRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
      https.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.dwFlags = unknownRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
      policy.pvExtraPolicyPara = &https;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        why = "không kiểm tra được chứng thư của máy chủ";
      } else if (status.dwError != 0) {
        why = status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)
                  ? "chứng thư của máy chủ không mang tên máy chủ này"
                  : "chứng thư của máy chủ không dùng được cho máy chủ này";
        system = base::Sprintf("chain policy error 0x%08X", static_cast<unsigned>(status.dwError));
      } else {
        ok = true;
      }
    }
  }
  return ok;
}

// ---- One exchange ----

struct Exchange {
  // The request handle is closed by the owner at the end, or, to stop the request, by another
  // thread while the owner is blocked inside a call on it. The owner never starts a call once the
  // request is stopped, so it never uses a closed handle.
  base::Mutex mu;
  HINTERNET request = nullptr;  // set before another thread can stop the exchange
  bool closed GUARDED_BY(mu) = false;
  bool inCall GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  const Roots* roots = nullptr;
  std::wstring host;
  DWORD secureFlags = 0;
  bool chainChecked = false;
  std::string chainRefused;  // why the chain was refused, or ""
  std::string chainSystem;   // the chain engine's codes behind it

  void Stop() {
    base::MutexLock lock(mu);
    stopped = true;
    if (inCall && !closed) {
      closed = true;
      WinHttpCloseHandle(request);
    }
  }
  void Close() {
    base::MutexLock lock(mu);
    if (request && !closed) {
      closed = true;
      WinHttpCloseHandle(request);
    }
  }
  // Runs one WinHTTP call on the request; FALSE with "operation cancelled" once stopped.
  template <class F>
  BOOL Call(F f) {
    {
      base::MutexLock lock(mu);
      if (stopped || closed) {
        SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
        return FALSE;
      }
      inCall = true;
    }
    BOOL ok = f(request);
    DWORD e = GetLastError();
    {
      base::MutexLock lock(mu);
      inCall = false;
    }
    SetLastError(e);
    return ok;
  }
};

void CALLBACK statusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (!x) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && infoLen >= sizeof(DWORD)) {
    x->secureFlags = *static_cast<DWORD*>(info);
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !x->roots || x->chainChecked) return;
  // The handshake is done and nothing of the request has gone out yet.
  x->chainChecked = true;
  PCCERT_CONTEXT got = nullptr;
  DWORD len = sizeof got;
  const BOOL queried = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &got, &len);
  const CertContext cert(got);
  if (!queried || !cert) {
    x->chainRefused = "không lấy được chứng thư của máy chủ";
  } else {
    std::string why;
    if (!chainAccepted(cert.get(), *x->roots, x->host, why, x->chainSystem)) x->chainRefused = why;
  }
  if (!x->chainRefused.empty()) x->Stop();  // inside the send: nothing goes out
}

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport() = default;
  ~WinHttpTransport() override {
    for (auto& [name, h] : sessions_) WinHttpCloseHandle(h);
  }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    KX_TAKE(u, httpimpl::CheckRequest(req));
    Roots roots;
    if (!req.extraRootsPEM.empty()) {
      roots.der = httpimpl::PEMCertificates(req.extraRootsPEM);
      if (roots.der.empty()) {
        return httpimpl::RequestError(req.method, u, ErrHttpTLS(), "chứng thư gốc thêm không có chứng thư PEM nào");
      }
    }
    std::wstring proxyName;
    std::string proxyUser, proxyPass;  // UTF-8
    if (!req.proxy.empty()) {
      auto pu = httpimpl::ParseURL(req.proxy.find("://") == std::string::npos ? "http://" + req.proxy : req.proxy);
      if (!pu.ok() || pu->scheme != "http") {
        return httpimpl::RequestError(req.method, u, ErrHttpBadProxy(),
                                      "ở đây chỉ dùng được proxy http://: " + req.proxy);
      }
      proxyName = base::UTF8ToWide(pu->HostPort());
      auto colon = pu->userinfo.find(':');
      proxyUser = base::DecodeHexEscapes(pu->userinfo.substr(0, colon), '%');
      if (colon != std::string::npos) proxyPass = base::DecodeHexEscapes(pu->userinfo.substr(colon + 1), '%');
    }
    if (ctx.Done()) return httpimpl::RequestError(req.method, u, ctx.Err(), "");

    // The total limit is a child context: when it ends and ctx has not, the request timed out.
    // It bounds real network waits, so it runs on the system clock.
    std::pair<base::Context, std::function<void()>> limit =
        req.timeout.count() > 0
            ? ctx.WithTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(req.timeout).count(),
                              base::SystemClock())
            : ctx.WithCancel();
    const base::Context& lctx = limit.first;

    HINTERNET session = sessionFor(proxyName);
    if (!session) {
      DWORD e = GetLastError();
      limit.second();
      return httpimpl::RequestError(req.method, u, nullptr, errorDetail(e, 0, false), systemDetail(e, 0));
    }
    std::wstring host = base::UTF8ToWide(u.host);
    HINTERNET connect = WinHttpConnect(session, host.c_str(), static_cast<INTERNET_PORT>(u.port), 0);
    if (!connect) {
      DWORD e = GetLastError();
      limit.second();
      return httpimpl::RequestError(req.method, u, nullptr, errorDetail(e, 0, false), systemDetail(e, 0));
    }
    Exchange x;
    x.host = host;
    // Checked on every https request: a pooled connection may have been accepted for another
    // request's extra roots.
    x.roots = u.scheme == "https" ? &roots : nullptr;
    std::wstring method = base::UTF8ToWide(req.method);
    std::wstring path = base::UTF8ToWide(u.path);
    x.request = WinHttpOpenRequest(connect, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, u.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (!x.request) {
      DWORD e = GetLastError();
      WinHttpCloseHandle(connect);
      limit.second();
      return httpimpl::RequestError(req.method, u, nullptr, errorDetail(e, 0, false), systemDetail(e, 0));
    }
    HttpResponse resp;
    base::Error err = exchange(lctx, req, u, x, proxyUser, proxyPass, resp);
    x.Close();
    WinHttpCloseHandle(connect);
    if (err) {
      // A stop from our side shows as a failed call: say why it was stopped.
      if (ctx.Done()) err = httpimpl::RequestError(req.method, u, ctx.Err(), "");
      else if (lctx.Done()) err = httpimpl::RequestError(req.method, u, ErrHttpTimeout(), "");
    }
    limit.second();
    if (err) return err;
    return resp;
  }

 private:
  // One session per proxy (wine honours the proxy only on the session), each with its own pool
  // of connections.
  HINTERNET sessionFor(const std::wstring& proxyName) {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(proxyName);
    if (it != sessions_.end()) return it->second;
    // "<-loopback>": the caller chose the proxy, loopback servers included.
    HINTERNET h = proxyName.empty()
                      ? WinHttpOpen(L"Kestrova", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                      : WinHttpOpen(L"Kestrova", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(), L"<-loopback>", 0);
    if (!h) return nullptr;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3 in WinHTTP
      WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    sessions_.emplace(proxyName, h);
    return h;
  }

  base::Error exchange(const base::Context& ctx, const HttpRequest& req, const URL& u, Exchange& x,
                       const std::string& proxyUser, const std::string& proxyPass, HttpResponse& out) {
    HINTERNET h = x.request;
    auto fail = [&](DWORD e) -> base::Error {
      if (!x.chainRefused.empty()) {
        return httpimpl::RequestError(req.method, u, ErrHttpTLS(), x.chainRefused, x.chainSystem);
      }
      base::Error kind;
      switch (e) {
        case ERROR_WINHTTP_TIMEOUT: kind = ErrHttpTimeout(); break;
        case ERROR_WINHTTP_CANNOT_CONNECT: kind = ErrHttpConnectionRefused(); break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: kind = ErrHttpConnect(); break;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: kind = ErrHttpTLS(); break;
        default: break;
      }
      return httpimpl::RequestError(req.method, u, kind, errorDetail(e, x.secureFlags, kind.get() != nullptr),
                                    systemDetail(e, x.secureFlags));
    };

    // Stop the request when the context ends; the hook is dropped before x goes away.
    auto hook = ctx.OnDone([&x] { x.Stop(); });

    DWORD opt = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &opt, sizeof opt);
    opt = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &opt, sizeof opt);
    opt = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never the user's Windows credentials
    WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &opt, sizeof opt);
    if (x.roots && !x.roots->der.empty()) {
      // Our own check in the callback decides; see chainAccepted.
      opt = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &opt, sizeof opt);
    }
    if (!proxyUser.empty()) {
      std::wstring user = base::UTF8ToWide(proxyUser), pass = base::UTF8ToWide(proxyPass);
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), static_cast<DWORD>(pass.size()));
    }
    int connectMs = req.connectTimeout.count() > 0 ? static_cast<int>(req.connectTimeout.count()) : 60000;
    int ioMs = req.timeout.count() > 0
                   ? static_cast<int>(std::min<std::int64_t>(req.timeout.count() + 1000, 0x7fffffff))
                   : -1;
    WinHttpSetTimeouts(h, connectMs, connectMs, ioMs, ioMs);
    WinHttpSetStatusCallback(h, statusCallback,
                             WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

    bool streaming = static_cast<bool>(req.bodyReader);
    std::int64_t length = streaming ? req.bodyLength : static_cast<std::int64_t>(req.body.size());
    bool chunked = streaming && length < 0;
    bool bigLength = length > 0xFFFFFFFEll;
    std::string headers;
    for (const auto& hd : req.headers) headers += hd.name + ": " + hd.value + "\r\n";
    if (!req.username.empty()) {
      headers += "Authorization: " + httpimpl::BasicAuthValue(req.username, req.password) + "\r\n";
    }
    if (!proxyUser.empty() && u.scheme == "http") {
      // Sent with the request itself, as curl does; for a tunnel WinHTTP answers the proxy's
      // challenge with the credentials set above.
      headers += "Proxy-Authorization: " + httpimpl::BasicAuthValue(proxyUser, proxyPass) + "\r\n";
    }
    if (chunked) headers += "Transfer-Encoding: chunked\r\n";
    if (bigLength) headers += "Content-Length: " + std::to_string(length) + "\r\n";
    std::wstring wheaders = widenBytes(headers);

    // The whole in-memory body goes with the send; a streamed one follows with WriteData.
    bool inline_ = !streaming && !bigLength;
    DWORD total = chunked || bigLength ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(length);
    if (!x.Call([&](HINTERNET r) {
          return WinHttpSendRequest(
              r, wheaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wheaders.c_str(),
              static_cast<DWORD>(wheaders.size()),
              inline_ && length > 0 ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
              inline_ ? static_cast<DWORD>(length) : 0, total, reinterpret_cast<DWORD_PTR>(&x));
        })) {
      return fail(GetLastError());
    }
    if (!inline_) {
      if (base::Error e = writeBody(req, x, chunked, fail)) return e;
    }
    if (!x.Call([](HINTERNET r) { return WinHttpReceiveResponse(r, nullptr); })) return fail(GetLastError());

    httpimpl::Receiver rx(req);
    DWORD status = 0, size = sizeof status;
    x.Call([&](HINTERNET r) {
      return WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                 &status, &size, WINHTTP_NO_HEADER_INDEX);
    });
    rx.resp.status = static_cast<int>(status);
    size = 0;
    x.Call([&](HINTERNET r) {
      return WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                                 WINHTTP_NO_HEADER_INDEX);
    });
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (x.Call([&](HINTERNET r) {
            return WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                       &size, WINHTTP_NO_HEADER_INDEX);
          })) {
        raw.resize(size / sizeof(wchar_t));
        parseHeaders(narrowBytes(raw), rx.resp.headers);
      }
    }
    if (!rx.Head()) {
      if (base::Error e = rx.StopError(u)) return e;
      out = std::move(rx.resp);
      return nullptr;
    }
    if (req.method != "HEAD") {
      std::vector<char> buf(64 * 1024);
      std::int64_t total = 0;
      bool stopped = false;
      for (;;) {
        DWORD got = 0;
        if (!x.Call(
                [&](HINTERNET r) { return WinHttpReadData(r, buf.data(), static_cast<DWORD>(buf.size()), &got); })) {
          return fail(GetLastError());
        }
        if (got == 0) break;
        total += got;
        if (!rx.Body(std::string_view(buf.data(), got))) {
          if (base::Error e = rx.StopError(u)) return e;
          stopped = true;
          break;
        }
      }
      // wine's WinHTTP ends the body quietly when the connection closes early: a body shorter
      // than announced is a failure, never a complete answer.
      const std::string cl = rx.resp.Header("Content-Length");
      std::int64_t announced = -1;
      if (!cl.empty()) std::from_chars(cl.data(), cl.data() + cl.size(), announced);
      if (!stopped && announced >= 0 && total < announced && rx.resp.status != 204 && rx.resp.status != 304) {
        return httpimpl::RequestError(req.method, u, nullptr,
                                      base::Sprintf("kết nối đóng sau %d trên %d byte", total, announced));
      }
    }
    hook.reset();
    out = std::move(rx.resp);
    return nullptr;
  }

  template <class Fail>
  base::Error writeBody(const HttpRequest& req, Exchange& x, bool chunked, Fail& fail) {
    std::vector<char> buf(64 * 1024 + 16);
    auto write = [&](const char* p, size_t n) -> bool {
      while (n > 0) {
        DWORD done = 0;
        if (!x.Call([&](HINTERNET r) {
              return WinHttpWriteData(r, p, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &done);
            })) {
          return false;
        }
        p += done;
        n -= done;
      }
      return true;
    };
    if (!req.bodyReader) {  // an in-memory body too long for one send
      if (!write(req.body.data(), req.body.size())) return fail(GetLastError());
      return nullptr;
    }
    constexpr size_t kPrefix = 10;  // room for "xxxxx\r\n" before a chunk
    httpimpl::BodySource source(req);
    for (;;) {
      KX_TAKE(n, source.Read(buf.data() + kPrefix, 64 * 1024));
      if (!chunked) {
        if (n == 0) break;
        if (!write(buf.data() + kPrefix, n)) return fail(GetLastError());
        continue;
      }
      if (n == 0) {
        if (!write("0\r\n\r\n", 5)) return fail(GetLastError());
        break;
      }
      char head[kPrefix];
      auto r = std::to_chars(head, head + sizeof head, static_cast<unsigned long>(n), 16);
      size_t hl = static_cast<size_t>(r.ptr - head);
      head[hl++] = '\r';
      head[hl++] = '\n';
      std::memcpy(buf.data() + kPrefix - hl, head, hl);
      buf[kPrefix + n] = '\r';
      buf[kPrefix + n + 1] = '\n';
      if (!write(buf.data() + kPrefix - hl, hl + n + 2)) return fail(GetLastError());
    }
    return nullptr;
  }

  static void parseHeaders(const std::string& raw, std::vector<HttpHeader>& out) {
    size_t pos = raw.find("\r\n");  // the status line comes first
    while (pos != std::string::npos && pos + 2 < raw.size()) {
      size_t start = pos + 2;
      size_t end = raw.find("\r\n", start);
      std::string_view line(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
      pos = end;
      HttpHeader hd;
      if (httpimpl::ParseHeaderLine(line, hd)) out.push_back(std::move(hd));
    }
  }

  base::Mutex mu_;
  std::map<std::wstring, HINTERNET> sessions_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttpTransport() { return std::make_shared<WinHttpTransport>(); }

}  // namespace sys
