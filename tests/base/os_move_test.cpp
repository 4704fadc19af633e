// Moves on the running system: a rename within a volume, and across volumes (two
// file systems; under Wine the drives S: in memory and T: on the disk) a copy
// and a removal that puts the source back together when the removal fails part way.
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/os_move.h"
#include "base/utf8_path.h"
#include "support/tempdir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;

// A new folder below root, removed with everything in it afterwards.
class Scratch {
 public:
  explicit Scratch(const fs::path& root) {
    std::mt19937_64 rng{std::random_device{}()};
    path_ = root / ("velkran-move-" + std::to_string(rng() % 1000000000ULL));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Two folders on different volumes, or nothing when this machine has none.
std::optional<std::pair<fs::path, fs::path>> twoVolumes() {
#ifdef _WIN32
  std::error_code ec;
  if (fs::is_directory("S:\\", ec) && fs::is_directory("T:\\", ec)) return std::make_pair(fs::path("S:\\"), fs::path("T:\\"));
  return std::nullopt;
#else
  struct stat a, b;
  fs::path tmp = fs::temp_directory_path();
  if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.c_str(), &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  return std::make_pair(fs::path("/dev/shm"), tmp);
#endif
}

// Every file below dir (relative, UTF-8) with its contents; folders with "/".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::u8string u = e.path().lexically_relative(dir).generic_u8string();
    std::string rel(u.begin(), u.end());
    if (e.is_directory()) out[rel + "/"] = "";
    else out[rel] = testsupport::readText(e.path());
  }
  return out;
}

void makeGame(const fs::path& dir) {
  testsupport::writeText(dir / "spiel.exe", "MZ ein Spiel");
  testsupport::writeText(dir / pathFromUtf8("Daten ß") / pathFromUtf8("spielstand-中.txt"), std::string(70000, 's'));
  testsupport::writeText(dir / pathFromUtf8("Daten ß") / pathFromUtf8("é.ini"), "x=1");
  fs::create_directories(dir / "leer");
}

const std::map<std::string, std::string> kGame = {
    {"spiel.exe", "MZ ein Spiel"},
    {"Daten ß/", ""},
    {"Daten ß/spielstand-中.txt", std::string(70000, 's')},
    {"Daten ß/é.ini", "x=1"},
    {"leer/", ""},
};

TEST(OsMove, WithinAVolumeIsARename) {
  testsupport::TempDir tmp;
  fs::path src = tmp.path() / pathFromUtf8("Spiel ä"), dst = tmp.path() / pathFromUtf8("Ziel 中");
  makeGame(src);
  ASSERT_TRUE(base::moveItem(src, dst, [](const fs::path&) -> base::Result<void> {
    ADD_FAILURE() << "nothing is removed by a rename";
    return {};
  }));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(tree(dst), kGame);
}

TEST(OsMove, AcrossVolumesCopiesAndRemoves) {
  auto vols = twoVolumes();
  if (!vols) GTEST_SKIP() << "no two volumes here";
  Scratch a(vols->first), b(vols->second);
  fs::path src = a.path() / pathFromUtf8("Spiel ä"), dst = b.path() / pathFromUtf8("Ziel 中");
  makeGame(src);
  // The rename alone says that the volumes differ and leaves both sides alone.
  auto renamed = base::renameItem(src, dst);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(*renamed, base::Renamed::otherVolume);
  EXPECT_EQ(tree(src), kGame);
  EXPECT_FALSE(fs::exists(dst));

  ASSERT_TRUE(base::moveItem(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(tree(dst), kGame);

  // Back again over the other way, into an existing destination: refused, nothing touched.
  makeGame(src);
  auto refused = base::moveItem(dst, src);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), base::Kind::exists)) << refused.error().message();
  EXPECT_EQ(tree(src), kGame);
  EXPECT_EQ(tree(dst), kGame);
}

// The removal of the source stops half way: the source is whole again afterwards,
// from the copy, and the copy is gone; the error says what failed.
TEST(OsMove, AFailedRemovalPutsTheSourceBack) {
  auto vols = twoVolumes();
  if (!vols) GTEST_SKIP() << "no two volumes here";
  Scratch a(vols->first), b(vols->second);
  fs::path src = a.path() / pathFromUtf8("Spiel ä"), dst = b.path() / pathFromUtf8("Ziel 中");
  makeGame(src);
  auto removeHalf = [&src](const fs::path& p) -> base::Result<void> {
    if (p != src) return base::removeTree(p);
    fs::remove_all(p / pathFromUtf8("Daten ß"));
    fs::remove(p / "spiel.exe");
    return base::fail("entfernen fehlgeschlagen: spiel.exe in Benutzung");
  };
  auto r = base::moveItem(src, dst, removeHalf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("spiel.exe in Benutzung"), std::string::npos) << r.error().message();
  EXPECT_EQ(tree(src), kGame);
  EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
