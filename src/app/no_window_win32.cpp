// The window of the Windows build is not there yet: starting the program without
// the self-test says so and ends with exit code 1.
#include "app/window.h"

namespace app {

base::Result<void> runWindow(App&, SingleInstance&, const WindowOptions&) {
  return base::fail("Das Fenster gibt es unter Windows noch nicht; bis dahin läuft nur „velkran --selbsttest“.");
}

}  // namespace app
