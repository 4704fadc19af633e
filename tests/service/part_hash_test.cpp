#include "service/part_hash.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "support/bytes.h"
#include "support/tempdir.h"

namespace service {
namespace {

namespace fs = std::filesystem;

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return base::hexLower(md, len);
}

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << p;
}

base::File reader(const fs::path& p) {
  auto f = base::File::openRead(p, base::Links::follow);
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : base::File();
}

// Each case drives the hasher the way a download does and says what the file
// holds at the end; the digest must be that of the file, or none when the file
// is shorter than it was said to be.
TEST(PartHasher, DigestIsAlwaysThatOfTheFile) {
  // A few reads' worth, and not a multiple of anything.
  const std::string a = testsupport::makeBytes(1300 * 1024 + 17, 1);
  const std::string b = testsupport::makeBytes(700 * 1024 + 3, 2);
  struct Case {
    const char* name;
    // Works on the file at p with the hasher h; returns the expected file content
    // or none when finish must refuse.
    std::function<std::optional<std::string>(const fs::path& p, PartHasher& h)> run;
  };
  const std::vector<Case> cases = {
      {"grows in steps",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a.substr(0, 1000));
         h.follow(reader(p), 1000);
         for (size_t at = 1000; at < a.size(); at += 262144) {
           append(p, a.substr(at, 262144));
           h.grow(static_cast<int64_t>(std::min(a.size(), at + 262144)));
         }
         return a;
       }},
      {"grows by less than a wake-up's worth after the thread has caught up and gone to sleep",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a.substr(0, 1000));
         h.follow(reader(p), 1000);
         h.finish();
         std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread waits for work
         append(p, a.substr(1000));
         h.grow(static_cast<int64_t>(a.size()));  // finish must still see these bytes hashed
         return a;
       }},
      {"followed again after an interruption: continues",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         h.finish();
         append(p, b);
         h.follow(reader(p), static_cast<int64_t>(a.size()));  // the part as found
         h.grow(static_cast<int64_t>(a.size() + b.size()));
         return a + b;
       }},
      {"bytes beyond what was said final are hashed when followed again",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), 5000);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         return a;
       }},
      {"cut and written anew: starts over",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         h.finish();
         h.forget();
         fs::resize_file(p, 0);
         h.follow(reader(p), 0);
         append(p, b);
         h.grow(static_cast<int64_t>(b.size()));
         return b;
       }},
      {"another file of the same length: starts over",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         h.finish();
         fs::path other = p.parent_path() / "anders";
         std::string changed = a;
         changed[10] ^= 1;
         append(other, changed);
         std::error_code ec;
         fs::rename(other, p, ec);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         if (ec) {
           // Windows replaces no file that is open (the hasher holds it): it stays.
           EXPECT_EQ(ec, std::errc::permission_denied) << ec.message();
           return a;
         }
         return changed;
       }},
      {"followed shorter than before: starts over",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()));
         h.finish();
         fs::resize_file(p, 4096);
         h.follow(reader(p), 4096);
         return a.substr(0, 4096);
       }},
      {"file shorter than said final",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()) + 1);
         return std::nullopt;
       }},
      {"after a short file, the next follow hashes from the first byte",
       [&](const fs::path& p, PartHasher& h) -> std::optional<std::string> {
         append(p, a);
         h.follow(reader(p), static_cast<int64_t>(a.size()) + 1);
         EXPECT_FALSE(h.finish());
         append(p, b);
         h.follow(reader(p), static_cast<int64_t>(a.size() + b.size()));
         return a + b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const fs::path p = tmp / "paket.part";
    PartHasher h;
    std::optional<std::string> want = c.run(p, h);
    std::optional<PartHasher::Sum> got = h.finish();
    if (!want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(testsupport::readText(p), *want);
    EXPECT_EQ(got->count, static_cast<int64_t>(want->size()));
    EXPECT_EQ(got->digest, sha256(*want));
  }
}

}  // namespace
}  // namespace service
