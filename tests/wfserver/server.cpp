// The double's process: listens on 127.0.0.1 (port 0, written to the port file), reads each
// request with its body as it arrives (digest, multipart parts, file parts to disk), applies a
// fault when one matches, logs the request and writes the answer.
//
//   wfserver --cert server.pem --key server.key --sign-key records.key --port-file FILE
//            [--store DIR] [--log FILE]
//   wfserver --cert server.pem --key server.key --port-file FILE --upstream PORT
//            (the fault-injecting proxy in front of the double at PORT, proxy.h)
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include "tests/wfserver/api.h"
#include "tests/wfserver/proxy.h"

namespace wfserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;

namespace {

// Header names and tokens are compared this way. The casts matter because tolower is undefined for
// negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Turns "a%2Fb+c" into "a/b c". A "%" without two hexadecimal digits after it is kept as it is, so
// std::stoi is not given text it would throw on.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other status still gets some phrase; clients go by the number.
    default: return "Status";
  }
}

// The body of an answer as a source of bytes: in memory, a file, or generated.
struct Body {
  std::int64_t length = 0;
  std::string memory;
  std::FILE* file = nullptr;
  // When set, this supplies the bytes in place of file or memory. It gets the offset, a buffer and
  // the number of bytes to write.
  std::function<void(std::int64_t, char*, std::size_t)> fill;
  ~Body() {
    if (file) std::fclose(file);
  }
  // Up to n bytes at offset into buf; how many.
  std::size_t Read(std::int64_t offset, char* buf, std::size_t n) {
    // Cut to what remains: with length 10, offset 8 and a large n, 2 bytes are read.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), length - offset));
    if (fill) {
      fill(offset, buf, n);
      return n;
    }
    // The file is read from its current position and the offset is not used, so callers must read
    // from the start and in order.
    if (file) return std::fread(buf, 1, n, file);
    std::memcpy(buf, memory.data() + offset, n);
    return n;
  }
};

// A JSON object of exactly `size` bytes: {"todo":1,"pad":"xxx...x"}.
void oversizedJSON(std::int64_t size, std::int64_t offset, char* buf, std::size_t n) {
  // Each byte is worked out from its absolute offset, so the pieces may be cut anywhere. The head
  // has 17 characters and the tail 2: size 25 gives the head at 0 to 16, six "x" at 17 to 22 and
  // the tail at 23 and 24. The size must be at least 19 for a whole object.
  static const std::string head = R"({"todo":1,"pad":")", tail = R"("})";
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t at = offset + static_cast<std::int64_t>(i);
    if (at < static_cast<std::int64_t>(head.size())) buf[i] = head[static_cast<std::size_t>(at)];
    else if (at >= size - static_cast<std::int64_t>(tail.size()))
      buf[i] = tail[static_cast<std::size_t>(at - (size - static_cast<std::int64_t>(tail.size())))];
    else buf[i] = 'x';
  }
}

// Serves one accepted socket on its own thread, one request after another. Its stream, buffer and
// peer text belong to that thread; the Api is shared with the other connections.
class Connection {
 public:
  Connection(tcp::socket sock, asio::ssl::context& tls, Api& api) : stream_(std::move(sock), tls), api_(api) {}

  void Serve() {
    beast::error_code ec;
    try {
      // remote_endpoint throws when the client has already gone; peer_ then stays empty and the
      // handshake decides what follows.
      auto ep = stream_.next_layer().remote_endpoint();
      peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    } catch (const std::exception&) {
    }
    stream_.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    while (serveOne()) {
    }
    stream_.next_layer().close(ec);
  }

