#include "base/log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace base {
namespace {

struct Sink {
  Mutex mu;
  LogSink fn VK_GUARDED_BY(mu);
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void logLine(std::string_view text) {
  Sink& s = sink();
  Lock lk(s.mu);
  if (s.fn) {
    s.fn(text);
    return;
  }
  std::string line = "velkran: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

LogSink setLogSink(LogSink fn) {
  Sink& s = sink();
  Lock lk(s.mu);
  return std::exchange(s.fn, std::move(fn));
}

}  // namespace base
