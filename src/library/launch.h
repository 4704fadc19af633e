// Starting a game's program detached from the client, and waiting for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/types.h"

namespace library {

// The full path of the program an installed game starts on the system os: the
// game's "velkran.json" when it has one (a damaged or unreadable file is the
// error, unchanged), else the single program-like entry; always inside the game
// folder.
[[nodiscard]] base::Result<std::string> resolveLaunch(const Install& rec, std::string_view os);

// Starts the game: on "darwin" through "/usr/bin/open -W" (with "--env" pairs
// when openHasEnv), otherwise the program itself in the game folder. Either way
// in a session (Windows: a process group) of its own, its standard streams on
// the null device, with our environment less WebKit's variables ("WEBKIT_…") and
// the extra entries replacing same-named ones.
[[nodiscard]] base::Result<std::shared_ptr<Process>> startGame(const std::string& os, const std::string& program,
                                                               const std::string& workDir,
                                                               const std::vector<std::string>& extra);

// Runs a program with arguments, detached like a game, with the given
// environment; it inherits no descriptor but its standard streams. The process
// can be waited for.
[[nodiscard]] base::Result<std::shared_ptr<Process>> spawnDetached(const std::vector<std::string>& argv,
                                                                   const std::string& workDir,
                                                                   const std::vector<std::string>& env);

// The environment for a child: base, with every extra entry replacing an entry
// of the same name (by the system's rule: without letter case on Windows),
// extras appended in their order.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// Whether "/usr/bin/open" takes "--env"; asked once per run.
bool openHasEnv();

}  // namespace library
