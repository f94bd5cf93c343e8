#include "internal/sys/file.h"
#include "internal/sys/file_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "internal/base/encoding.h"
#include "internal/sys/hash.h"
#include "tests/support/tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

std::string sh(const std::string& cmd) {
  auto r = RunTool(cmd);
  EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  return r.output;
}

// A sparse file of `size` bytes ending in "tail" (quick to make, whatever the size).
std::string sparseFile(const std::string& dir, const std::string& name, long long size) {
  std::string p = dir + "/" + name;
  sh("truncate -s " + std::to_string(size - 4) + " " + ShellQuote(p) + " && printf tail >> " + ShellQuote(p));
  return p;
}

// A shell word that expands to s, written in ASCII hex only: under wine RunTool passes its
// command through a narrow-to-wide copy that would break UTF-8 (and backslashes are escaped).
std::string asciiWord(const std::string& s) { return "\"$(printf %s " + base::HexEncode(s) + " | xxd -r -p)\""; }

std::string sha256sumOf(const std::string& path) { return sh("sha256sum " + ShellQuote(path)).substr(0, 64); }

TEST(File, FilesOfEverySizeAreMapped) {
  std::string dir = testsupport::ScratchDir("file-read");
  ASSERT_TRUE(sys::IsFixedDrive(dir));
  struct Case {
    const char* name;
    long long size;
    bool mapped;
  } cases[] = {
      {"small.pdf", 5, true},
      {"just under 64 MiB.pdf", (64LL << 20) - 1, true},
      {"64 MiB.pdf", 64LL << 20, true},
      {"largest.pdf", sys::kMaxWholeFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = sparseFile(dir, c.name, c.size);
    auto r = sys::ReadWholeFile(p);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::shared_ptr<const sys::FileBytes> bytes = *r;
    EXPECT_EQ(bytes->mapped(), c.mapped);
    ASSERT_EQ(static_cast<long long>(bytes->size()), c.size);
    EXPECT_EQ(bytes->bytes().substr(bytes->size() - 4), "tail");
    if (c.size < (256 << 20)) {
      EXPECT_EQ(base::HexEncode(sys::SHA256(bytes->bytes())), sha256sumOf(p));
    }
  }
  auto empty = sys::ReadWholeFile(sparseFile(dir, "four.bin", 4));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->bytes(), "tail");
  EXPECT_EQ(*sys::ReadFileToString(dir + "/small.pdf"), std::string("\0tail", 5));
  testsupport::WriteFile(dir + "/zero", "");
  EXPECT_EQ((*sys::ReadWholeFile(dir + "/zero"))->size(), 0u);
  EXPECT_FALSE((*sys::ReadWholeFile(dir + "/zero"))->mapped());
}

