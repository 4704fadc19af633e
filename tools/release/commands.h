// The commands of velkran-release. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 refused or failed, 2 wrong usage.
#pragma once

#include <string>
#include <vector>

namespace release {

using Args = std::vector<std::string>;

// unpack PACKAGE DEST: the client's own safe extraction into DEST, which must be
// missing or empty; nothing of a refused package stays behind.
int unpack(const Args& args);

}  // namespace release
