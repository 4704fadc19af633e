// Names beyond ASCII through the whole unpacking and apply, and moves across
// volumes with their restore: the same tests on every system. On Windows the
// names reach the system as UTF-16 and the other volume is another drive.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "base/files.h"
#include "base/os_file.h"
#include "base/os_move.h"
#include "base/utf8_path.h"
#include "install/extract.h"
#include "install/installer.h"
#include "support/other_volume.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;
using base::utf8;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

using Tree = std::map<std::string, std::string>;  // relative path ("/") -> content

Tree treeOf(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[base::utf8Generic(it->path().lexically_relative(root))] = readText(it->path());
  return out;
}

// "ä", "ß", "é" and a CJK character, in folders and files.
const Tree kFiles = {
    {"Spiel-ä/ß.txt", "eszett"},
    {"Spiel-ä/daten/é中.bin", "cjk"},
    {"中文.exe", "exe"},
};

void writeTarGz(const fs::path& pkg, const Tree& files) {
  std::vector<std::string> pieces;
  for (const auto& [name, data] : files) pieces.push_back(testarchive::tarEntry({.name = name, .data = data}));
  testarchive::writeTarGz(pkg, pieces);
}

std::string zip(const Tree& files) {
  std::vector<testarchive::ZipEntry> entries;
  for (const auto& [name, data] : files) entries.push_back({.name = name, .data = data});
  return testarchive::buildZip(entries);
}

TEST(Names, BothFormatsUnpackNamesBeyondAsciiIntoAFolderBeyondAscii) {
  TempDir tmp;
  for (const std::string kind : {"paket-é中.zip", "paket-é中.tar.gz"}) {
    SCOPED_TRACE(kind);
    fs::path pkg = tmp.path() / pathFromUtf8(kind);
    if (kind.ends_with(".zip")) testarchive::writeBytes(pkg, zip(kFiles));
    else writeTarGz(pkg, kFiles);
    fs::path dest = tmp.path() / pathFromUtf8("Ziel-ä-" + kind);
    fs::create_directories(dest);
    auto r = install::Extract(pkg, dest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(treeOf(dest), kFiles);
    // Each name is the one the package holds, not a code page's idea of it.
    EXPECT_EQ(readText(dest / pathFromUtf8("Spiel-ä/daten/é中.bin")), "cjk");
  }
}

TEST(Names, ErrorsNameTheEntryAsUtf8) {
  TempDir tmp;
  fs::path pkg = tmp.path() / "p.zip";
  testarchive::writeBytes(pkg, testarchive::buildZip({{.name = "ä/../../ß.txt", .data = "x"}}));
  auto r = install::Extract(pkg, tmp.path() / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: unzulässiger Pfad im Paket: \"ä/../../ß.txt\"");
}

TEST(Names, StageAndApplyInAGameFolderBeyondAscii) {
  TempDir tmp;
  fs::path game = tmp.path() / pathFromUtf8("Spiele-ß/späß-中");
  writeText(game / pathFromUtf8("中文.exe"), "old exe");
  writeText(game / pathFromUtf8("Spielstand-é.sav"), "save");
  install::Installer inst{.Dir = game};
  fs::path pkg = tmp.path() / pathFromUtf8("späß.zip");
  testarchive::writeBytes(pkg, zip(kFiles));
  ASSERT_TRUE(inst.Stage(pkg, "1.0.0"));
  ASSERT_TRUE(inst.MarkComplete("1.0.0"));
  auto r = inst.Apply("1.0.0", "windows");
  ASSERT_TRUE(r) << r.error().message();
  Tree want = kFiles;
  want["Spielstand-é.sav"] = "save";
  Tree got = treeOf(game);
  std::erase_if(got, [](const auto& kv) { return kv.first.starts_with(".velkran-update/"); });
  EXPECT_EQ(got, want);
  EXPECT_EQ(inst.InstalledVersion(), "1.0.0");
}

using AnotherDrive = testsupport::OtherVolumeTest;

TEST_F(AnotherDrive, MoveTreeCopiesAndRemovesTheSource) {
  fs::path src = tmp.path() / pathFromUtf8("Spiel-ß");
  for (const auto& [rel, data] : kFiles) writeText(src / pathFromUtf8(rel), data);
  fs::create_directories(src / pathFromUtf8("leer-é"));
  auto r = install::moveTree(src, other / pathFromUtf8("Spiel-ß"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(treeOf(other / pathFromUtf8("Spiel-ß")), kFiles);
  EXPECT_TRUE(fs::is_directory(other / pathFromUtf8("Spiel-ß/leer-é")));
}

// The source is removed after the copy; when that removal stops half way, the
// source is put back together from the copy and the copy goes.
TEST_F(AnotherDrive, HalfRemovedSourceIsRestored) {
  fs::path game = tmp.path() / pathFromUtf8("Spiel-中");
  for (const auto& [rel, data] : kFiles) writeText(game / pathFromUtf8(rel), data);
  const fs::path item = game / pathFromUtf8("Spiel-ä");
  auto halfRemove = [item](const fs::path& p) -> base::Result<void> {
    if (p != item) return base::removeTree(p);
    fs::remove_all(p / "daten");
    return base::fail(base::Error::plain("velkran: hält fest: " + utf8(p / pathFromUtf8("ß.txt"))));
  };
  auto r = install::moveTree(item, other / pathFromUtf8("Spiel-ä"), halfRemove);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: hält fest: " + utf8(item / pathFromUtf8("ß.txt")));
  EXPECT_EQ(treeOf(game), kFiles);
  EXPECT_FALSE(fs::exists(other / pathFromUtf8("Spiel-ä")));

  // Within an apply with the state folder on the other volume: the item cannot
  // be moved away, everything swapped before it is back, the old version whole.
  install::Installer inst{.Dir = game, .StateDir = other / pathFromUtf8("zustand-é")};
  Tree fresh = {{"Spiel-ä/ß.txt", "new"}, {"Erst-é.txt", "new first"}};
  testarchive::writeBytes(tmp.path() / "p.zip", zip(fresh));
  ASSERT_TRUE(inst.Stage(tmp.path() / "p.zip", "1.0.0"));
  ASSERT_TRUE(inst.MarkComplete("1.0.0"));
  inst.moveTree = [halfRemove](const fs::path& s, const fs::path& d) { return install::moveTree(s, d, halfRemove); };
  auto applied = inst.Apply("1.0.0", "windows");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "velkran: Spiel-ä lässt sich nicht ersetzen (läuft das Spiel noch?): "
                                       "velkran: hält fest: " +
                                           utf8(item / pathFromUtf8("ß.txt")));
  EXPECT_EQ(treeOf(game), kFiles);
  EXPECT_EQ(readText(inst.state("staged", "1.0.0") / pathFromUtf8("Spiel-ä/ß.txt")), "new");
  EXPECT_EQ(readText(inst.state("staged", "1.0.0") / pathFromUtf8("Erst-é.txt")), "new first");

  // Without the fault the same apply goes through by copying.
  inst.moveTree = [](const fs::path& s, const fs::path& d) { return install::moveTree(s, d); };
  auto ok = inst.Apply("1.0.0", "windows");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readText(game / pathFromUtf8("Spiel-ä/ß.txt")), "new");
  EXPECT_FALSE(fs::exists(game / pathFromUtf8("Spiel-ä/daten")));
  EXPECT_EQ(inst.InstalledVersion(), "1.0.0");
}

}  // namespace
