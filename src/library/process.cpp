// Started games as processes of their own, through the system's start and wait
// (base/os_process.h): a new session or process group, the streams on the null
// device, waited for together with a context so that a watcher never holds up
// the end of the program.
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/os_env.h"
#include "base/os_process.h"
#include "library/launch.h"

namespace library {

namespace {

// A started program as the library waits for it: its end as a result, and an
// end other than exit code 0 as the game's failure.
class GameProcess : public Process {
 public:
  explicit GameProcess(std::shared_ptr<base::Process> p) : p_(std::move(p)) {}
  base::Result<void> Wait(const base::Context& ctx) override {
    TRY(st, p_->Wait(ctx));
    if (st.signal != 0) return base::fail(fmt::format("velkran: Spiel endete durch Signal {}", st.signal));
    if (st.code != 0) return base::fail(fmt::format("velkran: Spiel endete mit Code {}", st.code));
    return {};
  }

 private:
  std::shared_ptr<base::Process> p_;
};

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  return base::mergeEnv(base, extra);
}

base::Result<std::shared_ptr<Process>> spawnDetached(const std::vector<std::string>& argv,
                                                     const std::string& workDir,
                                                     const std::vector<std::string>& env) {
  TRY(p, base::startProcess(argv, workDir, env));
  return std::make_shared<GameProcess>(std::move(p));
}

namespace {
// Our environment as a game gets it: without WebKit's variables. They switch on
// the window's debugging aids (among them the remote inspector, which listens on
// a TCP port for anyone on the machine); a game has no use for them.
std::vector<std::string> gameEnvironment() {
  std::vector<std::string> out = base::environment();
  std::erase_if(out, [](const std::string& e) { return e.starts_with("WEBKIT_"); });
  return out;
}
}  // namespace

bool openHasEnv() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    auto text = base::programOutput({"/usr/bin/open", "-h"}, 1 << 20);
    answer = text && text->find("--env") != std::string::npos;
  });
  return answer;
}

base::Result<std::shared_ptr<Process>> startGame(const std::string& os, const std::string& program,
                                                 const std::string& workDir,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> env = mergeEnv(gameEnvironment(), extra);
  if (os == "darwin") {
    std::vector<std::string> argv = {"/usr/bin/open", "-W"};
    if (openHasEnv())
      for (const auto& e : extra) {
        argv.push_back("--env");
        argv.push_back(e);
      }
    argv.push_back(program);
    return spawnDetached(argv, "", env);
  }
  return spawnDetached({program}, workDir, env);
}

}  // namespace library
