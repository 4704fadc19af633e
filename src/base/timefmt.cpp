#include "base/timefmt.h"

#include "base/os_time.h"
#include "base/text.h"

#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

using namespace std::chrono;

std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string offsetText(long off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string format(SysTime t, bool local, bool nano) {
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  long off = 0;
  if (local) localTimeOf(tt, tm, off);
  else utcTimeOf(tt, tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nano ? fraction(nanos) : "", offsetText(off));
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339UTCNano(SysTime t) { return format(t, false, true); }
std::string rfc3339Local(SysTime t) { return format(t, true, false); }
std::string rfc3339LocalNano(SysTime t) { return format(t, true, true); }

Result<SysTime> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  auto bad = [&] { return fail("velkran: ungültige Zeitangabe " + quote(s)); };
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        n++;
      }
      pos++;
    }
    if (n == 0) return bad();
    for (; n < 9; n++) nanos *= 10;
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto days = sys_days(year_month_day(year(Y), month(unsigned(M)), day(unsigned(D))));
  if (!year_month_day(year(Y), month(unsigned(M)), day(unsigned(D))).ok()) return bad();
  auto secs = (days + hours(h) + minutes(m) + seconds(sec) - seconds(off)).time_since_epoch();
  // The clock counts nanoseconds in 64 bits, from about 1678 to 2262; a time
  // outside that range cannot be held.
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (secs > kLimit || secs < -kLimit) return bad();
  return SysTime(duration_cast<system_clock::duration>(secs) + duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

int localHour(SysTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  long off = 0;
  localTimeOf(tt, tm, off);
  return tm.tm_hour;
}

}  // namespace base
