// The test program that ScratchDir.RemovedWhenThePassingProgramEnds runs: one test that passes and
// one that fails, each making a scratch folder.
#include <gtest/gtest.h>

#include "tests/support/tool.h"

TEST(ScratchChild, Passes) { testsupport::ScratchDir("scratch-child-passes"); }

TEST(ScratchChild, Fails) {
  testsupport::ScratchDir("scratch-child-fails");
  ADD_FAILURE() << "failing on purpose";
}
