// Sets or clears an environment variable for one test and puts the old value back
// after. Tests that use it change the environment while no thread of theirs reads it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/os_env.h"

namespace testsupport {

class ScopedEnv {
 public:
  // A null value clears the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = base::getEnv(name);
    base::setEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    base::setEnv(name_, old_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sets TZ for one test, and has the C library read it again on the way in and out.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  ScopedEnv env_;
};

}  // namespace testsupport
