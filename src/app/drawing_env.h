// The window draws the page with the processor alone (no compositor, no GL). GTK
// and WebKit still look for GL while they start: GTK probes GLX when it opens the
// display, and WebKit makes an EGL display and a GL context to choose how the web
// process hands over its frames and which render device it gets. Each of these
// loads the system's GL driver into the program (with Mesa its LLVM), about
// 25 MiB that nothing uses. The variables here tell them not to, for the stretch
// of the start in which they read them, and are taken back afterwards so that no
// program started later (a game, the browser) inherits them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace app {

// Variables by name and value.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Sets the given variables that are not set yet and, on restore() or at the end
// of its scope, removes those it set. A variable the user has set stays as it is.
// Made before the program starts a thread; the restore may run beside threads of
// GLib and WebKit: the C library's unsetenv only moves entries within the
// environment's array, so such a reader at worst misses the variable going away.
class StartEnv {
 public:
  explicit StartEnv(const EnvVars& vars);
  ~StartEnv() { restore(); }
  StartEnv(const StartEnv&) = delete;
  StartEnv& operator=(const StartEnv&) = delete;
  void restore();

 private:
  std::vector<std::string> set_;
};

// What GTK reads in gtk_init (in the program and in the web process) and WebKit
// when the web context and the first web process are made: no GL probe, frames
// in shared memory, and the render device named instead of asked of EGL.
EnvVars withoutGL(const std::string& devDir = "/dev/dri");

// The render device WebKit would find on its own: the first "renderD…" node in
// devDir. Where there is none (software drawing, as under Xvfb) a path in devDir
// that names nothing, which the web process treats as no device.
std::string renderNodeIn(const std::string& devDir);

}  // namespace app
