// The pages' address holds the local server's token, and every local user can read the command
// line of every process (/proc/*/cmdline): no browser, xdg-open or terminal line is ever given it.
// They are given instead the path of a small page that only this user can read, which sends the
// browser on to the address (as notebook servers do).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace linuxplat {

// The folder for such pages: "Kestrova" in $XDG_RUNTIME_DIR when that is an absolute folder of
// this user's alone (it lives in memory and goes at logout), else `fallback`.
std::string PageFilesFolder(const std::string& fallback);

class PageFiles {
 public:
  // Pages go into folder, which is made (mode 0700) when missing; a folder that is not this
  // user's, or that others may enter, is refused when a page is written.
  explicit PageFiles(std::string folder, std::chrono::milliseconds keep = std::chrono::minutes(2));
  // Removes every page written.
  ~PageFiles();
  PageFiles(const PageFiles&) = delete;
  PageFiles& operator=(const PageFiles&) = delete;

  // Removes the pages of runs that have ended (killed ones leave theirs).
  void removeStale();
  // The address the pages send to; set before the first page is asked for.
  void setTarget(std::string url);
  // A page for one opening by the browser: removed `keep` after it was written, time enough for
  // a browser that starts cold to read it.
  base::Result<std::string> once();
  // The page kept until the end, for the user to open by hand (the same at every call).
  base::Result<std::string> lasting();
  // Removes every page now (the end of the process, whatever still runs).
  void removeAll();

  const std::string& folder() const { return folder_; }

 private:
  base::Result<std::string> write();
  void expire();

  const std::string folder_;
  const std::chrono::milliseconds keep_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::string target_ GUARDED_BY(mu_);
  std::string lasting_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::string> expiring_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread expirer_;  // last: it starts once the rest is made
};

// The page's text: it sends the browser on to url at once, and says so in words.
std::string RedirectPage(const std::string& url);

}  // namespace linuxplat
