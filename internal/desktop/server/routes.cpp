/*
 * Takes a parsed request through the host check, splits its target and hands it to a call, an
 * upload, a preview or an embedded file. Calls and uploads end in a JSON envelope, written from a
 * CallResult whose error has been given a code. Files and previews end in sendContent, which
 * settles the conditional headers, then the range, and then describes the body as pieces for the
 * connection to write. The host check comes before any path is looked at, and the token check
 * before a call, upload or preview does its work.
 */
#include "internal/desktop/server/routes.h"

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/server/embed.h"
#include "internal/desktop/server/http_util.h"
#include "internal/desktop/server/ranges.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/upload.h"
#include "internal/sys/random.h"

namespace desktop {

namespace {

constexpr std::size_t kCallBodyLimit = 8u << 20;

constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "worker-src 'self' blob:; connect-src 'self'; font-src 'self' data:; object-src 'none'; frame-ancestors 'none'";

// A call cut short because the program quits (or the server closes) has not failed: its page is
// told that the program stopped ("KX-404"), not that something unknown went wrong. A call that
// came to an answer of its own meanwhile keeps it.
apperr::Ptr endedByQuit(const LocalServer::Core& core, const base::Error& err) {
  // While the program runs on, this gives nullptr and the caller keeps its own error.
  if (!core.ctx.Done()) return nullptr;
  const apperr::Ptr coded = apperr::As(err);
  // With the context done, a cancelled, uncoded or "KX-999" error becomes "KX-404"; an error with
  // another code stays as it is.
  if (!err.Is(base::Canceled()) && coded && coded->code != "KX-999") return nullptr;
  return apperr::New("KX-404");
}

bool tokenOK(Conn& conn, const Conn::Parser& parser) {
  return conn.core().guard->tokenOK(sv(parser.get()["X-KX-Token"]));
}

bool api(Conn& conn, Conn::Parser& parser, const std::string& name) {
  LocalServer::Core& core = conn.core();
  // The method and token are tested before the name is looked up, so a caller without the token
  // gets 403 whether or not the call exists.
  if (parser.get().method() != http::verb::post || !tokenOK(conn, parser)) return conn.plain(parser, 403, "forbidden");
  conn.tokenShown();
  auto it = core.methods.find(name);
  if (it == core.methods.end()) return conn.plain(parser, 404, "not found");

  // At most the limit is read; a longer body arrives cut and fails to decode.
  std::string body;
  while (body.size() < kCallBodyLimit) {
    const std::size_t have = body.size();
    // The buffer grows by at most 64 KiB a round and is cut back to what was really read; a read
    // of zero bytes marks the end of the body.
    body.resize(std::min(kCallBodyLimit, have + (64u << 10)));
    auto n = conn.readBody(parser, body.data() + have, body.size() - have);
    if (!n.ok()) return conn.plain(parser, 400, "bad request");
    body.resize(have + *n);
    if (*n == 0) break;
  }
  // Empty text is not valid JSON, so a call sent without a body gets an empty object and its
  // fields keep their defaults.
  if (body.empty()) body = "{}";
  conn.drain(parser);

  {
    // The lock covers only the change to running, not the call itself, which may take long and run
    // beside others.
    base::MutexLock lock(core.callsMu);
    core.running.insert(name);
  }
  // The call's context hangs from the core's, so it ends when the program quits as well as when
  // the page goes away.
  auto [ctx, cancel] = core.ctx.WithCancel();
  // A page that goes away (closed, reloaded) takes its call with it: nobody is left to read the
  // answer, and a verification would otherwise run on to its end.
  conn.watchPeer(cancel);
  CallResult r = safeCall(ctx, name, it->second, body);
  conn.unwatchPeer();
  cancel();
  {
    base::MutexLock lock(core.callsMu);
    // Erasing through the iterator takes out one entry, where erasing by name would take out every
    // entry of that name.
    core.running.erase(core.running.find(name));
  }
  // With the page gone there is nobody to answer, so nothing is sent; a cancellation is logged as
  // a stop and not as a failure.
  if (conn.peerGone()) {
    if (!r.ok() && r.error().Is(base::Canceled())) core.app.log().Logf("Dừng %s vì trang đã đóng", name);
    return false;
  }
  if (!r.ok()) {
    // Quitting is tested first, so that a call cut short by it is not logged as an unknown error.
    apperr::Ptr e = endedByQuit(core, r.error());
    if (!e) {
      e = apperr::Ensure(r.error());
      if (e->code == "KX-999") core.app.log().logErr(name, r.error());
    }
    r = CallResult(apperr::Err(e));
  }
  return conn.json(parser, envelope(r));
}

bool upload(Conn& conn, Conn::Parser& parser, std::string_view query) {
  const auto& req = parser.get();
  if (req.method() != http::verb::post || !tokenOK(conn, parser)) return conn.plain(parser, 403, "forbidden");
  conn.tokenShown();
  UploadInput in;
  // The query is still in its escaped form here; queryValue decodes it.
  in.purpose = queryValue(query, "purpose");
  in.nameHeader = std::string(req["X-File-Name"]);
  // A chunked body states no length, and contentLength then keeps its default.
  if (auto len = parser.content_length()) in.contentLength = static_cast<std::int64_t>(*len);
  // The reader holds conn and parser by reference, so it must not be used after this function
  // returns.
  in.read = [&](char* dst, std::size_t len) { return conn.readBody(parser, dst, len); };
  CallResult r = handleUpload(conn.core().app, in);
  if (!r.ok()) {
    // Only an error caused by quitting is replaced; others pass through and get their code in
    // envelope.
    if (apperr::Ptr e = endedByQuit(conn.core(), r.error())) r = CallResult(apperr::Err(e));
  }
  return conn.json(parser, envelope(r));
}

// Looks path up in tree, first as it stands and then as a directory: "" becomes "index.html", and
// "help" is tried as "help/index.html" when no file has that name. path is changed to the name
// that was found, because the cache rules and the content type below go by it.
bool embedded(Conn& conn, Conn::Parser& parser, const EmbeddedTree& tree, std::string path, bool ui) {
  if (path.empty() || path.back() == '/') path += "index.html";
  const EmbeddedFile* f = tree.find(path);
  if (!f) {
    f = tree.find(path + "/index.html");
    if (f) path += "/index.html";
  }
  if (!f) return conn.plain(parser, 404, "404 page not found");
  Headers headers;
  if (!ui) {
    // The library files may be reused for a day (86400 seconds). The top page is not stored at all
    // and carries the policy, and the other page files may be stored but must be checked again
    // before use.
    headers.emplace_back("Cache-Control", "max-age=86400");
  } else if (path == "index.html") {
    headers.emplace_back("Content-Security-Policy", kCSP);
    headers.emplace_back("Cache-Control", "no-store");
  } else {
    headers.emplace_back("Cache-Control", "no-cache");
  }
  return sendContent(conn, parser, contentType(path), static_cast<std::int64_t>(f->size), std::nullopt, f->bytes(),
                     nullptr, std::move(headers));
}

// The pieces of a satisfiable range request's body; texts keeps the multipart framing they point
// into.
std::vector<Piece> bodyPieces(http::response<http::buffer_body>& res, const RangeRequest& rr, std::string_view type,
                              std::int64_t size, std::string_view mem, bool fromFile, std::vector<std::string>& texts) {
  auto piece = [&](std::int64_t off, std::int64_t len) {
    Piece p;
    if (fromFile) {
      p.fromFile = true;
      p.offset = off;
      p.length = len;
    } else {
      // substr throws when the offset lies past the end, so size must match mem; the ranges have
      // already been cut to size.
      p.mem = mem.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    }
    return p;
  };
  std::vector<Piece> pieces;
  if (rr.kind == RangeRequest::Whole) {
    res.set(http::field::content_type, bsv(type));
    pieces.push_back(piece(0, size));
    return pieces;
  }
  res.result(http::status::partial_content);
  if (rr.ranges.size() == 1) {
    const ByteRange& r = rr.ranges[0];
    res.set(http::field::content_type, bsv(type));
    res.set(http::field::content_range, contentRange(r.start, r.length, size));
    pieces.push_back(piece(r.start, r.length));
    return pieces;
  }
  // Twelve random bytes give 24 hex digits, which are most unlikely to turn up in the content and
  // end a part early.
  const std::string boundary = base::HexEncode(sys::RandomBytes(12));
  res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  texts.reserve(rr.ranges.size() + 1);
  for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
    const ByteRange& r = rr.ranges[i];
    // Each later part starts with a line break that closes the content before it; the first has
    // nothing to close.
    texts.push_back(std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Range: " + contentRange(r.start, r.length, size) + "\r\n\r\n");
  }
  texts.push_back("\r\n--" + boundary + "--\r\n");
  // Views into texts are taken only now that the last text is in place: adding more could move the
  // strings and leave the views dangling. Two ranges give five pieces, a framing and a content for
  // each and then the closing boundary.
  for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
    Piece framing;
    framing.mem = texts[i];
    pieces.push_back(framing);
    pieces.push_back(piece(rr.ranges[i].start, rr.ranges[i].length));
  }
  Piece end;
  end.mem = texts.back();
  pieces.push_back(end);
  return pieces;
}

}  // namespace

