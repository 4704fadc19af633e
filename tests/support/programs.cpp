#include "support/programs.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/tempdir.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A fresh, unique folder below the system's temporary folder.
fs::path freshDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe.string());
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

fs::path program(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

RunResult run(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  fs::path dir = freshDir("velkran-run-");
  pid_t pid = spawn(exe, args, extraEnv, dir / "out", dir / "err");
  RunResult r;
  r.Status = waitFor(pid);
  r.Out = readText(dir / "out");
  r.Err = readText(dir / "err");
  fs::remove_all(dir);
  return r;
}

ServiceProcess::ServiceProcess(const fs::path& dataDir, std::vector<std::string> extraArgs, fs::path stateDir) {
  tmp_ = freshDir("velkran-service-");
  state_ = stateDir.empty() ? tmp_ / "state" : stateDir;
  log_ = tmp_ / "log";
  std::error_code ec;
  fs::remove(state_ / "service.json", ec);
  std::vector<std::string> args{"--data", dataDir.string(), "--state", state_.string(), "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(program("velkran-service"), args, {}, log_, tmp_ / "err");
  // The service writes its port into the control file once it listens.
  const fs::path control = state_ / "service.json";
  for (int i = 0; i < 1000 && port_ == 0; i++) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("velkran-service ended at once: " + readText(tmp_ / "err"));
    }
    auto j = nlohmann::json::parse(readText(control), nullptr, false);
    if (j.is_object() && j.contains("port") && j["port"].is_number_integer()) port_ = j["port"].get<int>();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) {
    stop();
    throw std::runtime_error("velkran-service did not start");
  }
}

ServiceProcess::~ServiceProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(tmp_, ec);
}

int ServiceProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = waitFor(pid_);
  pid_ = -1;
  return status;
}

RunResult ServiceProcess::command(const std::string& name, const std::vector<std::string>& args) const {
  std::vector<std::string> all{name, "--state", state_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run(program("velkran-service"), all);
}

std::string ServiceProcess::output() const { return readText(log_); }

}  // namespace testsupport
