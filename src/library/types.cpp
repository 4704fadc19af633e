#include "library/types.h"

#include <fmt/format.h>

#include "base/os_folders.h"
#include "base/paths.h"
#include "base/text.h"
#include "service/client.h"

namespace library {

const std::regex& productPattern() {
  static const std::regex re("^[a-z0-9][a-z0-9-]{1,40}$");
  return re;
}
const std::regex& versionPattern() {
  static const std::regex re("^[0-9]{1,6}\\.[0-9]{1,6}\\.[0-9]{1,6}$");
  return re;
}
const std::regex& colorPattern() {
  static const std::regex re("^#[0-9a-fA-F]{3,8}$");
  return re;
}

namespace {
bool whole(std::string_view s, const std::regex& re) { return std::regex_match(s.begin(), s.end(), re); }
}  // namespace

bool validProduct(std::string_view s) { return whole(s, productPattern()); }
bool validColor(std::string_view s) { return whole(s, colorPattern()); }

Settings defaultSettings(const std::string& libraryDir) {
  Settings s;
  s.LibraryDir = libraryDir;
  return s;
}

void Settings::normalize(const std::string& defaultLibrary) {
  auto mode = parseUpdateMode(UpdateMode);
  if (!mode || *mode == library::UpdateMode::follow)
    mode = AutoUpdate ? library::UpdateMode::automatic : library::UpdateMode::ask;
  UpdateMode = toWire(*mode);
  AutoUpdate = *mode == library::UpdateMode::automatic;
  LimitKBps = std::clamp<int64_t>(LimitKBps, 0, 1048576);
  if (WindowFrom < 0 || WindowFrom > 23) WindowFrom = 2;
  if (WindowTo < 0 || WindowTo > 23) WindowTo = 8;
  if (LibraryDir.empty() || !base::hostIsAbs(LibraryDir)) LibraryDir = defaultLibrary;
  LibraryDir = base::hostClean(LibraryDir);
  CheckMinutes = std::clamp<int64_t>(CheckMinutes, 5, 1440);
}

library::UpdateMode updateModeOf(const Install* rec, const Settings& s) {
  for (const std::string* word : {rec ? &rec->UpdateMode : nullptr, &s.UpdateMode}) {
    auto mode = word ? parseUpdateMode(*word) : std::nullopt;
    if (mode && *mode != library::UpdateMode::follow) return *mode;
  }
  return library::UpdateMode::ask;
}

std::string buildPlatform() { return service::DefaultPlatform(); }

base::Result<std::string> DefaultConfigDir() { return base::dataFolder(); }

std::string DefaultLibraryDir() { return base::gamesFolder(); }

std::string priceText(int64_t cents, std::string_view currency) {
  if (cents <= 0) return "";
  std::string amount = fmt::format("{},{:02d}", cents / 100, cents % 100);
  std::string cur = base::toLowerASCII(currency);
  if (cur.empty() || cur == "eur") return amount + " \u20AC";
  return amount + " " + base::toUpperASCII(currency);
}

}  // namespace library
