#include "install/installer.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "base/log.h"
#include "base/os_move.h"
#include "base/timefmt.h"
#include "base/utf8_path.h"
#include "support/other_volume.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using install::Installer;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Every file below root with its content; links as "-> target".
Tree treeOf(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = base::utf8Generic(it->path().lexically_relative(root));
    if (it->is_symlink()) out[rel] = "-> " + base::utf8Generic(fs::read_symlink(it->path()));
    else if (it->is_regular_file()) out[rel] = readText(it->path());
  }
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(base::utf8(it->path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    game = tmp / "game";
    fs::create_directories(game);
    inst.Dir = game;
    inst.now = [this] { return clock; };
  }

  // A ZIP package holding the files.
  fs::path package(const std::string& name, const Tree& files) {
    std::vector<testarchive::ZipEntry> entries;
    for (auto& [path, content] : files) entries.push_back({.name = path, .data = content, .unixMode = testarchive::kUnixFile | 0644});
    fs::path p = tmp / name;
    testarchive::writeBytes(p, testarchive::buildZip(entries));
    return p;
  }

  void stage(const std::string& version, const Tree& files) {
    auto dir = inst.Stage(package("p-" + version + ".zip", files), version);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, inst.state("staged", version));
    ASSERT_TRUE(inst.MarkComplete(version));
  }

  // The game folder without the state folder.
  Tree gameFiles() {
    Tree t = treeOf(game);
    std::erase_if(t, [](auto& kv) { return kv.first.starts_with(".velkran-update/"); });
    return t;
  }

  TempDir tmp;
  fs::path game;
  Installer inst;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
};

TEST_F(Apply, SwapsTopLevelItemsAndKeepsTheRest) {
  writeText(game / "game.bin", "old game");
  writeText(game / "data/old-only.txt", "old data");
  writeText(game / "saves/slot1", "my save");
  writeText(game / ".velkran-update/downloads/game-1.0.0.zip.part", "partial");
  stage("1.0.0", {{"game.bin", "new game"},
                  {"data/new.txt", "new data"},
                  {".complete", "from the package"},
                  {".velkran-update/installed.json", "{\"version\":\"9.9.9\"}"}});

  auto r = inst.Apply("1.0.0", "linux");
  ASSERT_TRUE(r) << r.error().message();

  // Folders are swapped whole, not merged; items the package lacks stay.
  EXPECT_EQ(gameFiles(), (Tree{{"game.bin", "new game"}, {"data/new.txt", "new data"}, {"saves/slot1", "my save"}}));
  EXPECT_FALSE(fs::exists(inst.state("staged", "1.0.0")));
  EXPECT_FALSE(fs::exists(inst.state("downloads")));
  auto backups = names(inst.state("backup"));
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(treeOf(inst.state("backup", backups[0])),
            (Tree{{"game.bin", "old game"}, {"data/old-only.txt", "old data"}}));

  EXPECT_EQ(inst.InstalledVersion(), "1.0.0");
  std::string text = readText(inst.state("installed.json"));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.0.0\",\n  \"platform\": \"linux\",\n  \"installed_at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(inst.state("installed.json")).permissions(), fs::perms(0644));
  }
  install::Installed rec;
  ASSERT_TRUE(base::decodeText(text, rec));
  auto at = base::parseRFC3339(rec.InstalledAt);
  ASSERT_TRUE(at) << rec.InstalledAt;
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*at), std::chrono::floor<std::chrono::microseconds>(clock));

  // The swap record stays, marked applied, until the caller settles it; it names
  // the package's items without the installer's own.
  install::Swap swap;
  ASSERT_TRUE(base::decodeText(readText(inst.state("apply.json")), swap));
  EXPECT_TRUE(swap.Applied);
  EXPECT_EQ(swap.Version, "1.0.0");
  EXPECT_EQ(swap.Platform, "linux");
  EXPECT_EQ(swap.Names, (std::vector<std::string>{"data", "game.bin"}));
  ASSERT_TRUE(inst.Settle());
  EXPECT_FALSE(fs::exists(inst.state("apply.json")));
}

