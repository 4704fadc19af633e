#include "install/managed.h"

#include <chrono>
#include <cerrno>

#include "base/json_record.h"
#include "base/os_file.h"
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

bool AppManaged(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  auto info = readMarker(dir);
  return info && info->ManagedBy == kManagedBy;
}

base::Result<void> WriteAppMarker(const std::filesystem::path& dir, std::string_view product) {
  if (auto old = readMarker(dir); old && old->ManagedBy == kManagedBy && old->Product == product) return {};
  AppMarkerInfo info{kManagedBy, std::string(product), base::rfc3339LocalNano(std::chrono::system_clock::now())};
  std::string text = base::dumpIndented(base::toJson(info)) + "\n";
  // The temporary file gets a fresh name and is made only if nothing is there: the
  // folder holds the game's own files, and a link there is never followed.
  return base::writeFileAtomic(dir / kAppMarkerName, text, 0644, std::string(kAppMarkerName) + ".tmp-");
}

base::Result<void> RemoveAppMarker(const std::filesystem::path& dir) {
  auto path = dir / kAppMarkerName;
  if (auto r = base::removeFile(path); !r && !base::is(r.error(), base::Kind::not_found)) return r;
  return {};
}

}  // namespace install
