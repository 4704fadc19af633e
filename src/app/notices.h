// Desktop notices when a job has ended, and the player's switch for them. The
// switch is kept in "notifications.json" of the data folder, a file of its own,
// so that "settings.json" keeps its format. No GTK here: the window shows the
// notice (shell::Notify) and calls back App::showGame when it is activated.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "library/manager.h"

namespace app {

// What a desktop notice says, and which game's card its activation shows.
struct Notice {
  std::string ID;  // one per game: a newer notice of the game replaces the older one
  std::string Title;
  std::string Body;  // may be empty
  std::string Product;
};

// The notice for a job that has ended: "<title> ist bereit." when the new version
// is in; the game's title over the failure's text when it failed.
Notice noticeFor(const library::JobEnd& end);

// The record of "notifications.json".
struct NoticeSettings {
  bool Enabled = true;
  static constexpr auto jsonFields() { return std::make_tuple(base::field("enabled", &NoticeSettings::Enabled)); }
};

// The switch, on unless the player turned it off. A file that cannot be read
// counts as on and is replaced by the next change.
class NoticeSwitch {
 public:
  explicit NoticeSwitch(std::string dataDir);
  bool on() const;
  [[nodiscard]] base::Result<void> set(bool on);

 private:
  const std::filesystem::path path_;
  mutable base::Mutex mu_;
  bool on_ VK_GUARDED_BY(mu_) = true;
  // Saves are ordered: the file ends as the last choice.
  base::Mutex saveMu_ VK_ACQUIRED_BEFORE(mu_);
};

}  // namespace app
