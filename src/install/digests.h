// The list of a version's files with their sizes and fast digests, taken while
// the package is unpacked, so that a game folder can later be compared with what
// was installed without reading the package again. The digest (XXH3, 64 bits)
// only finds damage; the release signature already guards what arrives.
//
// The list of a staged version lies beside its files as ".files.json" (the apply
// leaves it out of the game folder); the apply moves it to S/files.json before it
// records the version in S/installed.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"

namespace install {

namespace fs = std::filesystem;

// In a staged version's folder.
inline constexpr std::string_view kStagedDigests = ".files.json";
// In the state folder.
inline constexpr std::string_view kDigestsFile = "files.json";

struct FileDigest {
  int64_t Size = 0;
  std::string XXH3;  // 16 lower-case hexadecimal digits

  bool operator==(const FileDigest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("size", &FileDigest::Size), base::field("xxh3", &FileDigest::XXH3));
  }
};

// Content of "files.json": the regular files of one version by their path below
// the game folder ("/" between the elements).
struct FileDigests {
  std::string Version;
  std::map<std::string, FileDigest> Files;

  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("version", &FileDigests::Version), base::field("files", &FileDigests::Files));
  }
};

// A running XXH3 digest.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::span<const char> data);
  // The digest as it is written in the list.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Collects the digests of an unpacking from any of its threads.
class DigestSink {
 public:
  void add(std::string rel, FileDigest d) VK_EXCLUDES(mu_);
  FileDigests take(std::string version) VK_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::map<std::string, FileDigest> files_ VK_GUARDED_BY(mu_);
};

// The list's text as it is stored.
std::string digestsText(const FileDigests& d);
// Reads a list; a damaged one is an error.
[[nodiscard]] base::Result<FileDigests> readDigests(const fs::path& path);

// What a comparison of a game folder with its list found: the listed files that
// are missing, are no longer plain files, or differ in size or digest, in the
// list's order. Files the list does not name are never looked at.
struct FolderCheck {
  int64_t Files = 0;
  std::vector<std::string> Bad;
};

// Compares dir with the list. progress(done, total) counts the listed bytes and is
// called on this thread; the end of ctx stops the comparison with its error. A
// file that cannot be read counts as damaged.
[[nodiscard]] base::Result<FolderCheck> CheckFolder(const fs::path& dir, const FileDigests& list,
                                                    const base::Context& ctx,
                                                    const std::function<void(int64_t, int64_t)>& progress = {});

}  // namespace install
