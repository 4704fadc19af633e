#include "base/os_time.h"

namespace base {

void localTimeOf(std::time_t t, std::tm& out, long& offsetSeconds) {
  localtime_s(&out, &t);
  // The local calendar time read as UTC, less the moment itself: the offset,
  // summer time included.
  std::tm copy = out;
  offsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
}

void utcTimeOf(std::time_t t, std::tm& out) { gmtime_s(&out, &t); }

}  // namespace base