TEST_F(Apply, BackupFolderIsNamedByLocalTime) {
  stage("1.0.0", {{"a", "1"}});
  writeText(game / "a", "0");
  std::tm tm{.tm_sec = 5, .tm_min = 4, .tm_hour = 23, .tm_mday = 9, .tm_mon = 0, .tm_year = 126, .tm_isdst = -1};
  clock = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  ASSERT_TRUE(inst.Apply("1.0.0", "linux"));
  EXPECT_EQ(names(inst.state("backup")), std::vector<std::string>{"20260109-230405"});
}

TEST_F(Apply, RefusesAnIncompleteStage) {
  writeText(game / "a", "old");
  ASSERT_TRUE(inst.Stage(package("p.zip", {{"a", "new"}}), "1.0.0"));
  auto r = inst.Apply("1.0.0", "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: Update 1.0.0 ist nicht vollständig ausgepackt");
  EXPECT_EQ(gameFiles(), (Tree{{"a", "old"}}));
  EXPECT_FALSE(fs::exists(inst.state("backup")));
}

// A move that fails for one chosen source, like a file the running game holds.
struct FailingMove {
  fs::path failFor;
  int calls = 0;
  base::Result<void> operator()(const fs::path& src, const fs::path& dst) {
    calls++;
    if (src == failFor)
      return base::fail(base::Error::errnoError("rename", base::utf8(src), EBUSY));
    return install::moveTree(src, dst);
  }
};

