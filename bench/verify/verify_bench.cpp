// Verifies PDFs as the verification screen does (VerifyFile, over a platform whose chain check
// trusts the signer) and prints the wall time and the bytes hashed.
//   bench_verify <folder> [size in MiB]   a generated file of that size (default 1024) signed 3 times,
//                                         verified once; keeps <folder>/signed.pdf
//   bench_verify <folder> small [rounds]  the small files below, each verified `rounds` times (default
//                                         15); keeps them in <folder>
//   bench_verify <folder> many [rounds]   files a hostile sender can make slow (below), each verified
//                                         and listed `rounds` times (default 3); keeps them in <folder>
//   bench_verify <folder> chains [rounds] a chain of 100,000 sections sharing one startxref and 40,000
//                                         signature fields in one update, each verified and checked
//                                         for signing `rounds` times (default 3); keeps them in <folder>
//   bench_verify <folder> once <file> [n] one file, verified n times (default once, for the
//                                         process's own wall time); the last time is printed
//   bench_verify <folder> rss <file>      one file, verified once; its peak resident size
// The small files: a 0.5 MB document whose font has a widths array of 65,549 numbers, signed once
// and twice; a one-page document signed 21 times; the 0.5 MB document signed once and then
// updated 20 times (a comment added each time).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/large_pdf.h"
#include "bench/support.h"
#include "internal/base/format.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/sign.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/serialize.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/pdf/writer.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"

namespace {

namespace fs = std::filesystem;

using benchsupport::Fail;
using benchsupport::SignInto;

// A day into the signer's validity (its certificate is made with the build), so that the verdicts
// rest on the file alone.
base::Time signingTime() {
  return base::Time::FromUnix(certinfo::Parse(*pdftest::OurSigner().cert).NotBefore.Unix() + 86400, 0, 7 * 3600);
}

std::string signOnce(const std::string& in, const std::string& field) {
  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  pdf::SignOptions o;
  o.Data = in;
  o.FieldName = field;
  o.Name = "Benchmark";
  o.Time = signingTime();
  o.ContentsSize = pdf::EstimateContentsSize({signer.cert->raw, signer.chain[0]->raw}, false);
  std::string out;
  if (base::Error e = pdftest::SignWithCMS(o, &out)) Fail("sign: " + e.Message());
  return out;
}

// One page whose font's widths array holds 65,549 numbers (about 0.5 MB in all).
std::string widthsDocument() {
  std::string widths = "[0 [";
  for (int i = 0; i < 65549; ++i) widths += pdftest::Num(1000 + i % 9000) + ".5 ";
  widths += "]]";
  return pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      pdftest::Stream("", "BT /F1 24 Tf 100 700 Td <0001> Tj ET"),
      "<< /Type /Font /Subtype /Type0 /BaseFont /Bench /Encoding /Identity-H /DescendantFonts [6 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Bench /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
      "/Supplement 0 >> /W 7 0 R >>",
      widths,
  });
}

// A comment added to the first page, as one incremental update.
std::string addComment(const std::string& in, int i) {
  auto r = pdf::Open(in);
  if (!r) Fail("open: " + r.error().Message());
  auto pages = (*r)->Pages();
  if (!pages) Fail("pages: " + pages.error().Message());
  pdf::Update u(**r);
  pdf::Dict note = pdf::NewDict();
  note.Set("Type", pdf::Name{"Annot"});
  note.Set("Subtype", pdf::Name{"Text"});
  note.Set("Rect", pdf::Array{pdf::Object(10 + i), pdf::Object(10), pdf::Object(30 + i), pdf::Object(30)});
  note.Set("Contents", pdf::String{"ghi chú " + pdftest::Num(i)});
  pdf::Dict page = (*pages)[0].Dict.Copy();
  pdf::Array annots;
  if (const pdf::Array* old = page.Get("Annots").GetArray()) annots = *old;
  annots.push_back(u.Add(note));
  page.Set("Annots", annots);
  u.Replace((*pages)[0].Ref.Num, 0, page);
  auto w = u.write();
  if (!w) Fail("update: " + w.error().Message());
  return in + w->tail;
}

