// A window of another program under the test's display, to which the test can
// give the keyboard focus (Xlib stays in its own file: its macros would clash
// with the program's names).
#pragma once

#include <memory>

namespace windowtest {

class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  // Takes the keyboard focus; false without a display.
  bool focus();

 private:
  struct X;
  std::unique_ptr<X> x_;
};

}  // namespace windowtest