// Hashing reads a mapped file's bytes through its descriptor: any range of the mapping, at any
// offset, hashes as the same bytes held in memory.
TEST(File, RangesOfAMappedFileHashAsTheirBytes) {
  std::string dir = testsupport::ScratchDir("file-hash");
  std::string p = dir + "/random.pdf";
  sh("head -c " + std::to_string((64LL << 20) + 777) + " /dev/urandom > " + ShellQuote(p));
  auto r = sys::ReadWholeFile(p);
  ASSERT_TRUE(r.ok() && (*r)->mapped());
  std::string_view all = (*r)->bytes();
  const std::string copy(all);
  for (auto [off, len] : std::vector<std::pair<std::size_t, std::size_t>>{{0, all.size()},
                                                                          {12345, 3u << 20},
                                                                          {all.size() - (2u << 20) - 1, (2u << 20) + 1},
                                                                          {(4u << 20) + 1, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
    EXPECT_EQ(sys::SHA256(all.substr(off, len)), sys::SHA256(std::string_view(copy).substr(off, len)));
  }
  EXPECT_FALSE((*r)->Fault());
}

TEST(File, ReadRefusesTooLargeMissingAndFolders) {
  std::string dir = testsupport::ScratchDir("file-refuse");
  std::string big = sparseFile(dir, "big.pdf", sys::kMaxWholeFile + 1);
  auto r = sys::ReadWholeFile(big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sys::ErrFileTooLarge()));
  EXPECT_NE(r.error().Message().find("big.pdf"), std::string::npos);
  EXPECT_TRUE(sys::ReadFileToString(big).error().Is(sys::ErrFileTooLarge()));

  auto missing = sys::ReadWholeFile(dir + "/none.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sys::IsNotFound(missing.error()));
  // In the program's words with the code (ENOENT and ERROR_FILE_NOT_FOUND are both 2); the
  // system's own text is kept for the log.
  EXPECT_EQ(missing.error().Message(), "mở " + dir + "/none.pdf: không tìm thấy tệp hoặc thư mục (mã 2)");
  const std::string system = missing.error().SystemText();
  EXPECT_TRUE(system.starts_with("open " + dir + "/none.pdf: ") && system.ends_with(" (2)") &&
              system.size() > ("open " + dir + "/none.pdf:  (2)").size())
      << system;
  EXPECT_FALSE(sys::IsSharingViolation(missing.error()));

  auto folder = sys::ReadWholeFile(dir);
  ASSERT_FALSE(folder.ok());
  ASSERT_NE(folder.error().As<sys::FileError>(), nullptr);
  EXPECT_EQ(folder.error().As<sys::FileError>()->kind(), sys::FileErrorKind::IsDirectory);
}

// Runs f on a thread of its own: true when it returned within the limit. A read that waits for
// ever is left behind (the process ends without it) instead of holding the test.
bool endsWithin(std::chrono::seconds limit, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// Whatever is not a regular file is refused before it is read, and at once: a named pipe's open or
// read would wait for a writer for ever.
TEST(File, ReadRefusesPipesAndDevicesWithoutWaiting) {
  const std::string dir = testsupport::ScratchDir("file-special");
  std::vector<std::string> paths;
#ifdef _WIN32
  const std::string pipe = "\\\\.\\pipe\\kestrova-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(sys::NativePath(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  paths = {pipe, "NUL"};
#else
  const std::string fifo = dir + "/hợp đồng.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A named pipe with a writer holding it open: its open would not wait, its read would.
  const std::string held = dir + "/held.pdf";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  const int keepOpen = ::open(held.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(held.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string link = dir + "/link.pdf";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  const std::string sock = dir + "/s.pdf";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  paths = {fifo, held, link, sock, "/dev/zero", "/dev/null"};
#endif
  for (const std::string& p : paths) {
    base::Error whole, asString, digest, reader;
    ASSERT_TRUE(endsWithin(std::chrono::seconds(60),
                           [&] {
                             whole = sys::ReadWholeFile(p).error();
                             asString = sys::ReadFileToString(p).error();
                             digest = sys::SHA256File(p).error();
                             reader = sys::FileReader::Open(p).error();
                           }))
        << p << " is still being read";
    for (const base::Error* e : {&whole, &asString, &digest, &reader}) {
      EXPECT_TRUE(sys::IsNotRegular(*e)) << p << ": " << e->Message();
    }
  }
  // A regular file beside them reads as ever, through FileReader too.
  const std::string plain = dir + "/a.pdf";
  testsupport::WriteFile(plain, "%PDF-1.7\n");
  auto r = sys::FileReader::Open(plain);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->info().size, 9);
  char buf[16] = {};
  auto n = (*r)->ReadAt(5, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "1.7\n");
  EXPECT_EQ(*(*r)->ReadAt(9, buf, sizeof buf), 0u);
#ifdef _WIN32
  CloseHandle(server);
#else
  ::close(s);
  ::close(writer);
  ::close(keepOpen);
#endif
}

TEST(File, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string dir = testsupport::ScratchDir("file-write");
  std::string target = dir + "/config.json";
  testsupport::WriteFile(target, "old contents that are longer");
  ASSERT_FALSE(sys::WriteFileAtomic(target, "{\"a\": 1}\n"));
  EXPECT_EQ(testsupport::ReadFile(target), "{\"a\": 1}\n");
  EXPECT_EQ(sh("ls -A " + ShellQuote(dir)), "config.json\n");
#ifndef _WIN32
  EXPECT_EQ(sh("stat -c %a " + ShellQuote(target)), "600\n");
  ASSERT_FALSE(sys::WriteFileAtomic(target, "x", 0644));
  EXPECT_EQ(sh("stat -c %a " + ShellQuote(target)), "644\n");
#endif
  std::string big(3 << 20, 'k');
  ASSERT_FALSE(sys::WriteFileAtomic(target, big));
  EXPECT_EQ(sha256sumOf(target), base::HexEncode(sys::SHA256(big)));
}

TEST(File, AtomicWriteFailuresKeepTheTargetAndRemoveTheTemporary) {
  std::string dir = testsupport::ScratchDir("file-write-fail");
  // A regular file where a folder is expected (CI runs as root: permissions would not stop it).
  testsupport::WriteFile(dir + "/notafolder", "keep");
  base::Error e = sys::WriteFileAtomic(dir + "/notafolder/config.json", "x");
  ASSERT_TRUE(e);
  ASSERT_NE(e.As<sys::FileError>(), nullptr);
  EXPECT_EQ(testsupport::ReadFile(dir + "/notafolder"), "keep");

  // The target is a folder: the rename fails after the data was written; the temporary goes.
  sh("mkdir -p " + ShellQuote(dir + "/target.json/inside"));
  e = sys::WriteFileAtomic(dir + "/target.json", "x");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("target.json"), std::string::npos);
  EXPECT_EQ(sh("ls -A " + ShellQuote(dir)), "notafolder\ntarget.json\n");
  EXPECT_EQ(sh("ls -A " + ShellQuote(dir + "/target.json")), "inside\n");

  // No such folder at all.
  e = sys::WriteFileAtomic(dir + "/missing/config.json", "x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(sys::IsNotFound(e));
}

TEST(OutputFile, TemporaryNamesAreNew) {
  std::string dir = testsupport::ScratchDir("output-name");
  auto a = sys::OutputFile::CreateTemp(dir, ".kestrova-*.tmp");
  auto b = sys::OutputFile::CreateTemp(dir, ".kestrova-*.tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->path(), (*b)->path());
  ASSERT_FALSE((*a)->Write("signed"));
  ASSERT_FALSE((*a)->Sync());
  ASSERT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close());
  EXPECT_TRUE((*a)->Write("late"));
  EXPECT_EQ(testsupport::ReadFile((*a)->path()), "signed");
  std::string names = sh("ls -A " + ShellQuote(dir));
  EXPECT_TRUE(std::regex_match(names, std::regex("(\\.kestrova-[0-9a-f]{16}\\.tmp\n){2}"))) << names;
#ifndef _WIN32
  // Made as other programs make files, so the signed copy it becomes opens for colleagues on a
  // shared folder; the program's own files (WriteFileAtomic's default) stay private.
  for (auto [mask, want] : {std::pair{022, "644\n"}, std::pair{027, "640\n"}, std::pair{077, "600\n"}}) {
    const mode_t before = ::umask(static_cast<mode_t>(mask));
    auto c = sys::OutputFile::CreateTemp(dir, "mode-*.tmp");
    const std::string secret = dir + "/secret-" + std::to_string(mask);
    const base::Error err = sys::WriteFileAtomic(secret, "pin");
    ::umask(before);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(err);
    EXPECT_EQ(sh("stat -c %a " + ShellQuote((*c)->path())), want) << mask;
    EXPECT_EQ(sh("stat -c %a " + ShellQuote(secret)), "600\n") << mask;
    ASSERT_FALSE((*c)->Close());
    sh("rm -f " + ShellQuote((*c)->path()) + " " + ShellQuote(secret));
  }
#endif
  auto missing = sys::OutputFile::CreateTemp(dir + "/none", ".kestrova-*.tmp");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sys::IsNotFound(missing.error()));
}

// The sink gets runs from inside a mapped (or in-memory) source and runs of its own, in any order;
// the file must hold exactly what was given, whichever way each run travelled, with or without
// the copy ahead (which then must give way wherever the runs leave the source's own order).
TEST(OutputFile, SinkWritesRunsOfTheSourceAndOwnBytesInOrder) {
  std::string dir = testsupport::ScratchDir("output-sink");
  sh("head -c " + std::to_string((64LL << 20) + 12345) + " /dev/urandom > " + ShellQuote(dir + "/big.pdf"));
  sh("head -c 100000 /dev/urandom > " + ShellQuote(dir + "/small.pdf"));
  for (const char* name : {"big.pdf", "small.pdf"}) {
    // The small one as bytes in memory (a file on another drive), which the sink writes itself.
    auto src = std::string(name) == "big.pdf" ? sys::ReadWholeFile(dir + "/" + name)
                                              : base::Result<std::shared_ptr<const sys::FileBytes>>(
                                                    sys::fileimpl::OwnString(*sys::ReadFileToString(dir + "/" + name)));
    ASSERT_TRUE(src.ok());
    EXPECT_EQ((*src)->mapped(), std::string(name) == "big.pdf");
    std::string_view all = (*src)->bytes();
    const std::size_t chunk = 4 << 20;
    std::vector<std::string_view> whole;
    for (std::size_t off = 0; off < all.size(); off += chunk) whole.push_back(all.substr(off, chunk));
    static const std::string own = "\n1 0 obj\n<< /ByteRange [0 1 2 3] >>\nendobj\n";
    struct runList {
      const char* name;
      std::vector<std::string_view> runs;
    };
    std::vector<runList> lists = {
        {"the source then own bytes", whole},
        {"the source's start then own bytes", {all.substr(0, all.size() / 2), own, all.substr(all.size() / 2, 10)}},
        {"the source from elsewhere", {all.substr(1, 4000), whole[0]}},
        {"nothing", {}},
    };
    for (std::string_view r :
         {std::string_view(own), all.substr(1000, 4000), all.substr(all.size() - 7), std::string_view()}) {
      lists[0].runs.push_back(r);
    }
    for (const runList& list : lists) {
      for (bool ahead : {false, true}) {
        SCOPED_TRACE(std::string(name) + ", " + list.name + (ahead ? ", copied ahead" : ""));
        auto out = sys::OutputFile::CreateTemp(dir, std::string(name) + ".*.tmp");
        ASSERT_TRUE(out.ok());
        if (ahead) (*out)->CopyAhead(*src);
        auto sink = sys::SinkTo(out->get(), *src);
        sys::Hasher want(sys::HashAlg::SHA256);
        for (std::string_view r : list.runs) {
          auto n = sink(r);
          ASSERT_TRUE(n.ok()) << n.error().Message();
          EXPECT_EQ(*n, static_cast<std::int64_t>(r.size()));
          want.Update(r.data(), r.size());
        }
        ASSERT_FALSE((*out)->Close());
        EXPECT_EQ(sha256sumOf((*out)->path()), base::HexEncode(want.Final()));
      }
    }
  }
}

// A copy ahead that fails (the disk fills, the source is cut short under it) fails the write that
// waits for it, never a write of bytes already copied, and the file keeps only what was written.
TEST(OutputFile, CopyAheadFailureReachesTheWaitingWrite) {
  std::string dir = testsupport::ScratchDir("output-ahead-fail");
  std::string p = dir + "/src.pdf";
  sh("head -c " + std::to_string(64LL << 20) + " /dev/urandom > " + ShellQuote(p));
  const std::int64_t cut = 8 << 20;
  struct failure {
    const char* name;
    std::function<base::Error()> atCut;
    bool (*is)(const base::Error&);
  };
  std::vector<failure> failures = {
      {"disk full",
       [&] {
         return base::Error(
             std::make_shared<sys::FileError>("write", "x", 28, sys::FileErrorKind::DiskFull, "no space"));
       },
       sys::IsDiskFull},
#ifndef _WIN32
      // Linux cannot keep writers out of a mapped file: another program cuts it during the copy.
      {"source cut short",
       [&] {
         sh("truncate -s 1000000 " + ShellQuote(p));
         return base::Error();
       },
       sys::IsChanged},
#endif
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    sh("head -c " + std::to_string(64LL << 20) + " /dev/urandom > " + ShellQuote(p));
    auto src = sys::ReadWholeFile(p);
    ASSERT_TRUE(src.ok() && (*src)->mapped());
    std::string first((*src)->bytes().substr(0, 4 << 20));
    auto out = sys::OutputFile::CreateTemp(dir, "out-*.tmp");
    ASSERT_TRUE(out.ok());
    const std::string path = (*out)->path();
    sys::SetWriteHookForTests([&](const std::string& at, std::int64_t off, std::size_t) {
      return at == path && off >= cut ? f.atCut() : base::Error();
    });
    (*out)->CopyAhead(*src);
    auto sink = sys::SinkTo(out->get(), *src);
    std::string_view all = (*src)->bytes();
    auto n = sink(all.substr(0, 4 << 20));
    EXPECT_TRUE(n.ok());
    n = sink(all.substr(4 << 20));
    sys::SetWriteHookForTests(nullptr);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(f.is(n.error())) << n.error().Message();
    EXPECT_FALSE((*out)->Close());
    EXPECT_EQ(testsupport::ReadFile(path), first);
  }
}

// Every write hands the windows it completes to the disk and waits for the one two windows back,
// whether its bytes come from the copy ahead, from the source's file or from memory, and the file
// gets the same bytes; a copy ahead that is done hands over the rest of what it copied too. A
// window that does not divide the pieces shows pieces that span windows.
TEST(OutputFile, WritesHandCompletedWindowsToTheDisk) {
  std::string dir = testsupport::ScratchDir("output-pace");
  sh("head -c " + std::to_string((64LL << 20) + 12345) + " /dev/urandom > " + ShellQuote(dir + "/src.pdf"));
  auto src = sys::ReadWholeFile(dir + "/src.pdf");
  ASSERT_TRUE(src.ok() && (*src)->mapped());
  const std::string_view all = (*src)->bytes();
  std::vector<std::string_view> whole;
  for (std::size_t off = 0; off < all.size(); off += 4 << 20) whole.push_back(all.substr(off, 4 << 20));
  static const std::string own = "\n1 0 obj\n<< /ByteRange [0 1 2 3] >>\nendobj\n";
  whole.push_back(own);

  const std::int64_t w = 3 << 20;
  struct call {
    sys::FlushStep step;
    std::int64_t at, size;
    bool operator==(const call& o) const { return step == o.step && at == o.at && size == o.size; }
  };
  std::mutex mu;
  std::vector<call> calls;
  std::string path;
  sys::SetFlushHookForTests(
      [&](const std::string& p, sys::FlushStep step, std::int64_t at, std::int64_t size, bool ok) {
        std::lock_guard lock(mu);
        if (p != path) return;
        EXPECT_TRUE(ok) << at;
        calls.push_back({step, at, size});
      },
      w);
  struct pacingCase {
    const char* name;
    bool fromSource, ahead;
    std::vector<std::string_view> runs;
    bool cut;  // the copy ahead overshoots and is cut back, so some windows are written twice
  };
  const std::vector<pacingCase> cases = {
      {"runs of the source, copied ahead", true, true, whole, false},
      {"runs of the source", true, false, whole, false},
      {"own bytes", false, false, whole, false},
      {"copied ahead, then cut back", true, true, {all.substr(0, all.size() / 2), own, all.substr(100, 5 << 20)}, true},
  };
  for (const pacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sys::OutputFile::CreateTemp(dir, "out-*.tmp");
    ASSERT_TRUE(out.ok());
    {
      std::lock_guard lock(mu);
      path = (*out)->path();
      calls.clear();
    }
    if (c.ahead) (*out)->CopyAhead(*src);
    auto sink = sys::SinkTo(out->get(), c.fromSource ? *src : nullptr);
    sys::Hasher want(sys::HashAlg::SHA256);
    std::int64_t size = 0;
    for (std::string_view r : c.runs) {
      ASSERT_TRUE(sink(r).ok());
      want.Update(r.data(), r.size());
      size += static_cast<std::int64_t>(r.size());
    }
    ASSERT_FALSE((*out)->Close());
    EXPECT_EQ(sha256sumOf((*out)->path()), base::HexEncode(want.Final()));
    std::lock_guard lock(mu);
    if (!c.cut) {
      std::vector<call> expect;
      for (std::int64_t k = 0; (k + 1) * w <= size; ++k) {
        expect.push_back({sys::FlushStep::Start, k * w, w});
        if (k >= 2) expect.push_back({sys::FlushStep::Wait, (k - 2) * w, w});
      }
      const auto srcSize = static_cast<std::int64_t>(all.size());
      if (c.ahead)
        expect.insert(expect.begin() + 2 * (srcSize / w) - 2, {sys::FlushStep::Start, srcSize / w * w, srcSize % w});
      EXPECT_TRUE(calls == expect) << calls.size() << " calls, " << expect.size() << " expected";
    } else {
      // However far the copy got, every whole window of the final file was handed over.
      for (std::int64_t k = 0; (k + 1) * w <= size; ++k) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call{sys::FlushStep::Start, k * w, w}), calls.end()) << k;
      }
    }
  }
  sys::SetFlushHookForTests(nullptr);
}

