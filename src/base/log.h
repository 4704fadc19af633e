// Reports that belong to no operation's result, such as a clean-up that failed
// after the work itself had succeeded. They go to standard error as one line
// "velkran: …"; tests may catch them instead.
#pragma once

#include <functional>
#include <string_view>

namespace base {

void logLine(std::string_view text);

using LogSink = std::function<void(std::string_view)>;
// Sets where the lines go (an empty sink: standard error) and returns the
// previous sink.
LogSink setLogSink(LogSink sink);

}  // namespace base
