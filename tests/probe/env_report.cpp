// A program for the tests of starting programs: writes into the file named by its
// first argument one line per fact, as UTF-8:
//   cwd=<working folder>
//   arg=<each further argument>
//   env=<each entry of its environment>
// then sleeps VELKRAN_PROBE_SLEEP_MS milliseconds and ends with the exit code
// VELKRAN_PROBE_EXIT (both from its environment; 0 when absent).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "probe/utf16.h"

using probe::narrow;

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::FILE* out = ::_wfopen(argv[1], L"wb");
  if (!out) return 3;
  std::string text;
  wchar_t cwd[4096];
  DWORD n = ::GetCurrentDirectoryW(4096, cwd);
  text += "cwd=" + (n ? narrow(cwd) : std::string()) + "\n";
  for (int i = 2; i < argc; i++) text += "arg=" + narrow(argv[i]) + "\n";
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) text += "env=" + narrow(p) + "\n";
  if (block) ::FreeEnvironmentStringsW(block);
#else
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 3;
  std::string text;
  std::vector<char> cwd(4096);
  text += std::string("cwd=") + (::getcwd(cwd.data(), cwd.size()) ? cwd.data() : "") + "\n";
  for (int i = 2; i < argc; i++) text += std::string("arg=") + argv[i] + "\n";
  for (char** e = environ; e && *e; e++) text += std::string("env=") + *e + "\n";
#endif
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  const char* sleep = std::getenv("VELKRAN_PROBE_SLEEP_MS");
  if (sleep) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
  const char* code = std::getenv("VELKRAN_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
