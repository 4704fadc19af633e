// Path rules. The Windows rules are pure text functions, tested on every host;
// the host rules are what the running system uses.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A Windows path is absolute with a drive letter followed by a separator, or as a
// network path beginning with two separators.
bool winIsAbs(std::string_view p);
// Lexical cleaning with Windows separators: "/" becomes "\", repeated separators
// collapse, "." goes, ".." removes the element before it, and no separator stays at
// the end except after a drive letter.
std::string winClean(std::string_view p);

// The same rules for the running system.
bool hostIsAbs(std::string_view p);
std::string hostClean(std::string_view p);

// The running system's separator: a backslash on Windows, "/" elsewhere.
char hostSeparator();
// The path with each of the system's separators as "/": on Windows a backslash
// becomes "/"; elsewhere a backslash is a character of a name and stays.
std::string hostSlashes(std::string_view p);

// POSIX lexical cleaning ("/a/b/../c/" gives "/a/c", "" gives ".").
std::string posixClean(std::string_view p);

}  // namespace base
