#include "internal/desktop/core/temps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/desktop/core/config.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) { return sys::Stat(path).ok(); }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(sys::FsPath(dir))) out.push_back(sys::PathUTF8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// A closed temporary with a few bytes in it.
std::string made(TempRecord& r, const std::string& dir) {
  auto f = r.create(dir);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  if (!f.ok()) return "";
  EXPECT_FALSE((*f)->Write("một lượt ký"));
  EXPECT_FALSE((*f)->Close());
  return (*f)->path();
}

struct Folders {
  std::string root = testsupport::ScratchDir("temps");
  std::string runs = root + "/runs", out = root + "/đã ký", other = root + "/khác";
  Folders() {
    for (const auto& d : {runs, out, other}) fs::create_directories(sys::FsPath(d));
  }
};

// What an ended run left goes, and only that: not a file of the user's of the same form, not a
// running run's, not one that took a recorded name since; with a folder, only what lies in it.
TEST(TempRecord, AnEndedRunsTemporariesGoAndNothingElse) {
  Folders f;
  std::string ended, taken, elsewhere;
  {
    TempRecord dead(f.runs);
    ended = made(dead, f.out);
    taken = made(dead, f.out);
    elsewhere = made(dead, f.other);
  }  // it ends with its temporaries still there, as a killed run would
  // Another file moved under a recorded name.
  const std::string moved = sys::JoinPath(f.root, "của người khác.txt");
  ASSERT_FALSE(sys::WriteFileAtomic(moved, "của người khác"));
  ASSERT_FALSE(sys::RenameOver(moved, taken));
  const std::string own = sys::JoinPath(f.out, ".kestrova-1.tmp");
  ASSERT_FALSE(sys::WriteFileAtomic(own, "của người dùng"));
  TempRecord live(f.runs);
  const std::string running = made(live, f.out);

  TempRecord next(f.runs);
  EXPECT_EQ(next.removeStale(f.out), 1);
  EXPECT_FALSE(exists(ended));
  for (const auto& p : {taken, own, running, elsewhere}) EXPECT_TRUE(exists(p)) << p;
  EXPECT_EQ(next.removeStale(), 1);
  EXPECT_FALSE(exists(elsewhere));
  EXPECT_EQ(next.removeStale(), 0);
  EXPECT_EQ(*sys::ReadFileToString(taken), "của người khác");
  EXPECT_TRUE(exists(running));
  // The ended run's record and lock are gone; the running one's stay, and this one holds a lock.
  EXPECT_EQ(names(f.runs).size(), 3u);
}

// A run that removes or renames its temporaries and ends leaves nothing behind, and a later
// run finds nothing to remove.
TEST(TempRecord, ARunThatEndsCleanlyLeavesNoRecord) {
  Folders f;
  {
    TempRecord r(f.runs);
    const std::string a = made(r, f.out), b = made(r, f.out);
    EXPECT_EQ(sys::PathUTF8(sys::FsPath(a).filename()).rfind(".kestrova-", 0), 0u) << a;
    r.remove(a);
    ASSERT_FALSE(sys::MoveNoReplace(b, sys::JoinPath(f.out, "hợp đồng.pdf")));
    r.forget(b);
  }
  EXPECT_TRUE(names(f.runs).empty());
  EXPECT_EQ(names(f.out), std::vector<std::string>{"hợp đồng.pdf"});
  TempRecord later(f.runs);
  EXPECT_EQ(later.removeStale(), 0);
  EXPECT_TRUE(exists(sys::JoinPath(f.out, "hợp đồng.pdf")));
}

// A record that says a temporary was about to be made (the run ended before it could say which
// file it became): only the empty file with that record's own name start goes.
TEST(TempRecord, APendingEntryRemovesOnlyItsOwnEmptyFile) {
  Folders f;
  const std::string id = "0123456789abcdef";
  const std::string start = ".kestrova-89abcdef01234567-";
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(f.runs, id + ".json"),
                                    Json{{"temps", {{{"pending", sys::JoinPath(f.out, start)}}}}}.dump()));
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(f.out, start + "42.tmp"), ""));
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(f.out, ".kestrova-77.tmp"), ""));
  TempRecord next(f.runs);
  EXPECT_EQ(next.removeStale(), 1);
  EXPECT_EQ(names(f.out), std::vector<std::string>{".kestrova-77.tmp"});
  EXPECT_EQ(names(f.runs).size(), 1u);  // the ended run's record went; this run's lock stays
}

// A damaged record still gives its entries that read: an entry that is not an object, has a
// field of the wrong kind or lacks one is skipped, and the file it names stays.
TEST(TempRecord, ADamagedRecordGivesTheEntriesThatRead) {
  Folders f;
  std::vector<std::string> files;
  for (const char* n : {".kestrova-a1.tmp", ".kestrova-a2.tmp", ".kestrova-a3.tmp", ".kestrova-a4.tmp"}) {
    files.push_back(sys::JoinPath(f.out, n));
    ASSERT_FALSE(sys::WriteFileAtomic(files.back(), "x"));
  }
  auto entry = [](const std::string& path) {
    const sys::FileID id = *sys::IdentityOf(path);
    return Json{{"path", path}, {"volume", id.volume}, {"index", id.index}, {"generation", id.generation}};
  };
  Json good = entry(files[0]), wrongKind = entry(files[1]), missing = entry(files[2]), negative = entry(files[3]);
  wrongKind["volume"] = "1";
  missing.erase("generation");
  negative["index"] = -1;
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(f.runs, "0123456789abcdef.json"),
                                    Json{{"temps", {5, "x", nullptr, wrongKind, missing, negative, good}}}.dump()));
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(f.runs, "1123456789abcdef.json"), R"({"temps":{"path":"x"}})"));
  TempRecord next(f.runs);
  EXPECT_EQ(next.removeStale(), 1);
  EXPECT_FALSE(exists(files[0]));
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_TRUE(exists(files[i])) << files[i];
}

}  // namespace
}  // namespace desktop
