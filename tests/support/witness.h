// KX_REQUIRE_TOOLS: the guard of a test that needs outside witness tools.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool.h"

// Skips the test when one of the named outside tools is missing; fails it instead where every
// witness must be present (scripts/test). Use at the top of a test body.
#define KX_REQUIRE_TOOLS(...)                                                                    \
  do {                                                                                           \
    const std::string kx_missing_ = ::testsupport::MissingTool({__VA_ARGS__});                   \
    if (!kx_missing_.empty()) {                                                                  \
      if (::testsupport::WitnessesRequired()) FAIL() << "witness tool missing: " << kx_missing_; \
      GTEST_SKIP() << "witness tool missing: " << kx_missing_;                                   \
    }                                                                                            \
  } while (0)
