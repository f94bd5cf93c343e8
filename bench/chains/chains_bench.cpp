// Signs each given PDF with our signer, then with pdfsig, then with PDFBox (a signature, then a
// document timestamp), and after each step asks the verification report whether every signature
// is still valid. Prints one line per file and step, then how many files stay valid at each step.
//   bench_chains WORKDIR FILE.pdf...
// The files of every step stay in WORKDIR/<n>/ for a look with other tools.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/verify/chain_steps.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_chains WORKDIR FILE.pdf...\n");
    return 2;
  }
  const std::string work = argv[1];
  auto java = chaintest::PdfboxCommand();
  if (!java.ok()) {
    std::fprintf(stderr, "%s\n", java.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> steps = {"refused by our signer", "ours", "pdfsig", "PDFBox signature",
                                          "PDFBox document timestamp"};
  std::vector<int> valid(steps.size(), 0), reached(steps.size(), 0);
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    const std::string dir = work + "/" + pdftest::Num(i - 1);
    testsupport::RunTool("rm -rf " + chaintest::q(dir) + " && mkdir -p " + chaintest::q(dir));
    chaintest::Signers signers(dir);
    auto plat = chaintest::TrustingPlatform(dir);
    if (base::Error e = signers.setupError()) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
    std::string file = testsupport::ReadFile(name);
    ++reached[0];
    for (std::size_t s = 1; s < steps.size(); ++s) {
      const std::string id = pdftest::Num(static_cast<std::int64_t>(s));
      base::Result<std::string> made = s == 1   ? signers.ours(file, "Kestrova", true)
                                       : s == 2 ? signers.pdfsig(file, id, "Poppler")
                                       : s == 3 ? signers.pdfboxSign(file, id)
                                                : signers.pdfboxTimestamp(file, id);
      if (!made.ok()) {
        const std::string why = made.error().Message();
        std::printf("%s: %s fails: %s\n", name.c_str(), steps[s].c_str(), why.substr(0, why.find('\n')).c_str());
        if (s == 1) ++valid[0];
        break;
      }
      file = *made;
      ++reached[s];
      const std::string path = dir + "/" + id + "-" +
                               (s == 1   ? "ours"
                                : s == 2 ? "pdfsig"
                                : s == 3 ? "pdfbox"
                                         : "ts") +
                               ".pdf";
      testsupport::WriteFile(path, file);
      std::string faults = chaintest::Faults(*plat, path);
      if (faults.empty()) {
        ++valid[s];
        std::printf("%s: after %s: valid\n", name.c_str(), steps[s].c_str());
      } else {
        while (!faults.empty() && faults.back() == '\n') faults.pop_back();
        std::printf("%s: after %s: %s\n", name.c_str(), steps[s].c_str(), faults.c_str());
      }
    }
  }
  std::printf("\n%d files; %d refused by our signer before a key is opened\n", reached[0], valid[0]);
  for (std::size_t s = 1; s < steps.size(); ++s)
    std::printf("after %s: %d of %d signed files valid\n", steps[s].c_str(), valid[s], reached[s]);
  return 0;
}
