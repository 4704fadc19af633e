// A stand-in for a started program that reports what it inherited: one line
// "fd <n> <target>" for each open descriptor, then one line "env <entry>" for each
// environment entry. The report goes to the file named by the first argument; to
// "fd-bericht.txt" inside it when that is a folder (as a file manager is given a
// folder); to "fd-bericht.txt" in the working folder without an argument (as a game
// is started). It is written under another name and renamed when complete.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv, char** envp) {
  std::string text;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 2;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    char target[4096] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    text += "fd " + std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  }
  ::closedir(d);
  for (char** e = envp; e && *e; e++) text += std::string("env ") + *e + "\n";

  std::string out = "fd-bericht.txt";
  if (argc > 1) {
    struct stat st;
    out = argv[1];
    if (::stat(argv[1], &st) == 0 && S_ISDIR(st.st_mode)) out += "/fd-bericht.txt";
  }
  std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 4;
}
