// A test with a folder on another volume than its temporary folder, for moves
// across file systems; skipped where the machine has none.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "support/system_bits.h"
#include "support/tempdir.h"

namespace testsupport {

class OtherVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other = otherVolume(tmp.path());
    if (other.empty()) GTEST_SKIP() << "no second volume";
  }
  void TearDown() override {
    if (!other.empty()) std::filesystem::remove_all(other);
  }
  TempDir tmp;
  std::filesystem::path other;
};

}  // namespace testsupport
