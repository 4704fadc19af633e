// What the program needs of the window shell: dialogs, events to the page, the
// browser, and bringing the window forward. The window adapter implements it over
// GTK; tests give App a fake.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace app {

struct Notice;

class shell {
 public:
  virtual ~shell() = default;
  // A modal question with the given buttons; the default label is both the
  // default and the cancel answer. Returns the label of the chosen button.
  [[nodiscard]] virtual base::Result<std::string> Ask(const std::string& title, const std::string& message,
                                                      const std::vector<std::string>& buttons,
                                                      const std::string& defaultButton) = 0;
  // Sends the named event with data as its one argument to the page. Posts and
  // returns; never waits for the window.
  virtual void Emit(const std::string& event, const base::Json& data) = 0;
  // Opens the address in the user's default browser.
  virtual void OpenURL(const std::string& address) = 0;
  // A file-open dialog for programs; empty when cancelled.
  [[nodiscard]] virtual base::Result<std::string> PickApp(const std::string& title, const std::string& startDir) = 0;
  // A folder dialog; startDir empty for the shell's default; empty when cancelled.
  [[nodiscard]] virtual base::Result<std::string> PickDir(const std::string& title, const std::string& startDir,
                                                          bool canCreate) = 0;
  // Un-minimises the window and brings it forward.
  virtual void Show() = 0;
  // Shows the notice on the desktop unless the window has the focus; activating
  // it calls App::showGame with the notice's product. Posts and returns.
  virtual void Notify(const Notice& n) = 0;
};

}  // namespace app
