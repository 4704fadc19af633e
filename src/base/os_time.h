// The calendar of the running system: a moment as local and as UTC time.
#pragma once

#include <ctime>

namespace base {

// t as local time, and the local offset from UTC in seconds (east positive).
void localTimeOf(std::time_t t, std::tm& out, long& offsetSeconds);
// t as UTC.
void utcTimeOf(std::time_t t, std::tm& out);

}  // namespace base
