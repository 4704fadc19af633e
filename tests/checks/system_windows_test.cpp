// The Windows system layer: download marks as real "Zone.Identifier" streams, the
// system's own registry, and a stand-in netsh.exe (tests/checks/stand_in_netsh.cpp)
// found on the search path the way the layer finds the firewall's tool. On Windows
// itself the elevated starts ask for the administrator prompt; under Wine they run.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "base/utf8_path.h"
#include "base/win32_text.h"
#include "checks/checks.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using base::win32::widen;
using checks::RegRoot;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

std::string u8(const fs::path& p) { return base::utf8(fs::path(p).make_preferred()); }

const char kZoneData[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

void mark(const fs::path& p) {
  HANDLE h = ::CreateFileW((p.wstring() + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << u8(p) << ": " << base::win32::message(::GetLastError());
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, kZoneData, sizeof kZoneData - 1, &written, nullptr));
  ::CloseHandle(h);
}

bool marked(const fs::path& p) {
  return ::GetFileAttributesW((p.wstring() + L":Zone.Identifier").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Wine's prefix belongs to the tests; a Windows machine's registry is the user's.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

HKEY rootKey(RegRoot root) { return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// A registry key of its own below HKCU\Software (or HKLM\Software), removed with
// everything below it at the end.
class TestKey {
 public:
  explicit TestKey(RegRoot root, std::string path = "") : root_(root) {
    path_ = path.empty() ? "Software\\Velkran-Test-" + std::to_string(std::random_device{}()) : std::move(path);
  }
  ~TestKey() { ::RegDeleteTreeW(rootKey(root_), widen(path_).c_str()); }
  const std::string& path() const { return path_; }

  // Writes the value (type and raw bytes) into the key's sub-key sub (empty: the key).
  void set(const std::string& sub, const std::string& name, DWORD type, const void* data, DWORD size) const {
    HKEY k = nullptr;
    std::string full = sub.empty() ? path_ : path_ + "\\" + sub;
    ASSERT_EQ(::RegCreateKeyExW(rootKey(root_), widen(full).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                                nullptr),
              ERROR_SUCCESS)
        << full;
    ASSERT_EQ(::RegSetValueExW(k, widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  void text(const std::string& sub, const std::string& value, DWORD type = REG_SZ) const {
    std::wstring w = widen(value);
    set(sub, "Value", type, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }

 private:
  RegRoot root_;
  std::string path_;
};

TEST(WindowsSystem, MarkIsTheZoneIdentifierStream) {
  TempDir tmp;
  const fs::path game = tmp.path() / base::pathFromUtf8("Spiele ä中");
  const fs::path exe = game / base::pathFromUtf8("Größe é.exe");
  writeText(exe, "MZ");
  checks::System& sys = checks::hostSystem();
  EXPECT_FALSE(sys.streamExists(u8(exe)));
  mark(exe);
  EXPECT_TRUE(sys.streamExists(u8(exe)));
  auto cs = checks::checks(sys, "s", "S", u8(game), u8(exe));
  EXPECT_EQ(cs[0].Status, "problem");

  ASSERT_TRUE(sys.removeStream(u8(exe)));
  EXPECT_FALSE(marked(exe));
  EXPECT_EQ(testsupport::readText(exe), "MZ");  // the file itself is untouched
  EXPECT_EQ(checks::checks(sys, "s", "S", u8(game), u8(exe))[0].Status, "ok");
  EXPECT_TRUE(sys.removeStream(u8(exe)));  // nothing left to remove
  auto gone = sys.removeStream(u8(game / "fehlt.exe"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), base::Kind::not_found)) << gone.error().message();
}

TEST(WindowsMarks, AfterInstallTouchesOnlyThePackage) {
  TempDir tmp;
  const fs::path game = tmp.path() / base::pathFromUtf8("spiel ß");
  const char* files[] = {"bin/sub/spiel.exe", "bin/lib.dll", "daten.pak", "eigene.txt", "bin2/x", "bin/ä中.dat"};
  for (auto rel : files) {
    writeText(game / base::pathFromUtf8(rel), rel);
    mark(game / base::pathFromUtf8(rel));
  }
  checks::AfterInstall(u8(game), {"bin", "daten.pak"});
  EXPECT_FALSE(marked(game / "bin/sub/spiel.exe"));
  EXPECT_FALSE(marked(game / "bin/lib.dll"));
  EXPECT_FALSE(marked(game / base::pathFromUtf8("bin/ä中.dat")));
  EXPECT_FALSE(marked(game / "daten.pak"));
  EXPECT_TRUE(marked(game / "eigene.txt"));  // the user's file beside the package
  EXPECT_TRUE(marked(game / "bin2/x"));      // a name that only begins like an entry

  ASSERT_TRUE(checks::run(checks::hostSystem(), "s", "S", u8(game), u8(game / "bin/sub/spiel.exe"), "motw_entfernen"));
  EXPECT_FALSE(marked(game / "eigene.txt"));
  EXPECT_FALSE(marked(game / "bin2/x"));
  for (auto rel : files) EXPECT_EQ(testsupport::readText(game / base::pathFromUtf8(rel)), rel);
}

TEST(WindowsSystem, RegistryValues) {
  checks::System& sys = checks::hostSystem();
  TestKey key(RegRoot::CurrentUser);
  const DWORD one = 1;
  const wchar_t unended[] = {L'D', L'e', L'n', L'y'};  // a text stored without its NUL
  key.text("sz", "Deny");
  key.text("expand", "deny", REG_EXPAND_SZ);
  key.text("umlaut", "Zugriff für ä中");
  key.set("dword", "Value", REG_DWORD, &one, sizeof one);
  key.set("binary", "Value", REG_BINARY, L"Deny", 10);
  key.set("unended", "Value", REG_SZ, unended, sizeof unended);
  key.set("othername", "Wert", REG_SZ, L"Deny", 10);
  key.text("", "Allow");
  struct Case {
    std::string sub, want;
  } cases[] = {
      {"sz", "Deny"}, {"expand", "deny"}, {"umlaut", "Zugriff für ä中"}, {"dword", ""}, {"binary", ""},
      {"unended", "Deny"}, {"othername", ""}, {"fehlt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys.regValue(RegRoot::CurrentUser, key.path() + "\\" + c.sub), c.want) << c.sub;
  EXPECT_EQ(sys.regValue(RegRoot::CurrentUser, key.path()), "Allow");
  // The same path under the other root is another key.
  EXPECT_EQ(sys.regValue(RegRoot::LocalMachine, key.path() + "\\sz"), "");
}

// The microphone check against the real privacy keys, in Wine's prefix only: on
// Windows these are the user's own switches.
TEST(WindowsSystem, MicrophoneCheckReadsTheRegistry) {
  if (!underWine()) GTEST_SKIP() << "changes the machine's microphone switches; only in Wine's prefix";
  checks::System& sys = checks::hostSystem();
  const std::string mic = checks::kMicrophoneKey;
  TestKey device(RegRoot::LocalMachine, mic), user(RegRoot::CurrentUser, mic);
  auto detail = [&] { return checks::checks(sys, "s", "S", "C:\\s", "C:\\s\\s.exe")[1]; };
  EXPECT_EQ(detail().Status, "ok");
  user.text("NonPackaged", "DENY");
  EXPECT_EQ(detail().Detail,
            "„Desktop-Apps den Zugriff auf das Mikrofon erlauben“ ist ausgeschaltet – ohne geht kein Sprachchat.");
  user.text("", "deny");
  EXPECT_EQ(detail().Detail, "„Zugriff auf das Mikrofon“ ist ausgeschaltet – ohne geht kein Sprachchat.");
  device.text("", "Deny");
  auto c = detail();
  EXPECT_EQ(c.Status, "problem");
  EXPECT_EQ(c.Detail,
            "Der Mikrofonzugriff ist für dieses Gerät ausgeschaltet (Einstellungen → Datenschutz → Mikrofon, braucht "
            "Administrator).");
}

// The stand-in netsh.exe in a folder of its own (with a blank and letters beyond
// ASCII in its name) at the front of the search path, with its rules and log.
class StandInNetsh : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path bin = tmp.path() / base::pathFromUtf8("Prüf Programme 中");
  fs::path rules = tmp / "regeln.txt";
  fs::path log = tmp / "aufrufe.txt";
  std::optional<ScopedEnv> path, rulesEnv, logEnv;

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(VELKRAN_STAND_IN_NETSH, bin / "netsh.exe");
    path.emplace("PATH", u8(bin) + ";" + base::getEnv("PATH").value_or(""));
    rulesEnv.emplace("VELKRAN_NETSH_RULES", u8(rules));
    logEnv.emplace("VELKRAN_NETSH_LOG", u8(log));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = testsupport::readText(log);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
};

// Add, find and delete a rule: each start of netsh gets its arguments as the
// checks meant them, the rule name with its umlaut and blanks as one argument.
TEST_F(StandInNetsh, FirewallRuleRoundTrip) {
  checks::System& sys = checks::hostSystem();
  const std::string target = u8(tmp.path() / base::pathFromUtf8("Spiel é/Stern Fall.exe"));
  const std::string title = "Sternfall: Ära (II)";
  auto firewall = [&] { return checks::checks(sys, "sternfall", title, u8(tmp.path()), target)[2]; };

  EXPECT_EQ(firewall().Status, "hinweis");
  ASSERT_TRUE(checks::run(sys, "sternfall", title, u8(tmp.path()), target, "firewall_erlauben"));
  EXPECT_EQ(testsupport::readText(rules), "Velkran - Sternfall Ära II\n");
  auto ok = firewall();
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "Regel „Velkran - Sternfall Ära II“ erlaubt eingehende Verbindungen im privaten Netzwerk.");
  ASSERT_TRUE(checks::run(sys, "sternfall", title, u8(tmp.path()), target, "firewall_entfernen"));
  EXPECT_EQ(firewall().Status, "hinweis");
  // Deleting a rule that is gone: netsh's error reaches the user.
  auto again = checks::run(sys, "sternfall", title, u8(tmp.path()), target, "firewall_entfernen");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "netsh meldet Fehler 1.");

  const std::string show = "[advfirewall][firewall][show][rule][name=Velkran - Sternfall Ära II]";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         show,
                         "[advfirewall][firewall][add][rule][name=Velkran - Sternfall Ära II][dir=in][action=allow]"
                         "[program=" + target + "][enable=yes][profile=private]",
                         show,
                         "[advfirewall][firewall][delete][rule][name=Velkran - Sternfall Ära II]",
                         show,
                         "[advfirewall][firewall][delete][rule][name=Velkran - Sternfall Ära II]",
                     }));
}

TEST_F(StandInNetsh, ExitCodesAndTheWait) {
  checks::System& sys = checks::hostSystem();
  {
    ScopedEnv code("VELKRAN_NETSH_EXIT", "3221225477");  // 0xC0000005, as a crash ends
    auto r = checks::run(sys, "s", "S", u8(tmp.path()), u8(tmp / "s.exe"), "firewall_entfernen");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "netsh meldet Fehler 3221225477.");
    EXPECT_EQ(sys.runWait("netsh.exe", {"a b", "c\"d", "e\\"}), static_cast<int>(3221225477u));
  }
  // The argument with a quote and the one ending in a backslash arrive whole.
  EXPECT_EQ(calls().back(), "[a b][c\"d][e\\]");
  {
    ScopedEnv slow("VELKRAN_NETSH_SLEEP_MS", "3000");
    auto o = sys.startElevated("netsh.exe", "advfirewall", std::chrono::milliseconds(200));
    EXPECT_EQ(o.kind, checks::ElevatedOutcome::Kind::timeout);
  }
  auto o = sys.startElevated("netsh.exe", "advfirewall firewall show rule name=x", std::chrono::milliseconds(60000));
  EXPECT_EQ(o.kind, checks::ElevatedOutcome::Kind::exited);
  EXPECT_EQ(o.exitCode, 1u);
}

// A program that is only in the current folder or beside nothing on the search
// path is never started, with or without administrator rights.
TEST_F(StandInNetsh, NeverFromTheCurrentFolder) {
  checks::System& sys = checks::hostSystem();
  fs::copy_file(VELKRAN_STAND_IN_NETSH, tmp / "velkran-probe.exe");
  wchar_t old[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, old), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(tmp.path().wstring().c_str()));
  ScopedEnv relative("PATH", ".;" + base::getEnv("PATH").value_or(""));
  auto ran = sys.runWait("velkran-probe.exe", {"advfirewall"});
  auto elevated = sys.startElevated("velkran-probe.exe", "advfirewall", std::chrono::milliseconds(10000));
  ::SetCurrentDirectoryW(old);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(base::is(ran.error(), base::Kind::not_found)) << ran.error().message();
  EXPECT_EQ(elevated.kind, checks::ElevatedOutcome::Kind::failed);
  EXPECT_FALSE(elevated.error.empty());
  auto r = checks::runElevated(sys, "velkran-probe.exe", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Start mit Administratorrechten fehlgeschlagen: ")) << r.error().message();
  EXPECT_TRUE(calls().empty());
}

// ShellExecute "open" hands the address to the program registered for its scheme;
// a scheme without one is an error.
TEST_F(StandInNetsh, OpenURIStartsTheSchemesProgram) {
  checks::System& sys = checks::hostSystem();
  const std::string scheme = "velkran-test-" + std::to_string(std::random_device{}() % 1000000);
  // The user's own classes; Wine reads the machine's only.
  TestKey cls(underWine() ? RegRoot::LocalMachine : RegRoot::CurrentUser, "Software\\Classes\\" + scheme);
  cls.set("", "URL Protocol", REG_SZ, L"", sizeof(wchar_t));
  std::wstring command = L"\"" + (bin / "netsh.exe").wstring() + L"\" open \"%1\"";
  cls.set("shell\\open\\command", "", REG_SZ, command.c_str(), static_cast<DWORD>((command.size() + 1) * 2));

  ASSERT_TRUE(sys.openURI(scheme + ":privacy-microphone"));
  EXPECT_TRUE(testsupport::eventually([&] { return !calls().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(calls(), std::vector<std::string>{"[open][" + scheme + ":privacy-microphone]"});

  auto none = sys.openURI("velkran-ohne-programm-" + std::to_string(std::random_device{}() % 1000000) + ":x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("ShellExecute"), std::string::npos) << none.error().message();
}

}  // namespace
