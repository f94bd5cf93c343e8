// The HTTP transport over libcurl (multi interface, so that a cancelled context wakes the wait
// at once). Nothing is left to curl's own defaults where they differ from ours: the proxy is set
// explicitly ("" for none, so curl never reads the environment), redirects are not followed, the
// protocols are http and https only, and TLS starts at 1.2.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/owned.h"
#include "internal/base/result.h"
#include "internal/sys/http.h"
#include "internal/sys/http_internal.h"

namespace sys {

namespace {

using httpimpl::URL;

constexpr std::size_t kMaxIdle = 4;
constexpr auto kIdleLimit = std::chrono::seconds(90);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- TLS: extra roots and SHA-1 handshake signatures ----

base::Result<std::vector<std::shared_ptr<X509>>> parseRoots(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::New("chứng thư gốc thêm: không đủ bộ nhớ");
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x, X509_free);
  bio.reset();
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (out.empty())
    return base::Wrap(ErrHttpTLS(), "lỗi kết nối bảo mật (TLS): chứng thư gốc thêm không có chứng thư PEM nào");
  return out;
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
std::atomic<SecurityCallback> defaultSecurity{nullptr};

// OpenSSL 3 refuses SHA-1 signature algorithms at every security level above 0. Allow them in
// the handshake (TLS 1.3 never offers them anyway) and leave every other decision to the
// library's own callback, certificate signatures included.
int allowSHA1Signatures(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  if ((op & SSL_SECOP_OTHER_TYPE) == SSL_SECOP_OTHER_SIGALG && nid == NID_sha1) return 1;
  SecurityCallback def = defaultSecurity.load();
  return def ? def(s, ctx, op, bits, nid, other, ex) : 1;
}

struct TLSSetup {
  const std::vector<std::shared_ptr<X509>>* roots = nullptr;
};

CURLcode sslContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* setup = static_cast<TLSSetup*>(user);
  SecurityCallback cur = SSL_CTX_get_security_callback(ctx);
  if (cur != allowSHA1Signatures) {
    SecurityCallback expected = nullptr;
    defaultSecurity.compare_exchange_strong(expected, cur);
    SSL_CTX_set_security_callback(ctx, allowSHA1Signatures);
  }
  if (setup->roots) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& x : *setup->roots) X509_STORE_add_cert(store, x.get());  // a duplicate is ignored
    ERR_clear_error();
  }
  return CURLE_OK;
}

// ---- One exchange ----

struct Exchange {
  explicit Exchange(const HttpRequest& r) : req(&r), rx(r), source(r) {}
  const HttpRequest* req;
  const base::Context* ctx = nullptr;
  httpimpl::Receiver rx;
  httpimpl::BodySource source;
  bool inHead = false;

  // Request body.
  std::size_t bodyPos = 0;
  base::Error readErr;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t cap = size * n;
  const HttpRequest& r = *x->req;
  if (!r.bodyReader) {
    size_t k = std::min(cap, r.body.size() - x->bodyPos);
    std::memcpy(buf, r.body.data() + x->bodyPos, k);
    x->bodyPos += k;
    return k;
  }
  auto got = x->source.Read(buf, cap);
  if (!got.ok()) {
    x->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

bool statusLine(std::string_view line, int& status) {
  if (!line.starts_with("HTTP/")) return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return false;
  int v = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + (line[i] - '0');
  }
  status = v;
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  int status = 0;
  if (statusLine(line, status)) {
    // A new header block: an interim 1xx answer is dropped when the next one starts.
    x->rx.resp.status = status;
    x->rx.resp.headers.clear();
    x->inHead = true;
    return len;
  }
  if (!x->inHead) return len;
  if (line.empty()) {
    x->inHead = false;
    if (x->rx.resp.status >= 200 && !x->rx.Head()) return 0;
    return len;
  }
  HttpHeader hd;
  if (httpimpl::ParseHeaderLine(line, hd)) x->rx.resp.headers.push_back(std::move(hd));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  return x->rx.Body(std::string_view(data, size * n)) ? size * n : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->Done() ? 1 : 0;
}

// Wakes the multi wait when the context ends; cleared before the handle can go away.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  base::Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  void Wake() {
    base::MutexLock lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Clear() {
    base::MutexLock lock(mu);
    multi = nullptr;
  }
};

struct Handle {
  base::Owned<CURLM, curl_multi_cleanup> multi;
  base::Owned<CURL, curl_easy_cleanup> easy;  // declared after multi: cleaned up first
  std::string roots;                          // the extra roots its connections were verified with
  std::chrono::steady_clock::time_point lastUsed;
};

