#include "install/digests.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "archive_builder.h"
#include "base/context.h"
#include "install/extract.h"
#include "install/installer.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testarchive;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// The digest of a text as the list writes it, from the one-shot hash.
std::string xxh3(const std::string& data) { return fmt::format("{:016x}", XXH3_64bits(data.data(), data.size())); }

install::FileDigest digestOf(const std::string& data) {
  return {static_cast<int64_t>(data.size()), xxh3(data)};
}

// Each package kind with the file list its unpacking must give: only regular
// files, by their path below the destination, whichever thread wrote them.
TEST(Digests, TakenWhileUnpackingEveryPackageKind) {
  TempDir tmp;
  const std::string big(700 * 1024, 'b'), other(600 * 1024, 'o');
  std::string mixed;
  for (uint32_t i = 0; i < 300000; i++) mixed += static_cast<char>(i * 7919u % 251);
  const std::map<std::string, install::FileDigest> want{
      {"bin/spiel", digestOf(big)}, {"daten/a.bin", digestOf(other)}, {"daten/b.bin", digestOf(mixed)},
      {"leer.txt", digestOf("")},   {"./weg", digestOf("x")}};
  std::map<std::string, install::FileDigest> fromZip = want, fromTar = want;
  fromZip.erase("./weg");
  fromTar.erase("./weg");
  fromTar["weg"] = digestOf("x");

  std::vector<ZipEntry> zip{{.name = "bin/", .unixMode = kUnixDir | 0755},
                            {.name = "bin/spiel", .data = big, .unixMode = kUnixFile | 0755},
                            {.name = "daten/a.bin", .data = other, .unixMode = kUnixFile | 0644},
                            {.name = "daten/b.bin", .data = mixed, .unixMode = kUnixFile | 0644},
                            {.name = "leer.txt", .data = "", .unixMode = kUnixFile | 0644}};
  std::vector<std::string> tar{tarEntry({.name = "./bin/spiel", .data = big, .mode = 0755}),
                               tarEntry({.name = "daten/", .type = '5'}),
                               tarEntry({.name = "daten/a.bin", .data = other}),
                               tarEntry({.name = "daten/b.bin", .data = mixed}),
                               tarEntry({.name = "leer.txt", .data = ""}),
                               tarEntry({.name = "./weg", .data = "x"})};
  // A link is never listed; where the system makes none, the package holds none.
  if (testsupport::symlinksWork()) {
    zip.push_back({.name = "start", .data = "bin/spiel", .unixMode = kUnixLink | 0777});
    tar.push_back(tarEntry({.name = "start", .type = '2', .link = "bin/spiel"}));
  }
  writeBytes(tmp / "p.zip", buildZip(zip));
  writeTarGz(tmp / "p.tar.gz", tar);
  writeText(tmp / "spiel.exe", mixed);
  struct Case {
    std::string pkg;
    int workers;
    std::map<std::string, install::FileDigest> want;
  };
  for (const auto& c : std::vector<Case>{{"p.zip", 1, fromZip},
                                         {"p.zip", 3, fromZip},
                                         {"p.tar.gz", 0, fromTar},
                                         {"spiel.exe", 0, {{"spiel.exe", digestOf(mixed)}}}}) {
    SCOPED_TRACE(fmt::format("{} with {} workers", c.pkg, c.workers));
    fs::path dest = tmp / fmt::format("out-{}-{}", c.pkg, c.workers);
    fs::create_directories(dest);
    install::DigestSink sink;
    install::ExtractOptions opt;
    opt.workers = c.workers;
    opt.digests = &sink;
    auto r = install::Extract(tmp / c.pkg, dest, opt);
    ASSERT_TRUE(r) << r.error().message();
    auto got = sink.take("1.0.0");
    EXPECT_EQ(got.Version, "1.0.0");
    EXPECT_EQ(got.Files, c.want);
  }
}

