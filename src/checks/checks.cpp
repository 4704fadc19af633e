#include "checks/checks.h"

#include <algorithm>
#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "base/utf8_path.h"

namespace checks {

namespace fs = std::filesystem;

namespace {

Action action(std::string id, std::string label, bool admin) {
  return Action{.ID = std::move(id), .Label = std::move(label), .Admin = admin};
}

bool isDeny(const std::string& v) { return base::toLowerASCII(v) == "deny"; }

Check smartscreen(System& sys, const std::string& target) {
  Check c{.ID = "smartscreen", .Title = "SmartScreen / Mark-of-the-Web"};
  if (!sys.streamExists(target)) {
    c.Status = "ok";
    c.Detail = "Keine Markierung – Windows startet das Spiel ohne SmartScreen-Warnung.";
    return c;
  }
  c.Status = "problem";
  c.Detail = "Das Spiel ist als „aus dem Internet“ markiert – SmartScreen kann beim Start warnen.";
  c.Actions = std::vector{action("motw_entfernen", "Markierung entfernen", false)};
  return c;
}

Check microphone(System& sys) {
  Check c{.ID = "mikrofon", .Title = "Mikrofon (Sprachchat)", .Status = "problem"};
  const std::string key = kMicrophoneKey;
  if (isDeny(sys.regValue(RegRoot::LocalMachine, key))) {
    c.Detail =
        "Der Mikrofonzugriff ist für dieses Gerät ausgeschaltet (Einstellungen → Datenschutz → Mikrofon, braucht "
        "Administrator).";
  } else if (isDeny(sys.regValue(RegRoot::CurrentUser, key))) {
    c.Detail = "„Zugriff auf das Mikrofon“ ist ausgeschaltet – ohne geht kein Sprachchat.";
  } else if (isDeny(sys.regValue(RegRoot::CurrentUser, key + "\\NonPackaged"))) {
    c.Detail = "„Desktop-Apps den Zugriff auf das Mikrofon erlauben“ ist ausgeschaltet – ohne geht kein Sprachchat.";
  } else {
    c.Status = "ok";
    c.Detail = "Desktop-Apps dürfen das Mikrofon benutzen.";
  }
  c.Actions = std::vector{action("mikrofon_einstellungen", "Mikrofon-Einstellungen öffnen", false)};
  return c;
}

Check firewall(System& sys, const std::string& title) {
  Check c{.ID = "firewall", .Title = "Firewall (eingehende Verbindungen)"};
  std::string name = ruleName(title);
  if (ruleExists(sys, name)) {
    c.Status = "ok";
    c.Detail = "Regel „" + name + "“ erlaubt eingehende Verbindungen im privaten Netzwerk.";
    c.Actions = std::vector{action("firewall_entfernen", "Regel entfernen", true)};
    return c;
  }
  c.Status = "hinweis";
  c.Detail =
      "Nur nötig, wenn du selbst ein Spiel im Heimnetz hostest. Sonst fragt Windows beim ersten Mal – oder du "
      "trägst die Regel jetzt ein (nur privates Netzwerk).";
  c.Actions = std::vector{action("firewall_erlauben", "Regel eintragen", true)};
  return c;
}

bool allowedInName(int32_t r) {
  if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return true;
  switch (r) {
    case ' ': case '.': case '_': case '-': case '!':
    case U'ä': case U'ö': case U'ü': case U'Ä': case U'Ö': case U'Ü': case U'ß':
      return true;
    default:
      return false;
  }
}

void appendUTF8(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else {  // every allowed character beyond ASCII lies below U+0800
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Paths are UTF-8 text outside the walk, whatever the system's own encoding.
fs::path pathOf(const std::string& s) { return base::pathFromUtf8(s); }
std::string textOf(const fs::path& p) { return base::utf8(p); }

base::Error fsError(const fs::path& p, std::error_code ec) {
  return base::Error::sys("velkran: " + textOf(p) + ": " + ec.message(), ec);
}

// The entries of a folder, sorted by name.
base::Result<std::vector<fs::path>> sortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  if (ec) return base::fail(fsError(dir, ec));
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

// The visit of one entry: removes the mark of a regular file.
base::Result<void> unmark(System& sys, const fs::path& p, const fs::file_status& st) {
  if (!fs::is_regular_file(st) || !sys.streamExists(textOf(p))) return {};
  auto r = sys.removeStream(textOf(p));
  if (!r) return base::fail(r.error().wrap(textOf(p.filename())));
  return {};
}

bool isPackageEntry(const std::string& e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string::npos &&
         e.find('\\') == std::string::npos;
}

}  // namespace

std::string safeName(const std::string& title) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < title.size() && kept < 60;) {
    size_t len = 1;
    int32_t r = base::decodeRune(title, i, len);
    i += len;
    if (r < 0 || !allowedInName(r)) continue;
    appendUTF8(out, r);
    ++kept;
  }
  return kept == 0 ? "Spiel" : out;
}

std::string ruleName(const std::string& title) { return "Velkran - " + safeName(title); }

std::string addRuleParams(const std::string& name, const std::string& program) {
  return "advfirewall firewall add rule name=\"" + name + "\" dir=in action=allow program=\"" + program +
         "\" enable=yes profile=private";
}

std::string deleteRuleParams(const std::string& name) {
  return "advfirewall firewall delete rule name=\"" + name + "\"";
}

bool ruleExists(System& sys, const std::string& name) {
  if (!sys.hasFirewall()) return false;
  auto code = sys.runWait(kNetsh, {"advfirewall", "firewall", "show", "rule", "name=" + name});
  return code && *code == 0;
}

base::Result<void> runElevated(System& sys, const std::string& program, const std::string& params) {
  ElevatedOutcome o = sys.startElevated(program, params, std::chrono::milliseconds(120000));
  switch (o.kind) {
    case ElevatedOutcome::Kind::declined:
      return base::fail("Abgebrochen.");
    case ElevatedOutcome::Kind::failed:
      return base::fail("Start mit Administratorrechten fehlgeschlagen: " + o.error);
    case ElevatedOutcome::Kind::timeout:
      return base::fail("Keine Antwort von netsh.");
    case ElevatedOutcome::Kind::exited:
      if (o.exitCode != 0) return base::fail("netsh meldet Fehler " + std::to_string(o.exitCode) + ".");
      return {};
    case ElevatedOutcome::Kind::done:
      return {};
  }
  return {};
}

base::Result<void> removeZoneIDs(System& sys, const std::string& root) {
  // Depth first in lexical order with an explicit stack, so that a deep tree
  // cannot exhaust the call stack.
  struct Frame {
    std::vector<fs::path> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto visit = [&](const fs::path& p, bool listed) -> base::Result<void> {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    // An entry gone since its folder was read has no mark left to remove (Wine
    // even lists a file's streams as entries of their own, which go with the mark).
    if (listed && ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return base::fail(fsError(p, ec));
    if (fs::is_directory(st)) {
      TRY(entries, sortedEntries(p));
      stack.push_back(Frame{std::move(entries)});
      return {};
    }
    return unmark(sys, p, st);
  };
  TRY_VOID(visit(pathOf(root), false));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    fs::path p = top.entries[top.next++];  // a copy: visit may grow the stack
    TRY_VOID(visit(p, true));
  }
  return {};
}

std::vector<Check> checks(System& sys, const std::string& /*slug*/, const std::string& title,
                          const std::string& /*dir*/, const std::string& target) {
  return {smartscreen(sys, target), microphone(sys), firewall(sys, title)};
}

base::Result<void> run(System& sys, const std::string& /*slug*/, const std::string& title, const std::string& dir,
                       const std::string& target, const std::string& actionID) {
  if (actionID == "motw_entfernen") return removeZoneIDs(sys, dir);
  if (actionID == "firewall_erlauben") {
    if (target.find('"') != std::string::npos || !base::hostIsAbs(target))
      return base::fail("Ungültiger Programmpfad.");
    return runElevated(sys, kNetsh, addRuleParams(ruleName(title), target));
  }
  if (actionID == "firewall_entfernen") return runElevated(sys, kNetsh, deleteRuleParams(ruleName(title)));
  if (actionID == "mikrofon_einstellungen") return sys.openURI(kMicrophoneSettings);
  return base::fail("Unbekannte Aktion.");
}

void AfterInstall(System& sys, const std::string& dir, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (!isPackageEntry(e)) continue;  // never more than the entry itself
    (void)removeZoneIDs(sys, textOf(pathOf(dir) / pathOf(e)));
  }
}

void AfterInstall(const std::string& dir, const std::vector<std::string>& entries) {
  AfterInstall(hostSystem(), dir, entries);
}

}  // namespace checks
