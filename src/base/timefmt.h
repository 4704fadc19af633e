// RFC 3339 time texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// UTC with as many fractional digits as needed: 2026-12-16T08:14:22.5Z
std::string rfc3339UTCNano(SysTime t);
// Local time with zone offset and whole seconds: 2026-12-16T09:14:22+01:00 ("Z" for UTC).
std::string rfc3339Local(SysTime t);
// Local time with zone offset and fractional seconds as needed.
std::string rfc3339LocalNano(SysTime t);
// Parses RFC 3339 text with any offset and optional fraction.
Result<SysTime> parseRFC3339(std::string_view s);
// Hour of the day (0 to 23) in local time.
int localHour(SysTime t);

}  // namespace base
