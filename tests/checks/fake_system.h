// A system for the check logic in tests: marks, registry values, netsh answers and
// elevated starts as the test sets them, and a record of what the logic asked for.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checks/system.h"

namespace checkstest {

class FakeSystem final : public checks::System {
 public:
  std::set<std::string> marked;                // files carrying the download mark
  std::map<std::string, std::string> failRemove;  // file -> error text of its removal
  std::map<std::pair<checks::RegRoot, std::string>, std::string> registry;
  bool firewall = true;                        // the Windows firewall is there
  base::Result<int> runResult = 1;             // what every runWait gives
  checks::ElevatedOutcome elevated;            // what every elevated start gives
  base::Result<void> openResult;
  std::function<void(const std::string&)> onRemove;  // runs after each removal

  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  std::vector<std::pair<std::string, std::string>> elevatedStarts;  // program, parameter text
  std::vector<std::chrono::milliseconds> elevatedWaits;
  std::vector<std::string> opened;
  std::vector<std::string> removed;

  bool streamExists(const std::string& file) override { return marked.contains(file); }
  base::Result<void> removeStream(const std::string& file) override {
    if (auto it = failRemove.find(file); it != failRemove.end()) return base::fail(it->second);
    removed.push_back(file);
    marked.erase(file);
    if (onRemove) onRemove(file);
    return {};
  }
  std::string regValue(checks::RegRoot root, const std::string& key) override {
    auto it = registry.find({root, key});
    return it == registry.end() ? "" : it->second;
  }
  bool hasFirewall() const override { return firewall; }
  base::Result<int> runWait(const std::string& program, const std::vector<std::string>& args) override {
    runs.push_back({program, args});
    return runResult;
  }
  checks::ElevatedOutcome startElevated(const std::string& program, const std::string& params,
                                        std::chrono::milliseconds wait) override {
    elevatedStarts.emplace_back(program, params);
    elevatedWaits.push_back(wait);
    return elevated;
  }
  base::Result<void> openURI(const std::string& address) override {
    opened.push_back(address);
    return openResult;
  }
};

}  // namespace checkstest
