// The built program started for real over a data folder that records a game whose
// own "velkran.json" is hostile: nested tens of thousands deep, within the size
// that is read. There is no display, so a start that survives reading its folders
// ends with the one error line about the window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/state_file.h"
#include "library/gamefiles.h"
#include "library/types.h"
#include "support/installed_game.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

struct Ran {
  bool exited = false;
  int code = -1;    // the exit status when it exited
  int signal = 0;   // the signal that ended it otherwise
  std::string err;  // its standard error
};

// Runs the program with exactly the given environment; gives up (and fails) after
// two minutes, so that a start that hangs shows as such.
Ran runProgram(const fs::path& work, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (work / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = VELKRAN_PROGRAM;
  std::vector<std::string> envStore = env;
  std::vector<char*> argv{program.data(), nullptr}, envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Ran r;
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(err);
    return r;
  }
  int status = 0;
  auto giveUp = std::chrono::steady_clock::now() + 120s;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(20ms);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end";
  }
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.err = testsupport::readText(work / "stderr");
  return r;
}


TEST(ProgramStart, DeepGameConfigDoesNotStopTheStart) {
  TempDir tmp;
  const fs::path game = tmp / "Eigene" / "tief";
  const std::string text = testsupport::deepGameConfig("tief", 80000);
  ASSERT_LT(text.size(), library::kMaxGameConfigBytes);
  auto rec = testsupport::installedGame(game, "tief", {{"velkran.json", text}, {"spiel", "#!/bin/sh\n"}});
  testsupport::saveInstalls(tmp / "config" / "Velkran" / "velkran-app", {rec});

  fs::create_directories(tmp / "run");
  Ran r = runProgram(tmp.path(), {"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                                  "XDG_DATA_HOME=" + (tmp / "share").string(),
                                  "XDG_RUNTIME_DIR=" + (tmp / "run").string(), "PATH=/usr/bin:/bin"});
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << ": " << strsignal(r.signal);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Velkran: Das Fenster kann nicht geöffnet werden: keine Anzeige.\n"), std::string::npos)
      << r.err;

  // The game's file reads as damaged, with the reason.
  auto found = library::FindGameConfig(game.string(), {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("velkran.json ist beschädigt: json: zu tief verschachtelt"))
      << found.error().message();
}

// What stops the start before the window is one German sentence on standard
// error, and nothing of what the system said in its own words.
TEST(ProgramStart, ErrorsBeforeTheWindowAreOneGermanSentence) {
  struct Case {
    std::string name;
    std::vector<std::string> env;  // besides HOME, the config and data folders and PATH
    std::string setup;             // made before the start: "folder", "file", "lock is a folder", "config is a file"
    std::string want;              // after "Velkran: "; @ stands for the temporary folder
  } cases[] = {
      {"keine Anzeige", {}, "folder", "Das Fenster kann nicht geöffnet werden: keine Anzeige."},
      {"X-Anzeige fehlt", {"DISPLAY=:4242"}, "folder", "Das Fenster kann nicht geöffnet werden: keine Anzeige."},
      {"Wayland-Anzeige fehlt", {"WAYLAND_DISPLAY=nirgends"}, "folder",
       "Das Fenster kann nicht geöffnet werden: keine Anzeige."},
      {"Laufzeitordner ist eine Datei", {}, "file",
       "Der Laufzeitordner @/run/velkran ist nicht nutzbar: ein Teil des Pfads ist kein Ordner."},
      {"Sperre ist ein Ordner", {}, "lock is a folder",
       "Der Laufzeitordner @/run/velkran ist nicht nutzbar: wo eine Datei hingehört, liegt ein Ordner."},
      {"Konfigurationsordner ist eine Datei", {}, "config is a file",
       "Der Datenordner @/config/Velkran/velkran-app ist nicht nutzbar: ein Teil des Pfads ist kein Ordner."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.setup == "file") {
      testsupport::writeText(tmp / "run", "");
    } else {
      fs::create_directories(tmp / "run");
      fs::permissions(tmp / "run", fs::perms(0700));
    }
    if (c.setup == "lock is a folder") fs::create_directories(tmp / "run" / "velkran" / "de.velkran.client.lock");
    if (c.setup == "config is a file") testsupport::writeText(tmp / "config", "");
    std::vector<std::string> env{"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                                 "XDG_DATA_HOME=" + (tmp / "share").string(),
                                 "XDG_RUNTIME_DIR=" + (tmp / "run").string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Ran r = runProgram(tmp.path(), env);
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, tmp.path().string());
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Velkran: " + want + "\n");
  }
}

}  // namespace