// A folder against its list: what is missing or changed is named, what the list
// does not name is never looked at.
TEST(Digests, CheckFolderNamesMissingAndChangedFilesOnly) {
  TempDir tmp;
  fs::path dir = tmp / "spiel";
  install::FileDigests list{"1.0.0", {}};
  auto put = [&](const std::string& rel, const std::string& data) {
    writeText(dir / rel, data);
    list.Files[rel] = digestOf(data);
  };
  put("heil.bin", "unverändert");
  put("daten/gleich-lang.bin", "abcdef");
  put("daten/kuerzer.bin", "abcdef");
  put("fehlt.bin", "weg");
  put("link-statt-datei", "ziel");
  put("ordner-statt-datei", "x");
  put("leer", "");
  list.Files["../ausserhalb"] = digestOf("");
  // Never written by an unpacking, which stores cleaned names: not one of ours,
  // even though it names a whole file.
  list.Files["daten/../heil.bin"] = digestOf("unverändert");
  writeText(tmp / "ausserhalb", "");
  writeText(dir / "daten/gleich-lang.bin", "abcdeX");
  writeText(dir / "daten/kuerzer.bin", "abcde");
  fs::remove(dir / "fehlt.bin");
  fs::remove(dir / "link-statt-datei");
  // Where the system makes no links, the listed file is just gone.
  if (testsupport::symlinksWork()) fs::create_symlink("heil.bin", dir / "link-statt-datei");
  fs::remove(dir / "ordner-statt-datei");
  fs::create_directories(dir / "ordner-statt-datei");
  writeText(dir / "spielstand.sav", "eigene Datei des Spiels");

  std::vector<std::pair<int64_t, int64_t>> told;
  auto r = install::CheckFolder(dir, list, base::Context::background(),
                                [&](int64_t done, int64_t total) { told.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Files, 9);
  EXPECT_EQ(r->Bad, (std::vector<std::string>{"../ausserhalb", "daten/../heil.bin", "daten/gleich-lang.bin", "daten/kuerzer.bin",
                                              "fehlt.bin", "link-statt-datei", "ordner-statt-datei"}));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front().first, 0);
  int64_t total = 0;
  for (const auto& [rel, d] : list.Files) total += d.Size;
  EXPECT_EQ(told.back(), std::make_pair(total, total));
  for (size_t i = 1; i < told.size(); i++) EXPECT_LE(told[i - 1].first, told[i].first);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto stopped = install::CheckFolder(dir, list, ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::is(stopped.error(), base::Kind::canceled));
}

class Reinstall : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.Dir = tmp / "spiel";
    fs::create_directories(inst.Dir);
  }
  void applyPackage(const std::string& version, const std::vector<ZipEntry>& entries) {
    fs::path pkg = tmp / ("p-" + version + ".zip");
    writeBytes(pkg, buildZip(entries));
    auto staged = inst.Stage(pkg, version);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(inst.MarkComplete(version));
    auto r = inst.Apply(version, "linux");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(inst.Settle());
  }
  TempDir tmp;
  install::Installer inst;
};

TEST_F(Reinstall, ListGoesBesideTheRecordAndTheSameVersionKeepsTheGamesOwnFiles) {
  const std::vector<ZipEntry> v1{{.name = "spiel", .data = "programm 1", .unixMode = kUnixFile | 0755},
                                 {.name = "daten/karte.bin", .data = "karte 1", .unixMode = kUnixFile | 0644}};
  applyPackage("1.0.0", v1);
  auto list = install::readDigests(inst.state("files.json"));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Version, "1.0.0");
  EXPECT_EQ(list->Files, (std::map<std::string, install::FileDigest>{{"daten/karte.bin", digestOf("karte 1")},
                                                                      {"spiel", digestOf("programm 1")}}));
  EXPECT_FALSE(fs::exists(inst.Dir / ".files.json"));
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(inst.state("files.json")).permissions(), fs::perms(0644));
  }

  // Damage, and the game's own files in a package folder, in a folder of its own
  // inside it and beside the package's items.
  writeText(inst.Dir / "daten/karte.bin", "kaputt");
  writeText(inst.Dir / "daten/stand.sav", "Stufe 3");
  writeText(inst.Dir / "daten/profile/mara.ini", "name=Mara");
  writeText(inst.Dir / "optionen.ini", "laut=2");
  applyPackage("1.0.0", v1);
  EXPECT_EQ(readText(inst.Dir / "daten/karte.bin"), "karte 1");
  EXPECT_EQ(readText(inst.Dir / "daten/stand.sav"), "Stufe 3");
  EXPECT_EQ(readText(inst.Dir / "daten/profile/mara.ini"), "name=Mara");
  EXPECT_EQ(readText(inst.Dir / "optionen.ini"), "laut=2");

  // An update swaps the folder whole as always; its list is the new version's.
  applyPackage("1.1.0", {{.name = "spiel", .data = "programm 2", .unixMode = kUnixFile | 0755},
                         {.name = "daten/karte.bin", .data = "karte 2", .unixMode = kUnixFile | 0644}});
  EXPECT_FALSE(fs::exists(inst.Dir / "daten/stand.sav"));
  list = install::readDigests(inst.state("files.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Version, "1.1.0");
  EXPECT_EQ(list->Files.at("daten/karte.bin"), digestOf("karte 2"));
}

}  // namespace
