/*
 * Keeps the login session, talks to the server about signing requests, and moves their files
 * between the server, a cache and the user's folders. Calls made under a session go through
 * wfCall, or repeat its handling for uploads and downloads: the session text is read before the
 * call, and a KX-304 answer ends that session and no newer one. The session and its account live
 * in the shared configuration, so each change is made inside a configuration callback. Files come
 * through fetchRequestFile, which compares their hash with the request's before handing out a
 * path; copyInto and the signing code build on it. startPoll runs an inbox pass in the background.
 */
#include "internal/desktop/workflow/workflow.h"

#include <charconv>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/paths.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/core/temps.h"
#include "internal/sys/file.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// "2006-01-02" read as that day at 23:59:00 local time; none for any other text.
std::optional<base::Time> deadlineOf(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // The digits are checked by hand because from_chars would also take a minus sign, so a month
  // written "-1" would otherwise parse as a number.
  auto num = [&](std::size_t at, std::size_t n, int& v) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return std::from_chars(text.data() + at, text.data() + at + n, v).ec == std::errc();
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // The date is first built at offset 0, only to see whether it exists: "2026-02-31" rolls over
  // into March, so the month read back is 3 instead of 2 and the text is refused.
  const base::Time utc = base::Time::FromCivil(y, m, d, 23, 59, 0, 0, 0);
  const auto civil = utc.Civil();
  if (civil.day != d || civil.month != m) return std::nullopt;  // 31 February and the like
  // The offset is looked up for the deadline's own date, not for today, since a clock change may
  // lie between the two.
  const std::int32_t off = base::LocalOffsetAt(utc.Unix());
  return base::Time::FromCivil(y, m, d, 23, 59, 0, 0, off);
}

// The row's name with its extension replaced by ".pdf".
std::string pdfName(const std::string& name) {
  // A dot counts as the start of an extension only after the last separator: "a.b/c" becomes
  // "a.b/c.pdf", not "a.pdf".
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) return name.substr(0, dot) + ".pdf";
  return name + ".pdf";
}

}  // namespace

// The request's wire form with two additions for the pages. "receivedDir" is left out when empty,
// so its presence means a folder is known.
Json requestView(const api::Request& r, const std::string& receivedDir) {
  Json j = api::ToJSON(r);
  j["statusText"] = r.StatusText();
  if (!receivedDir.empty()) j["receivedDir"] = receivedDir;
  return j;
}

// A certificate named by the wire box is not read here: the caller must first resolve it to a
// thumbprint, as boxesForStepResolved does.
Box boxFromWire(const api::Box& w, const std::string& tmpl, const std::string& thumb) {
  return Box{w.Page, w.X, w.Y, w.W, w.H, w.All, tmpl, thumb};
}

// The template and thumbprint stay behind, so a box that goes out and comes back through
// boxFromWire needs both supplied again.
api::Box wireBox(const Box& b) { return api::Box{b.Page, b.X, b.Y, b.W, b.H, b.All, ""}; }

// Ids end up in URLs and in folder names under the temporary directory, so only ASCII letters,
// digits, '-', '_' and '.' pass. The ban on a leading dot rules out "." and "..", which would name
// another folder. An empty id and one over 128 bytes fail too.
base::Error checkID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && id.front() != '.';
  for (char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.');
  }
  if (ok) return {};
  // The cut at 64 bytes can fall inside a multi-byte letter, hence the repair to valid UTF-8;
  // control characters are then dropped so that the message stays on one line.
  std::string shown = base::ToValidUTF8(id.substr(0, 64));
  std::erase_if(shown, [](char c) { return static_cast<unsigned char>(c) < 32; });
  return apperr::Err(apperr::New("KX-999")->WithDetail("mã không hợp lệ: “" + shown + "”"));
}

