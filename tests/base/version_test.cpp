#include "base/version.h"

#include <gtest/gtest.h>

namespace {

TEST(Versions, ValidityAndComparison) {
  for (const char* ok : {"1.2.3", "001.002.003", "0.0.0", "999999.0.1"}) EXPECT_TRUE(base::validVersion(ok)) << ok;
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "1234567.0.0", "", ".1.2", "1.2.", "1.2.a"})
    EXPECT_FALSE(base::validVersion(bad)) << bad;
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.3", "001.002.003", 0}, {"1.10.0", "1.9.9", 1}, {"2.0.0", "1.999999.999999", 1},
      {"bad", "0.0.0", 0},         {"bad", "0.0.1", -1},  {"x", "y", 0},
      {"1.2.0", "1.10.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