bool route(Conn& conn, Conn::Parser& parser) {
  const auto& req = parser.get();
  // Which of two Host headers a peer would read is anyone's guess.
  if (req.count(http::field::host) > 1) return conn.plain(parser, 400, "bad request", false);
  // A missing Host reads as empty, which matches neither allowed text, so it is refused as well.
  if (!conn.core().guard->allows(sv(req[http::field::host]), sv(req[http::field::origin]))) {
    return conn.plain(parser, 403, "forbidden", false);
  }
  const std::string_view target = sv(req.target());
  const std::size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The query is cut off before decoding, so an escaped "?" stays in the path: "/a%3Fb?x=1" gives
  // the path "/a?b" and the query "x=1".
  auto path = pathUnescape(target.substr(0, q));
  if (!path || path->empty() || path->front() != '/') return conn.plain(parser, 400, "bad request");
  const std::string& p = *path;
  if (p.rfind("/api/", 0) == 0) return api(conn, parser, p.substr(5));
  if (p == "/upload") return upload(conn, parser, query);
  if (p.rfind("/pdf/", 0) == 0) {
    if (!tokenOK(conn, parser)) return conn.plain(parser, 403, "forbidden");
    conn.tokenShown();
    // The id is a view into path, which stays alive until routePreview returns.
    return routePreview(conn, parser, std::string_view(p).substr(5));
  }
  if (p.rfind("/pdfjs/", 0) == 0) {
    // The library and its worker are also served at the top of the tree, beside npm's "build/".
    std::string file = p.substr(7);
    if (file == "pdf.min.js" || file == "pdf.worker.min.js") file = "build/" + file;
    return embedded(conn, parser, pdfjsTree(), std::move(file), false);
  }
  // Page files need no token. "/" leaves an empty path, which embedded turns into "index.html".
  return embedded(conn, parser, uiTree(), p.substr(1), true);
}