base::Error curlError(const HttpRequest& req, const URL& u, CURLcode code, CURL* easy, const char* buf) {
  // curl's words, in English, go to the log; the text is the program's.
  std::string system = base::Sprintf("curl %d: %s", static_cast<int>(code), buf[0] ? buf : curl_easy_strerror(code));
  std::string detail;
  base::Error kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = ErrHttpTimeout(); break;
    case CURLE_COULDNT_CONNECT: {
      long oserr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
      kind = oserr == ECONNREFUSED ? ErrHttpConnectionRefused() : ErrHttpConnect();
      break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = ErrHttpConnect(); break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED: kind = ErrHttpTLS(); break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: kind = ErrHttpBadURL(); break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: detail = "kết nối bị ngắt giữa chừng"; break;
    case CURLE_WEIRD_SERVER_REPLY: detail = "máy chủ trả lời không đúng giao thức HTTP"; break;
    case CURLE_OUT_OF_MEMORY: detail = "không đủ bộ nhớ"; break;
    default: detail = "lỗi kết nối"; break;
  }
  return httpimpl::RequestError(req.method, u, kind, detail, system);
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() { globalInit(); }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    KX_TAKE(u, httpimpl::CheckRequest(req));
    std::vector<std::shared_ptr<X509>> roots;
    if (!req.extraRootsPEM.empty()) {
      auto r = parseRoots(req.extraRootsPEM);
      if (!r.ok()) return httpimpl::RequestError(req.method, u, r.error(), "");
      roots = std::move(*r);
    }
    if (ctx.Done()) return httpimpl::RequestError(req.method, u, ctx.Err(), "");

    std::unique_ptr<Handle> h = take(req.extraRootsPEM);
    if (!h) return base::NewWithSystemText("không khởi động được kết nối mạng", "curl_easy_init failed");
    Exchange x(req);
    x.ctx = &ctx;
    TLSSetup tls;
    tls.roots = roots.empty() ? nullptr : &roots;
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* e = h->easy.get();
    std::string target = u.scheme + "://" + u.HostPort() + u.path;
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls);
    // Our proxy or none; "" also keeps curl from reading the proxy variables itself.
    curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.connectTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
    }
    if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

    bool hasBody = req.bodyReader || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                   req.method == "PATCH";
    std::int64_t length = req.bodyReader ? req.bodyLength : static_cast<std::int64_t>(req.body.size());
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &x);
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* headers = nullptr;
    auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    for (const auto& hd : req.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // curl's own defaults that the other backend does not send.
    auto given = [&](std::string_view name) {
      return std::any_of(req.headers.begin(), req.headers.end(),
                         [&](const HttpHeader& hd) { return httpimpl::HeaderNameIs(hd.name, name); });
    };
    if (!given("Content-Type")) add("Content-Type:");
    if (!given("Accept")) add("Accept:");
    if (!req.username.empty()) add("Authorization: " + httpimpl::BasicAuthValue(req.username, req.password));
    if (hasBody && length < 0) add("Transfer-Encoding: chunked");
    add("Expect:");  // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);

    CURLcode result = run(ctx, h.get());
    curl_slist_free_all(headers);
    bool cancelled = ctx.Done();
    base::Error err = outcome(req, u, ctx, x, result, e, errbuf);
    curl_easy_reset(e);
    if (!cancelled) give(std::move(h));

    if (err) return err;
    return std::move(x.rx.resp);
  }

 private:
  // Runs the transfer to its end, or until ctx ends.
  CURLcode run(const base::Context& ctx, Handle* h) {
    curl_multi_add_handle(h->multi.get(), h->easy.get());
    auto waker = std::make_shared<Waker>(h->multi.get());
    auto hook = ctx.OnDone([waker] { waker->Wake(); });
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(h->multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h->multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(h->multi.get(), nullptr, 0, 500, nullptr);
    }
    waker->Clear();
    hook.reset();
    curl_multi_remove_handle(h->multi.get(), h->easy.get());
    return result;
  }

  base::Error outcome(const HttpRequest& req, const URL& u, const base::Context& ctx, Exchange& x, CURLcode result,
                      CURL* e, const char* errbuf) {
    if (x.readErr) return x.readErr;
    if (base::Error e = x.rx.StopError(u)) return e;
    if (x.rx.stopped) return nullptr;
    if (result == CURLE_OK) return nullptr;
    if (ctx.Done() || result == CURLE_ABORTED_BY_CALLBACK) return httpimpl::RequestError(req.method, u, ctx.Err(), "");
    if (result == CURLE_SEND_ERROR && req.bodyReader && errbuf[0] == 0) {
      return httpimpl::RequestError(req.method, u, nullptr, "gửi nội dung yêu cầu không được");
    }
    return curlError(req, u, result, e, errbuf);
  }

  std::unique_ptr<Handle> take(const std::string& roots) {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> h;
    {
      base::MutexLock lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->lastUsed > kIdleLimit) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->roots == roots) {
          h = std::move(*it);
          idle_.erase(it);
          break;
        }
      }
    }
    if (h) return h;
    h = std::make_unique<Handle>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    h->roots = roots;
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    h->lastUsed = std::chrono::steady_clock::now();
    std::unique_ptr<Handle> dropped;
    base::MutexLock lock(mu_);
    idle_.push_back(std::move(h));
    if (idle_.size() > kMaxIdle) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  base::Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttpTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace sys
