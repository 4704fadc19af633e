// Programs started by the client: in a process group of their own, with their
// standard streams on the null device, a working folder and a whole environment
// of their own, and waited for with a Context, so that a wait never holds up the
// end of the program. POSIX: posix_spawn in a new session, waited for through a
// pidfd; Win32: CreateProcessW in a new process group, waited for on the process
// handle and an event that the Context's end sets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// How a program ended: its exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Returns when the program has ended (every later call gives the same) or the
  // context has (its error).
  [[nodiscard]] virtual Result<ExitStatus> Wait(const Context& ctx) = 0;
};

// Starts argv[0] (a path, not searched for) with the arguments argv[1…], in the
// working folder workDir (empty: ours), with exactly the entries of env
// ("NAME=value", UTF-8). Nothing of ours but the null device reaches it.
[[nodiscard]] Result<std::shared_ptr<Process>> startProcess(const std::vector<std::string>& argv,
                                                           const std::string& workDir,
                                                           const std::vector<std::string>& env);

// Runs argv[0] (a path) with the arguments argv[1…] and our environment, its
// standard input on the null device, and waits for it: what it wrote to its
// standard output and error together, at most limit bytes of it. The error is
// that of the start.
[[nodiscard]] Result<std::string> programOutput(const std::vector<std::string>& argv, size_t limit);

// The processors this program may run on (at least 1).
int usableCores();

// Shows the folder in the system's file manager: starts "explorer.exe" (Windows)
// or "xdg-open" with the folder as its one argument and does not wait for it.
// The error is that of the start.
[[nodiscard]] Result<void> showFolder(const std::string& dir);

// The command line that hands argv to a Windows program as the C runtime splits it
// again (CommandLineToArgvW's rules): arguments with blanks or quotes are quoted,
// backslashes before a quote doubled. Pure text, on every host.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace base