// n incremental updates after the last one of `in`, each rewriting the form dictionary (object
// form, written as `dict` with a counter added), with its own table: revisions that touch the form.
std::string formRevisions(std::string in, std::int64_t form, const std::string& dict, int n) {
  auto r = pdf::Open(in);
  if (!r) Fail("open: " + r.error().Message());
  std::int64_t prev = (*r)->StartXref;
  const std::int64_t size = (*r)->Size();
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(in.size());
    in += pdftest::Num(form) + " 0 obj\n" + dict.substr(0, dict.size() - 2) + "/Rev " + pdftest::Num(i) +
          " >>\nendobj\n";
    const std::int64_t x = static_cast<std::int64_t>(in.size());
    in += "xref\n" + pdftest::Num(form) + " 1\n" + pdftest::Pad(at, 10) + " 00000 n \ntrailer\n<< /Size " +
          pdftest::Num(size) + " /Root 1 0 R /Prev " + pdftest::Num(prev) + " >>\nstartxref\n" + pdftest::Num(x) +
          "\n%%EOF\n";
    prev = x;
  }
  return in;
}

// One update after `in` of objects whose strings never close, `bytes` of them in all, with a table.
std::string unclosedStrings(std::string in, std::int64_t bytes) {
  auto r = pdf::Open(in);
  if (!r) Fail("open: " + r.error().Message());
  std::int64_t num = (*r)->Size();
  const std::int64_t first = num;
  std::vector<std::int64_t> offsets;
  const std::string body = "(" + std::string(180, 'x') + "\nendobj\n";
  const std::size_t end = in.size() + static_cast<std::size_t>(bytes);
  while (in.size() < end) {
    offsets.push_back(static_cast<std::int64_t>(in.size()));
    in += pdftest::Num(num++) + " 0 obj\n" + body;
  }
  const std::int64_t x = static_cast<std::int64_t>(in.size());
  in += "xref\n" + pdftest::Num(first) + " " + pdftest::Num(static_cast<std::int64_t>(offsets.size())) + "\n";
  for (std::int64_t o : offsets) in += pdftest::Pad(o, 10) + " 00000 n \n";
  in += "trailer\n<< /Size " + pdftest::Num(num) + " /Root 1 0 R /Prev " + pdftest::Num((*r)->StartXref) +
        " >>\nstartxref\n" + pdftest::Num(x) + "\n%%EOF\n";
  return in;
}

// n classic sections after `in`, each /Prev to the one before, sharing the one startxref at the
// end: a chain that every section's revision end is searched for.
std::string sharedStartxrefChain(std::string in, int n) {
  auto r = pdf::Open(in);
  if (!r) Fail("open: " + r.error().Message());
  std::int64_t prev = (*r)->StartXref;
  const std::string size = pdftest::Num((*r)->Size());
  for (int i = 0; i < n; ++i) {
    const auto x = static_cast<std::int64_t>(in.size());
    in += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size " + size + " /Root 1 0 R /Prev " + pdftest::Num(prev) +
          " >>\n";
    prev = x;
  }
  in += "startxref\n" + pdftest::Num(prev) + "\n%%EOF\n";
  return in;
}

// One update after `in` that adds n signature fields to the form, each with a signature
// dictionary whose ranges are not its own: every one is listed, none hashed.
std::string manySignatureFields(const std::string& in, int n) {
  auto r = pdf::Open(in);
  if (!r) Fail("open: " + r.error().Message());
  pdf::Update u(**r);
  pdf::Dict cat = r.value()->Catalog()->Copy();
  const pdf::Ref* formRef = cat.Get("AcroForm").GetRef();
  if (!formRef) Fail("the signed file has no form object");
  pdf::Dict form = (*r)->R(*formRef).GetDict().Copy();
  pdf::Array fields;
  if (const pdf::Array* old = (*r)->R(form.Get("Fields")).GetArray()) fields = *old;
  for (int i = 0; i < n; ++i) {
    pdf::Dict sig = pdf::NewDict();
    sig.Set("Type", pdf::Name{"Sig"});
    sig.Set("Filter", pdf::Name{"Adobe.PPKLite"});
    sig.Set("SubFilter", pdf::Name{"ETSI.CAdES.detached"});
    sig.Set("ByteRange", pdf::Array{pdf::Object(0), pdf::Object(10), pdf::Object(20), pdf::Object(30)});
    sig.Set("Contents", pdf::String{std::string(40, '\x01')});
    pdf::Dict field = pdf::NewDict();
    field.Set("FT", pdf::Name{"Sig"});
    field.Set("T", pdf::String{"F" + pdftest::Num(i)});
    field.Set("V", u.Add(sig));
    fields.push_back(u.Add(field));
  }
  form.Set("Fields", fields);
  u.Replace(formRef->Num, 0, form);
  auto w = u.write();
  if (!w) Fail("update: " + w.error().Message());
  return in + w->tail;
}

struct SmallFile {
  std::string name;
  std::string path;
};

