/*
 * Answers the HTTP calls of a document signing workflow for tests, where a request carries files
 * and an ordered list of steps that users approve or sign in turn. Handle sends paths under
 * /_test/ to control, which sets up or reads the state, and the rest to api, which asks for a
 * token from login for most calls. Both share the maps of requests, file versions, tokens and
 * downloads under mu_, and the private helpers rely on the caller holding that lock. File contents
 * stay on disk: versions_ holds the paths of the stored uploads, oldest first.
 */
#include "tests/wfserver/api.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace wfserver {

namespace {

// EVP_EncodeBlock writes a closing NUL after the text, so the buffer has room for one byte more: 4
// bytes in give 4 * 2 + 1 = 9, and the resize to the returned 8 drops the NUL.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string randomHex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Reading the bytes as unsigned keeps c >> 4 within 0..15; a negative char would index before
  // the digits. Each byte gives two digits, so 16 bytes make 32 characters.
  for (unsigned char c : raw) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// RFC 3339 in UTC with milliseconds, of the real clock moved by offsetMs.
std::string nowText(std::int64_t offsetMs) {
  using namespace std::chrono;
  // The offset goes in before the split into seconds and milliseconds, so that it carries: 1999 ms
  // moved by 2 is 2001, printed as second 2 and .001.
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offsetMs;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Double::Login sends this phone and password, so both places must change together. Keys beside
// "user", such as the password, are for the server's own checks; login and /me send out the "user"
// part alone.
Json defaultUsers() {
  return Json::parse(R"([{"password": "mat-khau", "user": {"id": "u1", "name": "Nguyễn Văn An",
    "phone": "0912345678", "role": "member", "tenantId": "t1", "tenantName": "Công ty Thử nghiệm"}}])");
}

// Starts at 1 to skip the leading slash: "/api/v1/requests/r1" gives api, v1, requests, r1. A
// trailing slash adds an empty last segment, which changes the count that api goes by.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// An empty body counts as an empty object, so callers can read defaults from it. Text that is not
// JSON gives a discarded value instead of an exception; is_object() is false for it, and value()
// throws, which Handle turns into a 500.
Json parseBody(const Request& r) {
  if (r.body.empty()) return Json::object();
  return Json::parse(r.body, nullptr, false);
}

// An empty object makes a fault that answers 500 with JSON and, with times at -1, is never used up
// by TakeFault.
Fault faultFrom(const Json& j) {
  Fault f;
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.mode = j.value("mode", "answer");
  f.status = j.value("status", 500);
  f.contentType = j.value("contentType", "application/json");
  // A string is taken as the raw body, so a test can send broken JSON; other values are sent as
  // their JSON text.
  if (j.contains("body")) f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  f.size = j.value("size", static_cast<std::int64_t>(0));
  f.ms = j.value("ms", 0);
  f.times = j.value("times", -1);
  return f;
}

}  // namespace

Api::Api(std::string signKeyPath, std::string storeDir, std::string logPath)
    : signKeyPath_(std::move(signKeyPath)), storeDir_(std::move(storeDir)), logPath_(std::move(logPath)) {
  resetLocked();
}

// The caller holds mu_, except in the constructor, where no other thread can know the object yet.
// nextID_ is left running, so a request made after a reset does not get the id of an earlier one.
void Api::resetLocked() {
  log_ = Json::array();
  faults_.clear();
  timeOffsetMs_ = 0;
  policy_ = update_ = policyRecord_ = updateRecord_ = nullptr;
  users_ = defaultUsers();
  colleagues_ = Json::array();
  // Built once from the users of the moment. Users set later through /_test/state do not change
  // this list; a test has to send "colleagues" as well.
  for (const auto& u : users_) {
    colleagues_.push_back({{"id", u["user"]["id"]}, {"name", u["user"]["name"]}});
  }
  todo_ = -1;
  connections_ = 0;
  tokens_.clear();
  downloads_.clear();
  requests_.clear();
  versions_.clear();
}

