/*
 * Talks to the server over HTTP: it builds the requests, sends them under several time limits and
 * turns failures into coded errors. call, upload and download first take the session through
 * holdSession, then go through send, the one place that reaches the transport; serverOffset does
 * the same without a session. Answers are collected in a Capture, or in a file for a successful
 * download. Exchanges that carry a session are listed in inFlight_, so that EndSession can cancel
 * them and wait until they are gone. call and serverOffset update the shared online_ flag, while
 * upload and download leave it alone.
 */
#include "internal/desktop/core/client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace desktop {

namespace {

// The body of an answer, kept up to a limit that depends on the status: a cut body is marked.
struct Capture {
  // 0 until the head of an answer came, which call and serverOffset use to tell a broken body from
  // no answer at all.
  int status = 0;
  bool keep = true;  // false: read to the end and drop
  std::string body;
  bool cut = false;

  // The callbacks of head and sink capture this, so the Capture must stay in place until the
  // exchange is over.
  std::function<base::Error(const sys::HttpResponse&)> head() {
    return [this](const sys::HttpResponse& h) {
      status = h.status;
      return base::Error();
    };
  }
  // Needs the status that head stored, since the limit depends on it. A chunk that would pass the
  // limit is cut to fit and ends the exchange: with a limit of 100 and 90 bytes held, a chunk of
  // 20 adds 10.
  std::function<base::Error(std::string_view)> sink() {
    return [this](std::string_view chunk) -> base::Error {
      // Error bodies are kept even when keep is false, because mapHTTPError reads the code and
      // message from them.
      if (status < 300 && !keep) return nullptr;
      const std::size_t limit = static_cast<std::size_t>(status < 300 ? ServerClient::kMaxAnswer
                                                                      : ServerClient::kMaxErrorBody);
      if (body.size() + chunk.size() > limit) {
        // The body never grows past the limit, so the subtraction cannot wrap around.
        body.append(chunk.substr(0, limit - body.size()));
        cut = true;
        return sys::ErrHttpStop();
      }
      body.append(chunk);
      return nullptr;
    };
  }
};

// Ends an exchange through cancel once nothing moved for its limit while it is armed: a peer that
// holds a connection open and neither sends nor reads holds the caller no longer than that.
class IdleWatch {
 public:
  // The thread starts unarmed and sleeps until the first touch, so the time before any byte moves
  // does not count here.
  IdleWatch(std::chrono::nanoseconds limit, std::function<void()> cancel)
      : limit_(limit), cancel_(std::move(cancel)), thread_([this] { run(); }) {}
  // The join also waits for a cancel_ that is under way, so none runs after the destructor. It
  // must not run on the watch's own thread.
  ~IdleWatch() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Bytes moved (or the waiting starts): the limit counts from now.
  void touch() {
    base::MutexLock lock(mu_);
    last_ = std::chrono::steady_clock::now();
    // An armed watch is not woken for each chunk: the thread wakes at the old due time, sees the
    // newer last_ and sleeps on.
    if (!armed_) {
      armed_ = true;
      changed_.NotifyAll();
    }
  }
  // Another limit covers what comes next (the answer's head after the request's last byte).
  void pause() {
    base::MutexLock lock(mu_);
    // No wake-up is needed, as the thread checks armed_ before it looks at the due time.
    armed_ = false;
  }
  bool fired() {
    base::MutexLock lock(mu_);
    return fired_;
  }

 private:
  void run() {
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stop_) return;
        if (!armed_) {
          changed_.Wait(mu_);
          continue;
        }
        // Worked out anew on each pass. With a limit of 30 s and touches at 0 s and 20 s, the
        // thread wakes at 30 s, finds 50 s due and waits again.
        const auto due = last_ + limit_;
        if (std::chrono::steady_clock::now() >= due) break;
        changed_.WaitUntil(mu_, due);
      }
      // Set before cancel_ runs, so that send finds it true when the cancelled exchange returns.
      fired_ = true;
    }
    // Called without the lock, so whatever the cancelling sets off may call touch or fired without
    // a deadlock.
    cancel_();
  }

  const std::chrono::nanoseconds limit_;
  const std::function<void()> cancel_;
  base::Mutex mu_;
  base::CondVar changed_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
  std::thread thread_;  // last: it starts once the rest is made
};

