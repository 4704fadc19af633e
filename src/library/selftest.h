// The self-test on the command line: data folder, games folder, service and the
// signatures of every published package, one report line each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "service/signature.h"

namespace service {
class HttpClient;
}

namespace library {

// Every empty or zero field takes its default.
struct SelfTestOptions {
  std::string AppVersion;  // "0.0.0"
  std::string API;         // the built-in API base address
  std::string Platform;    // the build's platform word
  std::string ConfigDir;   // DefaultConfigDir()
  std::string LibraryDir;  // DefaultLibraryDir()
  std::function<service::KeySet(const std::string& product)> Keys;  // PinnedKeys
  std::chrono::milliseconds Timeout{0};                               // 20 s when not positive
  std::shared_ptr<service::HttpClient> HTTP;                          // the default API client
};

// Writes the report and returns the number of failed checks (0 when all passed).
int SelfTest(std::ostream& out, const SelfTestOptions& opts);

// Whether a file can be made in the folder. With create the folder and its missing
// parents are made (0700); without, the nearest existing path at or above it is
// probed and nothing is created but the short-lived probe file.
[[nodiscard]] base::Result<void> writable(const std::string& dir, bool create);

// The operating system and processor architecture the program was built for,
// e.g. "linux/amd64".
std::string buildTarget();

}  // namespace library