TEST(File, VietnameseNamesAreKeptExactly) {
  std::string dir = testsupport::ScratchDir("file-vi");
  const std::string name = "Hợp đồng ký số – bản cuối.pdf";
  std::string p = dir + "/" + name;
  ASSERT_FALSE(sys::WriteFileAtomic(p, "nội dung"));
  // The host sees the very same UTF-8 name, not a code-page mangling of it.
  EXPECT_EQ(sh("ls " + ShellQuote(dir)), name + "\n");
  EXPECT_EQ(sh("cat " + ShellQuote(dir) + "/" + asciiWord(name)), "nội dung");
  auto r = sys::ReadWholeFile(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->bytes(), "nội dung");
  const std::string largeName = "Tệp lớn đã ký.pdf";
  std::string large = dir + "/" + largeName;
  // std::filesystem sees the same names through FsPath, and gives them back as UTF-8.
  std::filesystem::path fp = sys::FsPath(p);
  EXPECT_TRUE(std::filesystem::is_regular_file(fp));
  EXPECT_EQ(sys::PathUTF8(fp.filename()), name);
  EXPECT_EQ(std::filesystem::file_size(fp), std::string("nội dung").size());
  sh("truncate -s " + std::to_string(64LL << 20) + " " + ShellQuote(dir) + "/" + asciiWord(largeName));
  auto m = sys::ReadWholeFile(large);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE((*m)->mapped());
}