// "name" for a multipart header: quotes and backslashes escaped, line breaks percent-encoded so
// that a file name cannot add a header of its own.
std::string quoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The multipart body of an upload, produced piece by piece as the transport asks for it.
class MultipartBody {
 public:
  // Plans the body; an error when a file's size cannot be read.
  base::Error Plan(const std::string& boundary, const std::string& meta, const std::vector<uploadPart>& parts) {
    // The first boundary has no line break before it. The later ones start with one, which belongs
    // to the boundary and not to the part it ends.
    segments_.push_back({"--" + boundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + meta, "", 0});
    for (const auto& p : parts) {
      std::error_code ec;
      // The size is fixed here, because Length is announced before any file is opened; Read keeps
      // to it.
      const auto size = std::filesystem::file_size(sys::FsPath(p.Path), ec);
      if (ec) return base::Errorf("open %s: %s", p.Path, ec.message());
      segments_.push_back({"\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoteParam(p.Field) +
                               "\"; filename=\"" + quoteParam(p.Name) +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                           "", 0});
      segments_.push_back({"", p.Path, static_cast<std::int64_t>(size)});
    }
    segments_.push_back({"\r\n--" + boundary + "--\r\n", "", 0});
    return nullptr;
  }

  std::int64_t Length() const {
    std::int64_t n = 0;
    // A segment with an empty path is text and counts by its length; its size field stays 0.
    for (const auto& s : segments_) n += s.path.empty() ? static_cast<std::int64_t>(s.text.size()) : s.size;
    return n;
  }

  // Gives bytes of one segment at a time, so fewer than len is normal. For a len above 0, a result
  // of 0 means the end of the body, which send relies on. The position only moves forward: a plan
  // can be read once.
  base::Result<std::size_t> Read(char* buf, std::size_t len) {
    while (index_ < segments_.size()) {
      Segment& s = segments_[index_];
      if (s.path.empty()) {
        if (offset_ < static_cast<std::int64_t>(s.text.size())) {
          const std::size_t n = std::min(len, s.text.size() - static_cast<std::size_t>(offset_));
          std::memcpy(buf, s.text.data() + offset_, n);
          offset_ += static_cast<std::int64_t>(n);
          return n;
        }
      } else {
        // Opened when its turn comes, so one file at most is open at a time.
        if (!file_.is_open()) {
          file_.open(sys::FsPath(s.path), std::ios::binary);
          if (!file_) return base::Errorf("open %s: the file cannot be read", s.path);
        }
        // A file that grew since Plan is sent up to its planned size, which keeps the announced
        // length true.
        if (offset_ < s.size) {
          const std::size_t want = static_cast<std::size_t>(
              std::min<std::int64_t>(static_cast<std::int64_t>(len), s.size - offset_));
          file_.read(buf, static_cast<std::streamsize>(want));
          const auto got = static_cast<std::size_t>(file_.gcount());
          // A file that shrank cannot fill the announced length, so the upload fails here rather
          // than sending a short body.
          if (got == 0) return base::Errorf("read %s: the file ended before its %d bytes", s.path, s.size);
          offset_ += static_cast<std::int64_t>(got);
          return got;
        }
        file_.close();
      }
      // A finished or empty segment leads on to the next one within the loop. Returning 0 for an
      // empty file would end the body early.
      ++index_;
      offset_ = 0;
    }
    return std::size_t{0};
  }

