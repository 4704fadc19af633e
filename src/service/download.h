// Package download: resumable over restarts, paced by the shared limiter, and
// verified before the file gets its final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "service/client.h"
#include "service/records.h"
#include "service/signature.h"

namespace service {

// Called after every write with the bytes on disk (from the start of the file,
// including what an earlier run left there) and the release's size.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// The pause between attempts; tests pass one that does not wait real seconds.
using RetrySleep = std::function<base::Result<void>(const base::Context&, base::Clock::duration)>;

// How many attempts one Download makes before it gives up.
inline constexpr int kDownloadAttempts = 5;

// The name of a release's partial file: the package name, a dot, 12 hex digits
// from the digest of version and announced SHA-256, and ".part". Another version
// or another digest thus never continues this file.
std::string partialName(const Release& rel);

// Fetches the release's package into dir and returns the path of the verified
// file. A complete valid file already there is returned without a request; a
// partial file of this release is continued; partial files of other releases are
// removed. Transient failures ("unreachable" and file errors) are retried with
// pauses of 2, 4, 6 and 8 seconds. An empty platform means the build's own
// system word (DefaultPlatform). The digest is taken on a second thread while
// the file is written (PartHasher), so that the check needs no second pass.
[[nodiscard]] base::Result<std::filesystem::path> Download(const Client& c, const base::Context& ctx,
                                                           const std::optional<Release>& release,
                                                           std::string_view platform,
                                                           const std::filesystem::path& dir, const KeySet& keys,
                                                           const ProgressFn& progress,
                                                           const RetrySleep& sleep = base::sleepFor);

// One attempt: resumes the partial file with a Range request when it is shorter
// than the release, and fsyncs it once it is complete.
[[nodiscard]] base::Result<void> downloadOnce(const Client& c, const base::Context& ctx, const Release& rel,
                                              std::string_view platform, const std::filesystem::path& partial,
                                              const ProgressFn& progress);

}  // namespace service