// Builds the path under a request and refuses ids that checkID refuses. For "r1" and {"files",
// "f2"} it gives "/api/v1/requests/r1/files/f2", with "f2" checked as well because it follows
// "files". Other parts, such as an action's name, are only percent-encoded.
base::Result<std::string> requestPath(const std::string& id, std::initializer_list<std::string> parts) {
  KX_TRY_ERR(checkID(id));
  std::string p = "/api/v1/requests/" + base::PercentEncode(id);
  bool fileID = false;  // the part after "files" is a file's id
  for (const std::string& part : parts) {
    if (fileID) KX_TRY_ERR(checkID(part));
    fileID = part == "files";
    p += "/" + base::PercentEncode(part);
  }
  return p;
}

// Writes to a temporary file in the target's own folder and then renames it, so that dst never
// shows up half written and the rename stays within one folder. An existing dst is not replaced:
// callers choose a free name or remove the old file first.
base::Error copyFile(const std::string& src, const std::string& dst, TempRecord& temps) {
  KX_TAKE(in, sys::ReadWholeFile(src));
  const std::string dir = sys::PathUTF8(sys::FsPath(dst).parent_path());
  KX_TAKE(out, temps.create(dir));
  const std::string tmp = out->path();
  base::Error err = out->WriteFrom(*in, in->bytes());
  // Asked after the source's bytes were used: a read that failed on the way must stop the copy
  // before it gets its final name.
  if (!err) err = in->Fault();
  if (!err) err = out->Close();
  if (!err) err = sys::MoveNoReplace(tmp, dst);
  if (err) {
    out.reset();  // closed first: Windows removes no open file
    temps.remove(tmp);
  } else {
    // After the move nothing is left under the temporary name, so the record drops it without
    // removing a file.
    temps.forget(tmp);
  }
  return err;
}

// Turns a name from the server into a bare file name that Windows accepts too. The steps build on
// each other: folders go first, then forbidden characters, then trailing dots and spaces, and only
// the result is compared with the device names. "x/CON.pdf" becomes "_CON.pdf". The result is
// never empty.
std::string cleanServerName(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string s;
  for (unsigned char c : name) {
    if (c < 32 || c == 127 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    s.push_back(static_cast<char>(c));
  }
  s = base::ToValidUTF8(base::TrimSpace(s));
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // A reserved device name stays one whatever its extension ("CON.pdf", "lpt1.x.pdf").
  const std::string head = base::ToUpperASCII(base::TrimSpace(s.substr(0, s.find('.'))));
  static const char* reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                   "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                   "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* r : reserved) {
    if (head == r) s = "_" + s;
  }
  const std::string stemOnly = s.size() >= 4 && base::EqualFoldASCII(s.substr(s.size() - 4), ".pdf")
                                   ? s.substr(0, s.size() - 4)
                                   : s;
  if (base::TrimSpace(stemOnly).empty()) return "Tai lieu.pdf";
  return s;
}