 private:
  struct Segment {
    std::string text;  // bytes of the body, or
    std::string path;  // a file's bytes
    std::int64_t size;
  };
  std::vector<Segment> segments_;
  std::size_t index_ = 0;
  std::int64_t offset_ = 0;
  std::ifstream file_;
};

}  // namespace

// A null clock or transport is replaced by the default one. cfg, plat and online belong to the
// caller; online_ refers to the caller's own flag, as an atomic cannot be copied, and that flag
// must outlive the client.
ServerClient::ServerClient(ConfigStore& cfg, Platform& plat, std::atomic<bool>& online,
                           std::shared_ptr<base::Clock> clock, std::shared_ptr<sys::HttpTransport> transport,
                           std::string roots)
    : cfg_(cfg),
      plat_(plat),
      online_(online),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      transport_(transport ? std::move(transport) : sys::NewHttpTransport()),
      roots_(std::move(roots)) {}

// The environment variable wins over the configured address, and that one over the built-in one.
// Trailing slashes go, because the paths added to the result bring their own.
std::string ServerClient::base() const {
  std::string b;
  if (const char* env = std::getenv("KESTROVA_SERVER"); env && *env) b = env;
  if (b.empty()) b = cfg_.Get().ServerURL;
  if (b.empty()) b = buildcfg::kServerURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string ServerClient::sessionToken() const { return unseal(cfg_.Get().Session); }

// Nothing stored, text that is not Base64 and a value the platform cannot unprotect all give an
// empty token, which holdSession treats as no session.
std::string ServerClient::unseal(const std::string& sealed) const {
  if (sealed.empty()) return "";
  auto raw = base::Base64Decode(sealed);
  if (!raw.ok()) return "";
  auto token = plat_.Unprotect(*raw);
  return token.ok() ? *token : "";
}

sys::HttpRequest ServerClient::newRequest(const std::string& method, const std::string& path,
                                          const std::string& token) const {
  sys::HttpRequest r;
  r.method = method;
  r.url = base() + path;
  r.headers.push_back({"User-Agent", std::string("Kestrova/") + buildcfg::kVersion});
  r.headers.push_back({"X-Kestrova-Device", cfg_.Get().DeviceID});
  // Left out without a token, as in serverOffset and in calls that need no login.
  if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
  return r;
}

// Lists the exchange under its sealed session and gives it a child context that EndSession can
// cancel. The caller keeps the hold until the exchange is over. Without auth the hold is just the
// caller's context, is not listed and has no token.
base::Result<ServerClient::sessionHold> ServerClient::holdSession(const base::Context& ctx, bool auth) {
  sessionHold h{"", ctx, nullptr};
  if (!auth) return h;
  // The session is read under the lock that EndSession takes: an exchange either reads the
  // configuration after the session left it, or is in the list that EndSession cancels.
  base::MutexLock lock(inFlight_->mu);
  const std::string sealed = cfg_.Get().Session;
  h.token = unseal(sealed);
  if (h.token.empty()) return apperr::Err(apperr::New("KX-304"));
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto child = ctx.WithCancel();
  h.ctx = child.first;
  const std::function<void()> cancel = std::move(child.second);
  const std::uint64_t id = ++inFlight_->next;
  // The sealed text is the key that EndSession compares, so the token itself is not needed there.
  inFlight_->uses.emplace(id, std::make_pair(sealed, cancel));
  // A shared_ptr runs its deleter even for a null pointer, so the entry is removed when the last
  // copy of the hold goes, on whichever path the caller returns. It takes the mutex, so the last
  // copy must not be dropped with that lock held.
  h.release = std::shared_ptr<void>(nullptr, [f = inFlight_, id, cancel](void*) {
    cancel();
    base::MutexLock l(f->mu);
    f->uses.erase(id);
    f->ended.NotifyAll();
  });
  return h;
}

// The hold's context being done while the caller's is not points to EndSession. The limits in send
// cancel a further child and so do not show up here.
base::Error ServerClient::exchangeErr(const base::Context& ctx, const sessionHold& hold, const base::Error& err) {
  // The session ended under the exchange: the user is told so, as after a 401, and no internal
  // fault is reported.
  if (!hold.token.empty() && hold.ctx.Done() && !ctx.Done()) return apperr::Err(apperr::New("KX-304"));
  return netErr(err);
}

// Cancels the exchanges that carry this sealed session and waits for them to end. The session must
// have left the configuration first, or a new exchange could still pick it up. A thread that has
// such a hold itself must not call this: it would wait for its own entry until the deadline.
void ServerClient::EndSession(const std::string& sealed) {
  if (sealed.empty()) return;
  base::MutexLock lock(inFlight_->mu);
  auto carries = [&](const auto& entry) { return entry.second.first == sealed; };
  for (const auto& entry : inFlight_->uses) {
    if (carries(entry)) entry.second.second();
  }
  // One deadline for all of them; an exchange that ends does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::any_of(inFlight_->uses.begin(), inFlight_->uses.end(), carries)) {
    // The wait gives up the mutex, which the releasing exchanges need to erase their entries.
    // After the deadline the method returns even if some are left.
    if (!inFlight_->ended.WaitUntil(inFlight_->mu, deadline)) break;
  }
}

