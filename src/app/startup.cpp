#include "app/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "app/single_instance.h"
#include "app/system_reason.h"
#include "base/os_env.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "checks/checks.h"
#include "library/manager.h"
#include "library/selftest.h"

namespace app {

StartOptions parseCommandLine(const std::vector<std::string>& args, const char* apiEnv, const char* inspectorEnv) {
  StartOptions o;
  if (apiEnv) o.api = std::string(base::trimSpace(apiEnv));
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
    o.info = StartOptions::Info::help;
    return o;
  }
  if (args.size() >= 2 && args[1] == "--version") {
    o.info = StartOptions::Info::version;
    return o;
  }
  if (args.size() >= 2 && args[1] == "--selbsttest") {
    o.selfTest = true;
    if (args.size() >= 3) o.platform = args[2];
    return o;
  }
  bool flag = args.size() >= 2 && std::find(args.begin() + 1, args.end(), "--automation") != args.end();
  o.automation = flag && inspectorEnv && *inspectorEnv;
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

void closeInspector(const StartOptions& opts) {
  if (opts.automation) return;
  for (const char* name : kInspectorVariables) base::setEnv(name, std::nullopt);
}

int selfTestExitCode(int failures) { return failures > 255 ? 255 : failures; }

std::string errorLine(const std::string& text) {
  // Errors of the lower layers may already start with the program's name: it is
  // said once.
  std::string_view rest = text;
  if (rest.size() >= 9 && base::toLowerASCII(rest.substr(0, 9)) == "velkran: ") rest.remove_prefix(9);
  return "Velkran: " + std::string(rest) + "\n";
}

std::string usageText() {
  auto config = library::DefaultConfigDir();
  std::string data = config ? *config : "nicht bestimmbar – " + config.error().message();
  return "Aufruf: velkran [--selbsttest [Plattform] | --help | --version]\n"
         "\n"
         "  velkran                           öffnet das Fenster mit der Bibliothek;\n"
         "                                    läuft Velkran schon, kommt das offene Fenster nach vorn\n"
         "  velkran --selbsttest [Plattform]  prüft Datenordner, Spieleordner, Dienst und Signaturen\n"
         "                                    und endet mit der Zahl der fehlgeschlagenen Prüfungen\n"
         "  velkran --help, -h                zeigt diese Hilfe\n"
         "  velkran --version                 zeigt die Version\n"
         "\n"
         "Umgebung:\n"
         "  VELKRAN_API   Adresse des Velkran-Dienstes anstelle der eingebauten\n"
         "\n"
         "Ordner:\n"
         "  Daten:  " +
         data +
         "\n"
         "  Spiele: " +
         library::DefaultLibraryDir() +
         "\n"
         "          (für neue Installationen; in den Einstellungen änderbar)\n";
}

std::string versionLine() { return std::string("Velkran ") + kVersion + "\n"; }

namespace {

// A data folder that the system refuses is named with the reason in words; any
// other error of the start keeps its own text.
std::string dataFolderError(const base::Error& err) {
  auto reason = systemReason(err);
  auto dir = library::DefaultConfigDir();
  if (!reason || !dir) return err.message();
  return "Der Datenordner " + *dir + " ist nicht nutzbar: " + *reason + ".";
}

}  // namespace

int runMain(int argc, char** argv, const WindowRunner& runWindow) {
  return runMain(base::programArgs(argc, argv), runWindow);
}

int runMain(const std::vector<std::string>& args, const WindowRunner& runWindow) {
  base::rawUtf8Output();
  auto api = base::getEnv("VELKRAN_API"), inspector = base::getEnv("WEBKIT_INSPECTOR_SERVER");
  StartOptions opts = parseCommandLine(args, api ? api->c_str() : nullptr, inspector ? inspector->c_str() : nullptr);
  if (opts.info != StartOptions::Info::none) {
    std::cout << (opts.info == StartOptions::Info::help ? usageText() : versionLine()) << std::flush;
    return 0;
  }
  closeInspector(opts);
  // Before anything else (no Manager, no window, no single-instance lock), so that
  // it also runs beside an open window.
  if (opts.selfTest) return selfTestExitCode(library::SelfTest(std::cout, selfTestOptions(opts)));
  auto instance = SingleInstance::acquire(kAppID);
  if (!instance) {
    std::fputs(errorLine(instance.error().message()).c_str(), stderr);
    return 1;
  }
  if (!(*instance)->primary()) {
    std::error_code ec;
    Handover h{std::vector<std::string>(args.begin() + 1, args.end()), base::utf8(std::filesystem::current_path(ec))};
    if (auto r = (*instance)->handOver(h); !r) {
      std::fputs(errorLine(r.error().message()).c_str(), stderr);
      return 1;
    }
    return 0;
  }
  auto m = library::New(startConfig(opts));
  if (!m) {
    std::fputs(errorLine(dataFolderError(m.error())).c_str(), stderr);
    return 1;
  }
  App a(std::move(*m));
  auto r = runWindow(a, **instance, WindowOptions{.automation = opts.automation});
  (*instance)->stop();  // no handover may reach the App once it goes
  if (!r) {
    std::fputs(errorLine(r.error().message()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace app