TEST_F(Apply, FailedSwapIsUndoneAndCanBeRetried) {
  struct Case {
    const char* title;
    bool oldSide;  // fail moving the old item away, else moving the new one in
    const char* item;
    std::string message;
  };
  const Case cases[] = {
      {"old item held", true, "c",
       "velkran: c lässt sich nicht ersetzen (läuft das Spiel noch?): rename {game}: Device or resource busy"},
      {"new item refused", false, "c", "velkran: c lässt sich nicht einspielen: rename {staged}: Device or resource busy"},
      {"new item without an old one", false, "d",
       "velkran: d lässt sich nicht einspielen: rename {staged}: Device or resource busy"},
  };
  const Tree old = {{"a", "old a"}, {"b/in-b", "old b"}, {"c", "old c"}, {"keep", "old keep"}};
  const Tree fresh = {{"a", "new a"}, {"b/in-b2", "new b"}, {"c", "new c"}, {"d", "new d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(game);
    for (auto& [p, content] : old) writeText(game / p, content);
    stage("2.0.0", fresh);
    const Tree stagedBefore = treeOf(inst.state("staged", "2.0.0"));

    auto failing = std::make_shared<FailingMove>();
    failing->failFor = c.oldSide ? game / c.item : inst.state("staged", "2.0.0") / c.item;
    inst.moveTree = [failing](const fs::path& s, const fs::path& d) { return (*failing)(s, d); };
    auto r = inst.Apply("2.0.0", "linux");
    ASSERT_FALSE(r);
    // {game} and {staged}: the item's path in the game and in the staged folder.
    std::string want = fmt::format(fmt::runtime(c.message), fmt::arg("game", base::utf8(game / c.item)),
                                   fmt::arg("staged", base::utf8(inst.state("staged", "2.0.0") / c.item)));
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(base::sysCode(r.error()), std::errc::device_or_resource_busy);

    EXPECT_EQ(gameFiles(), old);
    EXPECT_EQ(treeOf(inst.state("staged", "2.0.0")), stagedBefore);
    EXPECT_EQ(inst.InstalledVersion(), "");

    // The staged version is whole: the next try needs no new unpacking.
    inst.moveTree = Installer{}.moveTree;
    auto again = inst.Apply("2.0.0", "linux");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(gameFiles(), (Tree{{"a", "new a"}, {"b/in-b2", "new b"}, {"c", "new c"}, {"d", "new d"}, {"keep", "old keep"}}));
    EXPECT_EQ(inst.InstalledVersion(), "2.0.0");
  }
}

TEST_F(Apply, ApplyCutShortAnywhereIsPutRightByRecover) {
  const Tree old = {{"a", "old a"}, {"b/in-b", "old b"}, {"c", "old c"}, {"keep", "old keep"}};
  const Tree fresh = {{"a", "new a"}, {"b/in-b2", "new b"}, {"c", "new c"}, {"d", "new d"}};
  const Tree applied = {{"a", "new a"}, {"b/in-b2", "new b"}, {"c", "new c"}, {"d", "new d"}, {"keep", "old keep"}};
  // Seven moves: a, b and c out and in, d only in. The program ends before move
  // n; at n = 8, after the last move, when the clean-up begins.
  for (int n = 1; n <= 8; n++) {
    SCOPED_TRACE(fmt::format("ended before step {}", n));
    fs::remove_all(game);
    for (auto& [p, content] : old) writeText(game / p, content);
    stage("2.0.0", fresh);
    writeText(inst.state("downloads", "p-2.0.0.zip"), "package");
    const Tree stagedBefore = treeOf(inst.state("staged", "2.0.0"));

    ASSERT_TRUE(testsupport::runUntilProgramEnd([this, n] {
      Installer cut = inst;
      int moves = 0;
      cut.moveTree = [&moves, n](const fs::path& s, const fs::path& d) {
        if (++moves == n) testsupport::endProgram();
        return install::moveTree(s, d);
      };
      cut.removeTree = [](const fs::path&) -> base::Result<void> { testsupport::endProgram(); };
      (void)cut.Apply("2.0.0", "linux");
    }));
    ASSERT_TRUE(fs::exists(inst.state("apply.json")));

    Installer fresh{.Dir = game};
    auto r = fresh.Recover();
    ASSERT_TRUE(r) << r.error().message();
    if (n == 8) {
      EXPECT_EQ(gameFiles(), applied);
      EXPECT_EQ(inst.InstalledVersion(), "2.0.0");
      EXPECT_FALSE(fs::exists(inst.state("staged", "2.0.0")));
      EXPECT_FALSE(fs::exists(inst.state("downloads")));
      EXPECT_EQ(names(inst.state("backup")).size(), 1u);
      // The apply is in; the steps after it are the caller's, then it settles.
      ASSERT_TRUE(*r);
      EXPECT_TRUE((*r)->Applied);
      EXPECT_EQ((*r)->Names, (std::vector<std::string>{"a", "b", "c", "d"}));
      ASSERT_TRUE(fs::exists(inst.state("apply.json")));
      ASSERT_TRUE(fresh.Settle());
      EXPECT_FALSE(fs::exists(inst.state("apply.json")));
      continue;
    }
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(inst.state("apply.json")));
    EXPECT_EQ(gameFiles(), old);
    EXPECT_EQ(treeOf(inst.state("staged", "2.0.0")), stagedBefore);
    EXPECT_EQ(inst.InstalledVersion(), "");

    ASSERT_TRUE(inst.Apply("2.0.0", "linux"));
    EXPECT_EQ(gameFiles(), applied);
  }
}

TEST_F(Apply, SettleKeepsASwapInProgress) {
  writeText(inst.state("apply.json"),
            R"({"version":"1.0.0","platform":"linux","backup":"20260101-000000","names":["a"],"applied":false})");
  ASSERT_TRUE(inst.Settle());
  EXPECT_TRUE(fs::exists(inst.state("apply.json")));
}

