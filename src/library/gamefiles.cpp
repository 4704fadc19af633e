#include "library/gamefiles.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// The status of p with links followed, or none when it cannot be examined.
std::optional<fs::file_status> examine(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return st;
}

bool anyExecBit(const fs::file_status& st) {
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & exec) != fs::perms::none;
}

bool sharedLibraryName(std::string_view lower) {
  return lower.ends_with(".so") || lower.find(".so.") != std::string_view::npos;
}

const std::vector<std::string>& orTop(const std::string& dir, const std::vector<std::string>& entries,
                                      std::vector<std::string>& storage) {
  if (!entries.empty()) return entries;
  storage = topEntries(dir);
  return storage;
}

// Field names match in any letter case, as the game makers' files are written by
// hand. Each occurrence is decoded in document order, so a later spelling of the
// same key wins, yet a wrong type under any spelling still makes the file damaged.
base::Result<GameConfig> decodeGameConfig(std::string_view text) {
  TRY(j, base::parseJson(text));
  GameConfig cfg;
  try {
    if (j.is_null()) return cfg;
    if (!j.is_object()) base::jsonrec::typeError("", "object", j);
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string key = base::toLowerASCII(it.key());
      std::apply(
          [&](const auto&... f) {
            ((key == f.key ? base::jsonrec::decode(it.value(), cfg.*(f.member), std::string(".") + f.key)
                           : void()),
             ...);
          },
          GameConfig::jsonFields());
    }
  } catch (const base::DecodeError& e) {
    return base::fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("json: ") + e.what());
  }
  return cfg;
}

}  // namespace

std::vector<std::string> topEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = base::utf8(it->path().filename());
    if (name.starts_with('.')) continue;
    names.push_back(std::move(name));
  }
  // A listing that broke off half-way would guess a launch target from a part of
  // the folder; treat it like a folder that cannot be listed.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> appEntries(const std::string& dir, const std::vector<std::string>& entries) {
  std::vector<std::string> storage;
  std::vector<std::string> apps;
  for (const auto& name : orTop(dir, entries, storage)) {
    if (!base::toLowerASCII(name).ends_with(".app")) continue;
    if (name.find_first_of("/\\") != std::string::npos) continue;
    auto st = examine(base::pathFromUtf8(dir) / base::pathFromUtf8(name));
    if (st && fs::is_directory(*st)) apps.push_back(name);
  }
  std::sort(apps.begin(), apps.end());
  return apps;
}

base::Result<GameConfig> readGameConfig(const std::string& path) {
  auto data = base::readFile(base::pathFromUtf8(path), kMaxGameConfigBytes);
  if (!data) return base::fail(data.error());
  auto cfg = decodeGameConfig(*data);
  if (!cfg) {
    const std::string name = base::utf8(base::pathFromUtf8(path).filename());
    return base::fail(cfg.error().withText(fmt::format("{} ist beschädigt: {}", name, cfg.error().message())));
  }
  return cfg;
}

base::Result<FoundGameConfig> FindGameConfig(const std::string& dir, const std::vector<std::string>& entries) {
  std::vector<fs::path> candidates{base::pathFromUtf8(dir) / kGameConfigName};
  for (const auto& app : appEntries(dir, entries))
    candidates.push_back(base::pathFromUtf8(dir) / base::pathFromUtf8(app) / "Contents" / "Resources" / kGameConfigName);

  std::optional<base::Error> missing;
  for (const auto& candidate : candidates) {
    auto cfg = readGameConfig(base::utf8(candidate));
    if (cfg) return FoundGameConfig{std::move(*cfg), base::utf8(candidate)};
    // Only a missing file lets the search go on: a damaged top-level file must
    // block the game until it is repaired, not be overridden by a bundle's copy.
    if (!base::is(cfg.error(), base::Kind::not_found)) return base::fail(cfg.error());
    if (!missing) missing = cfg.error();
  }
  return base::fail(*missing);
}

base::Result<std::string> insideDir(const std::string& dir, std::string_view rel) {
  auto refuse = [&] { return base::fail(fmt::format("unzulässiger Startpfad im Spiel: {}", base::quote(rel))); };

  std::string s(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty() || s.front() == '/' || base::winIsAbs(rel) || (s.size() >= 2 && s[1] == ':')) return refuse();
  // The checks below are on the text, but the system ends a path at its first NUL:
  // "..\0x" passes them and then names the parent folder.
  if (s.find('\0') != std::string::npos) return refuse();
  for (size_t start = 0;;) {
    size_t end = s.find('/', start);
    if (std::string_view(s).substr(start, end - start) == "..") return refuse();
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::string native = s;
  const char sep = base::hostSeparator();
  std::replace(native.begin(), native.end(), '/', sep);
  const std::string joined = base::hostClean(dir.empty() ? native : dir + sep + native);
  std::string prefix = base::hostClean(dir);
  if (!prefix.ends_with(sep)) prefix += sep;  // a root folder already ends in one
  if (joined.size() <= prefix.size() || !joined.starts_with(prefix)) return refuse();
  return joined;
}

std::string guessLaunch(const std::string& dir, const std::vector<std::string>& entries, std::string_view os) {
  std::vector<std::string> storage;
  const std::string* found = nullptr;
  for (const auto& name : orTop(dir, entries, storage)) {
    auto st = examine(base::pathFromUtf8(dir) / base::pathFromUtf8(name));
    if (!st) continue;
    const std::string n = base::toLowerASCII(name);
    const bool folder = fs::is_directory(*st);
    bool candidate;
    if (os == "darwin") candidate = folder && n.ends_with(".app");
    else if (os == "windows") candidate = !folder && n.ends_with(".exe") && n != "velkran.exe";
    else candidate = !folder && anyExecBit(*st) && n != "velkran" && !sharedLibraryName(n);
    if (!candidate) continue;
    // Several programs: starting the wrong one is worse than asking for a reinstall.
    if (found) return {};
    found = &name;
  }
  return found ? *found : std::string();
}

base::Result<std::string> LaunchTarget(const std::string& dir, const GameConfig* cfg,
                                       const std::vector<std::string>& entries, std::string_view os) {
  std::string rel;
  if (cfg) {
    auto it = cfg->Launch.find(os == "darwin" ? std::string("macos") : std::string(os));
    if (it != cfg->Launch.end()) rel = it->second;
  }
  if (rel.empty()) rel = guessLaunch(dir, entries, os);
  if (rel.empty()) return base::fail(msg::kNoProgram);

  TRY(full, insideDir(dir, rel));
  auto st = examine(base::pathFromUtf8(full));
  if (!st) return base::fail(msg::programMissing(rel));
  const bool folder = fs::is_directory(*st);
  // On macOS a bundle is a folder and is what gets opened; a plain file named like
  // a bundle cannot be. Elsewhere a folder is never a program.
  const bool notProgram = os == "darwin" ? !folder && base::toLowerASCII(full).ends_with(".app") : folder;
  if (notProgram) return base::fail(fmt::format("{} ist kein Programm.", rel));
  return full;
}

}  // namespace library
