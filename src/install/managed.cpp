#include "install/managed.h"

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_record.h"
#include "base/state_file.h"
#include "base/timefmt.h"

namespace install {
namespace {

struct AppMarkerInfo {
  std::string ManagedBy;
  std::string Product;
  std::string Since;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("managed_by", &AppMarkerInfo::ManagedBy),
                           base::field("product", &AppMarkerInfo::Product),
                           base::field("since", &AppMarkerInfo::Since));
  }
};

std::optional<AppMarkerInfo> readMarker(const std::filesystem::path& dir) {
  auto path = dir / kAppMarkerName;
  // Read one byte more than allowed so that an over-long file is recognised.
  auto data = base::readFile(path, 4097);
  if (!data || data->size() > 4096) return std::nullopt;
  AppMarkerInfo info;
  if (!base::decodeText(*data, info)) return std::nullopt;
  return info;
}

}  // namespace

bool validVersion(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    size_t len = i - start;
    if (len < 1 || len > 6) return false;
    parts++;
    if (i == v.size()) break;
    if (v[i] != '.' || parts == 3) return false;
    i++;
  }
  return parts == 3;
}

std::array<int64_t, 3> splitVersion(std::string_view v) {
  std::array<int64_t, 3> out{0, 0, 0};
  if (!validVersion(v)) return out;
  int k = 0;
  for (char c : v) {
    if (c == '.') k++;
    else out[k] = out[k] * 10 + (c - '0');
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = splitVersion(a), y = splitVersion(b);
  for (int i = 0; i < 3; i++) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

bool AppManaged(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  auto info = readMarker(dir);
  return info && info->ManagedBy == kManagedBy;
}

base::Result<void> WriteAppMarker(const std::filesystem::path& dir, std::string_view product) {
  if (auto old = readMarker(dir); old && old->ManagedBy == kManagedBy && old->Product == product) return {};
  AppMarkerInfo info{kManagedBy, std::string(product), base::rfc3339LocalNano(std::chrono::system_clock::now())};
  std::string text = base::dumpIndented(base::toJson(info)) + "\n";
  auto path = dir / kAppMarkerName;
  auto tmp = dir / (std::string(kAppMarkerName) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::Error::errnoError("open", tmp.string(), errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail(base::Error::errnoError("write", tmp.string(), err));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::Error::errnoError("rename", path.string(), err));
  }
  return {};
}

base::Result<void> RemoveAppMarker(const std::filesystem::path& dir) {
  auto path = dir / kAppMarkerName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Error::errnoError("remove", path.string(), errno));
  return {};
}

}  // namespace install