 private:
  bool writeAll(std::string_view data) {
    beast::error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // One request and its answer; false when the connection is to end.
  bool serveOne() {
    beast::error_code ec;
    // With buffer_body the parser writes into memory given to it piece by piece, so the size of an
    // upload does not decide how much memory is used.
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    // Stops after the head, because the body's handling depends on the headers and the path.
    http::read_header(stream_, buf_, parser, ec);
    if (ec) return false;
    Request r;
    const auto& head = parser.get();
    r.method = std::string(head.method_string());
    r.target = std::string(head.target());
    // A server takes the absolute form too (wine's WinHTTP sends it inside a proxy's tunnel).
    std::string origin = r.target;
    if (const auto scheme = origin.find("://"); scheme != std::string::npos && origin.find('/') > scheme) {
      const auto slash = origin.find('/', scheme + 3);
      origin = slash == std::string::npos ? "/" : origin.substr(slash);
    }
    const auto q = origin.find('?');
    // The query is split off before decoding, so "%3F" in a path becomes a "?" of the path and not
    // a separator. The query stays encoded until Request::Query decodes its pieces.
    r.path = percentDecode(origin.substr(0, q));
    if (q != std::string::npos) r.query = origin.substr(q + 1);
    for (const auto& f : head) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.peer = peer_;
    // Counted at most once per connection, and not for control calls, so a test's own calls do not
    // change the number.
    if (!counted_ && r.path.rfind("/_test/", 0) != 0) {
      counted_ = true;
      api_.CountConnection();
    }
    // A client that sent this header may hold its body back until it gets the interim answer, so
    // it must go out before the body is read.
    if (equalFold(r.Header("Expect"), "100-continue") && !writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;

    const std::string boundary = BoundaryOf(r.Header("Content-Type"));
    std::unique_ptr<MultipartReader> mp;
    if (!boundary.empty()) {
      r.multipart = true;
      // An empty directory makes the reader measure and hash file parts without writing them.
      mp = std::make_unique<MultipartReader>(boundary, api_.StoresParts(r.method, r.path) ? api_.StoreDir() : "");
    }
    Sha256 all;
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
      // The buffer has to be offered again on each round, since the parser moves the pointer and
      // lowers the size as it fills it.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      http::read(stream_, buf_, parser, ec);
      // need_buffer reports that the chunk is full, not that reading failed; the next round goes
      // on with an empty chunk.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        std::cerr << "wfserver: reading the body: " << ec.message() << "\n";
        return false;
      }
      // The parser leaves the unused space in size: if 262000 of the 262144 bytes remain, 144
      // arrived.
      const std::size_t n = chunk.size() - parser.get().body().size;
      std::string_view piece(chunk.data(), n);
      all.Update(piece);
      r.bodySize += static_cast<std::int64_t>(n);
      // A multipart body goes to the reader and is not kept in r.body. Other bodies are kept up to
      // kMaxKeptBody, while bodySize and the digest cover them whole.
      if (mp) mp->Feed(piece);
      else if (r.body.size() < Request::kMaxKeptBody)
        r.body.append(piece.substr(0, Request::kMaxKeptBody - r.body.size()));
    }
    r.bodySha256 = all.HexFinal();
    if (mp) {
      // Asked before the parts are moved out and after the last piece was fed, since the closing
      // boundary may be in that piece.
      r.multipartComplete = mp->Complete();
      r.parts = std::move(mp->Parts());
    }
    const bool keepAlive = parser.keep_alive();

    // Faults are chosen after the whole body was read, so even a "close" leaves a log entry with
    // the full size, digest and parts.
    std::optional<Fault> fault = api_.TakeFault(r);
    if (fault && fault->mode == "close") {
      // Status 0 in the log stands for a request that got no answer.
      api_.Log(r, 0);
      return false;
    }
    if (fault && fault->mode == "stall-head") {
      api_.Log(r, 0);
      // Sleeps on this connection's own thread, so other connections go on being served.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
      return false;
    }
    Response resp;
    // The three modes here replace the answer without calling Handle, so the request has no effect
    // on the Api's state. "cut" and "stall-body" go on to Handle and spoil only the sending.
    if (fault && fault->mode == "answer") {
      resp.status = fault->status;
      resp.contentType = fault->contentType;
      resp.body = fault->body;
    } else if (fault && fault->mode == "nonjson") {
      resp.contentType = "text/html";
      resp.body = "<html><body>Bad gateway</body></html>";
    } else if (fault && fault->mode == "oversized") {
      const std::int64_t size = fault->size;
      resp.length = size;
      resp.fill = [size](std::int64_t off, char* b, std::size_t n) { oversizedJSON(size, off, b, n); };
    } else {
      resp = api_.Handle(r);
    }
    // Logged before the first byte of the answer goes out, so a client that has its answer will
    // find the request in the log.
    api_.Log(r, resp.status);

    Body body;
    if (resp.fill) {
      body.length = resp.length;
      body.fill = resp.fill;
    } else if (!resp.file.empty()) {
      body.file = std::fopen(resp.file.c_str(), "rb");
      struct stat st {};
      if (!body.file || ::stat(resp.file.c_str(), &st) != 0) {
        resp = Response::Error(404, "not_found", "Không đọc được tệp");
        body.memory = resp.body;
        body.length = static_cast<std::int64_t>(body.memory.size());
      } else {
        // The length comes from the file's size, and the bytes are then read in chunks while
        // sending.
        body.length = st.st_size;
      }
    } else {
      body.memory = resp.body;
      body.length = static_cast<std::int64_t>(body.memory.size());
    }
    std::string headText = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    headText += "Content-Type: " + resp.contentType + "\r\n";
    // States the full length even when only half will be sent; that is how the client can tell
    // that the answer was cut short.
    headText += "Content-Length: " + std::to_string(body.length) + "\r\n";
    for (const auto& h : resp.headers) headText += h.name + ": " + h.value + "\r\n";
    headText += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!writeAll(headText)) return false;

