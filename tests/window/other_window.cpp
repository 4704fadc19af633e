#include "window/other_window.h"

#include <X11/Xlib.h>

namespace windowtest {

struct OtherWindow::X {
  Display* dpy = nullptr;
  Window win = 0;
};

OtherWindow::OtherWindow() : x_(std::make_unique<X>()) {
  x_->dpy = XOpenDisplay(nullptr);
  if (!x_->dpy) return;
  x_->win = XCreateSimpleWindow(x_->dpy, DefaultRootWindow(x_->dpy), 0, 0, 160, 90, 0, 0, 0);
  XStoreName(x_->dpy, x_->win, "Anderes Programm");
  XSelectInput(x_->dpy, x_->win, StructureNotifyMask);
  XMapWindow(x_->dpy, x_->win);
  XEvent e;
  do XNextEvent(x_->dpy, &e);
  while (e.type != MapNotify);
}

OtherWindow::~OtherWindow() {
  if (!x_->dpy) return;
  XDestroyWindow(x_->dpy, x_->win);
  XCloseDisplay(x_->dpy);
}

bool OtherWindow::focus() {
  if (!x_->dpy) return false;
  XSetInputFocus(x_->dpy, x_->win, RevertToParent, CurrentTime);
  XSync(x_->dpy, False);
  return true;
}

}  // namespace windowtest