std::vector<SmallFile> makeSmallFiles(const std::string& dir) {
  std::vector<SmallFile> files{{"0.5 MB, 1 signature", dir + "/widths-1.pdf"},
                               {"0.5 MB, 2 signatures", dir + "/widths-2.pdf"},
                               {"21 signatures", dir + "/signatures-21.pdf"},
                               {"0.5 MB, 1 signature, 20 updates", dir + "/updates-20.pdf"}};
  if (std::all_of(files.begin(), files.end(), [](const SmallFile& f) { return fs::exists(f.path); })) return files;
  const std::string widths = widthsDocument();
  const std::string one = signOnce(widths, "Ky1");
  testsupport::WriteFile(files[0].path, one);
  testsupport::WriteFile(files[1].path, signOnce(one, "Ky2"));
  std::string many = pdftest::ClassicPDF(pdftest::PagesObjects(1));
  for (int i = 1; i <= 21; ++i) many = signOnce(many, "Ky" + pdftest::Num(i));
  testsupport::WriteFile(files[2].path, many);
  std::string updated = one;
  for (int i = 1; i <= 20; ++i) updated = addComment(updated, i);
  testsupport::WriteFile(files[3].path, updated);
  return files;
}

std::unique_ptr<desktop::App> makeApp(const std::string& dir) {
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  plat->chains[certinfo::Thumbprint(*pdftest::OurSigner().cert)] = desktop::ChainResult{{}, true, false, true, ""};
  auto app = desktop::App::New(plat);
  if (!app) Fail("app: " + app.error().Message());
  return std::move(*app);
}

struct Timed {
  double seconds = 0;
  double cpu = 0;  // the thread's processor time: what a busy machine's waits leave out
  std::int64_t hashed = 0;
  desktop::VerifyReport report;
};

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Timed verifyOnce(desktop::App& app, const std::string& path) {
  const std::int64_t h0 = sys::BytesHashed();
  const double c0 = threadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  auto rep = app.verifier().verify(base::Context(), path);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = threadCPU();
  if (!rep) Fail("verify: " + rep.error().Message());
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0, sys::BytesHashed() - h0, std::move(*rep)};
}

// The files are verified in turn, round after round, so that a busy machine weighs on all alike.
int small(const std::string& dir, int rounds) {
  std::vector<SmallFile> files = makeSmallFiles(dir);
  auto app = makeApp(dir);
  std::vector<std::vector<double>> times(files.size()), cpu(files.size());
  std::vector<Timed> last(files.size());
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t f = 0; f < files.size(); ++f) {
      last[f] = verifyOnce(*app, files[f].path);
      times[f].push_back(last[f].seconds);
      cpu[f].push_back(last[f].cpu);
    }
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::sort(times[f].begin(), times[f].end());
    std::sort(cpu[f].begin(), cpu[f].end());
    const auto size = static_cast<std::int64_t>(fs::file_size(files[f].path));
    std::printf("%s\n",
                base::Sprintf("%s: %s, %d bytes, %d signatures, verdict %s", files[f].name, files[f].path, size,
                              static_cast<std::int64_t>(last[f].report.Signatures.size()), last[f].report.Verdict)
                    .c_str());
    std::printf("%s\n",
                base::Sprintf("  VerifyFile: median %.2f ms wall (min %.2f), %.2f ms processor (min %.2f), %d rounds; "
                              "%d bytes hashed (%.2f x the file)",
                              times[f][times[f].size() / 2] * 1e3, times[f].front() * 1e3,
                              cpu[f][cpu[f].size() / 2] * 1e3, cpu[f].front() * 1e3, static_cast<std::int64_t>(rounds),
                              last[f].hashed, static_cast<double>(last[f].hashed) / static_cast<double>(size))
                    .c_str());
  }
  return 0;
}