void Api::CountConnection() {
  std::lock_guard lock(mu_);
  ++connections_;
}

// Gives a copy, so changes to it do not reach users_, and null when no user has the id.
Json Api::userRecord(const std::string& id) const {
  for (const auto& u : users_) {
    if (u["user"].value("id", "") == id) return u;
  }
  return nullptr;
}

namespace {

// The step the request waits for, or null.
Json* currentStep(Json& req) {
  // A rejected or cancelled request keeps its `current` index, so the status has to be tested
  // before the index means anything.
  if (req.value("status", "") != "pending") return nullptr;
  const int cur = req.value("current", 0);
  if (cur < 0 || cur >= static_cast<int>(req["steps"].size())) return nullptr;
  // Points into req itself, so that callers can change the step in place. It holds only while the
  // steps array is not resized or replaced.
  return &req["steps"][static_cast<std::size_t>(cur)];
}

// The file at `next` begins with every byte of the file at `prev`.
bool extends(const std::string& prev, const std::string& next) {
  std::ifstream a(prev, std::ios::binary), b(next, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    const std::streamsize n = a.gcount();
    // prev is used up and all of it matched, so equal files pass too, and an empty prev is
    // extended by any file that opens. For 100000 bytes the reads give 65536, 34464 and then 0.
    if (n == 0) return true;
    b.read(y.data(), n);
    // A short read means next ends before prev does.
    if (b.gcount() != n || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

}  // namespace

int Api::todoOf(const std::string& userID) const {
  // A count set through /_test/state wins over the real one, for every user alike.
  if (todo_ >= 0) return todo_;
  int n = 0;
  for (const auto& [id, req] : requests_) {
    // currentStep needs a request it may hand out for writing, so this const method works on a
    // copy.
    Json r = req;
    const Json* step = currentStep(r);
    if (step && step->value("userId", "") == userID) ++n;
  }
  return n;
}

// todo: waiting for the user now; sent: made by him; done: a step of his has ended; received:
// he has a step in it.
Json Api::listBox(const std::string& box, const std::string& userID) const {
  Json items = Json::array();
  for (const auto& [id, req] : requests_) {
    Json r = req;
    bool in = false;
    if (box == "sent") {
      in = r.value("creatorId", "") == userID;
    } else if (box == "todo") {
      const Json* step = currentStep(r);
      in = step && step->value("userId", "") == userID;
    } else {
      for (const auto& s : r["steps"]) {
        if (s.value("userId", "") != userID) continue;
        const std::string st = s.value("status", "");
        in = in || box == "received" || st == "done" || st == "rejected";
      }
    }
    if (in) items.push_back(r);
  }
  return items;
}

// The caller marks the finished step; this only moves on. With two steps, current goes 0 to 1 and
// step 1 becomes pending, then 1 to 2, which equals the size and completes the request.
void Api::advance(Json& req) {
  const int next = req.value("current", 0) + 1;
  req["current"] = next;
  if (next >= static_cast<int>(req["steps"].size())) {
    req["status"] = "completed";
  } else {
    req["steps"][static_cast<std::size_t>(next)]["status"] = "pending";
  }
  req["updatedAt"] = nowText(timeOffsetMs_);
}

// Each byte depends on its absolute offset alone, so the same download comes out the same however
// it is cut into blocks or wherever it resumes. Offsets 0, 1 and 2 give 0, 187 and 119.
void Api::Pattern(std::int64_t offset, char* buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = static_cast<std::uint64_t>(offset) + i;
    buf[i] = static_cast<char>((x * 2654435761u) >> 13);
  }
}

// Picks the two uploads whose handlers put Part::storedAt into versions_: createRequest and
// signedFiles.
bool Api::StoresParts(const std::string& method, const std::string& path) const {
  if (method != "POST" || path.rfind("/api/v1/requests", 0) != 0) return false;
  return path == "/api/v1/requests" || (path.size() > 7 && path.compare(path.size() - 7, 7, "/signed") == 0);
}

std::optional<Fault> Api::TakeFault(const Request& r) {
  // Control calls are exempt, otherwise a fault that matches everything would also block the call
  // that clears it.
  if (r.path.rfind("/_test/", 0) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // The first match in the order of adding wins, so a narrow fault has to be added before a broad
  // one.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->Matches(r)) continue;
    Fault f = *it;
    // A fault with times 2 drops to 1 on the first match and is erased on the second; one with 0
    // or less stays until cleared. The copy in f is needed because the erase destroys the
    // original.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Api::Log(const Request& r, int status) {
  // Control calls are left out, so a test finds only the traffic of its client in the log.
  if (r.path.rfind("/_test/", 0) == 0) return;
  Json e;
  e["method"] = r.method;
  e["target"] = r.target;
  Json hs = Json::array();
  // Pairs in an array, not an object, keep the order of the headers and any repeated names.
  for (const auto& h : r.headers) hs.push_back({h.name, h.value});
  e["headers"] = hs;
  e["peer"] = r.peer;
  e["bodySize"] = r.bodySize;
  e["bodySha256"] = r.bodySha256;
  if (!r.multipart) {
    e["body"] = r.body;
  } else {
    Json ps = Json::array();
    for (const auto& p : r.parts) {
      Json pj = {{"name", p.name},
                 {"filename", p.filename},
                 {"contentType", p.contentType},
                 {"size", p.size},
                 {"sha256", p.sha256}};
      // Only plain form fields show their text; a file part is told by its size and hash.
      if (p.filename.empty()) pj["text"] = p.text;
      ps.push_back(pj);
    }
    e["parts"] = ps;
    e["multipartComplete"] = r.multipartComplete;
  }
  e["status"] = status;
  std::lock_guard lock(mu_);
  log_.push_back(e);
  if (!logPath_.empty()) {
    std::ofstream out(logPath_, std::ios::app);
    // The replace handler is needed because a body may hold bytes that are not UTF-8, on which a
    // plain dump throws. One entry takes one line.
    out << e.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
}

// The signature covers the very bytes sent as "payload", so a reader checks the decoded bytes and
// need not rebuild the JSON. If the key cannot be read or signing fails, "sig" is empty.
Json Api::sign(const Json& payload) {
  const std::string bytes = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string sig;
  if (std::FILE* f = std::fopen(signKeyPath_.c_str(), "r")) {
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    // The first EVP_DigestSign call, with no buffer, only asks for the greatest length. The second
    // writes the signature and sets the real length, which for an EC key can be shorter, hence the
    // second resize.
    if (key && md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
        sig.resize(len);
      } else {
        sig.clear();
      }
    }
    // Both free calls accept null, so the failed paths can share them.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
  }
  return {{"payload", base64(bytes)}, {"sig", base64(sig)}};
}

// Gives the user id behind the token, or an empty string when the scheme is not Bearer or the
// token is unknown. A token ends through logout, /_test/revoke or a reset.
std::string Api::userOf(const Request& r) {
  const std::string auth = r.Header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return "";
  auto it = tokens_.find(auth.substr(7));
  return it == tokens_.end() ? "" : it->second;
}

Json Api::helloAnswer() {
  Json out;
  // A ready-made record goes out untouched, which lets a test send one with a wrong signature;
  // otherwise the plain policy is signed here. With neither, "policy" is null, whereas "update" is
  // left out altogether.
  out["policy"] = !policyRecord_.is_null() ? policyRecord_ : policy_.is_null() ? Json() : sign(policy_);
  if (!updateRecord_.is_null()) out["update"] = updateRecord_;
  else if (!update_.is_null()) out["update"] = sign(update_);
  out["serverTime"] = nowText(timeOffsetMs_);
  return out;
}

Response Api::Handle(const Request& r) {
  try {
    if (r.path.rfind("/_test/", 0) == 0) return control(r);
    return api(r);
  } catch (const std::exception& e) {
    // Mostly JSON of an unexpected type ends here, since value() and get() throw on it; the text
    // then tells the test what went wrong.
    return Response::Error(500, "internal", std::string("test double: ") + e.what());
  }
}

Response Api::control(const Request& r) {
  std::lock_guard lock(mu_);
  if (r.path == "/_test/reset") {
    resetLocked();
    return Response::JSON({{"ok", true}});
  }
  if (r.path == "/_test/faults") {
    Json j = parseBody(r);
    // Takes {"clear": true}, a list of faults or a single fault. New faults are added behind the
    // present ones and do not replace them.
    if (j.is_object() && j.value("clear", false)) {
      faults_.clear();
    } else if (j.is_array()) {
      for (const auto& f : j) faults_.push_back(faultFrom(f));
    } else {
      faults_.push_back(faultFrom(j));
    }
    return Response::JSON({{"ok", true}});
  }
  if (r.path == "/_test/state") {
    Json j = parseBody(r);
    // Only the keys that are present change something, so null differs from a missing key:
    // "policy": null takes the policy away.
    if (j.contains("timeOffsetMs")) timeOffsetMs_ = j["timeOffsetMs"].get<std::int64_t>();
    if (j.contains("policy")) policy_ = j["policy"];
    if (j.contains("update")) update_ = j["update"];
    if (j.contains("policyRecord")) policyRecord_ = j["policyRecord"];
    if (j.contains("updateRecord")) updateRecord_ = j["updateRecord"];
    if (j.contains("users")) users_ = j["users"];
    if (j.contains("colleagues")) colleagues_ = j["colleagues"];
    if (j.contains("todo")) todo_ = j["todo"].get<int>();
    return Response::JSON({{"ok", true}});
  }
  if (r.path == "/_test/revoke") {
    const std::string user = parseBody(r).value("userId", "");
    // Ends every session of the user at once; the next call with one of those tokens gets a 401.
    std::erase_if(tokens_, [&](const auto& t) { return t.second == user; });
    return Response::JSON({{"ok", true}});
  }
  if (r.path == "/_test/agree") {
    Json j = parseBody(r);
    auto it = requests_.find(j.value("id", ""));
    if (it == requests_.end()) return Response::Error(404, "not_found", "no such request");
    Json* step = currentStep(it->second);
    if (!step) return Response::Error(409, "conflict", "nothing to agree to");
    Json hashes = j.value("hashes", Json());
    if (hashes.is_null()) {
      hashes = Json::object();
      for (const auto& f : it->second["files"]) hashes[f.value("id", "")] = f["current"];
    }
    (*step)["status"] = "agreed";
    (*step)["agreedAt"] = nowText(timeOffsetMs_);
    (*step)["hashes"] = hashes;
    return Response::JSON(it->second);
  }
  if (r.path == "/_test/request") {
    Json j = parseBody(r);
    auto it = requests_.find(j.value("id", ""));
    if (it == requests_.end()) return Response::Error(404, "not_found", "no such request");
    // A merge patch removes keys whose value is null and replaces arrays whole, so a patch of
    // "steps" has to carry all the steps.
    it->second.merge_patch(j.value("patch", Json::object()));
    // File ids renamed: the versions move with them.
    const Json renames = j.value("renameFiles", Json::object());
    for (const auto& [from, to] : renames.items()) {
      for (auto& f : it->second["files"]) {
        if (f["id"] == from) f["id"] = to;
      }
      // Downloads and signedFiles find versions by file id; under the old key the renamed file
      // would not be found.
      if (auto v = versions_.find(from); v != versions_.end()) {
        versions_[to.get<std::string>()] = v->second;
        versions_.erase(from);
      }
    }
    return Response::JSON(it->second);
  }
  if (r.path == "/_test/requests") {
    Json all = Json::object();
    for (const auto& [id, req] : requests_) all[id] = req;
    return Response::JSON(all);
  }
  if (r.path == "/_test/versions") {
    auto it = versions_.find(r.Query("file"));
    return Response::JSON(it == versions_.end() ? Json::array() : Json(it->second));
  }
  if (r.path == "/_test/stats") {
    // The answer is built before the counter is cleared, so the caller still gets the old number.
    // The log call below keeps the same order.
    Response resp = Response::JSON({{"connections", connections_}, {"handshakes", connections_}});
    if (r.Query("clear") == "1") connections_ = 0;
    return resp;
  }
  if (r.path == "/_test/download") {
    Json j = parseBody(r);
    Download d;
    d.file = j.value("file", "");
    d.size = j.value("size", static_cast<std::int64_t>(-1));
    // The key is compared with the whole request path, so it has to start with /dl/ to be reached.
    // A non-empty "file" wins over "size".
    downloads_[j.value("path", "")] = d;
    return Response::JSON({{"ok", true}});
  }
  if (r.path == "/_test/log") {
    Response resp = Response::JSON(log_);
    if (r.Query("clear") == "1") log_ = Json::array();
    return resp;
  }
  // Tells what arrived, by size and hash, and changes no state.
  if (r.path == "/_test/sink") {
    Json parts = Json::array();
    for (const auto& p : r.parts) parts.push_back({{"name", p.name}, {"size", p.size}, {"sha256", p.sha256}});
    return Response::JSON({{"size", r.bodySize}, {"sha256", r.bodySha256}, {"parts", parts}});
  }
  return Response::Error(404, "not_found", "no such control call");
}

// Downloads, hello, time and login come first because they need no token. After them, an /api/v1/
// path without a valid token gets a 401 even when the address does not exist.
Response Api::api(const Request& r) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (p.rfind("/dl/", 0) == 0 && m == "GET") {
    std::lock_guard lock(mu_);
    auto it = downloads_.find(p);
    if (it == downloads_.end()) return Response::Error(404, "not_found", "Không có tệp này");
    Response resp;
    resp.contentType = "application/octet-stream";
    if (!it->second.file.empty()) {
      resp.file = it->second.file;
    } else {
      resp.length = it->second.size;
      // The body is made while sending, so a very large download needs neither a file nor memory
      // for it.
      resp.fill = &Api::Pattern;
    }
    return resp;
  }
  if (p == "/api/v1/hello" && m == "POST") {
    std::lock_guard lock(mu_);
    return Response::JSON(helloAnswer());
  }
  if (p == "/api/v1/time" && m == "GET") {
    std::lock_guard lock(mu_);
    return Response::JSON({{"now", nowText(timeOffsetMs_)}});
  }
  if (p == "/api/v1/login" && m == "POST") {
    Json in = parseBody(r);
    std::lock_guard lock(mu_);
    for (const auto& u : users_) {
      if (in.is_object() && in.value("phone", "") == u["user"].value("phone", "") &&
          in.value("password", "") == u.value("password", "")) {
        std::string token = "tok-" + randomHex(16);
        tokens_[token] = u["user"]["id"];
        return Response::JSON({{"token", token}, {"expires", nowText(24 * 3600 * 1000)}, {"user", u["user"]}});
      }
    }
    return Response::Error(401, "login_failed", "Sai tài khoản hoặc mật khẩu");
  }
  if (p.rfind("/api/v1/", 0) != 0) return Response::Error(404, "not_found", "Không có địa chỉ này");

  // Held until the answer is ready: createRequest, actOn and signedFiles take no lock of their
  // own.
  std::lock_guard lock(mu_);
  const std::string userID = userOf(r);
  if (userID.empty()) return Response::Error(401, "unauthorized", "Phiên đăng nhập đã hết hạn");
  Json user;
  for (const auto& u : users_) {
    if (u["user"]["id"] == userID) user = u;
  }
  if (p == "/api/v1/me" && m == "GET") return Response::JSON(user["user"]);
  if (p == "/api/v1/logout" && m == "POST") {
    // userOf has already matched the 7 characters of "Bearer ", so the cut is within the header.
    tokens_.erase(r.Header("Authorization").substr(7));
    return Response::JSON({{"ok", true}});
  }
  if (p == "/api/v1/password" && m == "POST") {
    Json in = parseBody(r);
    for (auto& u : users_) {
      if (u["user"]["id"] != userID) continue;
      if (!in.is_object() || in.value("old", "") != u.value("password", "")) {
        return Response::Error(400, "bad_password", "Mật khẩu cũ không đúng");
      }
      u["password"] = in.value("new", "");
    }
    return Response::JSON({{"ok", true}});
  }
  if (p == "/api/v1/colleagues" && m == "GET") {
    // Works on a copy, so the "self" mark of one user does not stay in the shared list.
    Json out = colleagues_;
    for (auto& c : out) {
      if (c.value("id", "") == userID) c["self"] = true;
    }
    return Response::JSON(out);
  }
  if (p == "/api/v1/requests/count" && m == "GET") return Response::JSON({{"todo", todoOf(userID)}});
  if (p == "/api/v1/requests" && m == "GET") {
    const std::string box = r.Query("box");
    if (box != "todo" && box != "sent" && box != "received" && box != "done") {
      return Response::Error(400, "bad_request", "Hộp thư không hợp lệ");
    }
    return Response::JSON({{"items", listBox(box, userID)}, {"todo", todoOf(userID)}});
  }
  if (p == "/api/v1/requests" && m == "POST") return createRequest(r, userID);
  const std::vector<std::string> seg = split(p);  // api v1 requests {id} ...
  // The number of segments picks the call: 4 is the request itself, 5 an action on it, and 6 one
  // of its files, as in /api/v1/requests/r1/files/r1-f1.
  if (seg.size() >= 4 && seg[2] == "requests") {
    const std::string& id = seg[3];
    auto it = requests_.find(id);
    // actOn and signedFiles use requests_[id], which would add an empty request for an unknown id,
    // so this test must stay ahead of them.
    if (it == requests_.end()) return Response::Error(404, "not_found", "Không tìm thấy yêu cầu");
    if (seg.size() == 4 && m == "GET") return Response::JSON(it->second);
    if (seg.size() == 6 && seg[4] == "files" && m == "GET") {
      auto f = versions_.find(seg[5]);
      if (f == versions_.end() || f->second.empty()) return Response::Error(404, "not_found", "Không tìm thấy tệp");
      Response resp;
      resp.contentType = "application/pdf";
      // The last path is the newest version; older ones can be listed through /_test/versions.
      resp.file = f->second.back();
      return resp;
    }
    if (seg.size() == 5 && m == "POST") {
      if (seg[4] == "signed") return signedFiles(id, r, userID);
      if (seg[4] == "approve" || seg[4] == "reject" || seg[4] == "cancel") return actOn(id, seg[4], r, userID);
    }
  }
  return Response::Error(404, "not_found", "Không có địa chỉ này");
}

// The first part holds the JSON "meta" and each later part is one file. The request is put
// together locally and stored at the very end.
Response Api::createRequest(const Request& r, const std::string& userID) {
  if (!r.multipartComplete || r.parts.empty() || r.parts[0].name != "meta") {
    return Response::Error(400, "bad_request", "Thiếu phần meta");
  }
  const Json creator = userRecord(userID);
  // Users without the key may send; only an explicit false forbids it.
  if (creator.value("canSend", true) == false) return Response::Error(403, "forbidden", "Chưa phân luồng gửi nhờ ký");
  Json meta = Json::parse(r.parts[0].text, nullptr, false);
  if (!meta.is_object()) return Response::Error(400, "bad_request", "meta không đọc được");
  if (meta.value("title", "").empty() || r.parts.size() < 2)
    return Response::Error(400, "bad_request", "Thiếu tiêu đề hoặc tệp");
  // The number is used up even if a later check refuses the request, so ids can have gaps.
  const std::string id = "r" + std::to_string(nextID_++);
  const std::string now = nowText(timeOffsetMs_);
  Json req = {{"id", id},
              {"title", meta.value("title", "")},
              {"tenantId", "t1"},
              {"creatorId", userID},
              {"creatorName", creator.is_null() ? "" : creator["user"].value("name", "")},
              {"createdAt", now},
              {"updatedAt", now},
              {"status", "pending"},
              {"current", 0}};
  if (meta.contains("note")) req["note"] = meta["note"];
  if (meta.contains("deadline")) req["deadline"] = meta["deadline"];
  Json files = Json::array();
  for (std::size_t i = 1; i < r.parts.size(); ++i) {
    const Part& part = r.parts[i];
    // Part 0 is the meta, so files count from 1 while steps count from 0: request r7 has r7-f1 and
    // r7-s0 as its first ones.
    const std::string fid = id + "-f" + std::to_string(i);
    versions_[fid] = {part.storedAt};
    // "size" and "sha256" stay those of the first upload. signedFiles moves "current",
    // "currentSize", "version" and "signatures" on with each signed version.
    files.push_back({{"id", fid},
                     {"name", part.filename},
                     {"pages", 1},
                     {"size", part.size},
                     {"sha256", part.sha256},
                     {"current", part.sha256},
                     {"currentSize", part.size},
                     {"version", 1},
                     {"signatures", 0}});
  }
  Json steps = Json::array();
  int n = 0;
  for (const auto& s : meta.value("steps", Json::array())) {
    const std::string uid = s.value("userId", "");
    const Json u = userRecord(uid);
    if (u.is_null()) return Response::Error(400, "bad_request", "Không có người dùng " + uid);
    Json step = {{"id", id + "-s" + std::to_string(n)},
                 {"kind", s.value("kind", "")},
                 {"userId", uid},
                 {"userName", u["user"].value("name", "")},
                 {"status", n == 0 ? "pending" : "waiting"}};
    // One box list per file, in the files' order, becomes the lists by file id.
    Json boxes = Json::object();
    const Json lists = s.value("boxes", Json::array());
    for (std::size_t k = 0; k < lists.size() && k < files.size(); ++k) {
      // Files with an empty or missing list get no entry, and lists beyond the last file are
      // ignored. For r7 with two files, [[b], []] becomes {"r7-f1": [b]}.
      if (lists[k].is_array() && !lists[k].empty()) boxes[files[k]["id"].get<std::string>()] = lists[k];
    }
    if (!boxes.empty()) step["boxes"] = boxes;
    steps.push_back(step);
    ++n;
  }
  if (steps.empty()) return Response::Error(400, "bad_request", "Thiếu người duyệt hoặc người ký");
  req["steps"] = steps;
  req["files"] = files;
  // Stored only after all the checks, so a refused request never shows up in a box.
  requests_[id] = req;
  return Response::JSON(req);
}

Response Api::actOn(const std::string& id, const std::string& action, const Request& r, const std::string& userID) {
  Json in = parseBody(r);
  if (!in.is_object()) return Response::Error(400, "bad_request", "Nội dung không đọc được");
  Json& req = requests_[id];
  // Cancelling depends on who made the request, not on whose turn it is, so it comes before the
  // test of the current step.
  if (action == "cancel") {
    if (req.value("creatorId", "") != userID)
      return Response::Error(403, "forbidden", "Chỉ người gửi được hủy yêu cầu");
    if (req["status"] != "pending") return Response::Error(409, "conflict", "Yêu cầu đã kết thúc");
    req["status"] = "cancelled";
    req["updatedAt"] = nowText(timeOffsetMs_);
    return Response::JSON(req);
  }
  Json* step = currentStep(req);
  // Approve and reject both need a step of kind "approve"; a step of kind "sign" cannot be
  // rejected here.
  if (!step || step->value("userId", "") != userID || step->value("kind", "") != "approve") {
    return Response::Error(409, "conflict", "Chưa đến lượt bạn duyệt");
  }
  for (const auto& f : req["files"]) {
    const Json h = in.value("hashes", Json::object());
    const std::string fid = f.value("id", "");
    // The hashes are those of the files the user saw. A file left out of them is not compared, and
    // a mismatch is answered before the step is touched.
    if (h.contains(fid) && h[fid] != f["current"]) return Response::Error(409, "doc_changed", "Tài liệu đã thay đổi");
  }
  (*step)["at"] = nowText(timeOffsetMs_);
  if (in.contains("comment")) (*step)["comment"] = in["comment"];
  if (action == "approve") {
    (*step)["status"] = "done";
    advance(req);
  } else {
    (*step)["status"] = "rejected";
    // A rejection ends the request without advance, so `current` stays on the rejected step and
    // later ones keep waiting.
    req["status"] = "rejected";
    req["updatedAt"] = nowText(timeOffsetMs_);
  }
  return Response::JSON(req);
}

// Here each file part is named by its file id, not by position. All checks come before the first
// change, so a refused upload leaves the request and its versions as they were.
Response Api::signedFiles(const std::string& id, const Request& r, const std::string& userID) {
  if (!r.multipartComplete || r.parts.empty() || r.parts[0].name != "meta") {
    return Response::Error(400, "bad_request", "Thiếu phần meta");
  }
  Json meta = Json::parse(r.parts[0].text, nullptr, false);
  if (!meta.is_object()) return Response::Error(400, "bad_request", "meta không đọc được");
  Json& req = requests_[id];
  Json* step = currentStep(req);
  // The step id matters when one user has two steps in a row: a repeated upload for r7-s0 gets a
  // 409 instead of signing r7-s1.
  if (!step || step->value("userId", "") != userID || step->value("kind", "") != "sign" ||
      step->value("id", "") != meta.value("stepId", "")) {
    return Response::Error(409, "conflict", "Chưa đến lượt bạn ký");
  }
  const Json serials = userRecord(userID)["user"].value("certSerials", Json::array());
  // A user without registered serials may sign with any certificate.
  if (!serials.empty()) {
    bool ok = false;
    for (const auto& s : serials) ok = ok || s == meta.value("certSerial", "");
    if (!ok) return Response::Error(403, "cert_not_allowed", "Chứng thư không được đăng ký cho tài khoản");
  }
  // Every file must come back signed, plus the meta: 3 files need 4 parts.
  if (r.parts.size() != req["files"].size() + 1) return Response::Error(400, "bad_request", "Thiếu tệp đã ký");
  // Every new version must keep the previous one whole, with its signatures after it.
  for (std::size_t i = 1; i < r.parts.size(); ++i) {
    const Part& part = r.parts[i];
    auto v = versions_.find(part.name);
    if (v == versions_.end()) return Response::Error(400, "bad_request", "Không có tệp " + part.name);
    if (!extends(v->second.back(), part.storedAt)) {
      return Response::Error(409, "doc_changed", "Bản ký không nối tiếp bản trước");
    }
  }
  // A second loop, because a bad last file must not leave the earlier ones with a new version.
  for (std::size_t i = 1; i < r.parts.size(); ++i) {
    const Part& part = r.parts[i];
    versions_[part.name].push_back(part.storedAt);
    for (auto& f : req["files"]) {
      if (f["id"] != part.name) continue;
      f["current"] = part.sha256;
      f["currentSize"] = part.size;
      // Counted per upload, not read from the PDF: the first signature takes version 1 to 2 and
      // signatures 0 to 1.
      f["version"] = f["version"].get<int>() + 1;
      f["signatures"] = f["signatures"].get<int>() + 1;
    }
  }
  (*step)["status"] = "done";
  (*step)["at"] = nowText(timeOffsetMs_);
  (*step)["signerCN"] = meta.value("signerCN", "");
  (*step)["certSerial"] = meta.value("certSerial", "");
  if (meta.value("auto", false)) (*step)["auto"] = true;
  // Moves `current` past the step just filled in and sets "updatedAt".
  advance(req);
  return Response::JSON(req);
}

}  // namespace wfserver
