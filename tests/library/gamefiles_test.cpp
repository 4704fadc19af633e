#include "library/gamefiles.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8_path.h"
#include "library/test_config.h"
#include "library/types.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using library::GameConfig;
using testsupport::TempDir;
using testsupport::writeText;

enum class Is { File, Exec, Dir, Link };

struct Item {
  std::string path;
  Is kind = Is::File;
  std::string text;  // file content, or the target of a link
};

void make(const fs::path& root, const std::vector<Item>& items) {
  for (const auto& it : items) {
    const fs::path p = root / base::pathFromUtf8(it.path);
    fs::create_directories(p.parent_path());
    switch (it.kind) {
      case Is::Dir:
        fs::create_directories(p);
        break;
      case Is::Link:
        ASSERT_TRUE(testsupport::symlinksWork()) << testsupport::kNoSymlinks;
        fs::create_symlink(it.text, p);
        break;
      case Is::File:
      case Is::Exec:
        writeText(p, it.text);
        fs::permissions(p, it.kind == Is::Exec ? fs::perms(0755) : fs::perms(0644));
        break;
    }
  }
}

std::string product(const std::string& slug) { return R"({"product": ")" + slug + R"("})"; }
std::string bundleConfig(const std::string& app) { return app + "/Contents/Resources/velkran.json"; }

TEST(ReadGameConfig, KeysMatchInAnyLetterCaseAndUnknownKeysAreIgnored) {
  TempDir tmp;
  writeText(tmp / "velkran.json", R"({
    "PRODUCT": "sky-harbor", "Version": "1.2.3", "extra": [1, {"x": 2}],
    "Launch": {"windows": "bin\\game.exe", "Windows": "other.exe", "linux": null},
    "uPdAtE_kEyS": {"k1": "-----BEGIN PUBLIC KEY-----"}
  })");
  auto cfg = library::readGameConfig((tmp / "velkran.json").string());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Product, "sky-harbor");
  EXPECT_EQ(cfg->Version, "1.2.3");
  // Only field names fold; the operating-system words are data and stay exact.
  EXPECT_EQ(cfg->Launch, (std::map<std::string, std::string>{
                             {"Windows", "other.exe"}, {"linux", ""}, {"windows", "bin\\game.exe"}}));
  EXPECT_EQ(cfg->UpdateKeys, (std::map<std::string, std::string>{{"k1", "-----BEGIN PUBLIC KEY-----"}}));

  writeText(tmp / "velkran.json", R"({"launch": null, "update_keys": null, "product": "a", "Product": "b"})");
  cfg = library::readGameConfig((tmp / "velkran.json").string());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, (GameConfig{.Product = "b"}));
}

TEST(ReadGameConfig, WrongTypesAndBrokenJsonMakeTheFileDamaged) {
  const char* texts[] = {
      "",
      R"({"product": )",
      R"([])",
      R"({"product": 5})",
      R"({"VERSION": true})",
      R"({"launch": "game.exe"})",
      R"({"Launch": {"windows": 1}})",
      R"({"update_keys": ["pem"]})",
      // A correct spelling later in the file must not hide the wrong one.
      R"({"product": 5, "PRODUCT": "x"})",
      R"({"product": "x"} trailing)",
  };
  TempDir tmp;
  const auto path = (tmp / "velkran.json").string();
  for (const char* text : texts) {
    writeText(path, text);
    auto cfg = library::readGameConfig(path);
    ASSERT_FALSE(cfg) << text;
    const auto& err = cfg.error();
    EXPECT_TRUE(err.message().starts_with("velkran.json ist beschädigt: json: ")) << err.message();
    ASSERT_NE(err.cause(), nullptr) << text;
    EXPECT_EQ(err.message(), "velkran.json ist beschädigt: " + err.cause()->message());
    EXPECT_FALSE(base::is(err, base::Kind::not_found)) << text;
  }
}

TEST(ReadGameConfig, MissingFileIsTheSystemsNotFound) {
  TempDir tmp;
  auto cfg = library::readGameConfig((tmp / "velkran.json").string());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::is(cfg.error(), base::Kind::not_found));
  EXPECT_EQ(base::sysCode(cfg.error()), std::error_code(ENOENT, std::generic_category()));
}

TEST(ReadGameConfig, OnlyTheFirst256KiBAreDecoded) {
  TempDir tmp;
  const auto path = (tmp / "velkran.json").string();
  // The object closes on the limit's last byte; what follows is never decoded.
  std::string text = R"({"product": "big", "pad": ")";
  text += std::string(library::kMaxGameConfigBytes - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), library::kMaxGameConfigBytes);
  writeText(path, text + "garbage after the limit");
  auto cfg = library::readGameConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Product, "big");

  // The object closes one byte past the limit, so the decoder sees it cut.
  text = R"({"product": "big", "pad": ")";
  text += std::string(library::kMaxGameConfigBytes - text.size() - 1, 'x') + "\"}";
  writeText(path, text);
  cfg = library::readGameConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("velkran.json ist beschädigt: ")) << cfg.error().message();
}

