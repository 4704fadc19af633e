// A stand-in game. It writes "bericht.txt" into its working folder (the line
// "cwd=" with the folder, then one "env=" line per environment entry in order),
// then waits until a file "ende" appears there, writes "fertig.txt" and ends.
// It gives up by itself after a minute.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int, char**, char** envp) {
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd - 1)) return 2;
  {
    std::ofstream out("bericht.tmp");
    out << "cwd=" << cwd << "\n";
    for (char** e = envp; e && *e; e++) out << "env=" << *e << "\n";
  }
  if (std::rename("bericht.tmp", "bericht.txt") != 0) return 3;
  for (int i = 0; i < 6000; i++) {
    if (::access("ende", F_OK) == 0) {
      std::ofstream("fertig.txt") << "ok\n";
      return 0;
    }
    ::usleep(10000);
  }
  return 0;
}