    const bool halfOnly = fault && (fault->mode == "cut" || fault->mode == "stall-body");
    // Integer division: a body of 101 bytes stops after 50, and one of 0 or 1 byte sends nothing
    // but the head.
    const std::int64_t stop = halfOnly ? body.length / 2 : body.length;
    std::vector<char> out(256 * 1024);
    for (std::int64_t at = 0; at < stop;) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), stop - at));
      const std::size_t got = body.Read(at, out.data(), want);
      // Reading nothing before stop means the file gave fewer bytes than announced. The connection
      // has to end, since a following answer would be taken for the rest of this body.
      if (got == 0 || !writeAll(std::string_view(out.data(), got))) return false;
      at += static_cast<std::int64_t>(got);
    }
    if (halfOnly) {
      // The half already sent stays with the client during the pause, and then the connection
      // closes without the rest.
      if (fault->mode == "stall-body") std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
      return false;
    }
    return keepAlive;
  }

  TLSStream stream_;
  Api& api_;
  beast::flat_buffer buf_;
  std::string peer_;
  bool counted_ = false;  // a call of the program came on this connection
};

}  // namespace

// Gives the first header with that name. An absent header and an empty one both give "".
std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

// Splits at "&" first and decodes afterwards, so an encoded "&" stays inside its value. For
// "a=1&b=x%20y" the key "b" gives "x y"; a key without "=" gives "", as does a missing one.
std::string Request::Query(std::string_view key) const {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view kv(query.data() + pos, amp - pos);
    const auto eq = kv.find('=');
    if (percentDecode(kv.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : percentDecode(kv.substr(eq + 1));
    pos = amp + 1;
  }
  return "";
}

Response Response::JSON(const Json& j, int status) {
  Response r;
  r.status = status;
  // Invalid UTF-8 in a string is replaced instead of making dump throw, which matters when the
  // JSON repeats bytes a client sent.
  r.body = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::Error(int status, std::string code, std::string message) {
  return JSON({{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}, status);
}

bool Fault::Matches(const Request& r) const {
  if (!method.empty() && method != r.method) return false;
  if (!path.empty() && path.back() == '*') return r.path.rfind(path.substr(0, path.size() - 1), 0) == 0;
  return path == r.path;
}

std::string HexSha256(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexFinal();
}

}  // namespace wfserver

int main(int argc, char** argv) {
  std::string cert, key, signKey, portFile, store, log, upstream;
  // Arguments are taken as pairs of flag and value. An unknown flag is skipped with its value, and
  // a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--sign-key") signKey = argv[i + 1];
    else if (a == "--port-file") portFile = argv[i + 1];
    else if (a == "--store") store = argv[i + 1];
    else if (a == "--log") log = argv[i + 1];
    else if (a == "--upstream") upstream = argv[i + 1];
  }
  if (cert.empty() || key.empty() || portFile.empty()) {
    std::cerr << "usage: wfserver --cert PEM --key PEM --sign-key PEM --port-file FILE [--store DIR] [--log FILE]\n";
    return 2;
  }
  // The proxy needs no signing key, store or log, so it branches off before the Api is made.
  if (!upstream.empty()) return wfserver::RunProxy(cert, key, std::atoi(upstream.c_str()), portFile);
  namespace asio = boost::asio;
  try {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, asio::ssl::context::pem);
    // One Api serves all connections, so what a request changes there can be seen from any other
    // connection.
    wfserver::Api api(signKey, store, log);
    asio::io_context io;
    wfserver::tcp::acceptor acceptor(io, wfserver::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    {
      // Written whole under a temporary name: a reader never sees half a port.
      const std::string tmp = portFile + ".tmp";
      std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
      std::rename(tmp.c_str(), portFile.c_str());
    }
    for (;;) {
      wfserver::tcp::socket sock(io);
      acceptor.accept(sock);
      // The thread is detached and takes the socket with it, so the loop can accept the next
      // client at once, even while another connection is stalled.
      std::thread([s = std::move(sock), &tls, &api]() mutable {
        wfserver::Connection c(std::move(s), tls, api);
        c.Serve();
      }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "wfserver: " << e.what() << "\n";
    return 1;
  }
}
