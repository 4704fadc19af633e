// The check logic through the fake system.
#include "checks/checks.h"

#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "fake_system.h"
#include "support/tempdir.h"

namespace {

using checks::ElevatedOutcome;
using checks::RegRoot;
using checkstest::FakeSystem;
using testsupport::TempDir;
namespace fs = std::filesystem;

const std::string kMic = checks::kMicrophoneKey;
const std::string kTarget = "/spiele/sternfall/bin/sternfall";
// A program path that is absolute on this system, with a blank in it.
#ifdef _WIN32
const std::string kAbsTarget = "C:\\Spiele\\s\\Stern Fall.exe";
#else
const std::string kAbsTarget = "/spiele/s/Stern Fall.x86_64";
#endif

std::vector<std::string> actionIDs(const checks::Check& c) {
  std::vector<std::string> out;
  if (c.Actions)
    for (const auto& a : *c.Actions) out.push_back(a.ID);
  return out;
}

TEST(Checks, NothingToDoOnAQuietSystem) {
  FakeSystem sys;
  sys.marked = {"/spiele/sternfall/readme.txt"};  // another file's mark does not count
  auto cs = checks::checks(sys, "sternfall", "Sternfall", "/spiele/sternfall", kTarget);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(base::dumpCompact(base::toJson(cs[0])),
            R"j({"id":"smartscreen","title":"SmartScreen / Mark-of-the-Web","status":"ok",)j"
            R"j("detail":"Keine Markierung – Windows startet das Spiel ohne SmartScreen-Warnung.","actions":null})j");
  EXPECT_EQ(base::dumpCompact(base::toJson(cs[1])),
            R"j({"id":"mikrofon","title":"Mikrofon (Sprachchat)","status":"ok",)j"
            R"j("detail":"Desktop-Apps dürfen das Mikrofon benutzen.",)j"
            R"j("actions":[{"id":"mikrofon_einstellungen","label":"Mikrofon-Einstellungen öffnen","admin":false}]})j");
  EXPECT_EQ(base::dumpCompact(base::toJson(cs[2])),
            R"j({"id":"firewall","title":"Firewall (eingehende Verbindungen)","status":"hinweis",)j"
            R"j("detail":"Nur nötig, wenn du selbst ein Spiel im Heimnetz hostest. Sonst fragt Windows beim ersten )j"
            R"j(Mal – oder du trägst die Regel jetzt ein (nur privates Netzwerk).",)j"
            R"j("actions":[{"id":"firewall_erlauben","label":"Regel eintragen","admin":true}]})j");
  // The firewall is asked with five separate arguments.
  ASSERT_EQ(sys.runs.size(), 1u);
  EXPECT_EQ(sys.runs[0].program, "netsh.exe");
  EXPECT_EQ(sys.runs[0].args,
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Velkran - Sternfall"}));
}

TEST(Checks, MarkedTargetAndExistingRule) {
  FakeSystem sys;
  sys.marked = {kTarget};
  sys.runResult = 0;
  auto cs = checks::checks(sys, "sternfall", "Sternfall: Ära (II)", "/spiele/sternfall", kTarget);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].Status, "problem");
  EXPECT_EQ(cs[0].Detail, "Das Spiel ist als „aus dem Internet“ markiert – SmartScreen kann beim Start warnen.");
  ASSERT_TRUE(cs[0].Actions);
  EXPECT_EQ(*cs[0].Actions, (std::vector<checks::Action>{{"motw_entfernen", "Markierung entfernen", false}}));
  EXPECT_EQ(cs[2].Status, "ok");
  EXPECT_EQ(cs[2].Detail, "Regel „Velkran - Sternfall Ära II“ erlaubt eingehende Verbindungen im privaten Netzwerk.");
  EXPECT_EQ(*cs[2].Actions, (std::vector<checks::Action>{{"firewall_entfernen", "Regel entfernen", true}}));
}

TEST(Checks, NetshThatCannotRunOrFailsMeansNoRule) {
  for (base::Result<int> r : {base::Result<int>(2), base::Result<int>(base::fail("nicht gefunden"))}) {
    FakeSystem sys;
    sys.runResult = r;
    EXPECT_EQ(checks::checks(sys, "", "X", "/x", "/x/x")[2].Status, "hinweis");
  }
}

// A system without the Windows firewall asks nothing, even where a run would say
// that the rule exists.
TEST(Checks, WithoutTheFirewallNothingIsRunAndNoRuleExists) {
  FakeSystem sys;
  sys.firewall = false;
  sys.runResult = 0;
  auto cs = checks::checks(sys, "sternfall", "Sternfall", "/spiele/sternfall", kTarget);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[2].Status, "hinweis");
  EXPECT_EQ(actionIDs(cs[2]), (std::vector<std::string>{"firewall_erlauben"}));
  EXPECT_FALSE(checks::ruleExists(sys, "Velkran - Sternfall"));
  EXPECT_TRUE(sys.runs.empty());
}

