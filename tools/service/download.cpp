// Package downloads, with a single Range and an optional pace.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "http.h"
#include "server.h"

namespace stand_in {

void StandIn::download(const httplib::Request& req, httplib::Response& res) {
  // The server library would cut the body to a Range on its own; this handler
  // answers ranges itself, so the library must not apply them a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto [who, ok] = caller(req, res, true);
  if (!ok) return;
  const GameEntry* g = cat_.game(req.get_param_value("product"));
  if (!g) return error(res, 404, "not_found", "Dieses Spiel kennt Velkran nicht.");
  if (!g->Owned) return error(res, 403, "not_owned", "Dieses Spiel gehört nicht zu deinem Konto.");
  const std::string version = req.get_param_value("version"), platform = platformOf(req);
  const ReleaseEntry* rel = nullptr;
  for (const auto& r : g->Releases)
    if (r.Version == version && offered(*g, r, platform)) rel = &r;
  if (!rel) return error(res, 404, "not_found", "Diese Version gibt es für " + platform + " nicht.");
  const tools::ReleaseFile& f = rel->Files.at(platform);
  const fs::path path = cat_.PackageDir / f.File;
  const int64_t size = f.Size;

  // "bytes=N-" or "bytes=N-M"; anything else (several ranges, suffix ranges,
  // garbage) is ignored and the whole file is sent.
  int64_t from = 0, to = size - 1;
  bool ranged = false;
  if (std::string range = req.get_header_value("Range"); range.starts_with("bytes=")) {
    std::string spec = range.substr(6);
    auto dash = spec.find('-');
    if (dash != std::string::npos && dash > 0 && spec.find(',') == std::string::npos &&
        std::all_of(spec.begin(), spec.begin() + dash, ::isdigit) &&
        std::all_of(spec.begin() + dash + 1, spec.end(), ::isdigit) && dash <= 18 && spec.size() - dash - 1 <= 18) {
      from = std::stoll(spec.substr(0, dash));
      if (dash + 1 < spec.size()) to = std::min<int64_t>(to, std::stoll(spec.substr(dash + 1)));
      ranged = true;
      if (from >= size || to < from) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return error(res, 416, "range_not_satisfiable", "Dieser Bereich liegt außerhalb des Pakets.");
      }
    }
  }
  auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* fp) {
    if (fp) std::fclose(fp);
  });
  if (!file) return error(res, 500, "internal", "Das Paket ist beim Dienst nicht lesbar.");
  res.status = ranged ? 206 : 200;
  if (ranged)
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
  res.set_header("Accept-Ranges", "bytes");
  const int64_t length = to - from + 1;
  const int64_t rate = opt_.RateKiB * 1024;
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [file, from, rate](size_t offset, size_t want, httplib::DataSink& sink) {
        char buf[64 * 1024];
        size_t n = std::min(want, sizeof buf);
        if (rate > 0) {
          n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(rate / 10, 1024)));
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 * static_cast<int64_t>(n) / rate));
        }
        if (std::fseek(file.get(), static_cast<long>(from + static_cast<int64_t>(offset)), SEEK_SET) != 0) return false;
        size_t got = std::fread(buf, 1, n, file.get());
        if (got == 0) return false;
        return sink.write(buf, got);
      });
}

}  // namespace stand_in