TEST_F(Apply, TwoAppliesKeepOneBackup) {
  // Folders, because a folder cannot be renamed over a full one: the second apply
  // within the same second must not reuse the first one's backup folder.
  writeText(game / "bin/game", "v0");
  stage("1.0.0", {{"bin/game", "v1"}});
  ASSERT_TRUE(inst.Apply("1.0.0", "linux"));
  // The first apply is left unsettled: the next one settles it and goes on.
  stage("1.0.1", {{"bin/game", "v2"}});
  auto r = inst.Apply("1.0.1", "linux");
  ASSERT_TRUE(r) << r.error().message();
  install::Swap swap;
  ASSERT_TRUE(base::decodeText(readText(inst.state("apply.json")), swap));
  EXPECT_EQ(swap.Version, "1.0.1");
  auto backups = names(inst.state("backup"));
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(treeOf(inst.state("backup", backups[0])), (Tree{{"bin/game", "v1"}}));
  EXPECT_EQ(readText(game / "bin/game"), "v2");
  EXPECT_EQ(inst.InstalledVersion(), "1.0.1");
}

TEST_F(Apply, FailedStageLeavesNothing) {
  testarchive::writeBytes(tmp / "bad.zip", testarchive::buildZip({{.name = "../evil", .data = "x"}}));
  auto r = inst.Stage(tmp / "bad.zip", "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: unzulässiger Pfad im Paket: \"../evil\"");
  EXPECT_FALSE(fs::exists(inst.state("staged", "1.0.0")));
  EXPECT_FALSE(fs::exists(tmp / "evil"));
}

// A removal that fails: for clean-ups that the system refuses.
base::Result<void> refuseRemoval(const fs::path& p) { return base::fail(base::Error::errnoError("remove", base::utf8(p), EBUSY)); }
// Its message.
std::string refusal(const fs::path& p) { return refuseRemoval(p).error().message(); }

TEST_F(Apply, FailedCleanUpsAreReported) {
  // After a refused package, the error says that the staged folder stayed.
  testarchive::writeBytes(tmp / "bad.zip", testarchive::buildZip({{.name = "ok", .data = "x"}, {.name = "../evil", .data = "x"}}));
  inst.removeTree = [](const fs::path& p) -> base::Result<void> {
    return p.filename() == "1.0.0" && fs::exists(p / "ok") ? refuseRemoval(p) : base::removeTree(p);
  };
  auto r = inst.Stage(tmp / "bad.zip", "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: unzulässiger Pfad im Paket: \"../evil\"; Aufräumen fehlgeschlagen: " +
                                     refusal(inst.state("staged", "1.0.0")));

  // After a successful apply, the clean-ups that fail are logged and the apply
  // stands.
  std::vector<std::string> logged;
  auto old = base::setLogSink([&logged](std::string_view line) { logged.emplace_back(line); });
  inst.removeTree = base::removeTree;
  writeText(game / "a", "old");
  stage("1.0.0", {{"a", "new"}});
  writeText(inst.state("downloads", "p.zip"), "package");
  inst.removeTree = refuseRemoval;
  auto applied = inst.Apply("1.0.0", "linux");
  base::setLogSink(old);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(readText(game / "a"), "new");
  EXPECT_EQ(inst.InstalledVersion(), "1.0.0");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Aufräumen nach dem Einspielen fehlgeschlagen: " + refusal(inst.state("staged", "1.0.0")),
                        "Aufräumen nach dem Einspielen fehlgeschlagen: " + refusal(inst.state("downloads"))}));
}