// Folders made for the program's own data are its user's alone; a file in the way is no folder.
// The quiet removals take what is there, Vietnamese names too, and are silent when nothing is.
TEST(File, FoldersMadeAndLeftoversRemoved) {
  const std::string dir = testsupport::ScratchDir("file-tidy");
  const std::string deep = dir + "/dữ liệu/tạm/một";
  EXPECT_TRUE(sys::MakeDirs(deep));
  EXPECT_TRUE(sys::MakeDirs(deep));  // already there
  EXPECT_TRUE(std::filesystem::is_directory(sys::FsPath(deep)));
#ifndef _WIN32
  EXPECT_EQ(sh("stat -c %a " + ShellQuote(dir) + "/" + asciiWord("dữ liệu/tạm/một")), "700\n");
#endif
  ASSERT_FALSE(sys::WriteFileAtomic(dir + "/tệp", "x"));
  EXPECT_FALSE(sys::MakeDirs(dir + "/tệp"));
  EXPECT_FALSE(sys::MakeDirs(dir + "/tệp/con"));

  ASSERT_FALSE(sys::WriteFileAtomic(deep + "/bản.pdf", "x"));
  sys::RemoveQuietly(dir + "/tệp");
  sys::RemoveQuietly(dir + "/không có");
  sys::RemoveQuietly(dir + "/dữ liệu");  // a folder with something in it stays
  EXPECT_FALSE(std::filesystem::exists(sys::FsPath(dir + "/tệp")));
  EXPECT_TRUE(std::filesystem::exists(sys::FsPath(deep + "/bản.pdf")));
  sys::RemoveTreeQuietly(dir + "/dữ liệu");
  sys::RemoveTreeQuietly(dir + "/không có");
  EXPECT_TRUE(std::filesystem::is_empty(sys::FsPath(dir)));
}

