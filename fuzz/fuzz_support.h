// Helpers shared by the fuzz targets: the run's own temporary folder, the way an
// input is cut into pieces, and the stop on a broken rule.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace fuzzsupport {

namespace fs = std::filesystem;

// The fuzz run's own folder, removed at exit. Kept on the heap so that it still
// exists when the exit handler runs.
inline const fs::path& root() {
  static const fs::path* r = [] {
    std::string tmpl = (fs::temp_directory_path() / "velkran-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* p = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return p;
  }();
  return *r;
}

// An empty folder below root(), made anew for every input.
inline fs::path freshDir(const std::string& name) {
  fs::path dir = root() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// Stops the run: libFuzzer keeps the input that got here.
[[noreturn]] inline void broken(std::string_view rule, std::string_view detail = {}) {
  std::fprintf(stderr, "broken rule: %.*s", static_cast<int>(rule.size()), rule.data());
  if (!detail.empty()) std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
  std::fputc('\n', stderr);
  std::abort();
}

inline void expect(bool ok, std::string_view rule, std::string_view detail = {}) {
  if (!ok) broken(rule, detail);
}

// The input cut at every separator byte (the record separator 0x1E), so that one
// input can hold several texts.
inline constexpr char kSep = '\x1e';
inline std::vector<std::string> pieces(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = in.find(kSep);
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + 1);
  }
}

inline void writeText(const fs::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) broken("cannot write the fuzz file", p.string());
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) broken("short write", p.string());
  std::fclose(f);
}

// Whether p lies strictly below dir, judged on the text after normalisation.
inline bool below(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Writes the record out, decodes it into a fresh one and writes that out: the
// two texts must match.
template <class T>
void roundTrip(const T& v, std::string_view what) {
  std::string first = base::dumpIndented(base::toJson(v));
  T again{};
  auto r = base::decodeText(first, again);
  if (!r) broken("written record does not decode", std::string(what) + ": " + r.error().message());
  std::string second = base::dumpIndented(base::toJson(again));
  expect(first == second, "record changes on a second round", std::string(what) + "\n" + first + "\n" + second);
}

}  // namespace fuzzsupport