TEST(FindGameConfig, SearchOrderAndWhatStopsIt) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> entries;
    std::string wantProduct;  // empty: an error is expected
    std::string wantPath;     // relative to the game folder
    std::string wantErrPrefix;
  };
  const std::string damaged = "velkran.json ist beschädigt: ";
  const Case cases[] = {
      {"top file wins over a bundle",
       {{"velkran.json", Is::File, product("top")}, {bundleConfig("Game.app"), Is::File, product("bundle")}},
       {}, "top", "velkran.json", ""},
      {"bundles in sorted order",
       {{bundleConfig("B.app"), Is::File, product("b")}, {bundleConfig("A.app"), Is::File, product("a")}},
       {}, "a", bundleConfig("A.app"), ""},
      {"entries choose the bundles",
       {{bundleConfig("B.app"), Is::File, product("b")}, {bundleConfig("A.app"), Is::File, product("a")}},
       {"B.app"}, "b", bundleConfig("B.app"), ""},
      {"bundle without a file is passed over",
       {{"A.app", Is::Dir}, {bundleConfig("b.APP"), Is::File, product("b")}},
       {}, "b", bundleConfig("b.APP"), ""},
      {"damaged top file stops before a valid bundle",
       {{"velkran.json", Is::File, "{"}, {bundleConfig("Game.app"), Is::File, product("bundle")}},
       {}, "", "", damaged},
      {"damaged bundle file stops before the next bundle",
       {{bundleConfig("A.app"), Is::File, R"({"launch": []})"}, {bundleConfig("B.app"), Is::File, product("b")}},
       {}, "", "", damaged},
      {"top entry that is no plain file stops the search",
       {{"velkran.json", Is::Dir}, {bundleConfig("Game.app"), Is::File, product("bundle")}},
       {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make(tmp.path(), c.items);
    auto found = library::FindGameConfig(tmp.path().string(), c.entries);
    if (c.wantProduct.empty()) {
      ASSERT_FALSE(found);
      if (!c.wantErrPrefix.empty())
        EXPECT_TRUE(found.error().message().starts_with(c.wantErrPrefix)) << found.error().message();
      else
        EXPECT_EQ(found.error().message(), (tmp / "velkran.json").string() + " ist keine gewöhnliche Datei.");
      EXPECT_FALSE(base::is(found.error(), base::Kind::not_found));
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->Config.Product, c.wantProduct);
      EXPECT_EQ(base::pathFromUtf8(found->Path), tmp / c.wantPath);
    }
  }
}

TEST(FindGameConfig, NoFileAnywhereIsNotFound) {
  TempDir tmp;
  // A file named like a bundle is no bundle, so its neighbour is never looked at.
  make(tmp.path(), {{"Game.app", Is::File}, {"Game.exe", Is::File}, {"sub/velkran.json", Is::File, product("x")}});
  for (const auto& dir : {tmp.path(), tmp / "no-such-folder"}) {
    auto found = library::FindGameConfig(dir.string(), {});
    ASSERT_FALSE(found) << dir;
    EXPECT_TRUE(base::is(found.error(), base::Kind::not_found)) << found.error().message();
  }
}

TEST(TopEntries, HiddenNamesDroppedAndByteOrder) {
  TempDir tmp;
  make(tmp.path(), {{"b"}, {"B.exe"}, {"a"}, {"Z", Is::Dir}, {"\xc3\xa4"}, {".velkran-update", Is::Dir}, {".complete"}});
  EXPECT_EQ(library::topEntries(tmp.path().string()),
            (std::vector<std::string>{"B.exe", "Z", "a", "b", "\xc3\xa4"}));
  EXPECT_TRUE(library::topEntries((tmp / "missing").string()).empty());
  EXPECT_TRUE(library::topEntries((tmp / "b").string()).empty());
}

