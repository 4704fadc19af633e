// App: the one object whose operations the page may call. Each operation is thin:
// it forwards to the Manager and adds only a message text, a time-out, the check of
// a browser address or a folder picker. App holds no state of its own beyond the
// window's run context, the Manager and the shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/notices.h"
#include "app/shell.h"
#include "base/context.h"
#include "checks/checks.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/manager.h"
#include "library/types.h"

namespace app {

class App {
 public:
  explicit App(std::unique_ptr<library::Manager> manager)
      : m(std::move(manager)), notices(m->config().ConfigDir) {}

  // --- the operations the page calls ---
  library::State State();
  [[nodiscard]] base::Result<library::LoginState> Login();
  void OpenLogin();
  void CancelLogin();
  [[nodiscard]] base::Result<void> Logout();
  [[nodiscard]] base::Result<void> Refresh();
  [[nodiscard]] base::Result<void> Install(const std::string& product);
  void Cancel(const std::string& product);
  [[nodiscard]] base::Result<std::string> Uninstall(const std::string& product);
  [[nodiscard]] base::Result<void> Launch(const std::string& product);
  [[nodiscard]] base::Result<void> UpdateAndLaunch(const std::string& product);
  [[nodiscard]] base::Result<std::string> UpdateAll();
  [[nodiscard]] base::Result<void> SetGameUpdateMode(const std::string& product, const std::string& mode);
  void PauseDownloads();
  void ResumeDownloads();
  [[nodiscard]] base::Result<void> OpenShop(const std::string& product);
  void OpenAccount();
  [[nodiscard]] base::Result<void> ShowFolder(const std::string& product);
  [[nodiscard]] base::Result<void> AddExisting(const std::string& product);
  [[nodiscard]] base::Result<std::string> ChooseLibraryDir();
  [[nodiscard]] base::Result<void> SaveSettings(const library::Settings& s);
  [[nodiscard]] base::Result<std::vector<checks::Check>> Checks(const std::string& product);
  // The fresh checks after the action, and the action's error beside them.
  struct FixResult {
    std::vector<checks::Check> Checks;
    std::optional<base::Error> Err;
  };
  [[nodiscard]] base::Result<FixResult> Fix(const std::string& product, const std::string& action);
  [[nodiscard]] base::Result<void> CheckFiles(const std::string& product);
  [[nodiscard]] base::Result<void> RepairFiles(const std::string& product);
  void EndFileCheck(const std::string& product);
  // The switch for desktop notices when a job ends while the window is not focused.
  bool Notifications();
  [[nodiscard]] base::Result<void> SetNotifications(bool on);

  // --- the window's hooks ---
  // The window has started: keeps its run context, sends every change of state to
  // the page as the "state" event and starts the Manager.
  void startup(const base::Context& windowCtx);
  // The user or the system asks the window to close; true keeps it open.
  bool beforeClose();
  // The window is going away: ends the Manager's work; no event is sent after it.
  void shutdown();
  // Another start of the program handed over its arguments.
  void secondInstance();
  // The player activated a desktop notice: the window comes forward and the page
  // shows the game's card (the "show_game" event).
  void showGame(const std::string& product);

  // Opens a service page in the browser, but only an acceptable address.
  void openServicePage(const std::string& address);

  // What Checks and Fix work on: an installed game and the program it starts.
  struct Target {
    std::string Product, Title, Dir, Path;
  };
  [[nodiscard]] base::Result<Target> target(const std::string& product);

  // The run context of the window; the background context before startup.
  base::Context context() const;
  bool started() const;

  library::Manager& manager() { return *m; }
  // Set by the window before it runs (or by a test).
  void setShell(shell* s) { ui = s; }

 private:
  // ctx is written once, by startup, and read by every call.
  mutable base::Mutex ctxMu_;
  std::optional<base::Context> ctx VK_GUARDED_BY(ctxMu_);
  std::unique_ptr<library::Manager> m;
  shell* ui = nullptr;
  NoticeSwitch notices;
};

// The page's calls that are still running. The window counts them and waits for
// them when it closes, once their contexts are cancelled; but only so long: a call
// stuck in the system (a file that never answers) must not keep the program from
// ending.
class PageCalls {
 public:
  void begin();
  void end();
  int running() const;
  // Waits until no call runs; false when some still run after limit.
  [[nodiscard]] bool waitIdle(std::chrono::milliseconds limit);

 private:
  mutable base::Mutex mu_;
  base::CondVar idle_;
  int running_ VK_GUARDED_BY(mu_) = 0;
};

// How long the window waits at shutdown for the page's calls.
inline constexpr std::chrono::seconds kCallsGrace{5};

// The account page used when the catalogue names none.
std::string defaultAccountURL();

// The sentence for what UpdateAll queued: one, several, none, or the first error
// when nothing could be queued.
[[nodiscard]] base::Result<std::string> updateAllText(int count, const std::optional<base::Error>& err);
// The sentence after a removal: the folder deleted, or only forgotten.
std::string uninstallText(bool folderDeleted);
// The sentence after a removal, also for a game folder that was only a link.
std::string uninstallText(library::Removal what);

}  // namespace app
