// The built program's "--selbsttest" against a fake service on 127.0.0.1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "library/selftest.h"
#include "library/types.h"
#include "support/fake_service.h"
#include "support/tempdir.h"

namespace {

using testsupport::FakeService;
using testsupport::TempDir;

// An exitCode of -1 means that the program never ran, since a real one is 0 or more.
struct Ran {
  int exitCode = -1;
  std::string out;
};

// Runs the program with the arguments and exactly the given environment; its
// standard output and exit code.
Ran runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipeFds[2];
  // Without a pipe the caller gets the default Ran, whose -1 fails its check of the exit code.
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order added. Standard error is not redirected, so
  // the program's messages there show up among the test's own.
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawn wants null-terminated arrays of writable char pointers. The two stores own the
  // bytes behind them and must not grow or change once data() has been taken.
  std::vector<std::string> argStore = {VELKRAN_PROGRAM};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = env;
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so err goes straight to
  // strerror.
  int err = posix_spawn(&pid, VELKRAN_PROGRAM, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  Ran r;
  if (err != 0) {
    ::close(pipeFds[0]);
    ADD_FAILURE() << "cannot start " << VELKRAN_PROGRAM << ": " << std::strerror(err);
    return r;
  }
  char buf[4096];
  // The loop ends at end of file, which comes only because the parent has closed its own write
  // end. Reading has to precede waitpid: a program that fills the pipe would block on writing and
  // never exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal is moved out of the range 0 to 255 of real exit statuses, so signal 11 gives
  // 1011 and cannot pass for a failure count.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return r;
}

class SelfTestProgram : public ::testing::Test {
 protected:
  // This is the program's whole environment, so nothing of the tester's own settings or folders
  // gets in. The spaces around the address are deliberate: the reports are expected to name it
  // without them.
  std::vector<std::string> env(const std::string& api) {
    return {"VELKRAN_API= " + api + " ", "HOME=" + tmp.path().string(),
            "XDG_CONFIG_HOME=" + (tmp / "config").string(), "XDG_DATA_HOME=" + (tmp / "share").string(),
            "PATH=/usr/bin:/bin"};
  }
  // The two folder lines that open the checks in a report, derived from the same temporary folders
  // that env() passes on.
  std::string folders() {
    return "  \u2713 Datenordner " + (tmp / "config/Velkran/velkran-app").string() + "\n" +
           "  \u2713 Spieleordner " + (tmp / "share/Velkran/Spiele").string() + " (beschreibbar)\n";
  }
  TempDir tmp;
  FakeService svc;
};

// The three games take one path each: no product, a product without a package, and a package whose
// product has no built-in key. The extra argument after the platform must change nothing.
TEST_F(SelfTestProgram, PlatformWordReachesServiceAndReport) {
  svc.on("GET", "games", FakeService::json(200, R"({"games":[
      {"id":"1","title":"Ohne Kennung"},
      {"id":"2","product":"kommt-bald","title":"Kommt bald"},
      {"id":"3","product":"probe-ohne-schluessel","title":"Probe",
       "latest":{"version":"1.0.0","file":"probe.zip","size":12345678,"sha256":"00","kid":"k1","signature":"AAAA"}}
    ]})"));
  Ran r = runProgram({"--selbsttest", "linux", "weiteres"}, env(svc.base()));
  EXPECT_EQ(r.out, "Velkran " VELKRAN_PROJECT_VERSION " \u2013 Selbsttest (" + library::buildTarget() + ", Plattform linux)\n" + folders() +
                       "  \u2713 " + svc.base() + " erreichbar \u2013 3 Spiel(e)\n" +
                       "  \u2022 Ohne Kennung: ohne Velkran-Konto (nicht über die App)\n" +
                       "  \u2022 Kommt bald: noch kein Paket für linux\n" +
                       "  \u2717 Probe 1.0.0 (probe.zip): kein eingebauter Update-Schlüssel für "
                       "probe-ohne-schluessel \u2013 die App bräuchte ein Update\n");
  // The exit code counts failures. The two bullet lines are only remarks, so the one crossed line
  // gives 1.
  EXPECT_EQ(r.exitCode, 1);
  // Has to be an ASSERT, since the lines below index the first request.
  ASSERT_EQ(svc.count("games"), 1u);
  EXPECT_NE(svc.requests()[0].query().find("platform=linux"), std::string::npos);
  EXPECT_NE(svc.requests()[0].header("User-Agent").find(VELKRAN_PROJECT_VERSION), std::string::npos)
      << svc.requests()[0].header("User-Agent");
}

// Without a platform argument the build's own must appear both in the heading and in the query. An
// empty game list is no failure, hence exit code 0.
TEST_F(SelfTestProgram, DefaultPlatformIsTheBuildsOwn) {
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  Ran r = runProgram({"--selbsttest"}, env(svc.base()));
  std::string platform = library::buildPlatform();
  EXPECT_EQ(r.out, "Velkran " VELKRAN_PROJECT_VERSION " \u2013 Selbsttest (" + library::buildTarget() + ", Plattform " + platform + ")\n" +
                       folders() + "  \u2713 " + svc.base() + " erreichbar \u2013 0 Spiel(e)\n");
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(svc.count("games"), 1u);
  EXPECT_NE(svc.requests()[0].query().find("platform=" + platform), std::string::npos);
}

// A service that does not answer adds one failure, and the folder lines still come before it.
TEST_F(SelfTestProgram, ServiceDownIsOneFailure) {
  testsupport::RawServer down(testsupport::RawServer::Mode::close);
  Ran r = runProgram({"--selbsttest", "linux"}, env(down.base()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.starts_with("Velkran 0.2.0 \u2013 Selbsttest (")) << r.out;
  // The line is checked only up to the colon; the reason that follows is left open.
  EXPECT_NE(r.out.find(folders() + "  \u2717 " + down.base() + " nicht erreichbar: "), std::string::npos) << r.out;
}

// The spaces around the address are trimmed, and what the command line does not give stays empty,
// null or zero.
TEST(SelfTestStart, OptionsAndExitCode) {
  auto o = app::selfTestOptions(app::parseCommandLine({"velkran", "--selbsttest", "linux-arm64"}, " http://x/v1 "));
  EXPECT_EQ(o.AppVersion, VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(o.API, "http://x/v1");
  EXPECT_EQ(o.Platform, "linux-arm64");
  EXPECT_TRUE(o.ConfigDir.empty() && o.LibraryDir.empty() && !o.Keys && o.Timeout.count() == 0);
  // An exit status holds 8 bits: 256 failures must not read as success.
  for (auto [failures, code] : {std::pair{0, 0}, {3, 3}, {255, 255}, {256, 255}, {1000, 255}})
    EXPECT_EQ(app::selfTestExitCode(failures), code) << failures;
}

}  // namespace
