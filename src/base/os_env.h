// The environment of the running program, as UTF-8 "NAME=value" entries, and the
// system's rule for its names: POSIX compares them byte for byte, Windows without
// letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The variable's value; nothing when it is not set.
std::optional<std::string> getEnv(std::string_view name);
// Sets the variable (nothing: removes it) in the program's environment, where
// both the system's calls and the C library see it. Not while other threads read it.
void setEnv(std::string_view name, const std::optional<std::string>& value);
// Every entry of the program's environment.
std::vector<std::string> environment();
// The program's arguments (argv[0] first) as UTF-8: on Windows from the system's
// UTF-16 command line, since the C runtime's argv went through the ANSI code page.
std::vector<std::string> programArgs(int argc, char** argv);
// Standard output and error take the program's UTF-8 bytes as they are: on
// Windows in binary mode (a line feed stays one) and the console shows UTF-8.
void rawUtf8Output();

// Whether two variable names name the same variable on this system.
bool envNamesEqual(std::string_view a, std::string_view b);
// Without letter case (ASCII), whatever the system: Windows' rule, tested on every host.
bool envNamesEqualIgnoringCase(std::string_view a, std::string_view b);

// inherited followed by extra, where an extra entry replaces every inherited entry
// of the same name (compared by the system's rule).
std::vector<std::string> mergeEnv(const std::vector<std::string>& inherited, const std::vector<std::string>& extra);

}  // namespace base
