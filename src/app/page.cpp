#include "app/page.h"

namespace app {

const PageFile* findPageFile(std::string_view path) {
  for (const auto& f : pageFiles())
    if (f.Path == path) return &f;
  return nullptr;
}

}  // namespace app
