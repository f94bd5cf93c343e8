// App: the one application object. It makes the services in their order, hands them out and
// ends them in the reverse order; the shell builds it over the platform, starts it, hands it files
// and screen requests and stops it at the end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/desktop/core/inbox_state.h"

namespace sys {
class HttpTransport;
}  // namespace sys

namespace desktop {

// The services: a file that uses one includes its header.
class AppLog;
class BackgroundLoop;
class BatchJobs;
class CertCache;
class ConfigStore;
class FileSigner;
class FileVerifier;
class JobRunner;
class NoticeBoard;
class OrgPolicy;
class Platform;
class ProgramUpdates;
class ServerClient;
class SigningFiles;
class TempRecord;
class TemplateGallery;
class TrustedClock;

extern const char* const kVersion;  // "1.1.0"

// The built-in parts that tests replace; the program leaves them empty.
struct AppSeams {
  // PEM certificates trusted for the workflow server besides the system's and the built-in roots.
  std::string serverRootsPEM;
  // The HTTP transport of the server client; the platform's when null.
  std::shared_ptr<sys::HttpTransport> transport;
  // PEM of the key that verifies the server's signed records; the built-in key when empty.
  std::string policyKeyPEM;
  // The public time servers ("host:port"); the built-in list when unset.
  std::optional<std::vector<std::string>> timeServers;
};

class App {
 public:
  // Loads the configuration (the only failure: "không tạo được thư mục dữ liệu %s: %v"), makes
  // the folders "tmp", "templates", "logs" and "runs", removes stale temporary entries, makes
  // the services, sets the default output folder on a first start and logs the start line.
  // clock: the system clock when null.
  static base::Result<std::unique_ptr<App>> New(std::shared_ptr<Platform> platform,
                                                std::shared_ptr<base::Clock> clock = nullptr, AppSeams seams = {});
  // Stops the application and waits for the background loop's task and the last job's.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the background loop on its own task (once) and returns at once; its steps are set
  // before (the program sets them, the tests theirs).
  void Start();
  // Cancels the application context: the loop ends at its next wait, and every job context
  // derived from it ends. Waits for nothing.
  void Stop();
  // Waits for the background loop's task and the last job's task; they end once Stop was called.
  void wait();

  // Adds the paths to the file list as local files and asks for the signing screen; each path
  // refused is told in an "error" notice. An empty list does nothing.
  void OpenFiles(const std::vector<std::string>& paths);
  // Asks the pages for a screen (an empty name is ignored); the latest request wins.
  void OpenScreen(const std::string& screen);
  // The pending screen, cleared as it is taken.
  std::string takeGoto();

  // ---- what every service stands on ----
  Platform& plat() { return *plat_; }
  ConfigStore& cfg() { return *cfg_; }
  base::Clock& systemClock() { return *clock_; }
  // The same clock, for the time limits of contexts.
  const std::shared_ptr<base::Clock>& sharedSystemClock() const { return clock_; }
  // The application's context: it ends at Stop.
  const base::Context& ctx() const { return ctx_; }
  // Whether the workflow server answered the last call.
  std::atomic<bool>& online() { return online_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& tmpDir() const { return tmpDir_; }

  // ---- the services, in the order they are made ----
  AppLog& log() { return *log_; }
  TempRecord& temps() { return *temps_; }
  NoticeBoard& notices() { return *notices_; }
  TemplateGallery& gallery() { return *gallery_; }
  SigningFiles& files() { return *files_; }
  CertCache& certs() { return *certs_; }
  // The workflow server's client.
  ServerClient& client() { return *client_; }
  TrustedClock& trustedClock() { return *time_; }
  OrgPolicy& policy() { return *policy_; }
  ProgramUpdates& updates() { return *updates_; }
  JobRunner& runner() { return *runner_; }
  FileSigner& signer() { return *signer_; }
  BatchJobs& batches() { return *batches_; }
  FileVerifier& verifier() { return *verifier_; }
  // The inbox as the pages see it (inbox_state.h).
  InboxState& inbox() { return inbox_; }
  BackgroundLoop& background() { return *background_; }

 private:
  App() = default;
  // Removes entries of the tmp folder last modified more than 24 hours ago, with their contents,
  // and the temporaries of atomic writes that killed runs left in the data folder.
  void cleanTmp();

  // Declared in the order New makes them, so that each ends before what it uses.
  std::shared_ptr<Platform> plat_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<ConfigStore> cfg_;
  std::string dataDir_, tmpDir_;
  std::atomic<bool> online_{false};
  base::Context ctx_;
  std::function<void()> cancel_;

  std::unique_ptr<AppLog> log_;
  std::unique_ptr<TempRecord> temps_;
  std::unique_ptr<NoticeBoard> notices_;
  std::unique_ptr<TemplateGallery> gallery_;
  std::unique_ptr<SigningFiles> files_;
  std::unique_ptr<CertCache> certs_;
  std::unique_ptr<ServerClient> client_;
  std::unique_ptr<TrustedClock> time_;
  std::unique_ptr<OrgPolicy> policy_;
  std::unique_ptr<ProgramUpdates> updates_;
  std::unique_ptr<JobRunner> runner_;
  std::unique_ptr<FileSigner> signer_;
  std::unique_ptr<BatchJobs> batches_;
  std::unique_ptr<FileVerifier> verifier_;
  InboxState inbox_;
  std::unique_ptr<BackgroundLoop> background_;

  base::Mutex gotoMu_;
  std::string gotoScreen_ GUARDED_BY(gotoMu_);
};

}  // namespace desktop
