// Start-up: the command line, "VELKRAN_API", exit codes and the error line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/version.h"
#include "base/error.h"
#include "library/selftest.h"
#include "library/types.h"

namespace app {

class App;
class SingleInstance;

struct StartOptions {
  // "--help" or "-h", "--version" as the first argument: print and end, no window.
  enum class Info { none, help, version };
  Info info = Info::none;
  bool selfTest = false;
  std::string platform;  // the platform word to test; empty for the self-test's default
  std::string api;       // "VELKRAN_API" without surrounding white space; empty when unset
  // Started by a WebDriver service: the window allows automation.
  bool automation = false;
};

// What the window needs from start-up beside the App.
struct WindowOptions {
  bool automation = false;
};

// Runs the window until it has closed.
using WindowRunner = std::function<base::Result<void>(App&, SingleInstance&, const WindowOptions&)>;

// args holds the program's name first. The self-test runs only when the first
// real argument is exactly "--selbsttest", the usage or the version only for
// exactly "--help", "-h" or "--version"; any other argument is ignored.
// Automation is on only when the WebDriver service started us: it passes
// "--automation" (the WebKitGTK browsers' switch) and sets the address of the
// inspector server it connects to in inspectorEnv.
StartOptions parseCommandLine(const std::vector<std::string>& args, const char* apiEnv,
                              const char* inspectorEnv = nullptr);

// The Manager's configuration as start-up prepares it.
library::Config startConfig(const StartOptions& opts);

// The self-test's options as start-up sets them: the version, the API address and
// the platform word; everything else is left to the self-test's defaults.
library::SelfTestOptions selfTestOptions(const StartOptions& opts);
// The exit code for a number of failed checks: the number itself, at most 255, so
// that many failures can never read as success.
int selfTestExitCode(int failures);

// WebKit opens its remote inspector by itself when it finds one of these in the
// environment: a TCP port from which anyone on the machine can drive the page.
inline constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};
// Removes them from the environment unless automation is on (the WebDriver service
// connects through the inspector). Runs first thing, while the program has one
// thread and before WebKit starts.
void closeInspector(const StartOptions& opts);

// The usage that "--help" prints: how to start the program, its environment
// variable, and the data and games folders as this environment makes them.
std::string usageText();
// What "--version" prints: "Velkran <version>".
std::string versionLine();

// The one error line on standard error: "Velkran: <text>", with the name once
// even when the text starts with it.
std::string errorLine(const std::string& text);

// The program's run over its arguments (the program's name first), as UTF-8.
int runMain(const std::vector<std::string>& args, const WindowRunner& runWindow);
// The same over the arguments the system gave the program (on Windows its UTF-16
// command line, not argv).
int runMain(int argc, char** argv, const WindowRunner& runWindow);

}  // namespace app
