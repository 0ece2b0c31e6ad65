#pragma once
// A GoogleTest fixture for namespace tests (kept apart from netns.hpp, which
// benchmarks use without GoogleTest).
#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace dravon::testing {

// Tests skip themselves, saying why, where this process cannot make
// namespaces.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace dravon::testing
