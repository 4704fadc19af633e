#include <cstdio>
#include <string>

#include "commands.h"

namespace release {

int refuse(std::string_view message) {
  std::fprintf(stderr, "velkran-release: %.*s\n", int(message.size()), message.data());
  return 1;
}

int misuse(std::string_view message, std::string_view usage) {
  std::fprintf(stderr, "velkran-release: %.*s\n%.*s\n", int(message.size()), message.data(), int(usage.size()),
               usage.data());
  return 2;
}

}  // namespace release