TEST(Checks, MicrophoneFirstDenyDecides) {
  const std::string device =
      "Der Mikrofonzugriff ist für dieses Gerät ausgeschaltet (Einstellungen → Datenschutz → Mikrofon, braucht "
      "Administrator).";
  const std::string user = "„Zugriff auf das Mikrofon“ ist ausgeschaltet – ohne geht kein Sprachchat.";
  const std::string apps =
      "„Desktop-Apps den Zugriff auf das Mikrofon erlauben“ ist ausgeschaltet – ohne geht kein Sprachchat.";
  const std::string ok = "Desktop-Apps dürfen das Mikrofon benutzen.";
  struct Case {
    std::string a, b, c, detail;
  } cases[] = {
      {"Deny", "Deny", "Deny", device}, {"", "deny", "Deny", user}, {"Allow", "Allow", "DENY", apps},
      {"Allow", "", "", ok},            {"Denied", " Deny", "", ok}, {"", "", "", ok},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.registry[{RegRoot::LocalMachine, kMic}] = c.a;
    sys.registry[{RegRoot::CurrentUser, kMic}] = c.b;
    sys.registry[{RegRoot::CurrentUser, kMic + "\\NonPackaged"}] = c.c;
    auto mic = checks::checks(sys, "", "X", "/x", "/x/x")[1];
    EXPECT_EQ(mic.Detail, c.detail) << c.a << "|" << c.b << "|" << c.c;
    EXPECT_EQ(mic.Status, c.detail == ok ? "ok" : "problem");
    EXPECT_EQ(actionIDs(mic), std::vector<std::string>{"mikrofon_einstellungen"});
  }
  // The key really is the privacy store's.
  EXPECT_EQ(kMic,
            "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone");
}

TEST(SafeName, KeepsOnlyAllowedCharacters) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Sternfall: Die Rückkehr [Beta]", "Sternfall Die Rückkehr Beta"},
      {"Größe_ÄÖÜ äöü ß-1.0!", "Größe_ÄÖÜ äöü ß-1.0!"},
      {"\"; rm -rf / & echo \"", " rm -rf   echo "},
      {"日本語", "Spiel"},
      {"", "Spiel"},
      {"é\xff", "Spiel"},
      {std::string(59, 'a') + "üxyz", std::string(59, 'a') + "ü"},
      {"::" + std::string(70, 'b'), std::string(60, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::safeName(c.title), c.want) << c.title;
  EXPECT_EQ(checks::ruleName("???"), "Velkran - Spiel");
}

TEST(Run, FirewallParameterTexts) {
  FakeSystem sys;
  sys.elevated = {.kind = ElevatedOutcome::Kind::exited, .exitCode = 0};
  ASSERT_TRUE(checks::run(sys, "sternfall", "Stern: fall", "/spiele/s", kAbsTarget, "firewall_erlauben"));
  ASSERT_TRUE(checks::run(sys, "sternfall", "Stern: fall", "/spiele/s", "/spiele/s/x", "firewall_entfernen"));
  ASSERT_EQ(sys.elevatedStarts.size(), 2u);
  EXPECT_EQ(sys.elevatedStarts[0].first, "netsh.exe");
  EXPECT_EQ(sys.elevatedStarts[0].second,
            "advfirewall firewall add rule name=\"Velkran - Stern fall\" dir=in action=allow "
            "program=\"" + kAbsTarget + "\" enable=yes profile=private");
  EXPECT_EQ(sys.elevatedStarts[1].second, "advfirewall firewall delete rule name=\"Velkran - Stern fall\"");
  EXPECT_EQ(sys.elevatedWaits[0], std::chrono::milliseconds(120000));
}

TEST(Run, BadProgramPathRunsNothing) {
  for (std::string target : {"/spiele/s/\"x\" & calc", "spiel/x", ""}) {
    FakeSystem sys;
    auto r = checks::run(sys, "s", "S", "/spiele/s", target, "firewall_erlauben");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "Ungültiger Programmpfad.");
    EXPECT_TRUE(sys.elevatedStarts.empty());
  }
}

