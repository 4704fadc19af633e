// One running instance per user: a lock in the user's runtime folder and a private
// channel beside it (POSIX: a lock file and a socket in a 0700 folder; Windows: a
// lock file opened without sharing and a named pipe only the user may open). A
// second start hands its arguments and working folder over through the channel
// and ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace app {

inline constexpr const char* kAppID = "de.velkran.client";

struct Handover {
  std::vector<std::string> Args;
  std::string Dir;
};

class SingleInstance {
 public:
  using Callback = std::function<void(const Handover&)>;

  // Takes the lock of appID in runtimeDir (empty: defaultRuntimeDir()). The first instance holds the lock and listens on the
  // socket; a later one gets primary() == false. A socket left by a killed
  // instance is replaced, since the lock dies with its process.
  [[nodiscard]] static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& appID,
                                                                             const std::string& runtimeDir = "");
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const;
  const std::string& folder() const { return dir_; }

  // Second instance: hands the arguments and folder over and waits for the running
  // instance to confirm.
  [[nodiscard]] base::Result<void> handOver(const Handover& h) const;
  // First instance: calls fn on a thread of its own for every handover, until the
  // object is destroyed.
  void listen(Callback fn);
  // Ends the listening; the lock stays until the object goes.
  void stop();

 private:
  struct Channel;  // the system's lock and channel (single_instance_posix.cpp, _win32.cpp)
  SingleInstance();
  void loop(Callback fn);
  std::string dir_;
  std::unique_ptr<Channel> ch_;
  std::thread thread_;
};

// The runtime folder used when none is given: $XDG_RUNTIME_DIR/velkran, else a
// folder in the user's cache folder ($XDG_CACHE_HOME or ~/.cache, then
// Velkran/laufzeit), never a shared one; on Windows LOCALAPPDATA\Velkran\laufzeit.
// Empty when none can be found.
std::string defaultRuntimeDir();

// The handover as one line on the channel, and back; nothing for a line that is
// not a handover.
std::string handoverLine(const Handover& h);
std::optional<Handover> parseHandover(std::string_view line);

// The most a handover line may hold, on every system's channel.
inline constexpr size_t kMaxHandover = 256 * 1024;

// The one sentence for a runtime folder that cannot hold the lock.
base::Error unusableFolder(const std::string& dir, const base::Error& cause);

}  // namespace app
