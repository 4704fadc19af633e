// The application window: GTK 3 with one WebKitGTK web view that shows the built-in
// page and carries the bridge to App.
#pragma once

#include "app/app.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "base/error.h"

namespace app {

// Runs the window until it has closed: calls App's startup hook once the window
// exists, beforeClose on every close request and shutdown when it goes. Returns
// when every call from the page has been answered.
[[nodiscard]] base::Result<void> runWindow(App& a, SingleInstance& instance, const WindowOptions& opts);

}  // namespace app