TEST(File, FixedDriveTest) {
  std::string dir = testsupport::ScratchDir("file-fixed");
  EXPECT_TRUE(sys::IsFixedDrive(dir));
#ifdef _WIN32
  EXPECT_FALSE(sys::IsFixedDrive("\\\\server\\share\\a.pdf"));
  EXPECT_FALSE(sys::IsFixedDrive("\\\\?\\UNC\\server\\share\\a.pdf"));
#else
  EXPECT_FALSE(sys::IsFixedDrive(dir + "/does-not-exist"));
  EXPECT_FALSE(sys::IsFixedDrive("/proc/self/status"));
#endif
}

#ifndef _WIN32
// Linux cannot keep writers out of a mapped file; a source cut short under the mapping must end
// the copy with an error (not a crash, not a silently short file).
TEST(OutputFile, SourceCutShortUnderTheMappingFails) {
  std::string dir = testsupport::ScratchDir("output-cut");
  std::string p = dir + "/cut.pdf";
  sh("head -c " + std::to_string(64LL << 20) + " /dev/urandom > " + ShellQuote(p));
  auto src = sys::ReadWholeFile(p);
  ASSERT_TRUE(src.ok() && (*src)->mapped());
  sh("truncate -s 1000000 " + ShellQuote(p));
  auto out = sys::OutputFile::CreateTemp(dir, "out-*.tmp");
  ASSERT_TRUE(out.ok());
  auto n = sys::SinkTo(out->get(), *src)((*src)->bytes());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(sys::IsChanged(n.error()));
  EXPECT_NE(n.error().Message().find("cut.pdf"), std::string::npos) << n.error().Message();
}
#endif

