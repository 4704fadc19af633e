#include "install/safe_path.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A folder that is absolute by the host's rules ("/d/x" here, a drive's on Windows).
fs::path hostRoot(const char* p) { return fs::absolute(p); }

TEST(SafeJoin, CleansAndStaysInside) {
  const fs::path d = hostRoot("/d/x");
  EXPECT_EQ(*install::safeJoin(d / "", "a//b/./c"), d / "a" / "b" / "c");
  EXPECT_EQ(*install::safeJoin(d, "./"), d);
  EXPECT_EQ(*install::safeJoin(d, "a\\b"), d / "a" / "b");
  EXPECT_FALSE(install::safeJoin(d, "\\\\host\\share\\f"));
}

TEST(CheckLink, JudgesFromTheLinksFolder) {
  EXPECT_TRUE(install::checkLink("/d", "/d/a/b/l", "../c"));
  EXPECT_TRUE(install::checkLink("/d", "/d/a/l", ".."));
  EXPECT_FALSE(install::checkLink("/d", "/d/a/l", "../.."));
  EXPECT_FALSE(install::checkLink("/d", "/d/l", "../d2/x"));
  EXPECT_EQ(install::checkLink("/d", "/d/l", "//x").error().message(), "velkran: absoluter Link im Paket: \"//x\"");
}

struct Refused {
  const char* what;
  std::string name;
  std::string message;
};

TEST(SafeJoin, RefusesNamesThatLeaveOrRunTooLong) {
  const std::string longest(install::kMaxNameBytes, 'a');
  const fs::path d = hostRoot("/d");
  EXPECT_EQ(*install::safeJoin(d, longest), d / longest);
  const Refused cases[] = {
      {"parent", "a/../../x", "velkran: unzulässiger Pfad im Paket: \"a/../../x\""},
      {"parent that stays inside", "a/../x", "velkran: unzulässiger Pfad im Paket: \"a/../x\""},
      {"absolute", "/etc/passwd", "velkran: unzulässiger Pfad im Paket: \"/etc/passwd\""},
      {"drive letter", "C:x", "velkran: unzulässiger Pfad im Paket: \"C:x\""},
      {"empty", "", "velkran: unzulässiger Pfad im Paket: \"\""},
      {"one byte too long", longest + "b", "velkran: unzulässiger Pfad im Paket: \"" + longest + "b\""},
  };
  for (const auto& c : cases) {
    auto r = install::safeJoin(d, c.name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(CheckLink, AbsoluteAndLeavingTargetsNameTheirRule) {
  EXPECT_EQ(install::checkLink("/d", "/d/l", "/etc").error().message(), "velkran: absoluter Link im Paket: \"/etc\"");
  EXPECT_EQ(install::checkLink("/d", "/d/a/l", "../../x").error().message(),
            "velkran: Link zeigt aus dem Paket heraus: \"../../x\"");
  EXPECT_TRUE(install::checkLink("/", "/l", "etc"));
}

}  // namespace