TEST_F(Apply, VersionMustBeOnePathElement) {
  for (const char* v : {"", ".", "..", "../1.0.0", "1/0", "1\\0"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(inst.Stage(package("p.zip", {{"a", "x"}}), v));
    EXPECT_FALSE(inst.MarkComplete(v));
    EXPECT_FALSE(inst.Apply(v, "linux"));
  }
  EXPECT_TRUE(names(inst.state()).empty() || names(inst.state()) == std::vector<std::string>{"staged"});
  EXPECT_TRUE(names(inst.state("staged")).empty());
}

TEST_F(Apply, InstalledVersionOfMissingOrBrokenRecord) {
  EXPECT_EQ(inst.InstalledVersion(), "");
  writeText(inst.state("installed.json"), "{not json");
  EXPECT_EQ(inst.InstalledVersion(), "");
  writeText(inst.state("installed.json"), "{\"version\": 3}");
  EXPECT_EQ(inst.InstalledVersion(), "");
  writeText(inst.state("installed.json"), "{\"version\": \"1.2.3\", \"extra\": true}");
  EXPECT_EQ(inst.InstalledVersion(), "1.2.3");
}

TEST_F(Apply, StateFolderDefaultsIntoTheGameFolder) {
  EXPECT_EQ(inst.state(), game / ".velkran-update");
  EXPECT_EQ(inst.state("staged", "1.0.0", ".complete"), game / ".velkran-update/staged/1.0.0/.complete");
  inst.StateDir = tmp / "elsewhere";
  EXPECT_EQ(inst.state("backup"), tmp / "elsewhere/backup");
  EXPECT_EQ(install::DefaultStateDir("spiel"), "");
}

TEST_F(Apply, MarkerHoldsTheVersion) {
  stage("1.2.3", {{"a", "x"}});
  EXPECT_EQ(readText(inst.state("staged", "1.2.3", ".complete")), "1.2.3\n");
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(inst.state("staged", "1.2.3", ".complete")).permissions(), fs::perms(0644));
  }
}

TEST_F(Apply, WritableProbesAndCleansUp) {
  ASSERT_TRUE(inst.Writable());
  EXPECT_TRUE(names(inst.state()).empty());
  // Nobody, not even root, can make files here (no such place on Windows).
  if (testsupport::modeBitsKept()) {
    Installer ro{.Dir = game, .StateDir = "/proc/self"};
    EXPECT_FALSE(ro.Writable());
  }
  Installer underFile{.Dir = game, .StateDir = game / "plain/sub"};
  writeText(game / "plain", "a file, not a folder");
  EXPECT_FALSE(underFile.Writable());
  EXPECT_FALSE(fs::exists(game / "plain/sub"));
  // A read-only folder: Windows lets files be made in one all the same.
  if (testsupport::modeBitsKept() && !testsupport::superUser()) {
    fs::create_directories(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms(0555));
    Installer denied{.Dir = game, .StateDir = tmp / "ro"};
    EXPECT_FALSE(denied.Writable());
    EXPECT_TRUE(names(tmp / "ro").empty());
  }
}

// ---- moves across file systems ----

using OtherVolume = testsupport::OtherVolumeTest;

TEST_F(OtherVolume, MoveTreeCopiesAndRemovesTheSource) {
  fs::path src = tmp / "item";
  writeText(src / "bin/game", "elf");
  fs::permissions(src / "bin/game", fs::perms(0700));
  writeText(src / "data/x.txt", "x");
  fs::permissions(src / "data/x.txt", fs::perms(0600));
  fs::create_directories(src / "empty");
  if (testsupport::symlinksWork()) fs::create_symlink("bin/game", src / "start");
  const Tree before = treeOf(src);

  auto renamed = base::renameItem(src, other / "probe");
  ASSERT_TRUE(renamed && *renamed == base::Renamed::otherVolume);
  auto r = install::moveTree(src, other / "item");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(treeOf(other / "item"), before);
  EXPECT_TRUE(fs::is_directory(other / "item/empty"));
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(other / "item/bin/game").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(other / "item/data/x.txt").permissions(), fs::perms(0644));
  }

  // A single file moves the same way.
  writeText(tmp / "single", "one");
  ASSERT_TRUE(install::moveTree(tmp / "single", other / "single"));
  EXPECT_EQ(readText(other / "single"), "one");
  EXPECT_FALSE(fs::exists(tmp / "single"));
}