#ifndef _WIN32
// A mapped file cut short by another program: reading past the cut gives zeros instead of
// SIGBUS, and the mapping says it faulted. Bytes before the cut stay as they were.
TEST(File, MappedFileCutShortReadsZerosAndReportsTheFault) {
  std::string dir = testsupport::ScratchDir("file-cut");
  std::string p = dir + "/cut.pdf";
  sh("head -c " + std::to_string(64LL << 20) + " /dev/urandom > " + ShellQuote(p));
  std::string head = testsupport::ReadFile(p).substr(0, 8192);
  auto r = sys::ReadWholeFile(p);
  ASSERT_TRUE(r.ok() && (*r)->mapped());
  const sys::FileBytes& b = **r;
  EXPECT_FALSE(b.Fault());
  sh("truncate -s 5000 " + ShellQuote(p));
  std::string_view all = b.bytes();
  EXPECT_EQ(all.substr(0, 4096), std::string_view(head).substr(0, 4096));
  EXPECT_FALSE(b.Fault()) << "the first page is still backed by the file";
  volatile char past = all[all.size() / 2];
  EXPECT_EQ(past, 0);
  (void)sys::SHA256(all);  // every page past the cut, without a crash
  base::Error f = b.Fault();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sys::IsChanged(f));
  EXPECT_NE(f.Message().find("cut.pdf"), std::string::npos) << f.Message();
  // Another mapping of another file is unaffected.
  std::string q = sparseFile(dir, "other.pdf", 64LL << 20);
  auto other = sys::ReadWholeFile(q);
  ASSERT_TRUE(other.ok() && (*other)->mapped());
  EXPECT_EQ((*other)->bytes().substr((*other)->size() - 4), "tail");
  EXPECT_FALSE((*other)->Fault());
  // Cut before anything read it: the hash alone (which maps pages ahead of itself) meets the cut.
  sh("truncate -s 70000 " + ShellQuote(q));
  (void)sys::SHA256((*other)->bytes());
  EXPECT_TRUE(sys::IsChanged((*other)->Fault()));
}

