// The organisation's workflow from the desktop: the login session kept in the configuration,
// authenticated calls that end a session the server expired, sending local files as a new
// request, the verified cache of request files, signing a request as a job (or automatically,
// for steps the signer agreed to on his phone), the inbox pass of the background loop, and the
// receiving of completed requests into the output folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"

namespace desktop {

class App;
class TempRecord;

// The parameters of a new request.
struct SendInput {
  std::string Title, Note, Deadline;                   // "title", "note", "deadline" (2006-01-02)
  std::vector<std::string> Rows;                       // "rows": file-list row ids, in order
  std::vector<std::string> Approvers, Signers;         // "approvers", "signers": account ids, in order
  std::map<std::string, std::vector<api::Box>> Boxes;  // "boxes": row id to its boxes
};

// What the pages receive for a request: the request's fields, "statusText", and "receivedDir"
// when it is not empty.
Json requestView(const api::Request& r, const std::string& receivedDir = "");

// A wire box as the signing takes it, signed with the template tmpl by the certificate thumb; and
// a local box on the wire (its template and certificate stay local).
Box boxFromWire(const api::Box& w, const std::string& tmpl, const std::string& thumb);
api::Box wireBox(const Box& b);

// "KX-999" unless id is one as the server makes them: 1 to 128 ASCII letters, digits, "-", "_"
// and ".", not beginning with "." (never a dot segment of a path, nor a hidden name on disk).
base::Error checkID(std::string_view id);
// "/api/v1/requests/" + the id, then "/" + each part, each as one path segment; checkID's error
// when the id is not one, before anything is sent. The parts that are ids (a file's) are checked
// as well; the others are words of the program's.
base::Result<std::string> requestPath(const std::string& id, std::initializer_list<std::string> parts = {});
// src copied to a temporary name beside dst (on the record of temps), then renamed onto dst: dst
// is either absent or complete. Errors of reading, writing and renaming are returned.
base::Error copyFile(const std::string& src, const std::string& dst, TempRecord& temps);
// A file name from the server made safe on disk: its last path element, without \ / : * ? " < >
// | and control characters, without trailing points and blanks, not a reserved device name;
// "Tai lieu.pdf" when nothing is left.
std::string cleanServerName(std::string_view name);
// The name under which a file the server names `name` is written into dir: cleanServerName's,
// its stem cut (at a letter, the extension kept) where the name with the numbering that
// outputPath may add would pass what file systems take for a name (255 bytes) or, on Windows,
// for a whole path (259 UTF-16 units). shortened tells whether it was cut; "KX-213" when the
// folder leaves no room for a name.
base::Result<std::string> nameInFolder(const std::string& dir, std::string_view name, bool* shortened = nullptr);
// A request's title as a folder name: forbidden characters as blanks, runs of blanks as one, at
// most 60 characters and 200 bytes (room for the date and a number within a name's 255), no
// trailing points or blanks.
std::string cleanFolderName(std::string_view title);
// Keeps the newest 500 entries.
void pruneReceived(std::map<std::string, ReceivedEntry>& received);

// Made by the program beside the application, after it, and ended before it.
class Workflow {
 public:
  // Removes the request files that earlier runs fetched (all of them while this run is the only
  // one; else those a day old).
  explicit Workflow(App& app);
  // Waits for the inbox passes and the receiving it started. The application's own tasks that
  // run this object's code (the loop's inbox step, a request's signing job) have ended before:
  // the program stops and waits for them first.
  ~Workflow();
  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // ---- session ----
  bool loggedIn() const;
  std::optional<api::User> currentUser() const;
  // "KX-304" unless logged in.
  base::Error requireLogin() const;
  // Ends the session (session and user gone, to-do count and badge 0), only while the session
  // still is `sealed` (the stored text a failed call used); every session for nullopt. It ends
  // for this run even when that cannot be saved; the save's error is returned.
  base::Error clearSession(const std::optional<std::string>& sealed = std::nullopt);
  // An authenticated call; "KX-304" ends the session it was made with.
  base::Error wfCall(const base::Context& ctx, const std::string& method, const std::string& path, const api::Json* in,
                     const ServerClient::Decoder& out);
  base::Error login(const base::Context& ctx, const std::string& phone, const std::string& password);
  void refreshSessionUser(const base::Context& ctx);
  // Ends the session; the error of saving that (it is ended for this run all the same).
  base::Error logout(const base::Context& ctx);
  base::Error changePassword(const base::Context& ctx, const std::string& oldPW, const std::string& newPW);