TEST(Run, ElevatedOutcomes) {
  using K = ElevatedOutcome::Kind;
  struct Case {
    ElevatedOutcome outcome;
    std::string want;  // empty: success
  } cases[] = {
      {{.kind = K::declined}, "Abgebrochen."},
      {{.kind = K::failed, .error = "Zugriff verweigert"}, "Start mit Administratorrechten fehlgeschlagen: Zugriff verweigert"},
      {{.kind = K::timeout}, "Keine Antwort von netsh."},
      {{.kind = K::exited, .exitCode = 1}, "netsh meldet Fehler 1."},
      {{.kind = K::exited, .exitCode = 0xFFFFFFFFu}, "netsh meldet Fehler 4294967295."},
      {{.kind = K::exited, .exitCode = 0}, ""},
      {{.kind = K::done}, ""},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.elevated = c.outcome;
    auto r = checks::run(sys, "s", "S", "/s", "/s/x", "firewall_entfernen");
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
  // A declined prompt leaves the rule missing: the check stays a hint.
  FakeSystem sys;
  sys.elevated = {.kind = K::declined};
  auto declined = checks::run(sys, "s", "S", "/s", kAbsTarget, "firewall_erlauben");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "Abgebrochen.");
  EXPECT_EQ(checks::checks(sys, "s", "S", "/s", kAbsTarget)[2].Status, "hinweis");
}

TEST(Run, MicrophoneSettingsAndUnknownAction) {
  FakeSystem sys;
  EXPECT_TRUE(checks::run(sys, "s", "S", "/s", "/s/x", "mikrofon_einstellungen"));
  EXPECT_EQ(sys.opened, std::vector<std::string>{"ms-settings:privacy-microphone"});
  sys.openResult = base::fail("kein Programm");
  auto failed = checks::run(sys, "s", "S", "/s", "/s/x", "mikrofon_einstellungen");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "kein Programm");
  for (std::string id : {"", "MOTW_ENTFERNEN", "firewall"}) {
    auto r = checks::run(sys, "s", "S", "/s", "/s/x", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unbekannte Aktion.");
  }
  EXPECT_EQ(sys.opened.size(), 2u);
  EXPECT_TRUE(sys.elevatedStarts.empty());
}

// A game folder: files a, b/c, b/d, e and, where the system makes links, a link
// to a file outside.
struct Game {
  TempDir tmp;
  fs::path dir = tmp / "spiel";
  const bool links = testsupport::symlinksWork();
  std::string p(const std::string& rel) const { return base::utf8((dir / base::pathFromUtf8(rel)).make_preferred()); }
  Game() {
    for (auto rel : {"a", "b/c", "b/d", "e"}) testsupport::writeText(dir / rel, rel);
    testsupport::writeText(tmp / "draussen", "x");
    if (links) fs::create_symlink(tmp / "draussen", dir / "link");
  }
};

TEST(Run, RemoveMarksWalksInOrderAndStopsAtTheFirstFailure) {
  Game g;
  FakeSystem sys;
  std::string outside = base::utf8(g.tmp / "draussen");
  sys.marked = {g.p("a"), g.p("b/c"), g.p("b/d"), g.p("e"), g.p("link"), g.p("b"), outside};
  sys.failRemove[g.p("b/d")] = "Zugriff verweigert";
  auto r = checks::run(sys, "s", "S", base::utf8(g.dir), g.p("a"), "motw_entfernen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "d: Zugriff verweigert");
  EXPECT_EQ(sys.removed, (std::vector<std::string>{g.p("a"), g.p("b/c")}));

  sys.failRemove.clear();
  ASSERT_TRUE(checks::run(sys, "s", "S", base::utf8(g.dir), g.p("a"), "motw_entfernen"));
  // Folders, links and what links point to are passed over.
  EXPECT_EQ(sys.marked, (std::set<std::string>{g.p("link"), g.p("b"), outside}));

  auto missing = checks::removeZoneIDs(sys, base::utf8(g.tmp / "fehlt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::Kind::not_found));
}

// A file removed while the walk runs (after its folder was read) is passed over.
TEST(Run, RemoveMarksPassesOverFilesGoneDuringTheWalk) {
  Game g;
  FakeSystem sys;
  sys.marked = {g.p("a"), g.p("b/c"), g.p("e")};
  sys.onRemove = [&](const std::string& file) {
    if (file == g.p("a")) fs::remove(g.dir / "e");
  };
  ASSERT_TRUE(checks::run(sys, "s", "S", base::utf8(g.dir), g.p("a"), "motw_entfernen"));
  EXPECT_EQ(sys.removed, (std::vector<std::string>{g.p("a"), g.p("b/c")}));
}

TEST(AfterInstall, OnlyThePackagesEntries) {
  Game g;
  FakeSystem sys;
  sys.marked = {g.p("a"), g.p("b/c"), g.p("b/d"), g.p("e")};
  sys.failRemove[g.p("b/c")] = "kaputt";  // one entry's failure does not stop the next
  checks::AfterInstall(sys, base::utf8(g.dir), {"b", "fehlt", "", "..", "e"});
  EXPECT_EQ(sys.marked, (std::set<std::string>{g.p("a"), g.p("b/c"), g.p("b/d")}));
}

}  // namespace
