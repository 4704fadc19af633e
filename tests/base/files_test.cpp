#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A file someone else may have put there is read only when it is a plain file of
// at most the given size: nothing is followed, nothing waits.
TEST(ReadPlainFile, OnlyPlainFilesUpToTheLimit) {
  TempDir tmp;
  testsupport::writeText(tmp / "ziel", "geheim");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool ok;
    std::string content;
    std::string message;  // a part of the error's text
  } cases[] = {
      {"plain file at the limit", [](const fs::path& p) { testsupport::writeText(p, std::string(16, 'a')); }, true,
       std::string(16, 'a'), ""},
      {"empty file", [](const fs::path& p) { testsupport::writeText(p, ""); }, true, "", ""},
      {"one byte too many", [](const fs::path& p) { testsupport::writeText(p, std::string(17, 'a')); }, false, "",
       "größer als 16 Bytes"},
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, "",
       "keine gewöhnliche Datei"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, "", "keine gewöhnliche Datei"},
      {"link to a plain file", [&](const fs::path& p) { fs::create_symlink(tmp / "ziel", p); }, false, "", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp / (std::string("fall-") + std::to_string(&c - cases));
    c.make(p);
    auto r = base::readPlainFile(p, 16);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.content);
    } else {
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
  }
  auto missing = base::readPlainFile(tmp / "fehlt", 16);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::Kind::not_found));
}

}  // namespace
