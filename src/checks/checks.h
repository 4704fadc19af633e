// The three system checks of an installed game (download mark, microphone,
// firewall rule), their fixes, and the removal of download marks after installs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "checks/system.h"

namespace checks {

struct Action {
  std::string ID;
  std::string Label;
  bool Admin = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("id", &Action::ID), base::field("label", &Action::Label),
                           base::field("admin", &Action::Admin));
  }
  bool operator==(const Action&) const = default;
};

struct Check {
  std::string ID;
  std::string Title;
  std::string Status;  // "ok", "problem" or "hinweis"
  std::string Detail;
  std::optional<std::vector<Action>> Actions;  // null in JSON when there is none
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("id", &Check::ID), base::field("title", &Check::Title),
                           base::field("status", &Check::Status), base::field("detail", &Check::Detail),
                           base::field("actions", &Check::Actions));
  }
};

// The registry key of the microphone switches (device-wide and the user's); the
// desktop-apps switch is its sub-key "NonPackaged".
inline constexpr const char* kMicrophoneKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
inline constexpr const char* kMicrophoneSettings = "ms-settings:privacy-microphone";
inline constexpr const char* kNetsh = "netsh.exe";

// The checks of one game, always smartscreen, mikrofon, firewall. The slug is not
// used; target is the full path of the game's program.
std::vector<Check> checks(System& sys, const std::string& slug, const std::string& title, const std::string& dir,
                          const std::string& target);

// Carries out the fix with the action identifier.
[[nodiscard]] base::Result<void> run(System& sys, const std::string& slug, const std::string& title,
                                     const std::string& dir, const std::string& target, const std::string& action);

// After an install or update: removes the download marks below each of the
// package's top-level entries in the game folder. Errors are ignored; files that
// the package did not bring keep their marks.
void AfterInstall(System& sys, const std::string& dir, const std::vector<std::string>& entries);
// The same on the host system.
void AfterInstall(const std::string& dir, const std::vector<std::string>& entries);

// A title reduced to the characters allowed in a firewall rule name, at most 60;
// "Spiel" when nothing is left.
std::string safeName(const std::string& title);
// "Velkran - " and the safe title.
std::string ruleName(const std::string& title);

// Whether the firewall knows a rule of that name; on a system without the
// firewall, no (and nothing is run).
bool ruleExists(System& sys, const std::string& name);

// Starts the program with administrator rights and waits for it; the German error
// of a declined prompt, a failed start, no answer or a non-zero exit code.
[[nodiscard]] base::Result<void> runElevated(System& sys, const std::string& program, const std::string& params);

// The netsh parameter texts that add and delete the rule for a program.
std::string addRuleParams(const std::string& name, const std::string& program);
std::string deleteRuleParams(const std::string& name);

// Walks the tree at root in lexical order without following links and removes the
// download mark from every regular file. Ends at the first error: a folder that
// cannot be read (or a root that does not exist) gives that error, a mark that
// cannot be removed "<base name>: <error>".
[[nodiscard]] base::Result<void> removeZoneIDs(System& sys, const std::string& root);

}  // namespace checks
