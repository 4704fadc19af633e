// The project's own programs, run as the processes they are: found beside the
// test program in the build folder, started with arguments (no shell), their
// output collected, ended by signal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// build/<name>, beside the running test program.
std::filesystem::path program(const std::string& name);

struct RunResult {
  int Status = -1;  // exit status, -1 when killed by a signal
  std::string Out, Err;
};
// Runs a program to its end with the arguments; standard input is /dev/null.
RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
              const std::vector<std::string>& extraEnv = {});

// velkran-service over a data folder, with a state folder of its own and a free
// port; started by the constructor, which returns once the service answers.
class ServiceProcess {
 public:
  // With a state folder given, that one is used and kept (a restart sees its devices).
  explicit ServiceProcess(const std::filesystem::path& dataDir, std::vector<std::string> extraArgs = {},
                          std::filesystem::path stateDir = {});
  // Ends it with SIGTERM and waits for it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  const std::filesystem::path& stateDir() const { return state_; }
  // velkran-service confirm/publish against this service.
  RunResult command(const std::string& name, const std::vector<std::string>& args) const;
  // Stops the service (SIGTERM) and returns its exit status.
  int stop();
  // What the service printed so far.
  std::string output() const;

 private:
  std::filesystem::path tmp_, state_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
