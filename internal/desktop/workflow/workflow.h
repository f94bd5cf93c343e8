// The organisation's workflow from the desktop: the login session kept in the configuration,
// authenticated calls that end a session the server expired, sending local files as a new
// request, the verified cache of request files, signing a request as a job (or automatically,
// for steps the signer agreed to on his phone), the inbox pass of the background loop, and the
// receiving of completed requests into the output folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/desktop/core/app.h"

namespace desktop {

// The parameters of a new request.
struct sendInput {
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

// "/api/v1/requests/" + the escaped id, then "/" + each escaped part.
std::string requestPath(const std::string& id, std::initializer_list<std::string> parts = {});
// src copied to a temporary name beside dst (on the record of temps), then renamed onto dst: dst
// is either absent or complete. Errors of reading, writing and renaming are returned.
base::Error copyFile(const std::string& src, const std::string& dst, TempRecord& temps);
// A file name from the server made safe on disk: its last path element, without \ / : * ? " < >
// | and control characters, without trailing points and blanks, not a reserved device name;
// "Tai lieu.pdf" when nothing is left.
std::string cleanServerName(std::string_view name);
// A request's title as a folder name: forbidden characters as blanks, runs of blanks as one, at
// most 60 characters, no trailing points or blanks.
std::string cleanFolderName(std::string_view title);
// Keeps the newest 500 entries.
void pruneReceived(std::map<std::string, ReceivedEntry>& received);

// Made by the program beside the application, after it, and ended before it.
class Workflow {
 public:
  explicit Workflow(App& app);
  // Stops the application and waits for its background loop and its last job (both may be in
  // this object's code), then for the inbox passes it started.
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
  base::Result<api::Request> sendRequest(const base::Context& ctx, const sendInput& in);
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
  void receiveCompleted(const base::Context& ctx);
  struct Saved {
    std::string dir;
    int files = 0;
  };
  base::Result<Saved> saveReceived(const base::Context& ctx, const api::Request& req);

 private:
  // The stored session text ("" when none).
  std::string sessionText() const;
  // Copies the request's files (verified) under their output names into dir.
  base::Error copyInto(const base::Context& ctx, const api::Request& req, const std::string& dir,
                       std::vector<std::string>& saved);

  App& app_;
  // Inbox passes run one at a time: two never receive one request twice or sign one twice.
  // It guards no member: the passes' work is what it keeps apart.
  base::Mutex passMu_;
  // The received folder chosen for a request whose receiving failed after it was made: the
  // next attempt fills the same folder.
  base::Mutex recvMu_;
  std::map<std::string, std::string> recvDirs_ GUARDED_BY(recvMu_);
  // The inbox passes' threads: finished ones are joined as new ones come, the rest at the end.
  base::TaskGroup passes_;
};

}  // namespace desktop
