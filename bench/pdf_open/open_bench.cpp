// Opens a large PDF (made here when missing: one page showing one image stream of the given size)
// through a read-only mapping, with readahead off and the file's pages first dropped from the
// page cache, and prints the time of Open + Catalog + Pages and how much of the mapping became
// resident (the bytes actually touched). Then the time and the peak memory of opening damaged
// files of hostile shapes at 1, 10 and 100 MiB (both linear in the size; each is opened in a child
// process of its own, whose peak resident memory less what it held before the open is the memory
// the open took), and of reading misplaced objects.
//
//   bench_pdf_open <file> [size in MiB, default 1536]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/pdf/reader.h"

namespace {

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string pad10(std::size_t v) {
  std::string s = std::to_string(v);
  return std::string(10 - s.size(), '0') + s;
}

bool makeFile(const std::string& path, std::size_t imageBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<std::size_t> off(6);
  std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::size_t pos = 0;
  auto put = [&](const std::string& s) {
    pos += s.size();
    return writeAll(fd, s);
  };
  bool ok = put(head);
  off[1] = pos;
  ok = ok && put("1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n");
  off[2] = pos;
  ok = ok && put("2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n");
  off[3] = pos;
  ok = ok && put("3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                 "/Resources <</XObject <</Im0 5 0 R>>>>>>\nendobj\n");
  std::string content = "q 595 0 0 842 0 0 cm /Im0 Do Q";
  off[4] = pos;
  ok = ok &&
       put("4 0 obj\n<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream\nendobj\n");
  // A grey image of width 4096: its raw samples are the bulk of the file.
  std::size_t width = 4096, height = imageBytes / width;
  off[5] = pos;
  ok = ok && put("5 0 obj\n<</Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                 std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                 std::to_string(width * height) + ">>\nstream\n");
  std::string chunk(8u << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7) ^ (i >> 12));
  std::size_t left = width * height;
  while (ok && left > 0) {
    std::size_t n = std::min(left, chunk.size());
    ok = put(chunk.substr(0, n));
    left -= n;
  }
  ok = ok && put("\nendstream\nendobj\n");
  std::size_t xref = pos;
  std::string table = "xref\n0 6\n0000000000 65535 f\r\n";
  for (int i = 1; i <= 5; ++i) table += pad10(off[static_cast<std::size_t>(i)]) + " 00000 n\r\n";
  table += "trailer\n<</Size 6 /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  ok = ok && put(table);
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A file of n small objects whose table entries all point 4000 bytes too far, so every object is
// found by the whole-file header search: with the header index built once this stays linear.
std::string misplacedFile(int n, std::vector<std::size_t>& off) {
  std::string out = "%PDF-1.7\n";
  off.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 1; i <= n; ++i) {
    off[static_cast<std::size_t>(i)] = out.size();
    std::string body = i == 1   ? "<</Type /Catalog /Pages 2 0 R>>"
                       : i == 2 ? "<</Type /Pages /Kids [3 0 R]>>"
                                : "<</Type /Page /Parent 2 0 R /N " + std::to_string(i) + ">>";
    out += std::to_string(i) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f\r\n";
  for (int i = 1; i <= n; ++i) out += pad10(off[static_cast<std::size_t>(i)] + 4000) + " 00000 n\r\n";
  out += "trailer\n<</Size " + std::to_string(n + 1) + " /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// The hostile shape of a damaged file: "%PDF-1.4" and then nothing but object headers whose
// bodies never end (a stream without /Length or "endstream", an unclosed string, hexadecimal
// string or array), up to the given size; with `catalog`, a catalog comes first, so the whole
// table must be rebuilt.
std::string hostileFile(std::size_t bytes, const std::string& body, bool catalog) {
  std::string out = catalog ? "%PDF-1.4\n0 0 obj<</Type /Catalog /Pages 0 0 R>>endobj\n" : "%PDF-1.4\n";
  out.reserve(bytes + 64);
  for (std::size_t k = 1; out.size() < bytes; ++k) out += std::to_string(k) + " 0 obj" + body + "\n";
  return out;
}

// The resident memory of this process now.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pdf_open <file> [MiB]\n");
    return 2;
  }
  std::string path = argv[1];
  std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1536;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && !makeFile(path, mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  auto size = static_cast<std::size_t>(st.st_size);
  // Clean pages of this file leave the page cache, so residency afterwards shows what we touched.
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 1;
  ::madvise(map, size, MADV_RANDOM);  // no readahead: resident means touched
  long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> vec((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
  ::mincore(map, size, vec.data());
  std::size_t before = 0;
  for (unsigned char v : vec) before += v & 1;

  auto t0 = std::chrono::steady_clock::now();
  std::string_view bytes(static_cast<const char*>(map), size);
  auto r = pdf::Open(bytes);
  if (!r) {
    std::fprintf(stderr, "open: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto cat = (*r)->Catalog();
  auto pages = (*r)->Pages();
  auto t1 = std::chrono::steady_clock::now();
  if (!cat || !pages) return 1;

  ::mincore(map, size, vec.data());
  std::size_t after = 0;
  for (unsigned char v : vec) after += v & 1;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  std::printf("file                 %.1f MiB\n", static_cast<double>(size) / (1 << 20));
  std::printf("open+catalog+pages   %.3f ms (%zu page(s), repaired %s)\n", ms, pages->size(),
              (*r)->Repaired ? "yes" : "no");
  std::printf("mapping resident     %zu KiB before, %zu KiB after (%zu pages touched)\n",
              before * static_cast<std::size_t>(page) / 1024, after * static_cast<std::size_t>(page) / 1024,
              after - before);
  std::printf("peak rss             %ld KiB\n", ru.ru_maxrss);
  ::munmap(map, size);
  ::close(fd);

  // Rebuilding damaged files takes time and memory linear in their size: each shape at 1, 10 and
  // 100 MiB, in a child of its own so that each peak is its own.
  std::fflush(stdout);
  for (bool catalog : {false, true}) {
    for (const char* body : {"<<>>stream", "(", "<", "[", "<</A", "<</Type /ObjStm /N 1 /First 4>>stream"}) {
      for (std::size_t mb : {1, 10, 100}) {
        pid_t child = ::fork();
        if (child < 0) return 1;
        if (child == 0) {
          std::string data = hostileFile(mb << 20, body, catalog);
          long held = residentKiB();
          auto h0 = std::chrono::steady_clock::now();
          auto hr = pdf::Open(data);
          auto h1 = std::chrono::steady_clock::now();
          struct rusage cru {};
          ::getrusage(RUSAGE_SELF, &cru);
          double extra = static_cast<double>(cru.ru_maxrss - held) / 1024;
          std::printf("damaged %-10.10s %-12s %4zu MiB   %9.1f ms   peak %7.1f MiB (%.2f times the file)   %s\n", body,
                      catalog ? "and catalog" : "", mb, std::chrono::duration<double, std::milli>(h1 - h0).count(),
                      extra, extra / static_cast<double>(mb), hr ? "opened" : hr.error().Message().c_str());
          std::fflush(stdout);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
      }
    }
  }

  for (int n : {5000, 20000, 80000}) {
    std::vector<std::size_t> off;
    std::string data = misplacedFile(n, off);
    auto m0 = std::chrono::steady_clock::now();
    auto mr = pdf::Open(data);
    if (!mr) return 1;
    int read = 0;
    for (int i = 1; i <= n; ++i) read += (*mr)->GetObject(i).ok() ? 1 : 0;
    auto m1 = std::chrono::steady_clock::now();
    std::printf("misplaced objects    %d read of %d in %.1f ms (%.1f MiB file)\n", read, n,
                std::chrono::duration<double, std::milli>(m1 - m0).count(),
                static_cast<double>(data.size()) / (1 << 20));
  }
  return 0;
}