// Only our own registered mappings are shielded: any other bus error still ends the process.
TEST(FileDeathTest, ForeignMappingFaultStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = testsupport::ScratchDir("file-foreign");
  std::string p = dir + "/foreign.bin";
  sh("head -c 65536 /dev/urandom > " + ShellQuote(p));
  auto r = sys::ReadWholeFile(sparseFile(dir, "ours.pdf", 64LL << 20));  // installs the handler
  ASSERT_TRUE(r.ok() && (*r)->mapped());
  EXPECT_DEATH(
      {
        int fd = ::open(p.c_str(), O_RDWR);
        void* m = ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
        (void)::ftruncate(fd, 0);
        volatile char c = static_cast<const char*>(m)[40000];
        (void)c;
      },
      "");
}
#endif

#ifdef _WIN32
// A mapped file is opened with read sharing only: a writer is refused while the bytes live, and
// an atomic write over it fails without touching it.
TEST(File, MappedFileKeepsWritersOut) {
  std::string dir = testsupport::ScratchDir("file-share");
  std::string p = sparseFile(dir, "mapped.pdf", 64LL << 20);
  std::wstring w = sys::NativePath(p);
  {
    auto r = sys::ReadWholeFile(p);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->mapped());
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    base::Error e = sys::WriteFileAtomic(p, "replaced");
    EXPECT_TRUE(e);
    EXPECT_EQ((*r)->bytes().substr((*r)->size() - 4), "tail");
    EXPECT_EQ(sh("ls -A " + ShellQuote(dir)), "mapped.pdf\n");
  }
  // Released: writable again.
  EXPECT_FALSE(sys::WriteFileAtomic(p, "replaced"));
  EXPECT_EQ(testsupport::ReadFile(p), "replaced");
}
#endif

