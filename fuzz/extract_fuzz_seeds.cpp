// Writes the starting corpus of extract_fuzz into the folder given: one file per
// seed, the first byte choosing the package kind as the fuzz target reads it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archive_builder.h"

using namespace testarchive;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fs::path dir = argv[1];
  fs::create_directories(dir);
  auto seed = [&](const std::string& name, char kind, const std::string& body) {
    writeBytes(dir / ("seed-" + name), std::string(1, kind) + body);
  };
  auto tar = [](std::initializer_list<std::string> pieces) {
    std::string out;
    for (auto& p : pieces) out += p;
    return out + std::string(1024, '\0');
  };
  seed("zip", '\0',
       buildZip({{.name = "bin/", .data = "", .unixMode = S_IFDIR | 0755},
                 {.name = "bin/game", .data = "#!/bin/sh\n", .unixMode = S_IFREG | 0755},
                 {.name = "start", .data = "bin/game", .unixMode = S_IFLNK | 0777},
                 {.name = "doc\\readme.txt", .data = "hello"}}));
  seed("zip-links", '\0',
       buildZip({{.name = "a/b/l", .data = "../..", .unixMode = S_IFLNK | 0777},
                 {.name = "esc", .data = "a/b/l/../..", .unixMode = S_IFLNK | 0777},
                 {.name = "esc/x", .data = "x", .unixMode = S_IFREG | 0644}}));
  seed("tar", '\1',
       tar({tarEntry({.name = "./", .type = '5', .mode = 0755}), tarPax('g', {{"comment", "global"}}),
            tarEntry({.name = "./bin/game", .data = "elf", .mode = 0755}),
            tarPax('x', {{"path", std::string(120, 'p') + "/file"}}), tarEntry({.name = "short", .data = "pax"}),
            tarGnuLongName(std::string(130, 'g')), tarEntry({.name = "cut", .data = "gnu"}),
            tarEntry({.name = "run", .type = '2', .link = "bin/game"}),
            tarEntry({.name = "hard", .type = '1', .link = "run"})}));
  seed("tar-links", '\1',
       tar({tarEntry({.name = "esc", .type = '2', .link = "a/b/l/../.."}),
            tarEntry({.name = "a/b/l", .type = '2', .link = "../.."}),
            tarEntry({.name = "l", .type = '2', .link = "a"}), tarEntry({.name = "l/x", .data = "x"})}));
  // Links through links that stay inside, a chain that leaves, a loop.
  seed("tar-chains", '\1',
       tar({tarEntry({.name = "F/Engine", .type = '2', .link = "Versions/Current/Engine"}),
            tarEntry({.name = "F/Versions/A/Engine", .data = "e"}),
            tarEntry({.name = "F/Versions/Current", .type = '2', .link = "A"}),
            tarEntry({.name = "lib64", .type = '2', .link = "lib"}),
            tarEntry({.name = "bin/tool", .type = '2', .link = "../lib64/tool"}),
            tarEntry({.name = "x", .type = '2', .link = "y"}), tarEntry({.name = "y", .type = '2', .link = "x"}),
            tarEntry({.name = "d/e/up", .type = '2', .link = "../.."}),
            tarEntry({.name = "esc", .type = '2', .link = "d/e/up/.."})}));
  {
    fs::path tmp = dir / ".gz";
    writeTarGz(tmp, {tarEntry({.name = "f", .data = "data"})});
    std::ifstream in(tmp, std::ios::binary);
    seed("tgz", '\2', std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(tmp);
  }
  seed("single", '\3', "MZ");
  return 0;
}
