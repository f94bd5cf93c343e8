// Saves the configuration in a loop until it is killed, with texts of changing length so that
// every save rewrites a file of a different size. With a second argument, creates that file once
// the first save is complete.
//   config_kill_child <data folder> [saved]
// With "--probe", checks a folder as a change of the output folder does, in a loop, creating the
// file `started` (outside the folder) once the first check is complete:
//   config_kill_child --probe <folder> [started]
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/desktop/core/config.h"
#include "internal/desktop/core/sign_file.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "--probe" && argc > 2) {
    for (bool first = true;; first = false) {
      if (base::Error err = desktop::ensureOutputDir(argv[2])) {
        std::fputs(err.Message().c_str(), stderr);
        return 1;
      }
      if (first && argc > 3) std::ofstream(argv[3]).put('\n');
    }
  }
  auto store = desktop::ConfigStore::Load(argv[1], "");
  if (!store.ok()) {
    std::fputs(store.error().Message().c_str(), stderr);
    return 1;
  }
  for (unsigned i = 0;; ++i) {
    base::Error err = (*store)->Update([i](desktop::Config& c) {
      c.Reason.assign(i % 4000, 'x');
      c.Location = "Hà Nội";
      c.SavedPins["AB" + std::to_string(i % 50)] = std::string(i % 300, 'Q');
      c.CompressQuality = 1 + static_cast<int>(i % 100);
    });
    if (err) {
      std::fputs(err.Message().c_str(), stderr);
      return 1;
    }
    if (i == 0 && argc > 2) std::ofstream(argv[2]).put('\n');
  }
}
