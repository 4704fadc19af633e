#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(const release::Args&);
};

constexpr Command kCommands[] = {
    {"unpack", "unpack PAKET ZIEL   Paket sicher auspacken, wie der Client es tut", release::unpack},
};

int usage() {
  std::fputs("Aufruf: velkran-release BEFEHL ...\n", stderr);
  for (const auto& c : kCommands) std::fprintf(stderr, "  %.*s\n", int(c.usage.size()), c.usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  for (const auto& c : kCommands)
    if (c.name == name) return c.run(release::Args(argv + 2, argv + argc));
  std::fprintf(stderr, "velkran-release: unbekannter Befehl %s\n", argv[1]);
  return usage();
}
