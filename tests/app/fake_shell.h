// A shell for App without a window: records what App asks of it and answers with
// what the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/notices.h"
#include "app/shell.h"

namespace apptest {

// The recording members are public and guarded by mu, which the overrides take because App may
// call from threads of its own. A test that reads a vector or counter while App still runs has to
// hold mu itself, and must not call openedURLs() or eventCount() while holding it: the mutex is
// not recursive.
class FakeShell : public app::shell {
 public:
  struct AskCall {
    std::string title, message;
    std::vector<std::string> buttons;
    std::string defaultButton;
  };
  struct PickCall {
    std::string title, start;
    // PickApp records false here, so its entry looks the same as one from PickDir without
    // permission to create.
    bool canCreate = false;
  };

  base::Result<std::string> Ask(const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons, const std::string& defaultButton) override {
    std::lock_guard lock(mu);
    asks.push_back({title, message, buttons, defaultButton});
    return askAnswer;
  }
  void Emit(const std::string& event, const base::Json& data) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, data);
  }
  void OpenURL(const std::string& address) override {
    std::lock_guard lock(mu);
    opened.push_back(address);
  }
  base::Result<std::string> PickApp(const std::string& title, const std::string& startDir) override {
    std::lock_guard lock(mu);
    picks.push_back({title, startDir, false});
    return pickAnswer;
  }
  base::Result<std::string> PickDir(const std::string& title, const std::string& startDir, bool canCreate) override {
    std::lock_guard lock(mu);
    picks.push_back({title, startDir, canCreate});
    return pickAnswer;
  }
  void Show() override {
    std::lock_guard lock(mu);
    ++shown;
  }
  void Notify(const app::Notice& n) override {
    std::lock_guard lock(mu);
    notices.push_back(n);
  }

  std::vector<std::string> openedURLs() {
    // Returns a copy made under the lock, so the caller can walk through it while App goes on
    // recording.
    std::lock_guard lock(mu);
    return opened;
  }
  size_t eventCount() {
    std::lock_guard lock(mu);
    return events.size();
  }

  std::mutex mu;
  // Given to each question, whether or not it is among the offered buttons.
  base::Result<std::string> askAnswer = std::string("Weiterladen");
  // One answer serves both PickApp and PickDir.
  base::Result<std::string> pickAnswer = std::string();
  std::vector<AskCall> asks;
  std::vector<PickCall> picks;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, base::Json>> events;
  int shown = 0;
  std::vector<app::Notice> notices;
};

}  // namespace apptest
