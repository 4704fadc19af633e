#include "app/notices.h"
#include "base/utf8_path.h"

#include <filesystem>

#include "base/log.h"
#include "base/state_file.h"

namespace app {

Notice noticeFor(const library::JobEnd& end) {
  const std::string title = end.Title.empty() ? end.Product : end.Title;
  Notice n{.ID = "spiel-" + end.Product, .Title = {}, .Body = {}, .Product = end.Product};
  if (end.Failure.empty()) {
    n.Title = title + " ist bereit.";
  } else {
    n.Title = title;
    n.Body = end.Failure;
  }
  return n;
}

NoticeSwitch::NoticeSwitch(std::string dataDir)
    : path_(base::pathFromUtf8(dataDir) / "notifications.json") {
  NoticeSettings s;
  if (auto r = base::readJSON(path_, s); !r) {
    base::logLine("notifications.json nicht lesbar, Benachrichtigungen bleiben an: " + r.error().message());
    s = NoticeSettings{};
  }
  base::Lock lock(mu_);
  on_ = s.Enabled;
}

bool NoticeSwitch::on() const {
  base::Lock lock(mu_);
  return on_;
}

base::Result<void> NoticeSwitch::set(bool on) {
  base::Lock save(saveMu_);
  if (auto r = base::writeJSON(path_, NoticeSettings{.Enabled = on}, 0600); !r)
    return base::fail("Die Einstellung „Benachrichtigungen“ lässt sich nicht speichern: " + r.error().message());
  base::Lock lock(mu_);
  on_ = on;
  return {};
}

}  // namespace app
