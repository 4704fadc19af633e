// Where the program keeps its data and the games by default, and the name of the
// computer: each as the running system reports it.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The data folder: on Windows APPDATA\Velkran\velkran-app; elsewhere
// $XDG_CONFIG_HOME (else ~/.config)/Velkran/velkran-app. An error when the system
// reports no such folder.
[[nodiscard]] Result<std::string> dataFolder();

// The games folder: on Windows LOCALAPPDATA\Velkran\Spiele (without it the home
// folder's AppData\Local\Velkran\Spiele); elsewhere $XDG_DATA_HOME (else
// ~/.local/share)/Velkran/Spiele. A missing home folder is ignored: the path
// is then relative.
std::string gamesFolder();

// The user's home folder: on Windows USERPROFILE, elsewhere HOME; empty when it
// is not set.
std::string homeFolder();

// The computer's host name as the system gives it; empty when it cannot be read.
std::string hostName();

}  // namespace base