// Runs one exchange under up to four limits: the whole, the connecting, the wait for the head and,
// with idleLimit, the time without movement. The last two work by cancelling a child context, and
// the error is turned into a timeout at the end.
base::Result<sys::HttpResponse> ServerClient::send(const base::Context& ctx, sys::HttpRequest req,
                                                   std::chrono::milliseconds total, bool idleLimit) const {
  req.timeout = total;
  req.connectTimeout = kConnectLimit;
  req.extraRootsPEM = roots_;
  base::Result<std::string> proxy = std::string();
  // A platform that knows its proxies decides; otherwise the environment does. A failed lookup
  // ends the exchange before anything is sent.
  if (auto* pp = Probe<ProxyProvider>(&plat_)) proxy = pp->Proxy(req.url);
  else proxy = sys::ProxyFromEnvironment(req.url);
  if (!proxy.ok()) return proxy.error();
  req.proxy = *proxy;

  // The answer's head must come within kHeadLimit of the request's last byte: a timer armed then
  // ends the exchange through a child context, unless the head came first.
  struct Watch {
    base::Mutex mu;
    bool head GUARDED_BY(mu) = false, fired GUARDED_BY(mu) = false, armed GUARDED_BY(mu) = false;
    std::shared_ptr<void> timer GUARDED_BY(mu);
  };
  auto watch = std::make_shared<Watch>();
  // A child, so that a limit ends this exchange alone and ctx.Done() still tells whether the
  // caller gave up.
  auto [hctx, cancel] = ctx.WithCancel();
  auto clock = base::SystemClock();
  auto arm = [watch, clock, cancel = cancel] {
    {
      base::MutexLock lock(watch->mu);
      // The transport may ask for the body again after its end, and the head may come before the
      // body is out. Neither may start another timer.
      if (watch->armed || watch->head) return;
      watch->armed = true;
    }
    // Made without the lock, because its callback takes the same one.
    auto timer = clock->AtMonotonic(clock->MonotonicNanos() + std::chrono::nanoseconds(kHeadLimit).count(),
                                    [watch, cancel] {
                                      {
                                        base::MutexLock lock(watch->mu);
                                        if (watch->head) return;
                                        watch->fired = true;
                                      }
                                      cancel();
                                    });
    base::MutexLock lock(watch->mu);
    // If the head came since the check above, disarm found no timer to drop. This one is then
    // dropped by the disarm after Do, and should it run before that, it sees head and does
    // nothing.
    watch->timer = std::move(timer);
  };
  // May run twice: when the head comes and again after Do, for exchanges that ended without a
  // head.
  auto disarm = [watch] {
    std::shared_ptr<void> timer;
    {
      base::MutexLock lock(watch->mu);
      watch->head = true;
      timer = std::move(watch->timer);
    }
    timer.reset();  // outside the lock: dropping waits for a running timer
  };
  // While the request's body goes out and the answer's body comes in, bytes must keep moving.
  const std::chrono::nanoseconds idle(idleLimit ? idleNanos_.load() : 0);
  std::shared_ptr<IdleWatch> idleWatch;
  if (idle.count() > 0) idleWatch = std::make_shared<IdleWatch>(idle, cancel);
  if (req.bodyReader) {
    req.bodyReader = [inner = std::move(req.bodyReader), arm, idleWatch](char* buf, std::size_t len) {
      auto got = inner(buf, len);
      // Zero bytes mean the request is out: the idle limit rests and the head limit takes over.
      if (got.ok() && *got == 0) {
        if (idleWatch) idleWatch->pause();
        arm();
      } else if (idleWatch) {
        idleWatch->touch();
      }
      return got;
    };
  } else {
    // Without a reader there is no sign of the last byte, so the head limit starts here and covers
    // connecting and sending too.
    arm();
  }
  req.onHead = [inner = std::move(req.onHead), disarm, idleWatch](const sys::HttpResponse& h) {
    disarm();
    // From here the idle limit covers the answer's body; touch arms the watch again after the
    // pause.
    if (idleWatch) idleWatch->touch();
    return inner ? inner(h) : base::Error();
  };
  if (idleWatch && req.sink) {
    req.sink = [inner = std::move(req.sink), idleWatch](std::string_view chunk) {
      idleWatch->touch();
      return inner(chunk);
    };
  }
  auto resp = transport_->Do(hctx, req);
  disarm();
  const bool idleFired = idleWatch && idleWatch->fired();
  idleWatch.reset();
  cancel();
  bool fired;
  {
    base::MutexLock lock(watch->mu);
    fired = watch->fired;
  }
  // A limit that fired explains a failure only while the caller's context is alive; a cancellation
  // by the caller keeps its own error. An answer that came through all the same is returned as it
  // is.
  if (!resp.ok() && fired && !ctx.Done()) {
    return base::Wrap(sys::ErrHttpTimeout(),
                      base::Sprintf("%s %s: no answer within %d seconds", req.method, req.url,
                                    static_cast<std::int64_t>(std::chrono::seconds(kHeadLimit).count())));
  }
  if (!resp.ok() && idleFired && !ctx.Done()) {
    // Nanoseconds to milliseconds: 30,000,000,000 gives 30000.
    return base::Wrap(sys::ErrHttpTimeout(), base::Sprintf("%s %s: nothing came or went for %d ms", req.method, req.url,
                                                           static_cast<std::int64_t>(idle.count() / 1000000)));
  }
  return resp;
}

