// The stand-in service: answers the client's requests below /v1 (device sign-in,
// sign-out, catalogue, update check, handoff, package download with Range), the
// confirm page of the device sign-in in the browser, and two control requests for
// scripts and tests (confirm a code, publish a held-back release).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "catalog.h"

namespace stand_in {

struct Options {
  fs::path DataDir;
  fs::path StateDir;         // devices.json and service.json; default <data>/.state
  int Port = 8480;           // 0 picks a free port
  int Interval = 2;          // polling interval that device codes announce, seconds
  int CodeSeconds = 600;     // lifetime of a device code
  int AutoConfirm = -1;      // a code confirms itself this many seconds after it was issued; < 0 never
  int PublishAfter = -1;     // held-back releases appear this many seconds after the start; < 0 only on command
  int64_t RateKiB = 0;       // download pace in KiB per second; 0 is unlimited
  bool Quiet = false;        // no request log
};

// What the control commands need to reach a running service: its port and the
// secret of the control requests. Written 0600 into the state folder.
struct ControlFile {
  int Port = 0;
  std::string Token;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("port", &ControlFile::Port), base::field("control_token", &ControlFile::Token));
  }
};
fs::path controlPath(const fs::path& stateDir);

// A device that has signed in; stored under the SHA-256 of its token, never the token.
struct Device {
  std::string DeviceID, AccountID, Name, Product;
  int64_t Since = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("device_id", &Device::DeviceID), base::field("account_id", &Device::AccountID),
                           base::field("name", &Device::Name), base::field("product", &Device::Product),
                           base::field("since", &Device::Since));
  }
};

// Its parts stand one concern to a file: server.cpp the HTTP plumbing (binding,
// routes, the Host check), signin.cpp the device sign-in, catalogue.cpp the game
// list, update check and handoff, download.cpp the packages, confirm.cpp the
// confirm page in the browser and the control requests; http.h holds the answer
// helpers they share.
class StandIn {
 public:
  StandIn(Catalog catalog, Options opts);
  ~StandIn();

  // Loads the signed-in devices, binds 127.0.0.1 and writes the control file.
  // Returns the port.
  [[nodiscard]] base::Result<int> start();
  // Serves until stop(); removes the control file at the end.
  void run();
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Json = base::Json;

  enum class CodeState { pending, confirmed, denied };
  struct PendingCode {
    std::string DeviceCode, UserCode, Product, DeviceName, ClientVersion;
    Clock::time_point Issued, Expires, LastPoll;
    bool Polled = false;
    int Interval = 2;
    CodeState State = CodeState::pending;
  };

  void routes();
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // The Host header names this service: "127.0.0.1:<port>" or "localhost:<port>".
  // Anything else may be a web page that had its own name point here.
  bool ownHost(std::string_view host) const;
  // A new one-time token for one confirm form, and its check (which uses it up).
  std::string newFormToken();
  bool takeFormToken(const std::string& token);

  // --- the API ---
  void deviceCode(const httplib::Request& req, httplib::Response& res);
  void deviceToken(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void games(const httplib::Request& req, httplib::Response& res);
  void update(const httplib::Request& req, httplib::Response& res);
  void handoff(const httplib::Request& req, httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  // A game's cover image from the data folder's "cover" folder ("/cover/<name>.svg").
  void cover(const httplib::Request& req, httplib::Response& res);

  // --- the browser pages and the control requests ---
  void confirmPage(const httplib::Request& req, httplib::Response& res);
  void confirmSubmit(const httplib::Request& req, httplib::Response& res);
  void controlConfirm(const httplib::Request& req, httplib::Response& res);
  void controlPublish(const httplib::Request& req, httplib::Response& res);

  // The device behind the request's bearer token. Without a token: none, and when
  // required a 401 is written. With a token the service does not know: a 401 is
  // written always. The second value says whether the request may go on.
  std::pair<std::optional<Device>, bool> caller(const httplib::Request& req, httplib::Response& res, bool required);
  // The release has a package for the platform and is out: held-back releases
  // count once published by command or timer.
  bool offered(const GameEntry& g, const ReleaseEntry& r, const std::string& platform) const;
  // The newest release of the game offered for the platform and channel ("" or
  // "beta" includes beta releases); none when there is none.
  const ReleaseEntry* latest(const GameEntry& g, const std::string& platform, const std::string& channel) const;
  Json releaseJson(const GameEntry& g, const ReleaseEntry& r, const std::string& platform, bool withPlatform) const;
  Json gameJson(const GameEntry& g, const std::optional<Device>& who, const std::string& platform,
                const std::string& channel) const;

  // Finds a code by what a person typed: case and dashes do not matter.
  PendingCode* findUserCodeLocked(const std::string& typed) VK_REQUIRES(mu_);
  // Ends a pending code with the person's answer; false when it is unknown or over.
  bool settleLocked(const std::string& typed, bool confirm) VK_REQUIRES(mu_);
  void pruneLocked(Clock::time_point now) VK_REQUIRES(mu_);
  [[nodiscard]] base::Result<void> saveDevicesLocked() VK_REQUIRES(mu_);

  Catalog cat_;
  Options opt_;
  httplib::Server server_;
  int port_ = 0;
  std::string controlToken_;
  Clock::time_point started_ = Clock::now();

  // The server's threads answer requests side by side; what they share lives
  // behind mu_.
  mutable base::Mutex mu_;
  std::map<std::string, PendingCode> codes_ VK_GUARDED_BY(mu_);   // by device code
  std::map<std::string, Device> devices_ VK_GUARDED_BY(mu_);      // by SHA-256 of the token
  // (product, version) published on command
  std::set<std::pair<std::string, std::string>> published_ VK_GUARDED_BY(mu_);
  // "product version" to the time of publishing
  std::map<std::string, int64_t> publishedAt_ VK_GUARDED_BY(mu_);
  std::vector<Clock::time_point> recentCodes_ VK_GUARDED_BY(mu_);  // for the rate limit of device/code
  // confirm forms handed out, to their expiry
  std::map<std::string, Clock::time_point> formTokens_ VK_GUARDED_BY(mu_);
};

}  // namespace stand_in