TEST_F(OtherVolume, FailedCopyKeepsTheSourceAndLeavesNoHalfCopy) {
  // The copy fails at a named pipe, which Windows does not keep in its file system.
  if (!testsupport::makeFifo(tmp / "probe-pipe")) GTEST_SKIP() << "no named pipes in the file system (Windows)";
  fs::remove(tmp / "probe-pipe");
  fs::path src = tmp / "item";
  writeText(src / "a", "a");
  ASSERT_TRUE(testsupport::makeFifo(src / "pipe"));
  writeText(src / "z", "z");
  auto r = install::moveTree(src, other / "item");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(other / "item"));
  EXPECT_EQ(readText(src / "a"), "a");

  // Never merged into something that is there already.
  fs::remove(src / "pipe");
  writeText(other / "item/old", "old");
  r = install::moveTree(src, other / "item");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::exists)) << r.error().message();
  EXPECT_EQ(treeOf(other / "item"), (Tree{{"old", "old"}}));
  EXPECT_EQ(treeOf(src), (Tree{{"a", "a"}, {"z", "z"}}));
}

// Across file systems the source is removed after the copy. When that removal
// stops half way, the source is put back together from the copy.
TEST_F(OtherVolume, HalfRemovedSourceIsRestored) {
  fs::path game = tmp / "game";
  writeText(game / "a", "old a");
  writeText(game / "b/1", "old b1");
  writeText(game / "b/sub/2", "old b2");
  if (testsupport::symlinksWork()) fs::create_symlink("1", game / "b/link");
  writeText(game / "c", "old c");
  const Tree old = treeOf(game);
  // Takes away part of b, then fails as a file the system will not let go of.
  auto halfRemove = [game](const fs::path& p) -> base::Result<void> {
    if (p != game / "b") return base::removeTree(p);
    fs::remove_all(p / "sub");
    fs::remove(p / "link");
    return refuseRemoval(p / "1");
  };

  // The move on its own: the item is whole where it was and the copy is gone.
  auto r = install::moveTree(game / "b", other / "b", halfRemove);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refusal(game / "b" / "1"));
  EXPECT_EQ(treeOf(game), old);
  EXPECT_FALSE(fs::exists(other / "b"));

  // Within an apply: b cannot be moved away, a is put back, the old version is
  // whole again.
  Installer inst{.Dir = game, .StateDir = other / "state"};
  testarchive::writeBytes(tmp / "p.zip", testarchive::buildZip({{.name = "a", .data = "new a"},
                                                               {.name = "b/1", .data = "new b1"},
                                                               {.name = "c", .data = "new c"}}));
  ASSERT_TRUE(inst.Stage(tmp / "p.zip", "1.0.0"));
  ASSERT_TRUE(inst.MarkComplete("1.0.0"));
  const Tree staged = treeOf(inst.state("staged", "1.0.0"));
  inst.moveTree = [halfRemove](const fs::path& s, const fs::path& d) { return install::moveTree(s, d, halfRemove); };
  auto applied = inst.Apply("1.0.0", "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "velkran: b lässt sich nicht ersetzen (läuft das Spiel noch?): " + refusal(game / "b" / "1"));
  EXPECT_EQ(treeOf(game), old);
  EXPECT_EQ(treeOf(inst.state("staged", "1.0.0")), staged);
  EXPECT_EQ(inst.InstalledVersion(), "");
}

TEST_F(OtherVolume, ApplyWithTheStateFolderElsewhere) {
  fs::path game = tmp / "game";
  writeText(game / "game.bin", "old");
  writeText(game / "saves/s", "save");
  Installer inst{.Dir = game, .StateDir = other / "state"};
  testarchive::writeBytes(tmp / "p.zip", testarchive::buildZip({{.name = "game.bin", .data = "new"},
                                                               {.name = "lib/x.so", .data = "so"}}));
  ASSERT_TRUE(inst.Stage(tmp / "p.zip", "1.0.0"));
  ASSERT_TRUE(inst.MarkComplete("1.0.0"));
  auto r = inst.Apply("1.0.0", "linux");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(treeOf(game), (Tree{{"game.bin", "new"}, {"lib/x.so", "so"}, {"saves/s", "save"}}));
  auto backups = names(inst.state("backup"));
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(treeOf(inst.state("backup", backups[0])), (Tree{{"game.bin", "old"}}));
  EXPECT_FALSE(fs::exists(inst.state("staged", "1.0.0")));
  EXPECT_EQ(inst.InstalledVersion(), "1.0.0");
}

}  // namespace
