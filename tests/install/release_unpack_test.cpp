// velkran-release unpack, run as the program it is.
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readText;

struct Outcome {
  int status;
  std::string err;
};

class ReleaseUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs and tests land side by side in the build folder.
    tool = fs::read_symlink("/proc/self/exe").parent_path() / "velkran-release";
    ASSERT_TRUE(fs::exists(tool)) << "build velkran-release first: " << tool;
    testarchive::writeTarGz(tmp / "good.tar.gz", {testarchive::tarEntry({.name = "bin/game", .data = "elf", .mode = 0755})});
    testarchive::writeTarGz(tmp / "bad.tar.gz", {testarchive::tarEntry({.name = "ok.txt", .data = "fine"}),
                                                 testarchive::tarEntry({.name = "../evil", .data = "x"})});
  }

  Outcome unpack(const std::string& args) {
    std::string cmd = fmt::format("{} {} 2>{}", tool.string(), args, (tmp / "stderr").string());
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(tmp / "stderr")};
  }

  testsupport::TempDir tmp;
  fs::path tool;
};

TEST_F(ReleaseUnpack, UnpacksIntoANewFolder) {
  auto r = unpack(fmt::format("unpack {} {}", (tmp / "good.tar.gz").string(), (tmp / "out").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(tmp / "out/bin/game"), "elf");

  // An empty working folder given as ".".
  fs::create_directories(tmp / "here");
  std::string cmd = fmt::format("cd {} && {} unpack {} .", (tmp / "here").string(), tool.string(),
                                (tmp / "good.tar.gz").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readText(tmp / "here/bin/game"), "elf");
}

TEST_F(ReleaseUnpack, RefusalLeavesNothingBehind) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "empty folder given" : "folder made by the tool");
    if (existing) fs::create_directories(tmp / "out");
    auto r = unpack(fmt::format("unpack {} {}", (tmp / "bad.tar.gz").string(), (tmp / "out").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkran: unzulässiger Pfad im Paket: \"../evil\"\n");
    EXPECT_EQ(fs::exists(tmp / "out"), existing);
    if (existing) {
      EXPECT_TRUE(fs::is_empty(tmp / "out"));
    }
    EXPECT_FALSE(fs::exists(tmp / "evil"));
  }
}

TEST_F(ReleaseUnpack, KeepsAwayFromFullFoldersAndWrongUsage) {
  testsupport::writeText(tmp / "full/mine.txt", "keep");
  auto r = unpack(fmt::format("unpack {} {}", (tmp / "good.tar.gz").string(), (tmp / "full").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("velkran: Zielordner ist nicht leer: \"{}\"\n", (tmp / "full").string()));
  EXPECT_EQ(readText(tmp / "full/mine.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "full/bin"));

  EXPECT_EQ(unpack("unpack only-one").status, 2);
  EXPECT_EQ(unpack("").status, 2);
  EXPECT_EQ(unpack("frobnicate").status, 2);
}

}  // namespace