  // ---- requests ----
  base::Result<api::Request> getRequest(const base::Context& ctx, const std::string& id);
  base::Result<api::RequestList> listRequests(const base::Context& ctx, const std::string& box);
  base::Result<std::vector<api::Colleague>> colleagues(const base::Context& ctx);
  base::Result<api::Request> act(const base::Context& ctx, const std::string& id, const std::string& action,
                                 const std::string& comment);
  base::Result<api::Request> sendRequest(const base::Context& ctx, const SendInput& in);
  // The cache path of one version of a request file.
  std::string wfFileCache(const std::string& id, const api::File& file) const;
  // A local copy whose SHA-256 is the file's "current" one ("KX-311" when the server's bytes differ).
  base::Result<std::string> fetchRequestFile(const base::Context& ctx, const std::string& id, const api::File& file);
  // The request's current files copied into the output folder; the saved paths.
  base::Result<std::vector<std::string>> saveFiles(const base::Context& ctx, const std::string& id);
  // The folder a request was received into, or "".
  std::string receivedDir(const std::string& id) const;

  // ---- signing ----
  base::Result<api::Request> signRequest(const base::Context& ctx, const std::string& id, const std::string& thumb,
                                         bool autoSign, SignerSet& signers,
                                         const std::map<std::string, std::vector<api::Box>>& boxes);
  base::Result<std::vector<Box>> boxesForStepResolved(const api::Step& step, const std::string& fileID,
                                                      const CertEntry& cert, const std::string& tmpl, int i);
  base::Result<Job> startRequestSign(const std::string& id, const std::string& cert,
                                     const std::map<std::string, std::vector<api::Box>>& boxes);

  // ---- inbox ----
  // One inbox pass: the background loop's step.
  void pollInbox();
  // An inbox pass on a task of its own.
  void startPoll();
  void autoSignPending(const base::Context& ctx);
  std::string pickAutoCert(const std::vector<std::string>& candidates, const api::User& user);
  base::Error runAutoSign(const api::Request& req, const std::string& thumb);

  // ---- received documents ----
  // Starts receiving, each on a task of its own, the completed requests not yet received: a
  // slow or stalled download holds neither the pass nor another request.
  void receiveCompleted(const base::Context& ctx);
  // Waits until no receiving is under way, for at most limit; true when none is.
  bool waitReceiving(std::chrono::milliseconds limit);
  struct Saved {
    std::string dir;
    int files = 0;
    int shortened = 0;  // names cut to fit
  };
  base::Result<Saved> saveReceived(const base::Context& ctx, const api::Request& req);

 private:
  // The stored session text ("" when none).
  std::string sessionText() const;
  // Copies the request's files (verified) under their output names into dir; shortened counts
  // the names that had to be cut to fit.
  base::Error copyInto(const base::Context& ctx, const api::Request& req, const std::string& dir,
                       std::vector<std::string>& saved, int* shortened = nullptr);
  // Receives one completed request (the task receiveCompleted starts).
  void receiveOne(const api::Request& req);
  // The request's fetched files are of no further use: they go.
  void dropCache(const std::string& id);
  // At start: what earlier runs fetched.
  void cleanCache();

  App& app_;
  // Inbox passes run one at a time: two never receive one request twice or sign one twice.
  // It guards no member: the passes' work is what it keeps apart.
  base::Mutex passMu_;
  // The received folder chosen for a request whose receiving failed after it was made: the
  // next attempt fills the same folder.
  base::Mutex recvMu_;
  std::map<std::string, std::string> recvDirs_ GUARDED_BY(recvMu_);
  // The requests being received now: a pass never starts one twice.
  std::set<std::string> receiving_ GUARDED_BY(recvMu_);
  // The requests whose receiving failed, with the last failure logged: the user is told once a
  // request, the log once a cause, however often the passes try again.
  std::map<std::string, std::string> recvFailed_ GUARDED_BY(recvMu_);
  // "Tự động ký tạm dừng" was told for the pause under way.
  std::atomic<bool> pauseTold_{false};
  // The inbox passes' threads: finished ones are joined as new ones come, the rest at the end.
  base::TaskGroup passes_;
  // The receiving tasks, likewise.
  base::TaskGroup receivers_;
};

}  // namespace desktop
