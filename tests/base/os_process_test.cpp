// Started programs on the running system: arguments, working folder and
// environment arrive as given (names beyond ASCII included), the environment's
// names follow the system's rule, the exit code comes back, and a wait ends with
// its context.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/os_env.h"
#include "base/os_process.h"
#include "base/utf8_path.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;
using base::utf8;

struct Report {
  std::string cwd;
  std::vector<std::string> args, env;
};

Report readReport(const fs::path& p) {
  Report r;
  std::string text = testsupport::readText(p);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("cwd=")) r.cwd = line.substr(4);
    else if (line.starts_with("arg=")) r.args.push_back(line.substr(4));
    else if (line.starts_with("env=")) r.env.push_back(line.substr(4));
  }
  return r;
}

std::vector<std::string> entriesNamed(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (base::envNamesEqualIgnoringCase(e.substr(0, e.find('=')), name)) out.push_back(e);
  return out;
}

base::ExitStatus runToEnd(const std::vector<std::string>& argv, const std::string& dir,
                          const std::vector<std::string>& env) {
  auto p = base::startProcess(argv, dir, env);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (!p) return {-1, 0};
  auto st = (*p)->Wait(base::Context::background());
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return st ? *st : base::ExitStatus{-1, 0};
}

TEST(OsProcess, ArgumentsWorkingFolderAndEnvironmentArriveAsGiven) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / pathFromUtf8("Spiele ß é 中");
  fs::create_directories(dir);
  fs::path out = tmp.path() / pathFromUtf8("bericht-ä.txt");
  std::vector<std::string> args = {"einfach", "mit Leerzeichen", "", "\"zitiert\"", "C:\\ordner\\", "a\\\\\"b",
                                   "Größe 游戏"};
  std::vector<std::string> argv = {VELKRAN_ENV_REPORT, utf8(out)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto st = runToEnd(argv, utf8(dir), {"VELKRAN_EINS=1", "VELKRAN_TEXT=Jörg 中", "VELKRAN_PROBE_EXIT=7"});
  EXPECT_EQ(st.code, 7);
  Report r = readReport(out);
  EXPECT_EQ(fs::equivalent(pathFromUtf8(r.cwd), dir), true) << r.cwd;
  EXPECT_EQ(r.args, args);
  EXPECT_EQ(entriesNamed(r.env, "VELKRAN_TEXT"), std::vector<std::string>{"VELKRAN_TEXT=Jörg 中"});
  EXPECT_EQ(entriesNamed(r.env, "VELKRAN_EINS"), std::vector<std::string>{"VELKRAN_EINS=1"});
}

// An extra entry replaces an inherited variable of the same name; on Windows the
// names match without letter case, so an inherited "Velkran_Handoff" is replaced
// by "VELKRAN_HANDOFF" and the program sees one variable.
TEST(OsProcess, ExtraEntriesReplaceInheritedOnesByTheSystemsRule) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv inherited("Velkran_Handoff", "alt");
  fs::path out = tmp.path() / "bericht.txt";
  auto env = base::mergeEnv(base::environment(), {"VELKRAN_HANDOFF=neu"});
  runToEnd({VELKRAN_ENV_REPORT, utf8(out)}, "", env);
  auto seen = entriesNamed(readReport(out).env, "velkran_handoff");
#ifdef _WIN32
  EXPECT_EQ(seen, std::vector<std::string>{"VELKRAN_HANDOFF=neu"});
#else
  EXPECT_EQ(seen, (std::vector<std::string>{"Velkran_Handoff=alt", "VELKRAN_HANDOFF=neu"}));
#endif
}

TEST(OsEnv, MergeRulesOfBothSystems) {
  EXPECT_TRUE(base::envNamesEqualIgnoringCase("Velkran_Handoff", "VELKRAN_HANDOFF"));
  EXPECT_FALSE(base::envNamesEqualIgnoringCase("VELKRAN_HANDOFF", "VELKRAN_HANDOFF2"));
  auto merged = base::mergeEnv({"PATH=x", "A=1", "velkran=alt", "B=2"}, {"A=neu", "VELKRAN=neu"});
#ifdef _WIN32
  EXPECT_EQ(merged, (std::vector<std::string>{"PATH=x", "B=2", "A=neu", "VELKRAN=neu"}));
#else
  EXPECT_EQ(merged, (std::vector<std::string>{"PATH=x", "velkran=alt", "B=2", "A=neu", "VELKRAN=neu"}));
#endif
  testsupport::ScopedEnv set("VELKRAN_UMLAUT", "Jörg 中");
  EXPECT_EQ(base::getEnv("VELKRAN_UMLAUT"), "Jörg 中");
  EXPECT_EQ(entriesNamed(base::environment(), "VELKRAN_UMLAUT"), std::vector<std::string>{"VELKRAN_UMLAUT=Jörg 中"});
}

TEST(OsProcess, WaitEndsWithItsContextAndLaterSeesTheEnd) {
  testsupport::TempDir tmp;
  auto p = base::startProcess({VELKRAN_ENV_REPORT, utf8(tmp.path() / "bericht.txt")}, "",
                              {"VELKRAN_PROBE_SLEEP_MS=1500", "VELKRAN_PROBE_EXIT=3"});
  ASSERT_TRUE(p) << p.error().message();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto first = (*p)->Wait(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), base::Kind::canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  auto second = (*p)->Wait(base::Context::background());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->code, 3);
  auto third = (*p)->Wait(ctx);  // ended already: the same answer, even with an ended context
  ASSERT_TRUE(third);
  EXPECT_EQ(third->code, 3);
}

TEST(OsProcess, AMissingProgramIsAnErrorNamingIt) {
  testsupport::TempDir tmp;
  std::string missing = utf8(tmp.path() / pathFromUtf8("fehlt-ä.exe"));
  auto p = base::startProcess({missing}, "", {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find(missing), std::string::npos) << p.error().message();
  EXPECT_FALSE(base::startProcess({}, "", {}));
}

#ifdef _WIN32
// explorer.exe is started with the folder and not waited for; a start that fails
// is the error. (Elsewhere the file manager is xdg-open, which a test machine may lack.)
TEST(OsProcess, ShowFolderStartsTheFileManager) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / pathFromUtf8("Spiel ä 中");
  fs::create_directories(dir);
  auto r = base::showFolder(utf8(dir));
  EXPECT_TRUE(r) << r.error().message();
}
#endif

// The command line that hands arguments to a Windows program (CommandLineToArgvW's
// rules), on every host.
TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrStrip) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"explorer.exe", "C:\\Spiele\\Kesselheim"}, "explorer.exe C:\\Spiele\\Kesselheim"},
      {{"explorer.exe", "C:\\Meine Spiele\\Größe 中"}, "explorer.exe \"C:\\Meine Spiele\\Größe 中\""},
      {{"a", ""}, "a \"\""},
      {{"a", "sagt \"hallo\""}, "a \"sagt \\\"hallo\\\"\""},
      {{"a", "C:\\Ordner mit Lücke\\"}, "a \"C:\\Ordner mit Lücke\\\\\""},
      {{"a", "x\\\\\"y"}, "a \"x\\\\\\\\\\\"y\""},
      {{"a", "tab\there"}, "a \"tab\there\""},
      {{"a", "C:\\ohne\\lücke\\"}, "a C:\\ohne\\lücke\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::windowsCommandLine(c.argv), c.line);
}

}  // namespace