// A lock is one holder's at a time, also within one process, and free again once its holder lets
// go; a name is made and held in one step.
TEST(FileLock, OneHolderAtATime) {
  const std::string dir = testsupport::ScratchDir("file-lock");
  const std::string p = dir + "/run.lock";
  auto missing = sys::FileLock::Try(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sys::IsNotFound(missing.error()));
  auto first = sys::FileLock::Create(p);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(*first);
  EXPECT_FALSE(sys::FileLock::Create(p).ok());
  auto second = sys::FileLock::Try(p);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(*second);
  first->reset();
  auto third = sys::FileLock::Try(p);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_TRUE(*third);
  EXPECT_EQ(sh("ls -A " + ShellQuote(dir)), "run.lock\n");
}

// A file keeps its identity across a rename; a new file under an old name has another, even
// where the system gives it the freed inode number at once.
TEST(FileID, FollowsTheFileNotTheName) {
  const std::string dir = testsupport::ScratchDir("file-id");
  const std::string a = dir + "/a.tmp", b = dir + "/b.pdf";
  testsupport::WriteFile(a, "first");
  auto id = sys::IdentityOf(a);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_FALSE(sys::RenameOver(a, b));
  auto moved = sys::IdentityOf(b);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, *id);
  EXPECT_TRUE(sys::IsNotFound(sys::IdentityOf(a).error()));
  auto gone = sys::RemoveIfSame(a, *id);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(sys::IsNotFound(gone.error()));

  auto removed = sys::RemoveIfSame(b, *id);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(*removed);

#ifndef _WIN32  // wine's file index is the inode, which ext4 hands on at once; NTFS's is not
  // Removed, and a new file made under its name.
  testsupport::WriteFile(a, "first");
  auto old = sys::IdentityOf(a);
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(*sys::RemoveIfSame(a, *old));
  testsupport::WriteFile(a, "someone else's");
  auto other = sys::IdentityOf(a);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other == *old);
  auto kept = sys::RemoveIfSame(a, *old);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(testsupport::ReadFile(a), "someone else's");
  EXPECT_EQ(sh("ls -A " + ShellQuote(dir)), "a.tmp\n");
#endif
}

}  // namespace