// in may be null for a request without a body. With an empty out the body of a success is dropped
// and the status alone decides.
base::Error ServerClient::call(const base::Context& ctx, const std::string& method, const std::string& path,
                               const api::Json* in, const Decoder& out, bool auth) {
  KX_TAKE(hold, holdSession(ctx, auth));
  sys::HttpRequest req = newRequest(method, path, hold.token);
  if (in) {
    req.body = api::DumpJSON(*in);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  Capture cap;
  cap.keep = static_cast<bool>(out);
  req.onHead = cap.head();
  req.sink = cap.sink();
  auto resp = send(hold.ctx, std::move(req), kCallLimit);
  // An answer whose body broke off is still an answer; an exchange cancelled under it (a logout,
  // the quit, a caller gone) tells nothing of the server.
  if (resp.ok() || cap.status != 0) online_ = true;
  else if (!resp.error().Is(base::Canceled())) online_ = false;
  if (!resp.ok()) return exchangeErr(ctx, hold, resp.error());
  // Comes before the check for a cut body, since a cut error body can still be mapped by its
  // status.
  if (resp->status >= 300) return mapHTTPError(resp->status, cap.body);
  if (!out) return nullptr;
  auto unreadable = [](const base::Error& why) {
    return apperr::Err(apperr::Wrap("KX-302", why, "phản hồi không đọc được"));
  };
  if (cap.cut) return unreadable(base::Errorf("the answer is larger than %d bytes", kMaxAnswer));
  KX_TAKE_OR(j, api::ParseJSON(cap.body), unreadable);
  if (base::Error e = out(j)) return unreadable(e);
  return nullptr;
}

// Sends meta and the files as one multipart request, always with the session. An answer that
// cannot be read gives a plain error here, not the KX-302 of call.
base::Error ServerClient::upload(const base::Context& ctx, const std::string& path, const api::Json& meta,
                                 const std::vector<uploadPart>& parts, const Decoder& out) {
  KX_TAKE(hold, holdSession(ctx, true));
  sys::HttpRequest req = newRequest("POST", path, hold.token);
  // A new random boundary per upload, so that it does not turn up in the contents of the files.
  const std::string boundary = sys::NewID(16);
  // Shared because the reader is stored in a std::function, which must be copyable, while the open
  // file stream in the body is not.
  auto body = std::make_shared<MultipartBody>();
  if (base::Error e = body->Plan(boundary, api::DumpJSON(meta), parts)) return netErr(e);
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  // Known in advance, so the body never goes out chunked (which not every peer takes).
  req.bodyLength = body->Length();
  req.bodyReader = [body](char* buf, std::size_t len) { return body->Read(buf, len); };
  Capture cap;
  cap.keep = static_cast<bool>(out);
  req.onHead = cap.head();
  req.sink = cap.sink();
  // The idle limit goes with the long total: a slow transfer may continue while bytes move, and a
  // stalled one ends early.
  auto resp = send(hold.ctx, std::move(req), kLongLimit, true);
  if (!resp.ok()) return exchangeErr(ctx, hold, resp.error());
  if (resp->status >= 300) return mapHTTPError(resp->status, cap.body);
  if (!out) return nullptr;
  if (cap.cut) return base::Errorf("the answer is larger than %d bytes", kMaxAnswer);
  KX_TAKE(j, api::ParseJSON(cap.body));
  return out(j);
}

// Writes beside dst under a temporary name and renames at the end, so a transfer that breaks off
// leaves dst as it was.
base::Error ServerClient::download(const base::Context& ctx, const std::string& path, const std::string& dst,
                                   bool auth) {
  KX_TAKE(hold, holdSession(ctx, auth));
  sys::HttpRequest req = newRequest("GET", path, hold.token);
  const std::string tmp = dst + ".tai-ve";
  std::unique_ptr<sys::OutputFile> file;
  base::Error createErr;
  Capture cap;  // the body of an error answer
  req.onHead = [&](const sys::HttpResponse& h) -> base::Error {
    cap.status = h.status;
    // No file for an error answer; its body goes to cap through errSink for mapHTTPError.
    if (h.status >= 300) return nullptr;
    auto f = sys::OutputFile::Create(tmp);
    // Remembered apart, because the transport reports the stopped exchange in its own way and
    // exchangeErr would make a network error of a disk error.
    if (!f.ok()) return createErr = f.error();
    file = std::move(*f);
    return nullptr;
  };
  auto errSink = cap.sink();
  req.sink = [&](std::string_view chunk) -> base::Error {
    if (!file) return errSink(chunk);
    return file->Write(chunk);
  };
  auto resp = send(hold.ctx, std::move(req), kLongLimit, true);
  if (!resp.ok()) {
    if (createErr) return createErr;
    // Closed before it is removed, since Windows does not delete a file that is held open in the
    // usual way.
    if (file) {
      (void)file->Close();
      sys::RemoveQuietly(tmp);
    }
    return exchangeErr(ctx, hold, resp.error());
  }
  if (resp->status >= 300) return mapHTTPError(resp->status, cap.body);
  if (!file) {
    KX_TAKE(f, sys::OutputFile::Create(tmp));  // an answer without a head callback never happens
    file = std::move(f);
  }
  // The last bytes may reach the disk only on closing, so an error here means an incomplete file,
  // which must not replace dst.
  if (base::Error e = file->Close()) {
    sys::RemoveQuietly(tmp);
    return e;
  }
  if (base::Error e = sys::RenameOver(tmp, dst)) {
    sys::RemoveQuietly(tmp);
    return e;
  }
  return nullptr;
}

// Estimates how far the server's clock is ahead, in nanoseconds, taking its time as read halfway
// between sending and the head. Sent at 100 s with the head at 104 s, the middle is 102 s; a
// server time of 112 s gives +10 s.
base::Result<std::int64_t> ServerClient::serverOffset(const base::Context& ctx) {
  sys::HttpRequest req = newRequest("GET", "/api/v1/time", "");
  Capture cap;
  base::Time t1;
  req.onHead = [&](const sys::HttpResponse& h) {
    // Taken at the head, so the time the body needs does not shift the middle.
    t1 = clock_->Now();
    cap.status = h.status;
    return base::Error();
  };
  req.sink = cap.sink();
  const base::Time t0 = clock_->Now();
  auto resp = send(ctx, std::move(req), kCallLimit);
  if (!resp.ok()) {
    // With a status the server did answer, and a cancelled exchange tells nothing about it.
    if (cap.status == 0 && !resp.error().Is(base::Canceled())) online_ = false;
    return netErr(resp.error());
  }
  if (resp->status != 200) return base::Errorf("máy chủ trả mã %d", resp->status);
  api::TimeResponse tr;
  // A zero time is refused too, as it would give a huge offset.
  if (cap.cut || api::DecodeJSON(cap.body, tr) || tr.Now.IsZero()) return base::New("phản hồi giờ không hợp lệ");
  online_ = true;
  const base::Time mid = t0.AddNanos(NanosBetween(t1, t0) / 2);
  return NanosBetween(tr.Now, mid);
}

// The code in the body decides before the status, so a 401 with login_failed stays KX-303 while a
// 401 without a known code becomes KX-304. What is left ends as KX-302.
base::Error ServerClient::mapHTTPError(int status, const std::string& body) {
  api::ErrorBody eb;
  // Reset after a failed decoding, which may have filled some fields. The message is then built
  // from the status, such as "mã 502".
  if (api::DecodeJSON(std::string_view(body).substr(0, kMaxErrorBody), eb)) eb = api::ErrorBody();
  std::string msg = eb.Err.Message.empty() ? base::Sprintf("mã %d", status) : eb.Err.Message;
  const std::string& code = eb.Err.Code;
  if (code == "conflict") return apperr::Err(apperr::New("KX-312", msg));
  if (code == "forbidden") return apperr::Err(apperr::New("KX-313", msg));
  // The server's message goes in as a detail here, while a conflict passes it to New.
  if (code == "doc_changed") return apperr::Err(apperr::New("KX-311")->WithDetail(msg));
  if (code == "login_failed") return apperr::Err(apperr::New("KX-303"));
  if (code == "unauthorized") return apperr::Err(apperr::New("KX-304"));
  if (code == "cert_not_allowed") return apperr::Err(apperr::New("KX-302", msg));
  if (status == 401) return apperr::Err(apperr::New("KX-304"));
  return apperr::Err(apperr::New("KX-302", msg));
}

// Gives KX-301 to errors without a code. No error, a coded error and a cancellation pass
// unchanged; the last so that callers can still recognise it with Is.
base::Error ServerClient::netErr(const base::Error& err) {
  if (!err) return err;
  if (apperr::As(err)) return err;
  if (err.Is(base::Canceled())) return err;
  return apperr::Err(apperr::Wrap("KX-301", err));
}

}  // namespace desktop