// Answers with content from file when it is not null, and from mem otherwise. The conditions on
// the date come first, since 412 and 304 carry no body and make the range irrelevant. Without
// modified, those conditions are skipped and no Last-Modified is sent.
bool sendContent(Conn& conn, Conn::Parser& parser, std::string_view type, std::int64_t size,
                 std::optional<base::Time> modified, std::string_view mem, sys::FileReader* file, Headers headers) {
  const auto& req = parser.get();
  const bool head = req.method() == http::verb::head;
  const bool getOrHead = head || req.method() == http::verb::get;
  std::string lastModified;
  if (modified) lastModified = httpDate(*modified);

  auto bare = [&](http::status status) {
    http::response<http::empty_body> res{status, 11};
    for (auto& [k, v] : headers) res.set(k, v);
    if (!lastModified.empty()) res.set(http::field::last_modified, lastModified);
    return conn.send(parser, res);
  };
  if (modified) {
    const std::string_view ius = sv(req[http::field::if_unmodified_since]);
    // An absent or unreadable date parses to nullopt and the condition is ignored. Times are
    // compared in whole seconds, as an HTTP date holds nothing finer.
    if (auto t = parseHttpDate(ius); t && modified->Unix() > t->Unix()) return bare(http::status::precondition_failed);
    const std::string_view ims = sv(req[http::field::if_modified_since]);
    if (auto t = parseHttpDate(ims); t && getOrHead && modified->Unix() <= t->Unix())
      return bare(http::status::not_modified);
  }

  std::string_view rangeHeader = sv(req[http::field::range]);
  const std::string_view ifRange = sv(req[http::field::if_range]);
  if (!rangeHeader.empty() && !ifRange.empty()) {
    auto t = parseHttpDate(ifRange);
    // The range counts only if the file still has the date the client saw; otherwise its parts
    // could come from two versions, so the whole is sent. An entity tag does not parse as a date
    // and has the same effect.
    if (!modified || !t || t->Unix() != modified->Unix()) rangeHeader = {};
  }
  const RangeRequest rr = parseRange(rangeHeader, size);
  if (rr.kind == RangeRequest::Unsatisfiable) {
    http::response<http::string_body> bad{http::status::range_not_satisfiable, 11};
    bad.set(http::field::content_type, "text/plain; charset=utf-8");
    bad.set(http::field::content_range, "bytes */" + decimal(size));
    bad.body() = "invalid range: failed to overlap\n";
    return conn.send(parser, bad);
  }

  http::response<http::buffer_body> res{http::status::ok, 11};
  for (auto& [k, v] : headers) res.set(k, v);
  res.set(http::field::accept_ranges, "bytes");
  if (!lastModified.empty()) res.set(http::field::last_modified, lastModified);
  std::vector<std::string> texts;  // the multipart framing, alive while written
  const std::vector<Piece> pieces = bodyPieces(res, rr, type, size, mem, file != nullptr, texts);
  // A HEAD request gets the same status and headers as a GET up to here; only head tells the
  // writer apart.
  return conn.sendPieces(parser, res, pieces, file, head);
}