TEST(AppEntries, OnlyBundleFoldersAmongTheEntries) {
  if (!testsupport::symlinksWork()) GTEST_SKIP() << testsupport::kNoSymlinks;
  TempDir tmp;
  make(tmp.path(), {{"B.app", Is::Dir},
                    {"a.APP", Is::Dir},
                    {"file.app", Is::File},
                    {"real", Is::Dir},
                    {"Link.app", Is::Link, "real"},
                    {"Dangling.app", Is::Link, "nowhere"},
                    {"sub/x.app", Is::Dir},
                    {".hidden.app", Is::Dir}});
  const auto dir = tmp.path().string();
  EXPECT_EQ(library::appEntries(dir, {}), (std::vector<std::string>{"B.app", "Link.app", "a.APP"}));
  EXPECT_EQ(library::appEntries(dir, {"sub/x.app", "sub\\x.app", "file.app", "B.app", ".hidden.app"}),
            (std::vector<std::string>{".hidden.app", "B.app"}));
}

TEST(InsideDir, AcceptedPathsStayBelowTheFolder) {
  struct Case {
    std::string dir, rel, want;
  };
  // Below the host's root ("/", or the current drive's on Windows).
  const std::string r = librarytest::hostAbs("/");
  const Case cases[] = {
      {r + "games/x", "bin\\game.exe", r + "games/x/bin/game.exe"},
      {r + "games/x", "bin/game.exe", r + "games/x/bin/game.exe"},
      {r + "games/x", "./bin//game.exe", r + "games/x/bin/game.exe"},
      {r + "games/x/", "bin\\.\\game.exe", r + "games/x/bin/game.exe"},
      {r + "games//x/.", "game", r + "games/x/game"},
      {r, "game", r + "game"},
  };
  for (const auto& c : cases) {
    auto full = library::insideDir(c.dir, c.rel);
    ASSERT_TRUE(full) << c.dir << " + " << c.rel << ": " << full.error().message();
    // The host's own separators throughout.
    EXPECT_EQ(*full, base::utf8(base::pathFromUtf8(c.want).make_preferred()));
  }
}

TEST(InsideDir, RefusedPaths) {
  const std::string refused[] = {
      "../game.exe", "C:\\game.exe", "c:game.exe", "\\game.exe", "/game.exe", ".", "", "./", "a/../b.exe",
      "bin\\..\\..\\x", "bin/..", "\\\\server\\share\\game.exe", "//server/share/game.exe",
      std::string("..\0/x", 5), std::string("game\0.exe", 9),
  };
  for (const auto& rel : refused) {
    auto full = library::insideDir("/games/x", rel);
    ASSERT_FALSE(full) << base::quote(rel) << " gave " << *full;
    EXPECT_EQ(full.error().message(), "unzulässiger Startpfad im Spiel: " + base::quote(rel));
  }
  EXPECT_EQ(library::insideDir("/games/x", "C:\\game.exe").error().message(),
            R"(unzulässiger Startpfad im Spiel: "C:\\game.exe")");
}

