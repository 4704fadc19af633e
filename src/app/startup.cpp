#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/text.h"
#include "checks/checks.h"
#include "library/manager.h"
#include "library/selftest.h"

namespace app {

StartOptions parseCommandLine(const std::vector<std::string>& args, const char* apiEnv) {
  StartOptions o;
  if (apiEnv) o.api = std::string(base::trimSpace(apiEnv));
  if (args.size() >= 2 && args[1] == "--selbsttest") {
    o.selfTest = true;
    if (args.size() >= 3) o.platform = args[2];
  }
  return o;
}

library::Config startConfig(const StartOptions& opts) {
  library::Config cfg;
  cfg.AppVersion = kVersion;
  cfg.API = opts.api;
  cfg.AfterInstall = [](const std::string& dir, const std::vector<std::string>& entries) {
    checks::AfterInstall(dir, entries);
  };
  return cfg;
}

library::SelfTestOptions selfTestOptions(const StartOptions& opts) {
  return library::SelfTestOptions{.AppVersion = kVersion, .API = opts.api, .Platform = opts.platform};
}

int selfTestExitCode(int failures) { return failures > 255 ? 255 : failures; }

std::string errorLine(const std::string& text) { return "Velkran: " + text + "\n"; }

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  StartOptions opts = parseCommandLine(args, std::getenv("VELKRAN_API"));
  // Before anything else (no Manager, no window, no single-instance lock), so that
  // it also runs beside an open window.
  if (opts.selfTest) return selfTestExitCode(library::SelfTest(std::cout, selfTestOptions(opts)));
  auto m = library::New(startConfig(opts));
  if (!m) {
    std::fputs(errorLine(m.error().message()).c_str(), stderr);
    return 1;
  }
  std::fputs(errorLine("das Fenster ist in diesem Build noch nicht enthalten.").c_str(), stderr);
  return 1;
}

}  // namespace app