// Files a hostile sender can make long to verify: many signatures, many revisions that touch the
// form, and strings that never close after a signature. Each is verified `rounds` times (medians),
// and listed alone (Signatures, with digests) as many times.
int many(const std::string& dir, int rounds) {
  std::vector<SmallFile> files{{"21 signatures", dir + "/signatures-21.pdf"},
                               {"50 signatures", dir + "/signatures-50.pdf"},
                               {"200 signatures", dir + "/signatures-200.pdf"},
                               {"1 signature, 1,000 revisions that touch the form", dir + "/form-revisions-1000.pdf"},
                               {"1 signature, 4,000 revisions that touch the form", dir + "/form-revisions-4000.pdf"},
                               {"1 signature, 2 MB of unclosed strings after it", dir + "/unclosed-2mb.pdf"}};
  if (!std::all_of(files.begin(), files.end(), [](const SmallFile& f) { return fs::exists(f.path); })) {
    std::string doc = pdftest::ClassicPDF(pdftest::PagesObjects(1));
    for (int i = 1; i <= 200; ++i) {
      doc = signOnce(doc, "Ky" + pdftest::Num(i));
      if (i == 21) testsupport::WriteFile(files[0].path, doc);
      if (i == 50) testsupport::WriteFile(files[1].path, doc);
    }
    testsupport::WriteFile(files[2].path, doc);
    const std::string one = signOnce(pdftest::ClassicPDF(pdftest::PagesObjects(1)), "Ky1");
    auto r = pdf::Open(one);
    if (!r) Fail("open: " + r.error().Message());
    const pdf::Ref* form = (*r)->Catalog()->Get("AcroForm").GetRef();
    if (!form) Fail("the signed file has no form object");
    pdf::Serializer ser;
    if (ser.write((*r)->R(*form))) Fail("cannot write the form dictionary");
    const std::string dict = ser.buf;
    testsupport::WriteFile(files[3].path, formRevisions(one, form->Num, dict, 1000));
    testsupport::WriteFile(files[4].path, formRevisions(one, form->Num, dict, 4000));
    testsupport::WriteFile(files[5].path, unclosedStrings(one, 2 << 20));
  }
  auto app = makeApp(dir);
  for (const SmallFile& f : files) {
    const std::string data = testsupport::ReadFile(f.path);
    std::vector<double> wall, wallCPU, listing, listingCPU;
    Timed last;
    std::int64_t listed = 0;
    for (int i = 0; i < rounds; ++i) {
      last = verifyOnce(*app, f.path);
      wall.push_back(last.seconds);
      wallCPU.push_back(last.cpu);
      const double c0 = threadCPU();
      const auto t0 = std::chrono::steady_clock::now();
      auto sigs = pdf::Signatures(data);
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = threadCPU();
      if (!sigs) Fail("list: " + sigs.error().Message());
      listed = static_cast<std::int64_t>(sigs->size());
      listing.push_back(std::chrono::duration<double>(t1 - t0).count());
      listingCPU.push_back(c1 - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(wallCPU.begin(), wallCPU.end());
    std::sort(listing.begin(), listing.end());
    std::sort(listingCPU.begin(), listingCPU.end());
    const double w = wall[wall.size() / 2], l = listing[listing.size() / 2], lc = listingCPU[listingCPU.size() / 2];
    std::printf("%s\n", base::Sprintf("%s: %s, %d bytes, %d signatures, verdict %s", f.name, f.path,
                                      static_cast<std::int64_t>(data.size()), listed, last.report.Verdict)
                            .c_str());
    const double n = static_cast<double>(std::max<std::int64_t>(listed, 1));
    const double wc = wallCPU[wallCPU.size() / 2];
    std::printf("%s\n",
                base::Sprintf("  VerifyFile: median %.2f ms wall (%.3f ms a signature), %.2f ms processor (%.3f ms a "
                              "signature); Signatures: median %.2f ms (%.3f ms a signature), %.2f ms processor (%.3f "
                              "ms a signature); %d rounds",
                              w * 1e3, w * 1e3 / n, wc * 1e3, wc * 1e3 / n, l * 1e3, l * 1e3 / n, lc * 1e3,
                              lc * 1e3 / n, static_cast<std::int64_t>(rounds))
                    .c_str());
  }
  return 0;
}

// Files whose structure once made each section or signature search to the file's end: a chain of
// 100,000 classic sections that share one startxref, and 40,000 signature fields in one update.
// Each is verified (VerifyFile) and checked for signing (CheckSignable, as adding it to the
// signing list does), `rounds` times (medians).
int chains(const std::string& dir, int rounds) {
  std::vector<SmallFile> files{{"100,000 sections sharing one startxref", dir + "/sections-100000.pdf"},
                               {"40,000 signature fields in one update", dir + "/fields-40000.pdf"}};
  if (!std::all_of(files.begin(), files.end(), [](const SmallFile& f) { return fs::exists(f.path); })) {
    const std::string one = signOnce(pdftest::ClassicPDF(pdftest::PagesObjects(1)), "Ky1");
    testsupport::WriteFile(files[0].path, sharedStartxrefChain(one, 100000));
    testsupport::WriteFile(files[1].path, manySignatureFields(one, 40000));
  }
  auto app = makeApp(dir);
  for (const SmallFile& f : files) {
    const std::string data = testsupport::ReadFile(f.path);
    std::vector<double> wall, signable;
    Timed last;
    std::string check;
    for (int i = 0; i < rounds; ++i) {
      last = verifyOnce(*app, f.path);
      wall.push_back(last.seconds);
      const auto t0 = std::chrono::steady_clock::now();
      auto n = pdf::CheckSignable(data);
      signable.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      check = n.ok() ? "signable" : n.error().Message();
    }
    std::sort(wall.begin(), wall.end());
    std::sort(signable.begin(), signable.end());
    std::printf("%s\n",
                base::Sprintf("%s: %s, %d bytes, %d signatures, verdict %s; CheckSignable: %s", f.name, f.path,
                              static_cast<std::int64_t>(data.size()),
                              static_cast<std::int64_t>(last.report.Signatures.size()), last.report.Verdict, check)
                    .c_str());
    std::printf("%s\n",
                base::Sprintf("  VerifyFile: median %.3f s; CheckSignable: median %.3f s; %d rounds",
                              wall[wall.size() / 2], signable[signable.size() / 2], static_cast<std::int64_t>(rounds))
                    .c_str());
  }
  return 0;
}

int large(const std::string& dir, std::int64_t mib) {
  const std::string path = dir + "/signed.pdf";
  std::error_code ec;
  const auto have = fs::file_size(path, ec);
  if (ec || static_cast<std::int64_t>(have) < (mib << 20) ||
      static_cast<std::int64_t>(have) > (mib << 20) + (1 << 20)) {
    if (!benchsupport::WriteLargePDF(dir + "/step0.pdf", mib << 20)) Fail("cannot write the input");
    for (int i = 1; i <= 3; ++i)
      SignInto(dir + "/step" + std::to_string(i - 1) + ".pdf", dir + "/step" + std::to_string(i) + ".pdf",
               "Ky" + std::to_string(i));
    fs::rename(dir + "/step3.pdf", path);
    for (int i = 0; i < 3; ++i) fs::remove(dir + "/step" + std::to_string(i) + ".pdf");
  }
  auto app = makeApp(dir);
  Timed t = verifyOnce(*app, path);
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  std::printf("%s\n", base::Sprintf("input %d bytes (%s), %d signatures, verdict %s", size, path,
                                    static_cast<std::int64_t>(t.report.Signatures.size()), t.report.Verdict)
                          .c_str());
  std::printf("%s\n", base::Sprintf("VerifyFile: %.2f s wall, %d bytes hashed (%.2f x the file)", t.seconds, t.hashed,
                                    static_cast<double>(t.hashed) / static_cast<double>(size))
                          .c_str());
  return t.report.Verdict == "valid" ? 0 : 1;
}

// The memory a user sees while a large file is verified: one verification of the file in this
// process, which is fresh (ru_maxrss only grows within a process), and its peak resident size,
// mapped pages of the file included.
int residentSize(const std::string& dir, const std::string& path) {
  auto app = makeApp(dir);
  const long before = benchsupport::PeakRSSKiB();
  Timed t = verifyOnce(*app, path);
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  std::printf("%s\n",
              base::Sprintf("resident size: %d bytes verified in %.2f s, verdict %s; peak resident size %.1f MiB "
                            "(%.1f MiB before the verification; ru_maxrss)",
                            size, t.seconds, t.report.Verdict, static_cast<double>(benchsupport::PeakRSSKiB()) / 1024.0,
                            static_cast<double>(before) / 1024.0)
                  .c_str());
  return t.report.Verdict == "valid" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "small") return small(dir, argc > 3 ? std::stoi(argv[3]) : 15);
  if (mode == "rss") {
    if (argc < 4) Fail("rss: which file?");
    return residentSize(dir, argv[3]);
  }
  if (mode == "many") return many(dir, argc > 3 ? std::stoi(argv[3]) : 3);
  if (mode == "chains") return chains(dir, argc > 3 ? std::stoi(argv[3]) : 3);
  if (mode == "once") {
    if (argc < 4) Fail("once: which file?");
    auto app = makeApp(dir);
    Timed t = verifyOnce(*app, argv[3]);
    for (int i = 1; i < (argc > 4 ? std::stoi(argv[4]) : 1); ++i) t = verifyOnce(*app, argv[3]);
    std::printf("%s\n", base::Sprintf("VerifyFile: %.2f ms, verdict %s", t.seconds * 1e3, t.report.Verdict).c_str());
    for (const desktop::SigReport& s : t.report.Signatures) {
      std::printf("%s\n",
                  base::Sprintf("  %d %s: %s; %s", static_cast<std::int64_t>(s.Index), s.Verdict, s.Title, s.LaterNote)
                      .c_str());
    }
    return 0;
  }
  return large(dir, mode.empty() ? 1024 : std::stoll(mode));
}
