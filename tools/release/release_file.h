// The release description that `velkran-release sign` writes and the stand-in
// service publishes: which package belongs to which product, version and
// platform, its size and digest, and the signature over the release statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json_record.h"

namespace tools {

struct ReleaseFile {
  std::string Product, Version, Platform, File;
  int64_t Size = 0;
  std::string SHA256, Kid, Signature;
  static constexpr auto jsonFields() {
    using base::field;
    return std::make_tuple(field("product", &ReleaseFile::Product), field("version", &ReleaseFile::Version),
                           field("platform", &ReleaseFile::Platform), field("file", &ReleaseFile::File),
                           field("size", &ReleaseFile::Size), field("sha256", &ReleaseFile::SHA256),
                           field("kid", &ReleaseFile::Kid), field("signature", &ReleaseFile::Signature));
  }
};

// The naming rules of products, versions, platforms, key ids and package names.
// Key ids and package names become file names, so neither may hold a separator
// or begin with a dot.
bool validProductName(std::string_view s);
bool validVersionText(std::string_view s);
bool validPlatformName(std::string_view s);
bool validKid(std::string_view s);
bool validPackageName(std::string_view s);

// The first rule a description breaks, as a German sentence; none when it is whole.
[[nodiscard]] base::Result<void> checkReleaseFile(const ReleaseFile& r);
// Reads a description (at most 64 KiB) and checks it.
[[nodiscard]] base::Result<ReleaseFile> readReleaseFile(const std::filesystem::path& path);

}  // namespace tools
