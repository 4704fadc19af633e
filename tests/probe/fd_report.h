// Reading the report of velkran_fd_report (probe/fd_report.cpp): the descriptors
// and the environment that a started program inherited.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/wait.h"

namespace probe {

struct Report {
  bool found = false;
  std::set<int> fds;
  std::vector<std::string> fdLines;  // "<n> <target>", for messages
  std::vector<std::string> env;      // "NAME=value"
};

// Waits for the report (written whole, then renamed into place) and reads it.
inline Report readReport(const std::filesystem::path& file,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  Report r;
  if (!testsupport::eventually([&] { return std::filesystem::exists(file); }, limit)) return r;
  r.found = true;
  std::string text = testsupport::readText(file);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.starts_with("fd ")) {
      r.fdLines.push_back(line.substr(3));
      r.fds.insert(std::stoi(line.substr(3)));
    } else if (line.starts_with("env ")) {
      r.env.push_back(line.substr(4));
    }
  }
  return r;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// The standard streams and nothing else.
inline const std::set<int> kStandardStreams = {0, 1, 2};

}  // namespace probe
