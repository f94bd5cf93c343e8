// The test double of the workflow server: HTTPS over Boost.Beast and Asio's TLS (system
// OpenSSL), one thread per connection. This header is what the routes see: the request as read
// (headers, body digest, multipart parts), the answer to write, and the per-route faults.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/wfserver/multipart.h"

namespace wfserver {

using Json = nlohmann::ordered_json;

struct HeaderField {
  std::string name, value;
};

struct Request {
  std::string method, target;  // target as sent: path and query
  std::string path, query;     // split at "?"; path percent-decoded
  std::vector<HeaderField> headers;
  std::string peer;  // "address:port" of the client
  std::int64_t bodySize = 0;
  std::string bodySha256;
  std::string body;  // the first kMaxKeptBody bytes
  bool multipart = false, multipartComplete = false;
  std::vector<Part> parts;

  static constexpr std::size_t kMaxKeptBody = 1 << 20;
  // The first header of that name (ASCII case ignored), or "".
  std::string Header(std::string_view name) const;
  // The value of a query key (percent-decoded), or "".
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<HeaderField> headers;
  std::string body;
  // A streamed body instead: `length` bytes made by `fill` (offset, buffer, count).
  std::int64_t length = -1;
  std::function<void(std::int64_t, char*, std::size_t)> fill;
  std::string file;  // or the bytes of this file

  static Response JSON(const Json& j, int status = 200);
  // {"error": {"code", "message"}} with the status.
  static Response Error(int status, std::string code, std::string message);
};

// What a fault does to the answer of a matching request.
//   "answer"     the given status, content type and body instead of the route's
//   "nonjson"    status 200 with an HTML page
//   "oversized"  status 200 with a valid JSON object of `size` bytes, made while it is sent
//   "stall-head" no answer for `ms` milliseconds, then the connection is closed
//   "stall-body" the headers and half the body, then `ms` milliseconds of silence, then close
//   "cut"        the headers and half the body, then the connection is closed
//   "close"      the connection is closed without an answer
struct Fault {
  std::string method;  // "" for any
  std::string path;    // exact path, or a prefix when it ends with "*"
  std::string mode = "answer";
  int status = 500;
  std::string contentType = "application/json";
  std::string body;
  std::int64_t size = 0;
  int ms = 0;
  int times = -1;  // how many requests it applies to; -1 for all

  bool Matches(const Request& r) const;
};

// Hex of a SHA-256 of bytes.
std::string HexSha256(std::string_view data);

}  // namespace wfserver
