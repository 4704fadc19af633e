#include "app/drawing_env.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/os_env.h"

namespace app {

StartEnv::StartEnv(const EnvVars& vars) {
  for (const auto& [name, value] : vars) {
    if (base::getEnv(name)) continue;
    base::setEnv(name, value);
    set_.push_back(name);
  }
}

void StartEnv::restore() {
  for (const auto& name : set_) base::setEnv(name, std::nullopt);
  set_.clear();
}

EnvVars withoutGL(const std::string& devDir) {
  return {{"GDK_GL", "disable"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
          {"WEBKIT_WEB_RENDER_DEVICE_FILE", renderNodeIn(devDir)}};
}

std::string renderNodeIn(const std::string& devDir) {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(it->path().string());
  }
  if (nodes.empty()) return devDir + "/kein-renderD";
  // renderD128 before renderD129 (and before renderD1000: shorter names first).
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return nodes.front();
}

}  // namespace app
