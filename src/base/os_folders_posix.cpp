#include "base/os_folders.h"

#include <unistd.h>

#include "base/os_env.h"
#include "base/paths.h"
#include "base/text.h"

namespace base {

Result<std::string> dataFolder() {
  std::string dir = getEnv("XDG_CONFIG_HOME").value_or("");
  if (dir.empty()) {
    std::string home = getEnv("HOME").value_or("");
    if (home.empty()) return fail("velkran: weder $XDG_CONFIG_HOME noch $HOME ist gesetzt");
    dir = home + "/.config";
  } else if (!hostIsAbs(dir)) {
    return fail("velkran: $XDG_CONFIG_HOME ist kein vollständiger Pfad: " + quote(dir));
  }
  return dir + "/Velkran/velkran-app";
}

std::string gamesFolder() {
  std::string dir = getEnv("XDG_DATA_HOME").value_or("");
  if (dir.empty() || !hostIsAbs(dir)) {
    std::string home = getEnv("HOME").value_or("");
    dir = home.empty() ? ".local/share" : home + "/.local/share";
  }
  return dir + "/Velkran/Spiele";
}

std::string homeFolder() { return getEnv("HOME").value_or(""); }

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace base
