#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "support/scoped_env.h"

namespace {

TEST(Quote, EscapesLikeTheUsualQuotingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"Größe", "\"Größe\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

TEST(HumanBytes, UnitsAndDecimalComma) {
  EXPECT_EQ(base::humanBytes(0), "0 KB");
  EXPECT_EQ(base::humanBytes(1048575), "1023 KB");
  EXPECT_EQ(base::humanBytes(1048576), "1 MB");
  EXPECT_EQ(base::humanBytes(1073741823), "1023 MB");
  EXPECT_EQ(base::humanBytes(1073741824), "1,0 GB");
  EXPECT_EQ(base::humanBytes(1610612736), "1,5 GB");
  // The largest count there is, passed for sizes that cannot be told: no overflow.
  EXPECT_EQ(base::humanBytes(INT64_MAX), "8589934592,0 GB");
  EXPECT_EQ(base::humanBytes(INT64_MAX / 10 + 1), "858993459,2 GB");
}

TEST(UrlSafe, LettersDigitsHyphenAndUnderscoreOnly) {
  EXPECT_TRUE(base::urlSafe("Abz-09_"));
  EXPECT_TRUE(base::urlSafe(""));
  for (const char* bad : {"a.b", "a/b", "a b", "ä", "a%20", "a\n"}) EXPECT_FALSE(base::urlSafe(bad)) << bad;
}

TEST(CutUTF8, NeverSplitsACharacter) {
  std::string s = "aä€";  // 1 + 2 + 3 bytes
  EXPECT_EQ(base::cutUTF8(s, 6), s);
  EXPECT_EQ(base::cutUTF8(s, 5), "aä");
  EXPECT_EQ(base::cutUTF8(s, 4), "aä");
  EXPECT_EQ(base::cutUTF8(s, 2), "a");
  EXPECT_EQ(base::firstRunes("äöü", 2), "äö");
}

TEST(TrimSpace, RemovesAsciiAndNoBreakSpace) {
  EXPECT_EQ(base::trimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(base::trimSpace("\xc2\xa0z\xc2\xa0"), "z");
  EXPECT_EQ(base::trimSpace("   "), "");
}

TEST(WindowsPaths, AbsoluteAndClean) {
  struct Case {
    std::string in;
    bool abs;
    std::string clean;
  } cases[] = {
      {"C:\\Spiele\\..\\Games\\", true, "C:\\Games"},
      {"C:/a//b/./c/", true, "C:\\a\\b\\c"},
      {"C:\\", true, "C:\\"},
      {"C:\\..", true, "C:\\"},
      {"C:relative", false, "C:relative"},
      {"\\\\server\\share\\x\\..\\y", true, "\\\\server\\share\\y"},
      {"Spiele", false, "Spiele"},
      {"\\rooted\\only", false, "\\rooted\\only"},
      {"a\\..\\..\\b", false, "..\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::winIsAbs(c.in), c.abs) << c.in;
    EXPECT_EQ(base::winClean(c.in), c.clean) << c.in;
  }
}

TEST(HostPaths, PosixRules) {
#ifdef _WIN32
  // The host's rules are Windows' there.
  EXPECT_TRUE(base::hostIsAbs("C:\\Users\\x"));
  EXPECT_FALSE(base::hostIsAbs("/home/x"));
  EXPECT_EQ(base::hostClean("C:/a/b/../c/"), "C:\\a\\c");
#else
  EXPECT_TRUE(base::hostIsAbs("/home/x"));
#endif
  EXPECT_FALSE(base::hostIsAbs("home/x"));
  EXPECT_FALSE(base::hostIsAbs(""));
  EXPECT_EQ(base::posixClean("/a/b/../c//./d/"), "/a/c/d");
  EXPECT_EQ(base::posixClean("/.."), "/");
  EXPECT_EQ(base::posixClean(""), ".");
  EXPECT_EQ(base::posixClean("../x/.."), "..");
}

TEST(RFC3339, UtcWithFractionAndLocalWithOffset) {
  using namespace std::chrono;
  base::SysTime t = sys_days(year(2026) / 12 / 16) + hours(8) + minutes(14) + seconds(22) + milliseconds(500);
  EXPECT_EQ(base::rfc3339UTCNano(t), "2026-12-16T08:14:22.5Z");
  EXPECT_EQ(base::rfc3339UTCNano(t - milliseconds(500)), "2026-12-16T08:14:22Z");

  {
#ifdef _WIN32
    testsupport::ScopedTimeZone berlin("CET-1");  // the C runtime of Windows knows no zone names
#else
    testsupport::ScopedTimeZone berlin("Europe/Berlin");
#endif
    EXPECT_EQ(base::rfc3339Local(t), "2026-12-16T09:14:22+01:00");
    EXPECT_EQ(base::localHour(t), 9);
  }
#ifdef _WIN32
  testsupport::ScopedTimeZone utc("UTC0");
#else
  testsupport::ScopedTimeZone utc("UTC");
#endif
  EXPECT_EQ(base::rfc3339Local(t), "2026-12-16T08:14:22Z");

  auto back = base::parseRFC3339("2026-12-16T09:14:22.5+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-16 08:14:22Z", "2026-12-16T08:14:22", "2026-02-30T00:00:00Z",
                          "2026-12-16T08:14:22.Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z"})
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  // The last whole second the clock holds.
  auto edge = base::parseRFC3339("2262-04-11T23:47:15.5Z");
  ASSERT_TRUE(edge);
  EXPECT_EQ(base::rfc3339UTCNano(*edge), "2262-04-11T23:47:15.5Z");
}

}  // namespace
