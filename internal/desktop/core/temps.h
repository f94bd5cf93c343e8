// The temporaries the program makes outside its data folder (a signing's pass files beside the
// output, copies on their way to a final name) and those an earlier run left there. A run that is
// killed or loses power never removes its own: so each run names them in a record of its own in
// the data folder, before the file is made, and holds a lock that ends with the run. A later run
// removes what the records of ended runs name, and only that: a file of the user's, of a run
// still going (on another session, with the same data folder), or one that took a recorded name
// since, is never touched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"

namespace desktop {

// One temporary on a record: its path and which file it was. Until the file is made, the path
// is the name's start that only this file has (".kestrova-<16 hexadecimal digits>-") and the
// entry is pending.
struct RecordedTemp {
  std::string path;
  sys::FileID id;
  bool pending = false;
};

class TempRecord {
 public:
  // dir: the folder of the runs' records and locks (made when missing). When this run cannot
  // hold its lock there, it records nothing: an unlocked record would look like an ended run's.
  explicit TempRecord(std::string dir);
  // Gives up the lock; the record goes too unless it still names a file that could not be removed.
  ~TempRecord();
  TempRecord(const TempRecord&) = delete;
  TempRecord& operator=(const TempRecord&) = delete;

  // A new temporary in folder named ".kestrova-" + a number of its own + ".tmp", on the record
  // before it exists. A record that cannot be written does not stop the work.
  base::Result<std::unique_ptr<sys::OutputFile>> create(const std::string& folder);
  // Removes a closed temporary; one that cannot be removed stays on the record for a later run.
  void remove(const std::string& path);
  // The temporary is gone from its name (renamed onto its final one): off the record.
  void forget(const std::string& path);

  // Removes the files that the records of ended runs name, each only while it is still the file
  // recorded; with a folder, only those in it. Returns how many were removed.
  int removeStale(const std::string& folder = "");

  // Whether no other run holds its lock in the records' folder: then no other run can be in the
  // middle of writing a file of the data folder either.
  bool alone() const;

 private:
  // Writes this run's record.
  void save() REQUIRES(mu_);
  // Changes this run's record and writes it.
  void change(const std::function<void(std::vector<RecordedTemp>&)>& fn);

  std::string dir_, run_;
  std::unique_ptr<sys::FileLock> lock_;  // set by the constructor, before the record is shared
  base::Mutex mu_;
  std::vector<RecordedTemp> temps_ GUARDED_BY(mu_);
};

// What a killed run can leave that no record names; the caller removes it at a start, while no
// other run goes on (TempRecord::alone). Each returns how many files it removed.
// The probes of a folder check in folder (".kestrova-test-" and 16 hexadecimal digits, empty):
// made only where the file system has no unnamed files, or by an older program.
int removeLeftoverProbes(const std::string& folder);
// The part files of uploads cut short in the data folder's tmp: the temporaries (".tmp-" and 16
// hexadecimal digits) in its upload folders ("up-" and 12 hexadecimal digits); a folder left
// empty goes too. The whole files beside them stay for the tmp folder's own cleaning.
int removeUploadLeftovers(const std::string& tmpDir);

}  // namespace desktop
