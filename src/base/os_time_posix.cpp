#include "base/os_time.h"

namespace base {

void localTimeOf(std::time_t t, std::tm& out, long& offsetSeconds) {
  localtime_r(&t, &out);
  offsetSeconds = out.tm_gmtoff;
}

void utcTimeOf(std::time_t t, std::tm& out) { gmtime_r(&t, &out); }

}  // namespace base
