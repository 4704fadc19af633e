#include "service/download.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/state_file.h"
#include "base/utf8_path.h"
#include "base/version.h"
#include "service/api_code.h"
#include "service/http.h"
#include "service/part_hash.h"
#include "service/ratelimit.h"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRestarted = "Download wird neu begonnen.";

base::Error interrupted(const base::Error& cause) {
  return apiError(0, ApiCode::unreachable, "Download unterbrochen: " + cause.message());
}

// A release the download can work on without touching anything but its own
// folder. A NUL byte would cut the name short at the system call, so it is
// refused like a separator.
bool validRelease(const std::optional<Release>& rel) {
  if (!rel) return false;
  const std::string& f = rel->File;
  if (f.empty() || f == "." || f == "..") return false;
  if (f.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  return rel->Size > 0 && base::validVersion(rel->Version);
}

// "bytes 100-199/200": the first byte position, or nothing when the field does
// not have that form.
std::optional<int64_t> contentRangeStart(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  int64_t start = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return start;
}

// The partial file as the download leaves it: a plain file with no other name
// (a hard link would let the download write into a file elsewhere).
bool ownPartial(const base::FileInfo& st) { return st.type == base::FileInfo::Type::file && st.links == 1; }

base::Error removeError(const fs::path& p, const std::error_code& ec) {
  return base::Error::sys(fmt::format("remove {}: {}", base::utf8(p), ec.message()), ec);
}

const std::shared_ptr<HttpClient>& defaultDownloadClient() {
  static const std::shared_ptr<HttpClient> client = [] {
    CurlOptions o = DownloadClientOptions();
    // Let libcurl hand over up to one copy buffer at a time; the copy loop cuts
    // that into the limiter's steps.
    o.BufferSize = static_cast<size_t>(kDownloadBuffer);
    return NewCurlClient(o);
  }();
  return client;
}

// One attempt. With a hasher, every byte that becomes final in the partial file
// is handed to it, and it is told before the file is cut or removed.
base::Result<void> attempt(const Client& c, const base::Context& ctx, const Release& rel, std::string_view platform,
                           const fs::path& partial, const ProgressFn& progress, PartHasher* hasher) {
  int64_t offset = 0;
  TRY(st, base::pathInfo(partial));
  if (st.type != base::FileInfo::Type::missing) {
    if (ownPartial(st)) {
      if (st.size < rel.Size) offset = st.size;
    } else {
      // Something else took the partial file's name (its name can be guessed from
      // the release): a link, a FIFO, a folder. It goes, and the download starts
      // over; whatever it points to is never opened.
      if (hasher) hasher->forget();
      std::error_code ec;
      fs::remove(partial, ec);
      if (ec) return base::fail(removeError(partial, ec));
    }
  }
  if (hasher) {
    // The part already on disk is hashed while the request goes out.
    auto existing = offset > 0 ? base::File::openRead(partial, base::Links::refuse) : base::Result<base::File>();
    if (existing && existing->valid()) hasher->follow(std::move(*existing), offset);
    else hasher->forget();
  }

  TRY(req, c.newRequest(ctx, "GET", "download",
                        Query{{"product", {c.Product}}, {"platform", {std::string(platform)}}, {"version", {rel.Version}}},
                        true, std::nullopt));
  req.Header.set("Accept", "application/octet-stream");
  if (offset > 0) req.Header.set("Range", fmt::format("bytes={}-", offset));
  const std::shared_ptr<HttpClient>& http = c.DownloadHTTP ? c.DownloadHTTP : defaultDownloadClient();

  base::File out;
  const std::string partialText = base::utf8(partial);
  bool gotHead = false;
  bool copying = false;
  ResponseHead head;
  std::string errorBody;  // the start of an error answer
  int64_t done = 0;
  std::optional<base::Error> stopped;  // why a callback ended the transfer
  auto removePartial = [&] {
    if (hasher) hasher->forget();
    std::error_code ec;
    fs::remove(partial, ec);
  };

  auto onHead = [&](const ResponseHead& h) {
    gotHead = true;
    head = h;
    // Read and write, so that the hasher reads back from the very file written.
    bool append = false;
    bool truncate = false;  // cut only once the file is known to be ours
    if (h.Status == 206 && offset > 0) {
      // Appending a range that starts anywhere but at our end would spoil the
      // file unnoticed until the digest fails at the very end; start over instead.
      if (auto cr = h.Header.get("Content-Range")) {
        if (auto start = contentRangeStart(*cr); start && *start != offset) {
          removePartial();
          stopped = apiError(206, ApiCode::unreachable, kRestarted);
          return false;
        }
      }
      append = true;
      done = offset;
    } else if (h.Status == 200) {
      // A server that ignores the range sends the whole file: start it over.
      if (hasher) hasher->forget();
      truncate = true;
      offset = 0;
      done = 0;
    } else if (h.Status == 416) {
      removePartial();
      stopped = apiError(416, ApiCode::unreachable, kRestarted);
      return false;
    } else {
      return true;  // an error answer: its body is read below
    }
    // Never through a link; and what was opened must be a file of our own, else
    // the next attempt removes it and starts over.
    auto opened = base::File::openReadWrite(partial);
    if (!opened) {
      stopped = opened.error();
      return false;
    }
    out = std::move(*opened);
    auto info = out.info();
    if (!info || !ownPartial(*info)) {
      out.reset();
      stopped = base::Error::plain(partialText + " ist keine eigene Datei.");
      return false;
    }
    if (auto r = truncate ? out.resize(0) : append ? out.seekToEnd() : base::Result<void>(); !r) {
      stopped = r.error();
      return false;
    }
    if (hasher) {
      auto reader = out.reopenRead();
      if (reader) hasher->follow(std::move(*reader), done);
      else hasher->forget();
    }
    copying = true;
    return true;
  };

  auto onBody = [&](std::string_view piece) {
    if (!copying) {
      constexpr size_t kMaxErrorBody = 65536;
      errorBody.append(piece.substr(0, kMaxErrorBody - errorBody.size()));
      return errorBody.size() < kMaxErrorBody;
    }
    while (!piece.empty()) {
      size_t n = std::min<size_t>(piece.size(), static_cast<size_t>(chunk(c.Limiter, kDownloadBuffer)));
      if (auto w = WaitN(c.Limiter, ctx, static_cast<int64_t>(n)); !w) {
        stopped = w.error();
        return false;
      }
      done += static_cast<int64_t>(n);
      if (done > rel.Size) {
        stopped = apiError(0, ApiCode::bad_signature, "Das Update ist größer als angekündigt.");
        return false;
      }
      if (auto w = out.write(piece.substr(0, n)); !w) {
        stopped = w.error();
        return false;
      }
      if (hasher) hasher->grow(done);
      if (progress) progress(done, rel.Size);
      piece.remove_prefix(n);
    }
    return true;
  };

  auto sent = http->Send(req, onHead, onBody);
  if (stopped) return base::fail(*stopped);
  if (!sent) {
    if (base::is(sent.error(), base::Kind::canceled) || base::is(sent.error(), base::Kind::deadline))
      return base::fail(sent.error());
    if (!gotHead || copying) return base::fail(interrupted(sent.error()));
  }
  if (!copying) return base::fail(errorFromResponse(head, errorBody));
  if (done != rel.Size) return base::fail(apiError(0, ApiCode::unreachable, "Download unvollständig."));
  TRY_VOID(out.flush());
  TRY_VOID(out.close());
  return {};
}

// The release check of the complete partial file: from the digest taken while it
// was written when that covers the whole file, else by reading it again.
base::Result<void> verifyPartial(const fs::path& partial, PartHasher& hasher, const Release& rel,
                                 std::string_view product, std::string_view platform, const KeySet& keys) {
  std::optional<PartHasher::Sum> sum = hasher.finish();
  auto st = base::pathInfo(partial);
  if (sum && st && ownPartial(*st) && st->size == sum->count)
    return verifyDigest(sum->count, sum->digest, rel, product, platform, keys);
  return VerifyRelease(partial, rel, product, platform, keys);
}

}  // namespace

