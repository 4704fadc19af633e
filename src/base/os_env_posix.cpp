#include "base/os_env.h"

#include <cstdlib>

extern char** environ;

namespace base {

std::optional<std::string> getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnv(std::string_view name, const std::optional<std::string>& value) {
  std::string n(name);
  if (value) ::setenv(n.c_str(), value->c_str(), 1);
  else ::unsetenv(n.c_str());
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

bool envNamesEqual(std::string_view a, std::string_view b) { return a == b; }

std::vector<std::string> programArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void rawUtf8Output() {}

}  // namespace base
