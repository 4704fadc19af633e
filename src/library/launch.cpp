#include "library/launch.h"

#include "library/manager.h"

namespace library {

bool Manager::Running(const std::string& product) {
  base::Lock lk(mu);
  return running.contains(product);
}

std::optional<library::Install> Manager::InstallInfo(const std::string& product) {
  base::Lock lk(mu);
  auto it = installs.find(product);
  if (it == installs.end()) return std::nullopt;
  return it->second;
}

std::string Manager::ShopURL(const std::string& product) {
  base::Lock lk(mu);
  const service::Game* g = gameLocked(product);
  if (!g || !service::BrowserURL(g->ShopURL)) return "";
  return g->ShopURL;
}

}  // namespace library