namespace {

constexpr std::size_t kNameBytes = 255;  // a name's longest on ext4 (bytes) and NTFS (UTF-16 units,
                                         // never more than its bytes)
constexpr std::size_t kNumbering = 8;    // " (99999)", which outputPath may put before ".pdf"
#ifdef _WIN32
constexpr std::size_t kPathUnits = 259;  // the longest path Windows opens without its long-path opt-in
#else
constexpr std::size_t kPathUnits = 4095;
#endif
constexpr std::size_t kShortestStem = 8;  // letters: below it a name says nothing of its file

std::size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Shortens a cleaned name until it fits the file system's limits in dir, with room kept for the
// number and ".pdf" that outputPath may add. Only the stem is cut, whole letters at a time, and
// the extension stays. When too little of the stem would remain it fails with KX-213, so callers
// must handle a folder whose path is too long. A stem that is short by itself is fine, as it needs
// no cut.
base::Result<std::string> nameInFolder(const std::string& dir, std::string_view serverName, bool* shortened) {
  if (shortened) *shortened = false;
  const std::string name = cleanServerName(serverName);
  std::string stem = name, ext;
  // An ending longer than 16 bytes, dot included, is no extension but part of the stem; otherwise
  // a long sentence with a dot in it could not be shortened.
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // outputPath writes the stem, perhaps a number, and ".pdf".
  const std::size_t tail = kNumbering + std::max<std::size_t>(ext.size(), 4);
  // The added 1 is the separator between folder and name.
  const std::size_t dirUnits = base::UTF8ToUTF16(dir).size() + 1;
  const std::u32string letters = base::UTF8ToUTF32(stem);
  std::size_t n = 0, bytes = 0, units = 0;
  for (char32_t c : letters) {
    const std::size_t b = utf8Bytes(c), u = c > 0xFFFF ? 2 : 1;
    // Two limits run side by side, bytes for the name and UTF-16 units for the whole path. With
    // ".pdf" the tail is 8 + 4 = 12, so a stem gets at most 243 bytes. On Windows a folder of 200
    // units leaves 259 - 201 - 12 = 46 units for it.
    if (bytes + b + tail > kNameBytes || dirUnits + units + u + tail > kPathUnits) break;
    bytes += b;
    units += u;
    ++n;
  }
  if (n == letters.size()) return name;
  if (n < kShortestStem) {
    return apperr::Err(
        apperr::New("KX-213", dir)
            ->WithFix(
                "Đường dẫn thư mục quá dài nên không còn chỗ cho tên tệp: chọn thư mục lưu ngắn hơn, ví dụ Documents."));
  }
  std::u32string cut = letters.substr(0, n);
  while (!cut.empty() && (cut.back() == U'.' || cut.back() == U' ')) cut.pop_back();
  if (cut.empty()) cut = U"Tai lieu";
  if (shortened) *shortened = true;
  return base::UTF32ToUTF8(cut) + ext;
}

std::string cleanFolderName(std::string_view title) {
  std::u32string in = base::UTF8ToUTF32(base::TrimSpace(title));
  std::u32string out;
  bool blank = false;
  for (char32_t c : in) {
    const bool bad = c < 32 || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
    if (bad || base::IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  if (out.size() > 60) out.resize(60);
  // Letters of four bytes: the date and a number must still fit in the folder's name.
  for (std::size_t bytes = 0, i = 0; i < out.size(); ++i) {
    bytes += utf8Bytes(out[i]);
    // Sixty letters of four bytes would take 240 bytes; the 51st brings the sum to 204, so 50
    // letters remain.
    if (bytes > 200) {
      out.resize(i);
      break;
    }
  }
  while (!out.empty() && (out.back() == U'.' || out.back() == U' ')) out.pop_back();
  return base::UTF32ToUTF8(out);
}

// Keeps the 500 newest entries. Sorting by time and then id settles equal times; with 503 entries
// the three oldest go.
void pruneReceived(std::map<std::string, ReceivedEntry>& received) {
  if (received.size() <= 500) return;
  std::vector<std::pair<base::Time, std::string>> byAge;
  for (const auto& [id, e] : received) byAge.emplace_back(e.At, id);
  std::sort(byAge.begin(), byAge.end());
  for (std::size_t i = 0; received.size() > 500; ++i) received.erase(byAge[i].second);
}

// ---- the workflow object ----

Workflow::Workflow(App& app) : app_(app) { cleanCache(); }

// Passes are joined first because a pass can still start receivers; in the other order a receiver
// might outlive this object.
Workflow::~Workflow() {
  passes_.JoinAll();
  receivers_.JoinAll();
}

// Runs from the constructor, so the application's temporary directory and its record of temporary
// files must be ready before the workflow object is made.
void Workflow::cleanCache() {
  // This run fetches again whatever it needs. Another run may be using its own files, so while
  // one holds the records' lock only what is a day old goes.
  const fs::path root = sys::FsPath(sys::JoinPath(app_.tmpDir(), "wf"));
  const bool alone = app_.temps().alone();
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  // Entries are collected first and removed afterwards, so the directory does not change under the
  // iterator. One whose time cannot be read is kept unless this run is alone.
  std::vector<fs::path> old;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statErr;
    const auto t = fs::last_write_time(it->path(), statErr);
    if (alone || (!statErr && t < cutoff)) old.push_back(it->path());
  }
  for (const fs::path& p : old) fs::remove_all(p, ec);
}

void Workflow::dropCache(const std::string& id) {
  // An id that fails the check must not name a tree to delete. An empty one, for example, stands
  // for no request's folder.
  if (checkID(id)) return;
  sys::RemoveTreeQuietly(sys::JoinPath(sys::JoinPath(app_.tmpDir(), "wf"), sanitizeSuffix(id)));
}

std::string Workflow::sessionText() const { return app_.cfg().Get().Session; }

// Both fields come from one copy of the configuration, so a login or logout in between cannot mix
// an old session with a new account.
bool Workflow::loggedIn() const {
  const Config c = app_.cfg().Get();
  return !c.Session.empty() && !c.SessionUser.is_null();
}

std::optional<api::User> Workflow::currentUser() const {
  const Config c = app_.cfg().Get();
  if (c.SessionUser.is_null()) return std::nullopt;
  api::User u;
  if (api::FromJSON(c.SessionUser, u)) return std::nullopt;
  return u;
}

base::Error Workflow::requireLogin() const {
  if (!loggedIn()) return apperr::Err(apperr::New("KX-304"));
  return {};
}

// With sealed given, only that session is cleared; without it, as from logout, whichever is
// current goes.
base::Error Workflow::clearSession(const std::optional<std::string>& sealed) {
  bool cleared = false;
  std::string ended;
  base::Error saved = holdConfig(app_.cfg(), app_.log(), [&](Config& c) {
    // A login since the failed call brought a new session: that one stays.
    if (sealed && c.Session != *sealed) return;
    cleared = !c.Session.empty() || !c.SessionUser.is_null();
    ended = c.Session;
    c.Session.clear();
    c.SessionUser = nullptr;
  });
  // What a pass or a job still has in flight with the ended session stops now: nothing reaches
  // the server with it once the user is logged out.
  app_.client().EndSession(ended);
  // Nothing was cleared on behalf of a failed call, so the to-do count and the badge may belong to
  // a newer login and stay as they are.
  if (!cleared && sealed) return saved;
  app_.inbox().setTodo(0);
  app_.plat().SetTrayBadge(0);
  return saved;
}

base::Error Workflow::wfCall(const base::Context& ctx, const std::string& method, const std::string& path,
                             const api::Json* in, const ServerClient::Decoder& out) {
  // Read before the call, not after it: if the user logs in again while the call runs, the late
  // KX-304 concerns the old text and leaves the new session alone.
  const std::string sealed = sessionText();
  base::Error err = app_.client().call(ctx, method, path, in, out, true);
  if (apperr::HasCode(err, {"KX-304"})) (void)clearSession(sealed);
  return err;
}

// Calls the client directly, since there is no session yet whose end wfCall could handle. The
// token is stored only after the platform has protected it, as Base64 text, and the first inbox
// pass starts once the configuration is saved.
base::Error Workflow::login(const base::Context& ctx, const std::string& phone, const std::string& password) {
  api::LoginRequest req;
  req.Phone = base::TrimSpace(phone);
  req.Password = password;
  req.DeviceID = app_.cfg().Get().DeviceID;
  const api::Json body = api::ToJSON(req);
  api::LoginResponse resp;
  if (base::Error err = app_.client().call(ctx, "POST", "/api/v1/login", &body, &resp, false)) return err;
  if (resp.Token.empty()) {
    return apperr::Err(apperr::New("KX-999")->WithDetail("máy chủ không trả về phiên đăng nhập"));
  }
  KX_TAKE_OR(sealed, app_.plat().Protect(resp.Token), apperr::Wrapping("KX-999"));
  // A session the next start would not have is no login.
  KX_TRY_ERR(saveConfig(app_.cfg(), app_.log(), [&](Config& c) {
    c.Session = base::Base64Encode(sealed);
    c.SessionUser = api::ToJSON(resp.U);
  }));
  app_.log().Logf("Đăng nhập gửi nhờ ký: %s (%s)", resp.U.Name, resp.U.TenantName);
  startPoll();
  return {};
}

// On failure the stored account stays as it was, unless the answer was KX-304, in which case
// wfCall has already cleared the session.
void Workflow::refreshSessionUser(const base::Context& ctx) {
  if (!loggedIn()) return;
  const std::string sealed = sessionText();
  api::User u;
  if (wfCall(ctx, "GET", "/api/v1/me", nullptr, ServerClient::decoderOf(&u))) return;
  (void)saveConfig(app_.cfg(), app_.log(), [&](Config& c) {
    // Only the account of the session that asked: a new login keeps its own.
    if (c.Session == sealed && !c.Session.empty()) c.SessionUser = api::ToJSON(u);
  });
}

base::Error Workflow::logout(const base::Context& ctx) {
  // The server's answer is ignored: the session ends on this machine even when the server cannot
  // be reached.
  if (loggedIn()) (void)wfCall(ctx, "POST", "/api/v1/logout", nullptr, nullptr);
  return clearSession();
}

base::Error Workflow::changePassword(const base::Context& ctx, const std::string& oldPW, const std::string& newPW) {
  if (base::Error err = requireLogin()) return err;
  if (newPW.size() < 8) return apperr::Err(apperr::New("KX-303")->WithFix("Mật khẩu mới cần ít nhất 8 ký tự."));
  api::ChangePasswordRequest req{oldPW, newPW};
  const api::Json body = api::ToJSON(req);
  if (base::Error err = wfCall(ctx, "POST", "/api/v1/password", &body, nullptr)) return err;
  (void)holdConfig(app_.cfg(), app_.log(), [](Config& c) {
    // The stored account is corrected at once instead of at the next refresh. The type check
    // matters because a logout may have set it to null meanwhile.
    if (c.SessionUser.is_object()) c.SessionUser["mustChangePassword"] = false;
  });
  return {};
}

base::Result<api::Request> Workflow::getRequest(const base::Context& ctx, const std::string& id) {
  KX_TAKE(path, requestPath(id));
  api::Request r;
  if (base::Error err = wfCall(ctx, "GET", path, nullptr, ServerClient::decoderOf(&r))) return err;
  return r;
}

base::Result<api::RequestList> Workflow::listRequests(const base::Context& ctx, const std::string& box) {
  if (base::Error err = requireLogin()) return err;
  api::RequestList l;
  const std::string b = box.empty() ? "todo" : box;
  if (base::Error err = wfCall(ctx, "GET", "/api/v1/requests?box=" + base::PercentEncode(b, "", true), nullptr,
                               ServerClient::decoderOf(&l))) {
    return err;
  }
  // The answer's to-do count is taken over whichever box was asked for.
  app_.inbox().setTodo(l.Todo);
  return l;
}

base::Result<std::vector<api::Colleague>> Workflow::colleagues(const base::Context& ctx) {
  if (base::Error err = requireLogin()) return err;
  std::vector<api::Colleague> out;
  if (base::Error err = wfCall(ctx, "GET", "/api/v1/colleagues", nullptr, ServerClient::decoderOf(&out))) return err;
  return out;
}

// For anything but "cancel" the current hash of every file is sent along. signRequest later
// compares the hashes of an agreed step with the files and refuses with KX-311 if one has changed.
base::Result<api::Request> Workflow::act(const base::Context& ctx, const std::string& id, const std::string& action,
                                         const std::string& comment) {
  if (base::Error err = requireLogin()) return err;
  KX_TAKE(path, requestPath(id, {action}));
  api::ActionInput in;
  in.Comment = comment;
  if (action != "cancel") {
    // The approval or rejection is of the versions as they stand now.
    KX_TAKE(req, getRequest(ctx, id));
    for (const api::File& f : req.Files) in.Hashes[f.ID] = f.Current;
  }
  const api::Json body = api::ToJSON(in);
  api::Request out;
  if (base::Error err = wfCall(ctx, "POST", path, &body, ServerClient::decoderOf(&out))) return err;
  // A step just agreed to may qualify for automatic signing, which the pass started here can do
  // without waiting for the next one.
  if (action != "cancel") startPoll();
  return out;
}

std::string Workflow::wfFileCache(const std::string& id, const api::File& file) const {
  const std::string dir = sys::JoinPath(sys::JoinPath(app_.tmpDir(), "wf"), sanitizeSuffix(id));
  // The start of the content hash is part of the name, so a new version of a file gets a new cache
  // entry.
  return sys::JoinPath(dir, sanitizeSuffix(file.ID) + "-" + sanitizeSuffix(file.Current.substr(0, 16)) + ".pdf");
}

// Returns a local path whose content matched the request's hash when checked. A cached copy is
// hashed again on each use; one that differs is deleted and downloaded anew. A fresh download that
// differs is deleted as well and reported as KX-311.
base::Result<std::string> Workflow::fetchRequestFile(const base::Context& ctx, const std::string& id,
                                                     const api::File& file) {
  // Checked before the id names a folder on disk, too.
  KX_TAKE(url, requestPath(id, {"files", file.ID}));
  const std::string path = wfFileCache(id, file);
  std::error_code ec;
  if (fs::exists(sys::FsPath(path), ec)) {
    auto h = sys::SHA256File(path);
    if (h.ok() && base::EqualFoldASCII(h->hex, file.Current)) return path;
    sys::RemoveQuietly(path);
  }
  sys::MakeDirs(sys::PathUTF8(sys::FsPath(path).parent_path()));
  const std::string sealed = sessionText();
  if (base::Error err = app_.client().download(ctx, url, path, true)) {
    if (apperr::HasCode(err, {"KX-304"})) (void)clearSession(sealed);
    return err;
  }
  KX_TAKE(h, sys::SHA256File(path));
  if (!base::EqualFoldASCII(h.hex, file.Current)) {
    sys::RemoveQuietly(path);
    return apperr::Err(apperr::New("KX-311"));
  }
  return path;
}

// Checks the input, gathers one PDF per chosen row, and uploads them with the steps in one
// message: approvers first, then signers, each in the order given.
base::Result<api::Request> Workflow::sendRequest(const base::Context& ctx, const sendInput& in) {
  if (base::Error err = requireLogin()) return err;
  const std::string title = base::TrimSpace(in.Title);
  if (title.empty()) {
    return apperr::Err(
        apperr::New("KX-312", "chưa nhập tiêu đề")->WithFix("Nhập tiêu đề cho yêu cầu, ví dụ: Hợp đồng số 12/2026."));
  }
  if (in.Approvers.empty() && in.Signers.empty()) {
    return apperr::Err(apperr::New("KX-312", "chưa chọn người duyệt hoặc người ký")
                           ->WithFix("Chọn ít nhất một người ký hoặc người duyệt."));
  }
  if (in.Rows.empty()) {
    return apperr::Err(
        apperr::New("KX-211", "(chưa chọn file)")->WithFix("Tích chọn các file cần gửi trong bảng Thông tin file ký."));
  }
  const Config cfg = app_.cfg().Get();
  std::vector<uploadPart> parts;
  std::vector<FileRow> rows;
  for (const std::string& id : in.Rows) {
    auto row = app_.files().list().get(id);
    // A row removed from the list since it was chosen is skipped, which is why parts is checked
    // for emptiness again after the loop.
    if (!row) continue;
    std::string path = row->Path;
    if (row->Kind == "pdf") {
      if (row->Problem) return apperr::Err(row->Problem);
    } else {
      KX_TAKE(pdf, app_.files().ensurePDF(ctx, *row, cfg));
      path = pdf;
    }
    parts.push_back({"file", pdfName(row->Name), path});
    // Rows and parts grow together, so the box lists built from rows below stand in the same order
    // as the uploaded files.
    rows.push_back(*row);
  }
  if (parts.empty()) return apperr::Err(apperr::New("KX-211", "(chưa chọn file)"));

  api::CreateRequest meta;
  meta.Title = title;
  meta.Note = base::TrimSpace(in.Note);
  if (auto d = deadlineOf(base::TrimSpace(in.Deadline))) meta.Deadline = *d;
  for (const std::string& u : in.Approvers) meta.Steps.push_back({"approve", u, {}});
  bool first = true;
  for (const std::string& u : in.Signers) {
    api::StepInput s{"sign", u, {}};
    for (const FileRow& row : rows) {
      std::vector<api::Box> list;
      // Only the first signer gets boxes. Later signers get an empty list per file, and
      // boxesForStepResolved falls back to a default place when a step has none for a file. Boxes
      // given in the input replace the row's own, even when that list is empty.
      if (first) {
        if (auto it = in.Boxes.find(row.ID); it != in.Boxes.end()) {
          list = it->second;
        } else {
          for (const Box& b : row.Boxes) {
            api::Box w = wireBox(b);
            w.All = w.All || row.AllPages;
            list.push_back(w);
          }
        }
      }
      s.Boxes.push_back(std::move(list));
    }
    first = false;
    meta.Steps.push_back(std::move(s));
  }
  const std::string sealed = sessionText();
  api::Request out;
  if (base::Error err = app_.client().upload(ctx, "/api/v1/requests", api::ToJSON(meta), parts,
                                             ServerClient::decoderOf(&out))) {
    if (apperr::HasCode(err, {"KX-304"})) (void)clearSession(sealed);
    return err;
  }
  app_.log().Logf("Đã gửi nhờ ký: %s (%d file)", out.Title, static_cast<std::int64_t>(out.Files.size()));
  return out;
}

// Paths are added to saved one by one, so after an error the caller still knows which files were
// written. shortened may be null.
base::Error Workflow::copyInto(const base::Context& ctx, const api::Request& req, const std::string& dir,
                               std::vector<std::string>& saved, int* shortened) {
  const Config cfg = app_.cfg().Get();
  for (const api::File& f : req.Files) {
    KX_TAKE(local, fetchRequestFile(ctx, req.ID, f));
    FileRow row;
    bool cut = false;
    KX_TAKE(name, nameInFolder(dir, f.Name, &cut));
    row.Name = name;
    row.Uploaded = true;
    if (cut && shortened) ++*shortened;
    const std::string dst = outputPath(dir, row, cfg.NameSuffix);
    // The cleaned name has no separator left; the check keeps it so whatever the name was.
    if (!samePath(sys::PathUTF8(sys::FsPath(dst).parent_path()), dir)) {
      return apperr::Err(apperr::New("KX-212", f.Name)->WithDetail("tên tệp ra ngoài thư mục lưu"));
    }
    if (base::Error err = copyFile(local, dst, app_.temps())) return mapFileErr(err, f.Name);
    saved.push_back(dst);
  }
  return {};
}

base::Result<std::vector<std::string>> Workflow::saveFiles(const base::Context& ctx, const std::string& id) {
  if (base::Error err = requireLogin()) return err;
  KX_TAKE(req, getRequest(ctx, id));
  const std::string out = app_.cfg().Get().OutputDir;
  if (base::Error err = ensureOutputDir(out)) return err;
  std::vector<std::string> saved;
  base::Error err = copyInto(ctx, req, out, saved);
  // Comes before the error check so that the user sees the files that were saved even if a later
  // one failed.
  if (!saved.empty()) (void)app_.plat().RevealPath(saved.front());
  if (err) return err;
  return saved;
}

// Empty when the request was not received here or its entry has been pruned.
std::string Workflow::receivedDir(const std::string& id) const {
  const Config c = app_.cfg().Get();
  auto it = c.Received.find(id);
  return it == c.Received.end() ? "" : it->second.Dir;
}

// Returns at once. Passes started close together do not overlap, since pollInbox holds a lock for
// the length of a pass.
void Workflow::startPoll() {
  passes_.Start([this] { pollInbox(); });
}

}  // namespace desktop
