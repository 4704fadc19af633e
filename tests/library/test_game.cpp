// A stand-in game. It writes "bericht.txt" into its working folder (the line
// "cwd=" with the folder, then one "env=" line per environment entry in order,
// as UTF-8), then waits until a file "ende" appears there, writes "fertig.txt"
// and ends. It gives up by itself after a minute.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The working folder as UTF-8.
std::string workingFolder() {
  std::error_code ec;
  auto u8 = std::filesystem::current_path(ec).u8string();
  return std::string(u8.begin(), u8.end());
}

int run(const std::string& environment) {
  {
    std::ofstream out("bericht.tmp", std::ios::binary);
    out << "cwd=" << workingFolder() << "\n" << environment;
  }
  std::error_code ec;
  std::filesystem::rename("bericht.tmp", "bericht.txt", ec);
  if (ec) return 3;
  for (int i = 0; i < 6000; i++) {
    if (std::filesystem::exists("ende", ec)) {
      std::ofstream("fertig.txt") << "ok\n";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
#include "probe/utf16.h"

using probe::narrow;

int wmain() {
  std::string env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    // The system's own entries for drive folders ("=C:=C:\...") are no variables.
    if (*p != L'=') env += "env=" + narrow(p) + "\n";
  }
  if (block) ::FreeEnvironmentStringsW(block);
  return run(env);
}
#else
int main(int, char**, char** envp) {
  std::string env;
  for (char** e = envp; e && *e; e++) env += std::string("env=") + *e + "\n";
  return run(env);
}
#endif
