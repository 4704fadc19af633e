// The few system facilities that the checks and fixes use. The check logic is the
// same on every system; each system supplies one implementation of this interface
// (system_linux.cpp, system_windows.cpp) and the tests give the logic a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace checks {

// The two registry roots that the checks read.
enum class RegRoot { LocalMachine, CurrentUser };

// What became of a start with administrator rights.
struct ElevatedOutcome {
  enum class Kind {
    done,      // started; there is no exit code to judge (no process, or it cannot be read)
    exited,    // the program ended with exitCode
    declined,  // the user declined the administrator prompt
    failed,    // the start failed; error says why
    timeout,   // no end within the wait, or the wait failed; the program is left to itself
  };
  Kind kind = Kind::done;
  uint32_t exitCode = 0;
  std::string error;
};

class System {
 public:
  virtual ~System() = default;

  // The download mark of a file: the "Zone.Identifier" stream that Windows attaches
  // to files from the internet.
  virtual bool streamExists(const std::string& file) = 0;
  [[nodiscard]] virtual base::Result<void> removeStream(const std::string& file) = 0;

  // The text value named "Value" of the key, or empty when the key, the value or
  // its text cannot be read.
  virtual std::string regValue(RegRoot root, const std::string& keyPath) = 0;

  // Whether this system has the Windows firewall and its tool. Without it no
  // firewall rule exists, and nothing is run to ask for one.
  virtual bool hasFirewall() const = 0;

  // Runs the program (found on the search path) with separate arguments, without a
  // window, and waits for it; its exit code.
  [[nodiscard]] virtual base::Result<int> runWait(const std::string& program,
                                                  const std::vector<std::string>& args) = 0;

  // Starts the program with administrator rights and the parameter text, waiting
  // at most `wait` for it to end.
  virtual ElevatedOutcome startElevated(const std::string& program, const std::string& params,
                                        std::chrono::milliseconds wait) = 0;

  // Opens an address with the system's handler for it.
  [[nodiscard]] virtual base::Result<void> openURI(const std::string& address) = 0;
};

// The system this program was built for.
System& hostSystem();

}  // namespace checks