TEST(LaunchTarget, ConfigurationEntryOrGuess) {
  const std::string noProgram = "Im Spielordner ist kein Programm zum Starten zu finden.";
  using Launch = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::optional<Launch> launch;  // none: no configuration
    std::vector<std::string> entries;
    std::string os;
    std::string want;  // relative to the game folder
    std::string wantErr;
  };
  const std::string hostWord = library::buildPlatform();
  const Case cases[] = {
      {"windows: velkran.exe is never the game",
       {{"Game.exe"}, {"velkran.exe"}, {"readme.txt"}}, {}, {}, "windows", "Game.exe", ""},
      {"windows: two programs, no guess", {{"Game.exe"}, {"Setup.exe"}}, {}, {}, "windows", "", noProgram},
      {"windows: the name keeps its letter case", {{"GAME.EXE"}}, {}, {}, "windows", "GAME.EXE", ""},
      {"windows: a name beyond ASCII", {{"Späß-中.exe"}, {"liesmich.txt"}}, {}, {}, "windows", "Späß-中.exe", ""},
      {"windows: a folder named .exe is no candidate", {{"tools.exe", Is::Dir}}, {}, {}, "windows", "", noProgram},
      {"windows: a folder named .exe does not count against the file",
       {{"tools.exe", Is::Dir}, {"run.exe"}}, {}, {}, "windows", "run.exe", ""},
      {"windows: subfolders are not searched", {{"bin/game.exe"}}, {}, {}, "windows", "", noProgram},
      {"windows: entries limit the guess", {{"a.exe"}, {"b.exe"}}, {}, {"a.exe"}, "windows", "a.exe", ""},
      {"windows: a missing entry is passed over",
       {{"a.exe"}}, {}, {"gone.exe", "a.exe"}, "windows", "a.exe", ""},
      {"configured path with backslashes", {{"bin/game.exe"}, {"Other.exe"}},
       Launch{{"windows", "bin\\game.exe"}}, {}, "windows", "bin/game.exe", ""},
      {"empty configured path falls back to the guess",
       {{"Game.exe"}}, Launch{{"windows", ""}}, {}, "windows", "Game.exe", ""},
      {"entry for another word falls back to the guess",
       {{"Game.exe"}}, Launch{{"linux", "game"}}, {}, "windows", "Game.exe", ""},
      {"configured path missing", {{"Game.exe"}}, Launch{{"windows", "bin\\game.exe"}}, {}, "windows", "",
       "bin\\game.exe fehlt im Spielordner – bitte neu installieren."},
      {"configured path is a folder", {{"bin", Is::Dir}}, Launch{{"windows", "bin"}}, {}, "windows", "",
       "bin ist kein Programm."},
      {"configured path leaves the folder", {{"Game.exe"}}, Launch{{"windows", "../game.exe"}}, {}, "windows", "",
       R"(unzulässiger Startpfad im Spiel: "../game.exe")"},
      {"darwin: the key is macos, not darwin",
       {{"Game.app", Is::Dir}, {"Tools/run", Is::Exec}}, Launch{{"darwin", "Tools/run"}}, {}, "darwin",
       "Game.app", ""},
      {"darwin: a bundle from the macos key",
       {{"Game.app", Is::Dir}, {"Other.app", Is::Dir}}, Launch{{"macos", "Other.app"}}, {}, "darwin",
       "Other.app", ""},
      {"darwin: a plain file inside a bundle", {{"Game.app/Contents/MacOS/game", Is::Exec}},
       Launch{{"macos", "Game.app/Contents/MacOS/game"}}, {}, "darwin", "Game.app/Contents/MacOS/game", ""},
      {"darwin: a plain file named like a bundle", {{"Fake.APP"}}, Launch{{"macos", "Fake.APP"}}, {}, "darwin",
       "", "Fake.APP ist kein Programm."},
      {"darwin: a bundle beyond ASCII", {{"Zauberwürfel.app", Is::Dir}}, {}, {}, "darwin", "Zauberwürfel.app", ""},
      {"darwin: two bundles, no guess", {{"A.app", Is::Dir}, {"B.app", Is::Dir}}, {}, {}, "darwin", "", noProgram},
      {"linux: the one executable, shared libraries and velkran skipped",
       {{"game.x86_64", Is::Exec}, {"libgame.so.1", Is::Exec}, {"libfoo.so", Is::Exec}, {"run.sh"},
        {"velkran", Is::Exec}, {"data", Is::Dir}},
       {}, {}, hostWord, "game.x86_64", ""},
      {"linux: a link to an executable is followed",
       {{"bin/real", Is::Exec}, {"start", Is::Link, "bin/real"}, {"broken", Is::Link, "nowhere"}}, {}, {},
       hostWord, "start", ""},
      {"linux: two executables, no guess", {{"game", Is::Exec}, {"launcher.sh", Is::Exec}}, {}, {}, hostWord, "",
       noProgram},
      {"linux: no execute bit, no candidate", {{"game"}, {"Game.exe"}}, {}, {}, hostWord, "", noProgram},
      {"linux: the build's word reads its own key", {{"bin/game", Is::Exec}, {"other", Is::Exec}},
       Launch{{hostWord, "bin/game"}, {"windows", "other"}}, {}, hostWord, "bin/game", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Unix words' rules go by execute bits, which Windows files do not have.
    if (std::string_view(c.name).starts_with("linux:") && !testsupport::modeBitsKept()) {
      std::printf("skipped \"%s\": %s\n", c.name, testsupport::kNoModeBits);
      continue;
    }
    TempDir tmp;
    make(tmp.path(), c.items);
    std::optional<GameConfig> cfg;
    if (c.launch) cfg = GameConfig{.Launch = *c.launch};
    auto target = library::LaunchTarget(tmp.path().string(), cfg ? &*cfg : nullptr, c.entries, c.os);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(target) << target.error().message();
      EXPECT_EQ(base::pathFromUtf8(*target), tmp.path() / base::pathFromUtf8(c.want));
    } else {
      ASSERT_FALSE(target) << *target;
      EXPECT_EQ(target.error().message(), c.wantErr);
    }
  }
}

TEST(LaunchTarget, FolderThatCannotBeListed) {
  TempDir tmp;
  make(tmp.path(), {{"Game.exe"}});
  for (const auto& dir : {tmp / "missing", tmp / "Game.exe"}) {
    EXPECT_EQ(library::guessLaunch(dir.string(), {}, "windows"), "");
    auto target = library::LaunchTarget(dir.string(), nullptr, {}, "windows");
    ASSERT_FALSE(target) << *target;
    EXPECT_EQ(target.error().message(), "Im Spielordner ist kein Programm zum Starten zu finden.");
  }
}

}  // namespace