std::string partialName(const Release& rel) {
  std::string text = rel.Version + "\n" + rel.SHA256;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += fmt::format("{:02x}", md[i]);
  return rel.File + "." + hex + ".part";
}

base::Result<void> downloadOnce(const Client& c, const base::Context& ctx, const Release& rel,
                                std::string_view platform, const fs::path& partial, const ProgressFn& progress) {
  return attempt(c, ctx, rel, platform, partial, progress, nullptr);
}

base::Result<fs::path> Download(const Client& c, const base::Context& ctx, const std::optional<Release>& release,
                                std::string_view platformArg, const fs::path& dir, const KeySet& keys,
                                const ProgressFn& progress, const RetrySleep& sleep) {
  // An empty platform means this build's own system word, as in the update check.
  const std::string platform = platformArg.empty() ? DefaultPlatform() : std::string(platformArg);
  if (!validRelease(release))
    return base::fail(apiError(0, ApiCode::unreachable, "Velkran hat kein gültiges Update beschrieben."));
  const Release& rel = *release;
  if (base::validVersion(c.Version) && base::CompareVersions(rel.Version, c.Version) <= 0)
    return base::fail(apiError(
        0, ApiCode::not_newer,
        fmt::format("Das angebotene Update ({}) ist nicht neuer als die installierte Version {}.", rel.Version,
                    c.Version)));

  TRY_VOID(base::makeDirs(dir, 0755));
  fs::path final = dir / base::pathFromUtf8(rel.File);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(final, ec)) && VerifyRelease(final, rel, c.Product, platform, keys))
    return final;

  fs::path partial = dir / base::pathFromUtf8(partialName(rel));
  // Partial files of other releases can never be continued; they would only
  // hold disk space until the folder is cleared after an install.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (base::utf8(p.filename()).ends_with(".part") && p != partial) {
      std::error_code rmErr;
      fs::remove(p, rmErr);
    }
  }

  // Hashes the partial file while it is written, across the attempts.
  PartHasher hasher;
  for (int n = 1;; n++) {
    auto r = attempt(c, ctx, rel, platform, partial, progress, &hasher);
    if (r) break;
    if (ctx.done()) return base::fail(r.error());
    if (const base::ApiError* api = base::asApi(r.error()); api && apiCodeOf(api->Code) != ApiCode::unreachable)
      return base::fail(r.error());
    if (n == kDownloadAttempts) return base::fail(r.error());
    if (auto s = sleep(ctx, std::chrono::seconds(2 * n)); !s) return base::fail(s.error());
  }

  if (auto v = verifyPartial(partial, hasher, rel, c.Product, platform, keys); !v) {
    base::Result<void> removed;
    if (!fs::remove(partial, ec) && ec)
      removed = base::fail(removeError(partial, ec));
    return base::fail(base::withCleanup(v.error(), removed));
  }
  TRY_VOID(base::replaceFile(partial, final));
  return final;
}

}  // namespace service