// ---- the envelope of calls ----

Json envelope(const CallResult& r) {
  Json env;
  env["ok"] = r.ok();
  if (r.ok()) {
    // A call that succeeds without a value gives just "ok", with no "data" key.
    if (r.value()) env["data"] = *r.value();
  } else {
    env["error"] = apperr::Ensure(r.error())->ToJSON();
  }
  return env;
}

std::string envelopeText(const Json& env) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw and
  // lose the reply.
  const std::string text = env.dump(-1, ' ', false, Json::error_handler_t::replace);
  // "<", ">" and "&" can only stand inside strings here: written as escapes, a reply can never
  // be read as markup.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    // "a<b" grows from 3 characters to 8 and still parses back to the same text.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

base::Error paramError(const base::Error& cause) {
  return apperr::Err(apperr::Wrap("KX-999", base::Errorf("tham số không hợp lệ: %s", cause.Message())));
}

// Runs a call and turns anything it throws into a "KX-999" error naming the call, so that api can
// still clear its entry in running and send an answer. Errors the call returns pass through
// unchanged.
CallResult safeCall(const base::Context& ctx, std::string_view name, const RpcFunc& call, std::string_view body) {
  // Mapped reads guard themselves against files cut short under them (readFileMapped turns the
  // fault into an error), so what is left to catch here is every other failure.
  std::string what;
  try {
    return call(ctx, body);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "lỗi không rõ";
  }
  return apperr::Err(apperr::Wrap("KX-999", base::Errorf("lỗi nội bộ ở %s: %s", std::string(name), what)));
}

}  // namespace desktop
