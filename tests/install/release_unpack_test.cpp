// velkran-release unpack, run as the program it is.
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "install/digests.h"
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

  Outcome unpack(const std::string& args, const std::string& prefix = "") {
    std::string cmd = fmt::format("{}{} {} 2>{}", prefix, tool.string(), args, (tmp / "stderr").string());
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

TEST_F(ReleaseUnpack, WritesTheFileListWithDigestsWhenAsked) {
  fs::path list = tmp / "liste.json";
  auto r = unpack(fmt::format("unpack --pruefsummen {} {} {}", list.string(), (tmp / "good.tar.gz").string(),
                              (tmp / "out").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = install::readDigests(list);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files.at("bin/game").Size, 3);
  EXPECT_EQ(got->Files.at("bin/game").XXH3.size(), 16u);
  // A refused package writes no list.
  fs::path none = tmp / "keine.json";
  r = unpack(fmt::format("unpack --pruefsummen {} {} {}", none.string(), (tmp / "bad.tar.gz").string(),
                         (tmp / "out2").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(none));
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

// The package layouts with links through links, as the usual tools make them,
// unpack; names deeper or longer than allowed are refused without a crash and in
// little memory.
TEST_F(ReleaseUnpack, LinkLayoutsUnpackAndDeepNamesAreRefused) {
  using testarchive::tarEntry;
  using testarchive::tarPax;
  const std::string fw = "Game.app/Contents/Frameworks/Engine.framework/";
  testarchive::writeTarGz(tmp / "bundle.tar.gz",
                          {tarEntry({.name = fw + "Engine", .type = '2', .link = "Versions/Current/Engine"}),
                           tarEntry({.name = fw + "Resources", .type = '2', .link = "Versions/Current/Resources"}),
                           tarEntry({.name = fw + "Versions/A/Engine", .data = "engine", .mode = 0755}),
                           tarEntry({.name = fw + "Versions/A/Resources/Info.plist", .data = "plist"}),
                           tarEntry({.name = fw + "Versions/Current", .type = '2', .link = "A"})});
  testarchive::writeBytes(tmp / "linux.zip",
                          testarchive::buildZip({{.name = "bin/tool", .data = "../lib64/tool", .unixMode = testarchive::kUnixLink | 0777},
                                                 {.name = "lib/tool", .data = "elf", .unixMode = testarchive::kUnixFile | 0755},
                                                 {.name = "lib64", .data = "lib", .unixMode = testarchive::kUnixLink | 0777}}));
  auto r = unpack(fmt::format("unpack {} {}", (tmp / "bundle.tar.gz").string(), (tmp / "bundle").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(tmp / "bundle" / fw / "Engine"), "engine");
  EXPECT_EQ(readText(tmp / "bundle" / fw / "Resources/Info.plist"), "plist");
  r = unpack(fmt::format("unpack {} {}", (tmp / "linux.zip").string(), (tmp / "linux").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(tmp / "linux/bin/tool"), "elf");

  std::string pax, zip;
  for (int i = 0; i < 20'000; i++) pax += "a/";
  for (int i = 0; i < 32'000; i++) zip += "a/";
  pax += "f";
  zip += "f";
  testarchive::writeTarGz(tmp / "deep.tar.gz", {tarPax('x', {{"path", pax}}), tarEntry({.name = "cut", .data = "x"})});
  testarchive::writeBytes(tmp / "deep.zip", testarchive::buildZip({{.name = zip, .data = "x", .unixMode = testarchive::kUnixFile | 0644}}));
  // A cap on the address space turns a runaway into a plain failure here; the
  // sanitizers reserve far more address space than that, so they go without.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string cap;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  const std::string cap;
#else
  const std::string cap = "ulimit -v 1000000 && ";
#endif
#else
  const std::string cap = "ulimit -v 1000000 && ";
#endif
  for (auto [file, name] : {std::pair{"deep.tar.gz", &pax}, std::pair{"deep.zip", &zip}}) {
    SCOPED_TRACE(file);
    r = unpack(fmt::format("unpack {} {}", (tmp / file).string(), (tmp / "deep").string()), cap);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkran: unzulässiger Pfad im Paket: \"" + *name + "\"\n");
    EXPECT_FALSE(fs::exists(tmp / "deep"));
  }
  struct rusage ru {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "KiB";
}

}  // namespace
